// Whole-file writes that never leave half a file behind.
#pragma once

#include <sys/types.h>

#include <cstddef>

#include <string>
#include <string_view>

#include "platform/error/error.h"

namespace veltrane::file {

// Replaces the file at `path` with `data`, created with `mode`: the bytes go
// to a hidden temporary file in the same directory (".<name>.tmp-XXXXXX",
// which matches none of the service's file patterns), are synced, and the
// temporary file is renamed over `path`. A failure leaves the previous file
// as it was. The mode is applied exactly (not masked), so a secret file is
// never readable by others, not even for a moment.
Error WriteAtomic(const std::string& path, std::string_view data, mode_t mode);

// Reads the whole file.
Error Read(const std::string& path, std::string& out);

// WriteAtomic for a document the service reads back with ReadRegular under
// `limit`, the one bound its writer and its readers share: data longer than
// `limit` is refused before anything is written, by an error that names the
// file and the bound ("notifications.json would be larger than 16777216
// bytes; nothing was changed"), which OverBound recognises.
Error WriteBounded(const std::string& path, std::string_view data, mode_t mode, size_t limit);
// Whether `err` (or an error made from its message, the refusal last) is
// WriteBounded's refusal, or one of its form ("<file> would ...; nothing was
// changed"): the change is what is too large (507), not the service broken.
bool OverBound(const Error& err);
// WriteBounded's refusal of the file at `path` (named by its base name) for
// passing `limit` bytes.
Error TooLarge(std::string_view path, size_t limit);

// The bounds of the files the service keeps, each shared by the code that
// writes the file (WriteBounded) and the code that reads it back.
inline constexpr size_t kSettingsFileLimit = 1 << 20;      // deployment.json (written by hand; the service adds its secrets)
inline constexpr size_t kPasswordFileLimit = 4 << 20;      // htpasswd, htdigest, htjwt
inline constexpr size_t kAccountsFileLimit = 4 << 20;      // accounts.json
inline constexpr size_t kStoredDocumentLimit = 16 << 20;   // the other stored documents, the API and application settings

// What ReadBounded found: the file read, none, or why it was refused (a
// symbolic link in its place, no regular file, more than the limit, or a
// system call that failed: `op` and `err`).
struct Bounded {
  enum Outcome { Read, Missing, Link, NotRegular, TooLarge, System } outcome;
  const char* op = "";
  int err = 0;
};
// Reads the whole file at `path` only when it is a regular file of at most
// `limit` bytes: it is opened without following a symbolic link in its
// place, without waiting for a writer (a FIFO) and without becoming a
// terminal, and never more than `limit` bytes are taken in. `out` is empty
// unless the file was read.
Bounded ReadBounded(const std::string& path, size_t limit, std::string& out);

// What ReadRegular found.
enum class Found { Read, Missing, Refused };

// ReadBounded with the reason told. Missing: there is no file (no error).
// Refused: the error says why, naming the file:
// "deployment.json is not a regular file", "... is a symbolic link", "... is
// larger than 1048576 bytes", or the system's reason. `out` is empty unless
// the file was read.
Found ReadRegular(const std::string& path, size_t limit, std::string& out, Error& why);
// The same for a caller that treats a missing file as a failure too.
Error ReadRegular(const std::string& path, size_t limit, std::string& out);

// True when the path names something that can be examined.
bool Exists(const std::string& path);

}  // namespace veltrane::file
