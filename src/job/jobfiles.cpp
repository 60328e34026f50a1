/*
 * Does the disk work behind the job records: makes their directory, finds record files by name,
 * and reads, writes and removes single files. A text that is read must pass a size limit and then
 * a limit on its number of JSON values before it is used. The record functions log a failure under
 * the caller's noun and also return it, so a caller need not log it again.
 */
#include "job/jobfiles.h"

#include <errno.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "libs/goutil/goutil.h"
#include "libs/logx/log.h"
#include "platform/file/file.h"
#include "platform/json/parse.h"

namespace veltrane::job {

Error MakeJobDirectory(const std::string& dir) {
  struct stat sb;
  // A path that already exists keeps its mode; only levels made below are set to 0755.
  if (dir.empty() || stat(dir.c_str(), &sb) == 0) return {};
  // Each missing level, from the top down.
  for (size_t pos = 1; pos <= dir.size(); ++pos) {
    // For "/a/b" the cuts fall at 2 and 4, giving "/a" and then "/a/b". Starting at 1 keeps a
    // leading slash from producing an empty part.
    if (pos != dir.size() && dir[pos] != '/') continue;
    const std::string part = dir.substr(0, pos);
    if (stat(part.c_str(), &sb) == 0) continue;
    // EEXIST means the level appeared after the stat above, which serves as well. The chmod
    // follows because the umask can take bits from the mode given to mkdir.
    if (mkdir(part.c_str(), 0755) != 0 && errno != EEXIST) return Error("mkdir " + part + ": " + strerror(errno));
    ::chmod(part.c_str(), 0755);
  }
  return {};
}

std::pair<std::vector<FoundJobFile>, Error> ScanJobFiles(const std::string& dir, std::string_view suffix) {
  auto [names, err] = goutil::DirList(dir, 0);
  if (err) return {{}, err};
  std::vector<FoundJobFile> found;
  for (const auto& name : names) {
    if (name.empty() || name[0] == '.' || name.find(suffix) == std::string::npos) continue;
    std::string id = name;
    // Repeats until no suffix is left: "a.job.json.job.json" gives "a". `suffix` must not be
    // empty, since an empty one is found at 0 every time.
    for (size_t at; (at = id.find(suffix)) != std::string::npos;) id.erase(at, suffix.size());
    found.push_back({name, std::move(id)});
  }
  return {std::move(found), {}};
}

std::optional<FileStatus> ReadStatusFile(const std::string& path, const logx::Logger& missing) {
  std::string text;
  if (Error err = file::ReadRegular(path, file::kStoredDocumentLimit, text)) {
    missing.Printf("No status file to read, StatusFilePath:%s, err:%v", path, err);
    return std::nullopt;
  }
  if (Error err = json::TooManyValues(text, path)) {
    logx::Error.Printf("Error unmarshalling json:%+v", err);
    return std::nullopt;
  }
  FileStatus fs;
  if (Error err = json::Unmarshal(text, fs)) {
    logx::Error.Printf("Error unmarshalling json:%+v", err);
    return std::nullopt;
  }
  return fs;
}

Error WriteRecordFile(const std::string& path, std::string_view text, std::string_view noun, mode_t mode) {
  Error err = file::WriteAtomic(path, text, mode);
  if (err) logx::Error.Printf("Error persisting %s data:%v", noun, err);
  return err;
}

std::pair<bool, Error> ReadRecordFile(const std::string& path, std::string& text, std::string_view noun) {
  Error err = file::ReadRegular(path, file::kStoredDocumentLimit, text);
  // A parse costs by the values: a file holding too many is not taken in.
  if (!err && (err = json::TooManyValues(text, path))) std::string().swap(text);
  if (!err) return {true, {}};
  // Asked only after a failed read, so an absent file stays quiet while one that is over a limit
  // is logged and returned as an error.
  if (!file::Exists(path)) return {false, {}};
  logx::Error.Printf("Error reading %s data:%v", noun, err);
  return {true, err};
}

Error DeleteRecordFile(const std::string& path, std::string_view noun) {
  if (::unlink(path.c_str()) == 0) return {};
  // A file that is already gone counts as a failure too; ENOENT gets no special treatment.
  Error err("remove " + path + ": " + strerror(errno));
  logx::Error.Printf("Error deleting persisted %s data:%v", noun, err);
  return err;
}

bool FailbackMarkerPresent(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == 0;
}

}  // namespace veltrane::job
