// Working directories of log bundles inside the scratch directory
// (paths.scratch), which may be shared with other users (/tmp): each
// directory is made by an exclusive mkdir with mode 0700, and clean-ups
// remove only entries of the service's own name prefix, a symbolic link as
// itself, never what it points to.
//
//   RemoveScratchEntries("tirn_e6Logs_" + dev + "_controllers_");
//   auto [dir, err] = MakeScratchDir("tirn_e6Logs_" + dev + "_controllers_" + FileStamp());
//   NewFile f;
//   if (Error e = f.Create(JoinPath(dir, "page.bin"), 0644)) ...
//   f.Append(chunk); ... f.Close();
#pragma once

#include <ctime>
#include <string>
#include <string_view>
#include <utility>

#include "platform/error/error.h"

namespace veltrane::global {

// The time stamp of bundle file names: 20240701_13_05_09_UTC (UTC).
std::string FileStamp(std::time_t t);
std::string FileStamp();

// Makes paths.scratch/name with mode 0700. When the name is taken (by
// anything: a file, a link, another request's directory) it tries
// name + "_1", "_2", ... Gives the path of the directory made.
std::pair<std::string, Error> MakeScratchDir(const std::string& name);

// Removes every entry of paths.scratch whose name begins with `prefix`:
// directories with everything below them, other entries (links included)
// as themselves. An empty prefix removes nothing.
void RemoveScratchEntries(std::string_view prefix);

// A file made new (never an existing name, no link followed) and written
// piece by piece. Unless Close succeeded, the file is removed when the
// object goes.
class NewFile {
 public:
  NewFile() = default;
  NewFile(const NewFile&) = delete;
  NewFile& operator=(const NewFile&) = delete;
  ~NewFile();

  Error Create(std::string path, unsigned mode);
  Error Append(std::string_view data);
  // Closes and keeps the file.
  Error Close();
  const std::string& Path() const { return path_; }

 private:
  std::string path_;
  int fd_ = -1;
  bool kept_ = false;
};

}  // namespace veltrane::global
