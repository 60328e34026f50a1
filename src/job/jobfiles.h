// The files of the job registries: the job directory, the scan of the
// files found there at start-up, a run's record file (each registry writes
// its own form and log wording: "job", "systemjob"), the status file a tool
// writes beside it, and the fail-back marker that an interrupted firmware
// update leaves.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/error/error.h"
#include "platform/json/record.h"

namespace veltrane::logx {
class Logger;
}

namespace veltrane::job {

// What a device job's file name adds to its ID.
inline constexpr std::string_view kJobFileSuffix = ".job.json";

// Creates `dir` with its missing parents, each made with mode 0755. Nothing
// is logged; the caller names the failure.
Error MakeJobDirectory(const std::string& dir);

// A job file found in the job directory.
struct FoundJobFile {
  std::string name;  // the file name
  std::string id;    // the name with every `suffix` taken out
};
// The job files of `dir` in directory order: the names that contain
// `suffix`. Hidden names (the temporary files of atomic writes, which hold
// the suffix too) are never job files.
std::pair<std::vector<FoundJobFile>, Error> ScanJobFiles(const std::string& dir, std::string_view suffix);

// The status file an outside installer or device tool writes while it works.
struct FileStatus {
  std::optional<std::string> Action;
  std::optional<int64_t> Progress;
  std::optional<std::string> Status;

  static constexpr auto JSONFields() {
    return json::Describe(JSON_FIELD(FileStatus, Action, json::Optional),
                          JSON_FIELD(FileStatus, Progress, json::Optional),
                          JSON_FIELD(FileStatus, Status, json::Optional));
  }
};

// The status file at `path`, decoded; none when it cannot be read (logged
// at `missing`) or does not decode (logged as an error).
std::optional<FileStatus> ReadStatusFile(const std::string& path, const logx::Logger& missing);

// A record file written whole (atomically, mode 0644, or `mode` for a record
// that can hold a secret); a failure is logged as "Error persisting <noun>
// data:<error>".
Error WriteRecordFile(const std::string& path, std::string_view text, std::string_view noun, mode_t mode = 0644);
// The text of a record file: (false, none) when there is no file; (true,
// error) when it is there but cannot be read (logged as "Error reading
// <noun> data:<error>").
std::pair<bool, Error> ReadRecordFile(const std::string& path, std::string& text, std::string_view noun);
// Removes a record file; a failure is logged as "Error deleting persisted
// <noun> data:<error>".
Error DeleteRecordFile(const std::string& path, std::string_view noun);

// Whether the fail-back marker at `path` is there: a regular file owned by
// root, the path itself examined (a link is not followed).
bool FailbackMarkerPresent(const std::string& path);

}  // namespace veltrane::job
