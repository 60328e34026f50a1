/*
 * Builds one gzip-compressed tar of device logs for a storage request. AllLog asks each handle
 * what it is with sg_inq, has scsi::sgCommand stream the log of each matching device into its own
 * file in the working directory, and then passes the list of files to downloadAllLogsFile. That
 * calls createTar, which adds the files in order through addFileToTar, and serves the archive if a
 * download was asked for. The first failure ends the work and comes back as a CmdError with an
 * empty path.
 */
#include "element/controller/alllog/alllog.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "component/base/call.h"
#include "global/paths.h"
#include "global/scratch.h"
#include "global/uri.h"
#include "libs/logx/log.h"
#include "platform/fmt/fmt.h"
#include "element/controller/alllog/scsi/scsi.h"

namespace veltrane::element::controller::alllog {

namespace {

std::string Fields(const logx::CmdError& e) { return fmt::Sprintf("{Stderr:%s ReturnCode:%d}", e.Stderr, e.ReturnCode); }

// The header carries the size seen by fstat, so exactly that many bytes have to follow it. A file
// that grows meanwhile is cut at that size; one that shrinks ends with "unexpected EOF".
Error addFileToTar(archive* a, const std::string& path) {
  // O_NOFOLLOW makes the open fail if the last path component is a symbolic link. The type and
  // size are then taken from the open descriptor, so they belong to the same file that is read.
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return fmt::Errorf("open %s: %s", path, std::strerror(errno));
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return fmt::Errorf("stat %s: not a regular file", path);
  }
  archive_entry* e = archive_entry_new();
  archive_entry_set_pathname(e, path.c_str());
  archive_entry_set_filetype(e, AE_IFREG);
  archive_entry_set_perm(e, st.st_mode & 0777);
  archive_entry_set_mtime(e, st.st_mtime, 0);
  archive_entry_set_size(e, st.st_size);
  Error result;
  if (archive_write_header(a, e) != ARCHIVE_OK) {
    result = fmt::Errorf("write header %s: %s", path, archive_error_string(a) ? archive_error_string(a) : "failed");
  }
  archive_entry_free(e);
  char buf[65536];
  int64_t left = st.st_size;
  while (!result && left > 0) {
    // Never asks for more than the header announced: with full reads, a 70000-byte file comes as
    // 65536 bytes and then 4464.
    ssize_t n = ::read(fd, buf, static_cast<std::size_t>(std::min<int64_t>(left, sizeof buf)));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      result = fmt::Errorf("read %s: %s", path, n == 0 ? "unexpected EOF" : std::strerror(errno));
      break;
    }
    if (archive_write_data(a, buf, static_cast<std::size_t>(n)) != n) {
      result = fmt::Errorf("write %s: %s", path, archive_error_string(a) ? archive_error_string(a) : "failed");
      break;
    }
    left -= n;
  }
  ::close(fd);
  return result;
}

// The archive of `files` in `dir`, with `download` the answer. "" when it
// could not be made; `why` then holds the reason.
std::string downloadAllLogsFile(http::ResponseWriter* w, http::Request& r, const std::string& dir,
                                const std::vector<std::string>& files, bool download, std::string& why) {
  const std::string deviceID = component::base::RouteOf(r, "/Storage/Devices/").reqID;
  const std::string name = "all_log_bundle_" + deviceID + "_" + global::FileStamp() + ".tgz";
  const std::string path = global::JoinPath(dir, name);
  // createTar may fail with a partly written archive on disk, so the file is unlinked before the
  // empty path is returned.
  if (Error err = createTar(path, files)) {
    why = err.Message();
    ::unlink(path.c_str());
    return "";
  }
  if (download && w != nullptr) {
    w->Header().Set("Content-Type", "application/x-gzip");
    w->Header().Set("Content-Disposition", "attachment; filename=" + name);
    http::ServeFile(*w, r, path);
  }
  return path;
}

}  // namespace

