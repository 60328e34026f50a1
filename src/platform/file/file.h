// Whole-file writes that never leave half a file behind.
#pragma once

#include <sys/types.h>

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

// True when the path names something that can be examined.
bool Exists(const std::string& path);

}  // namespace veltrane::file
