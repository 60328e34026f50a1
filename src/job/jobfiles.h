// What the device jobs and the system jobs share about their files: the
// job directory, the scan of the files found there at start-up, and the
// fail-back marker that an interrupted firmware update leaves.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/error/error.h"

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

// Whether the fail-back marker at `path` is there: a regular file owned by
// root, the path itself examined (a link is not followed).
bool FailbackMarkerPresent(const std::string& path);

}  // namespace veltrane::job