Error createTar(const std::string& archivePath, const std::vector<std::string>& files) {
  int fd = ::open(archivePath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return fmt::Errorf("open %s: %s", archivePath, std::strerror(errno));
  archive* a = archive_write_new();
  archive_write_set_format_pax_restricted(a);
  archive_write_add_filter_gzip(a);
  Error result;
  // libarchive does not close a descriptor passed in this way, which is why createTar closes it
  // itself at the end.
  if (archive_write_open_fd(a, fd) != ARCHIVE_OK) {
    result = fmt::Errorf("open %s: %s", archivePath, archive_error_string(a) ? archive_error_string(a) : "failed");
  }
  for (const std::string& f : files) {
    if (result) break;
    result = addFileToTar(a, f);
  }
  // Closing writes the end of the tar and flushes the gzip stream, so it must come before the
  // descriptor is closed. An earlier error is kept, as it names the real cause.
  if (archive_write_close(a) != ARCHIVE_OK && !result)
    result = fmt::Errorf("close %s: %s", archivePath, archive_error_string(a) ? archive_error_string(a) : "failed");
  archive_write_free(a);
  if (::close(fd) != 0 && !result) result = fmt::Errorf("close %s: %s", archivePath, std::strerror(errno));
  return result;
}

std::pair<std::string, logx::CmdError> AllLog(http::ResponseWriter* w, http::Request& r,
                                              const std::vector<std::string>& handles,
                                              const std::string& controllerID, const logx::ExecSource& runner,
                                              const std::string& dir, bool download) {
  (void)controllerID;
  const std::string deviceID = component::base::RouteOf(r, "/Storage/Devices/").reqID;
  std::vector<std::string> files;
  for (const std::string& handle : handles) {
    auto [out, cerr] = runner.LoggedExec({"sudo", "sg_inq", handle, "-e"});
    if (cerr.ReturnCode != 0) {
      logx::Warning.Printf("Calling device error: %s", Fields(cerr));
      return {"", cerr};
    }
    // The order of these tests matters: "ATA" anywhere in the inquiry text skips the device before
    // the other marks are looked at. ATA and NVM devices are passed over without an error, while a
    // text with none of the three marks fails the whole bundle.
    if (out.find("ATA") != std::string::npos) continue;
    if (out.find("Management network") != std::string::npos) {
      // "/dev/sg3" gives "sg3". Without a slash, npos + 1 wraps to 0 and the whole handle is used.
      const std::string devName = handle.substr(handle.find_last_of('/') + 1);
      global::NewFile file;
      if (Error err = file.Create(global::JoinPath(dir, "all_log_bundle_" + deviceID + "_" + devName + ".tar.gz"),
                                  0644)) {
        logx::Error.Printf("All Log saving file error: %v", err);
        return {"", {err.Message(), 1}};
      }
      logx::CmdError serr =
          scsi::sgCommand(scsi::sgRawCmd, handle, runner, dir, [&](std::string_view d) { return file.Append(d); });
      if (serr.ReturnCode != 0) return {"", serr};
      // Closed before its path is listed, so that createTar later reads a finished file.
      if (Error err = file.Close()) return {"", {err.Message(), 1}};
      files.push_back(file.Path());
      continue;
    }
    if (out.find("NVM") != std::string::npos) continue;
    logx::Debug.Printf("Log Data Retrieval: No Protocol Matched %+v", handle);
    return {"", {"Log Data Retrieval: No Protocol Matched", 1}};
  }
  // Reached with no handles, or when every device was skipped as ATA or NVM.
  if (files.empty()) {
    logx::Debug.Print("Log Data Retrieval Failed: No device handles found!");
    return {"", {"Log Data Retrieval Failed: No device handles found!", 1}};
  }
  std::string why;
  std::string archive = downloadAllLogsFile(w, r, dir, files, download, why);
  if (archive.empty()) {
    logx::Debug.Printf("Log Data Retrieval Failed! %s", why);
    return {"", {why, 1}};
  }
  return {archive, {}};
}

}  // namespace veltrane::element::controller::alllog
