/*
 * Reads vendor log pages with sg_raw and stores each one as a binary file. ScsiE6LogData fetches
 * the directory page, takes the page codes from it, then for each code reads a head for size and
 * name and appends the page's chunks to a new file. Read builds the command for all of these
 * steps. The listed files are left for the caller to pack and delete, and one failing page drops
 * the whole list.
 */
#include "medium/e6log/scsi/scsi.h"

#include "component/base/call.h"
#include "global/paths.h"
#include "global/scratch.h"
#include "global/uri.h"
#include "libs/logx/log.h"
#include "medium/smartlog/reading.h"
#include "platform/fmt/fmt.h"

namespace veltrane::medium::e6log::scsi {

namespace {

constexpr std::string_view kNotSupported = "Calling device error, possibly not supported.";

// One read: "-r" length, then E6 00 pp o2 o1 o0 l2 l1 l0 00 (pp as given).
logx::CmdResult Read(const std::string& handle, const logx::ExecSource& runner, std::string_view readLength,
                     const std::string& page, uint32_t offset, uint32_t transfer) {
  // Keeps the low byte, so shifts by 16, 8 and 0 split a value in three: offset 0x123456 gives
  // "12", "34", "56". Bits above the 24th would be lost, hence the cap kMaxPageLength.
  auto hex = [](unsigned v) { return fmt::Sprintf("%02x", v & 0xff); };
  std::vector<std::string> args{"sudo", std::string(sgRawCmd), handle, "-b", "-r", std::string(readLength), "E6", "00",
                                page, hex(offset >> 16), hex(offset >> 8), hex(offset),
                                hex(transfer >> 16), hex(transfer >> 8), hex(transfer), "00"};
  return runner.LoggedExec(args, {.raw = true});
}

uint32_t BigEndian32(std::string_view b, std::size_t at) {
  // A buffer too short for four bytes counts as 0, which ends up as a page without chunks. Bytes
  // 00 18 00 00 give 0x180000; the cast below keeps bytes from 0x80 up from being sign-extended.
  if (b.size() < at + 4) return 0;
  uint32_t v = 0;
  for (std::size_t i = 0; i < 4; ++i) v = (v << 8) | static_cast<unsigned char>(b[at + i]);
  return v;
}

std::string PageFile(http::Request& r, const std::string& dir, const std::string& mediumID, unsigned page,
                     const std::string& name) {
  return global::JoinPath(dir, fmt::Sprintf("e6Log_%s_%s_page0x%02x_%s_%s.bin",
                                            component::base::RouteOf(r, "/Storage/Devices/").reqID, mediumID, page, name,
                                            global::FileStamp()));
}

}  // namespace

std::string PageFileName(std::string_view raw) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!raw.empty() && blank(raw.front())) raw.remove_prefix(1);
  while (!raw.empty() && blank(raw.back())) raw.remove_suffix(1);
  std::string s(raw);
  // "ab/c" padded with spaces to 8 bytes becomes "ab_c". NUL is not a blank here, so NUL padding
  // turns into underscores.
  for (char& c : s)
    if (c == '/' || c == '\0') c = '_';
  return s;
}

std::pair<std::vector<std::string>, logx::CmdError> ScsiE6LogData(http::ResponseWriter* w, http::Request& r,
                                                                  const std::string& handle,
                                                                  const std::string& mediumID, const std::string& dir,
                                                                  const logx::ExecSource& runner) {
  if (!smartlog::ValidHandle(handle)) return {{}, smartlog::InvalidHandle(handle)};
  const logx::CmdResult directory = Read(handle, runner, "0x100", "E0", 0, 0x000100);
  std::vector<std::string> files;
  // Empty output, not the return code, selects the note file. The code goes back with the note, so
  // the caller can pack the note and still see a failure.
  if (directory.Output.empty()) {
    logx::Warning.Printf("Calling device error, possibly not supported: %s", smartlog::ErrorText(directory.Err));
    global::NewFile note;
    Error err = note.Create(PageFile(r, dir, mediumID, 0, "E6LogNotSupported"), 0644);
    if (!err) err = note.Append(kNotSupported);
    if (!err) err = note.Close();
    if (err)
      logx::Error.Printf("Error saving E6 log page: %v", err);
    else
      files.push_back(note.Path());
    return {files, directory.Err};
  }
  const std::string_view dirPage = directory.Output;
  std::size_t count = dirPage.size() > pageCountOffset ? static_cast<unsigned char>(dirPage[pageCountOffset]) : 0;
  // Keeps the loop below inside the buffer when the count byte promises more than arrived: 40
  // bytes with a count of 20 would need 52, so the count drops to 8. With 32 bytes or fewer it
  // becomes 0.
  if (dirPage.size() < pageDirectoryOffset + count) {
    logx::Warning.Printf("E6 log directory of %s lists %d pages in %d bytes", handle, count, dirPage.size());
    count = dirPage.size() > pageDirectoryOffset ? dirPage.size() - pageDirectoryOffset : 0;
  }
  for (std::size_t i = 0; i < count; ++i) {
    const unsigned page = static_cast<unsigned char>(dirPage[pageDirectoryOffset + i]);
    const std::string pp = fmt::Sprintf("%x", page);
    logx::CmdResult head = Read(handle, runner, "0x100000", pp, 0, 0x001000);
    if (head.Err.ReturnCode != 0) {
      logx::Warning.Printf("Calling device error, possibly not supported: %s", smartlog::ErrorText(head.Err));
      return {{}, head.Err};
    }
    uint32_t size = BigEndian32(head.Output, pageSizeStartingOffset);
    const std::string_view h = head.Output;
    // substr throws when its start lies past the end, hence the length test. The name becomes a
    // string of its own before `head` is emptied, because `h` points into that buffer.
    const std::string name =
        PageFileName(h.size() > pageNameOffset ? h.substr(pageNameOffset, 8) : std::string_view());
    head = {};
    if (size > kMaxPageLength) {
      logx::Warning.Printf("E6 log page 0x%02x of %s holds %d bytes; the first %d are read", page, handle, size,
                           kMaxPageLength);
      size = kMaxPageLength;
    }
    global::NewFile file;
    if (Error err = file.Create(PageFile(r, dir, mediumID, page, name), 0644)) {
      logx::Error.Printf("Error saving E6 log page: %v", err);
      return {{}, {err.Message(), 1}};
    }
    // A size of 0 makes the step 0, but then the loop never runs and the file stays empty. A size
    // of 0x180000 is read at offsets 0 and 0x100000; at the cap the last offset is 0xF00000, which
    // still fits three bytes.
    const uint32_t chunk = std::min(size, kChunkLength);
    for (uint32_t offset = 0; offset < size; offset += chunk) {
      logx::CmdResult part = Read(handle, runner, "0x100000", pp, offset, kChunkLength);
      if (part.Err.ReturnCode != 0) {
        logx::Warning.Printf("Calling device error, possibly not supported: %s", smartlog::ErrorText(part.Err));
        return {{}, part.Err};
      }
      if (Error err = file.Append(part.Output)) {
        logx::Error.Printf("Error saving E6 log page: %v", err);
        return {{}, {err.Message(), 1}};
      }
    }
    // Writing can still fail at this point, so the file joins the list only after a successful
    // Close.
    if (Error err = file.Close()) {
      logx::Error.Printf("Error saving E6 log page: %v", err);
      return {{}, {err.Message(), 1}};
    }
    files.push_back(file.Path());
  }
  return {files, directory.Err};
}

}  // namespace veltrane::medium::e6log::scsi
