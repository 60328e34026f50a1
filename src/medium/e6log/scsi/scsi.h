// The vendor log pages of a SCSI drive (operation E6h): the directory page
// E0h lists the page codes; each page is read head first (its size at bytes
// 4-7, its name at bytes 128-135), then in chunks of at most 1 MiB at
// 3-byte offsets, and saved as
// "e6Log_<device ID>_<medium ID>_page0x<pp>_<name>_<stamp>.bin".
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "libs/logx/exec.h"
#include "platform/http/http.h"

namespace veltrane::medium::e6log::scsi {

inline constexpr std::string_view sgRawCmd = "sg_raw";
inline constexpr std::size_t pageCountOffset = 31;
inline constexpr std::size_t pageDirectoryOffset = 32;
inline constexpr std::size_t pageSizeStartingOffset = 4;
inline constexpr std::size_t pageNameOffset = 128;
inline constexpr uint32_t kChunkLength = 0x100000;
// Offsets have three bytes: a page is read up to this size.
inline constexpr uint32_t kMaxPageLength = 0x1000000;

// Reads every page of the drive at `handle` into `dir`, each page written to
// its file chunk by chunk. A directory read that gives nothing leaves one
// note file ("E6LogNotSupported") instead. Gives the page files and the
// directory read's outcome; a failed page read ends the walk with no list
// and its outcome (the files of earlier pages stay in `dir`).
std::pair<std::vector<std::string>, logx::CmdError> ScsiE6LogData(http::ResponseWriter* w, http::Request& r,
                                                                  const std::string& handle,
                                                                  const std::string& mediumID, const std::string& dir,
                                                                  const logx::ExecSource& runner);

// The page name as one file-name component: blanks at either end removed,
// "/" (and NUL) made "_".
std::string PageFileName(std::string_view raw);

}  // namespace veltrane::medium::e6log::scsi
