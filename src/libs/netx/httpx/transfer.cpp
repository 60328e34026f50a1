/*
 * Moves request bodies and files between a client and the disk. For an upload, ProcessPost gives
 * ScanForm a TempFileSink: ScanForm cuts the body into parts chunk by chunk and pushes the wanted
 * part through the sink, which decodes it if needed and writes a temporary file. The sink must see
 * Open, then any Writes, then Close, and Commit only after the scan has succeeded; destroying it
 * without a successful Commit removes the temporary file. The kind of failure ScanForm returns
 * selects the HTTP answer. The remaining functions read a body as text, delete a file, pack an
 * archive, or turn a file answer into one held in memory.
 */
#include "libs/netx/httpx/transfer.h"

#include "platform/text/text.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>

#include "libs/goutil/goutil.h"
#include "libs/logx/log.h"
#include "libs/netx/httpx/writer.h"
#include "platform/fmt/fmt.h"

namespace veltrane::netx::httpx {

namespace {

std::string BaseName(const std::string& path) {
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Reads errno while building the text, so call it right after the failing call, before anything
// else can overwrite errno.
Error Errno(std::string_view op, const std::string& path) {
  return Error(std::string(op) + " " + path + ": " + std::strerror(errno));
}

// The result is a view into `s`, so the text behind it must stay alive while the result is used.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// The parameter `name` of a header value such as
// `form-data; name="FirmwareFile"; filename="fw.bin"`; found tells whether it
// is there at all.
std::string HeaderParam(std::string_view value, std::string_view name, bool& found) {
  found = false;
  // The text before the first ";" is the value itself, such as "form-data", and is not examined as
  // a parameter.
  size_t semi = value.find(';');
  while (semi != std::string_view::npos) {
    value.remove_prefix(semi + 1);
    size_t next = value.find(';');
    // A quoted value may hold ";".
    std::string_view item = Trim(value);
    // `item` runs to the end of the header value, not just to the next ";". In "a; b=c" the first
    // round therefore compares the key "a; b", which fails, and the second round starts after the
    // ";" and finds "b".
    size_t eq = item.find('=');
    std::string_view key = Trim(item.substr(0, eq));
    if (eq != std::string_view::npos && http::EqualFold(key, name)) {
      std::string_view v = Trim(item.substr(eq + 1));
      std::string out;
      if (!v.empty() && v[0] == '"') {
        for (size_t i = 1; i < v.size() && v[i] != '"'; ++i) {
          // A backslash makes the next character literal, so a quoted \" does not end the value.
          if (v[i] == '\\' && i + 1 < v.size()) ++i;
          out.push_back(v[i]);
        }
      } else {
        out = std::string(v.substr(0, v.find(';')));
      }
      // Set even when the value is empty, so that filename="" can be told from a missing filename.
      found = true;
      return out;
    }
    semi = next;
  }
  return {};
}

// Streaming Base64 (standard alphabet, "=" fill); line breaks are skipped.
class Base64Decoder {
 public:
  // A group of four characters may be split between two calls: quad_ and n_ carry the unfinished
  // group over. Decoded bytes are appended to `out`, which is not cleared here.
  Error Feed(std::string_view in, std::string& out) {
    for (char c : in) {
      if (c == '\r' || c == '\n') continue;
      if (done_) return Error("illegal base64 data after padding");
      int v = Value(c);
      if (c == '=') {
        // One character holds only 6 bits, less than a byte, so "=" can stand only in the third or
        // fourth place of a group.
        if (n_ < 2) return Error("illegal base64 data: misplaced padding");
        ++pad_;
        // The fill counts as zero bits, which keeps the shifts below the same for full and filled
        // groups.
        quad_[n_++] = 0;
      } else if (v < 0 || pad_ > 0) {
        return Error("illegal base64 data at input byte " + std::to_string(consumed_));
      } else {
        quad_[n_++] = uint8_t(v);
      }
      ++consumed_;
      if (n_ == 4) {
        // Four 6-bit values make 24 bits, sent out as up to three bytes. "TWE=" gives 19, 22, 4
        // and a fill: the first two bytes are "M" and "a", and the third is dropped because pad_
        // is 1.
        uint32_t x = uint32_t(quad_[0]) << 18 | uint32_t(quad_[1]) << 12 | uint32_t(quad_[2]) << 6 | quad_[3];
        out.push_back(char(x >> 16));
        if (pad_ < 2) out.push_back(char(x >> 8));
        if (pad_ < 1) out.push_back(char(x));
        // A filled group ends the data; after it only line breaks are accepted.
        if (pad_ > 0) done_ = true;
        n_ = 0;
      }
    }
    return {};
  }
  // Call once after the last Feed. Input that stops inside a group fails, so "TWE" without its "="
  // is refused.
  Error Finish() const {
    if (n_ != 0) return Error("illegal base64 data: unexpected end");
    return {};
  }

 private:
  static int Value(char c) { return text::Base64Value(c); }
  uint8_t quad_[4] = {};
  int n_ = 0;
  int pad_ = 0;
  bool done_ = false;
  uint64_t consumed_ = 0;
};

// Where the content of the wanted part goes.
class PartSink {
 public:
  virtual ~PartSink() = default;
  // Called once when the wanted part starts; a failure is a creation failure.
  virtual Error Open(bool base64) = 0;
  // `data` points into the scanner's buffer and holds only during the call. An empty part causes
  // no Write at all.
  virtual Error Write(std::string_view data) = 0;
  // Called once, when the delimiter after the wanted part is found; it is not called after a
  // failed Open or Write.
  virtual Error Close() = 0;
};

// kForm covers a malformed or truncated body, a read error and a missing part; kOpen is a failed
// Open; kCopy is a failed Write or Close.
enum class FormFailure { kNone, kForm, kOpen, kCopy };

// Reads a multipart/form-data body and hands the first file part named
// `key` to `sink`. Other parts are read past.
FormFailure ScanForm(http::Request& r, std::string_view key, PartSink& sink, Error& err) {
  std::string_view ctype = r.header.Get("Content-Type");
  bool found = false;
  std::string boundary = HeaderParam(ctype, "boundary", found);
  if (!http::MediaTypeIs(ctype, "multipart/form-data") || boundary.empty()) {
    err = Error("request Content-Type isn't multipart/form-data");
    return FormFailure::kForm;
  }
  // The line break before the dashes belongs to the delimiter, so it is not stored as part of the
  // file.
  const std::string delim = "\r\n--" + boundary;
  enum { kPreamble, kHeaders, kBody, kDone } state = kPreamble;
  bool wanted = false, taken = false;
  std::string buf = "\r\n";  // the first delimiter has no line break before it
  std::vector<char> chunk(256 * 1024);
  r.body.Rewind();
  bool eof = false;
  for (;;) {
    bool progress = true;
    while (progress && state != kDone) {
      progress = false;
      if (state == kPreamble || state == kBody) {
        size_t at = buf.find(delim);
        // Without a match, the last delim.size() - 1 bytes are held back, as they may be the start
        // of a delimiter cut by the read. With boundary "abc" the delimiter has 7 bytes, so a
        // buffer of 100 releases 94 and keeps 6.
        size_t emit = at != std::string::npos ? at : (buf.size() >= delim.size() ? buf.size() - delim.size() + 1 : 0);
        // At the end of the body no delimiter can be completed any more, so everything is
        // released; the form is then reported as cut off below.
        if (eof && at == std::string::npos) emit = buf.size();
        if (state == kBody && wanted && emit > 0) {
          if (Error e = sink.Write(std::string_view(buf).substr(0, emit))) {
            err = e;
            return FormFailure::kCopy;
          }
        }
        if (at == std::string::npos) {
          buf.erase(0, emit);
          break;
        }
        // After the delimiter: "--" ends the form, else a line break.
        if (buf.size() < at + delim.size() + 2) {
          // Two more bytes are needed to tell "--" from a line break. The bytes before the
          // delimiter already went to the sink and must be dropped here, or the next round would
          // write them twice.
          buf.erase(0, at);
          break;
        }
        if (state == kBody && wanted) {
          if (Error e = sink.Close()) {
            err = e;
            return FormFailure::kCopy;
          }
          // The same delimiter may be scanned again when its line is still incomplete; clearing
          // `wanted` keeps the sink from being closed a second time.
          wanted = false;
          // From now on later parts with the same name are read past.
          taken = true;
        }
        std::string_view rest = std::string_view(buf).substr(at + delim.size());
        if (rest.substr(0, 2) == "--") {
          state = kDone;
          break;
        }
        size_t eol = rest.find("\r\n");
        if (eol == std::string_view::npos) {
          // Bounds how much is buffered while waiting for the end of the boundary line.
          if (rest.size() > 256) {
            err = Error("multipart: malformed boundary line");
            return FormFailure::kForm;
          }
          buf.erase(0, at);
          break;
        }
        // Only blanks may follow the boundary on its line: with boundary "abc", a line "--abcd"
        // fails the form instead of counting as content.
        if (!Trim(rest.substr(0, eol)).empty()) {
          err = Error("multipart: malformed boundary line");
          return FormFailure::kForm;
        }
        buf.erase(0, at + delim.size() + eol + 2);
        state = kHeaders;
        progress = true;
      } else if (state == kHeaders) {
        // Header lines end with a blank line; a part without headers starts
        // with the blank line itself.
        bool noHeaders = buf.starts_with("\r\n");
        size_t headEnd = noHeaders ? 0 : buf.find("\r\n\r\n");
        if (headEnd == std::string::npos) {
          if (buf.size() > 64 * 1024) {
            err = Error("multipart: part header too long");
            return FormFailure::kForm;
          }
          if (eof) {
            err = Error("multipart: NextPart: EOF");
            return FormFailure::kForm;
          }
          break;
        }
        // `head` points into `buf`, so it must not be used after the erase below; name, filename
        // and cte are copies for that reason.
        std::string_view head = std::string_view(buf).substr(0, headEnd);
        std::string name, filename, cte;
        bool hasName = false, hasFile = false;
        for (size_t pos = 0; pos < head.size();) {
          size_t eol = head.find("\r\n", pos);
          std::string_view line = head.substr(pos, eol == std::string_view::npos ? std::string_view::npos : eol - pos);
          // The last header line has no line break inside `head`, so the position jumps to the end
          // and stops the loop.
          pos = eol == std::string_view::npos ? head.size() : eol + 2;
          size_t colon = line.find(':');
          if (colon == std::string_view::npos) continue;
          std::string_view k = Trim(line.substr(0, colon)), v = Trim(line.substr(colon + 1));
          if (http::EqualFold(k, "Content-Disposition")) {
            name = HeaderParam(v, "name", hasName);
            filename = HeaderParam(v, "filename", hasFile);
          } else if (http::EqualFold(k, "Content-Transfer-Encoding")) {
            cte = std::string(v);
          }
        }
        buf.erase(0, noHeaders ? 2 : headEnd + 4);
        // A plain form field of the same name has no filename, and a file input left empty sends
        // filename="", so neither is taken as the file.
        wanted = !taken && hasName && name == key && hasFile && !filename.empty();
        if (wanted) {
          if (Error e = sink.Open(cte == "base64")) {
            err = e;
            return FormFailure::kOpen;
          }
        }
        // Unwanted parts go through the body state too; their content is dropped as the buffer is
        // erased.
        state = kBody;
        progress = true;
      }
    }
    if (state == kDone) break;
    if (eof) {
      err = Error("multipart: NextPart: EOF");
      return FormFailure::kForm;
    }
    Error rerr;
    size_t n = r.body.Read(chunk.data(), chunk.size(), rerr);
    if (rerr) {
      err = rerr;
      return FormFailure::kForm;
    }
    // The loop runs once more after the end, so that what is still buffered is resolved before the
    // form is called cut off.
    if (n == 0) eof = true;
    buf.append(chunk.data(), n);
  }
  r.body.Rewind();
  if (!taken) {
    err = Error("http: no such file");
    return FormFailure::kForm;
  }
  return FormFailure::kNone;
}

// Writes the part to a temporary file beside the destination and renames it
// over the destination when the part was stored whole.
class TempFileSink : public PartSink {
 public:
  TempFileSink(std::string dest, mode_t mode) : dest_(std::move(dest)), mode_(mode) {}
  // Removes the temporary file unless Commit has succeeded, which leaves tmp_ empty.
  ~TempFileSink() override { Discard(); }

  Error Open(bool base64) override {
    base64_ = base64;
    std::filesystem::path d(dest_);
    // The temporary file lies in the destination's directory because rename works only within one
    // file system. "/data/fw.bin" gives "/data/.fw.bin.upload-XXXXXX"; a bare file name uses ".".
    std::string dir = d.has_parent_path() ? d.parent_path().string() : ".";
    tmp_ = dir + "/." + d.filename().string() + ".upload-XXXXXX";
    // mkostemp replaces the X characters inside tmp_ itself, so tmp_ holds the real name
    // afterwards.
    fd_ = ::mkostemp(tmp_.data(), O_CLOEXEC);
    if (fd_ < 0) {
      // Nothing was created, so the destructor must have no name to unlink.
      tmp_.clear();
      return Errno("open", dest_);
    }
    struct stat st;
    // mkostemp creates the file with mode 0600, so the final mode is set explicitly. The mask
    // keeps the permission bits and drops the file type.
    mode_t m = ::stat(dest_.c_str(), &st) == 0 ? (st.st_mode & 07777) : mode_;
    ::fchmod(fd_, m);
    return {};
  }

  Error Write(std::string_view data) override {
    if (base64_) {
      // decoded_ is a member so that its memory is reused from one chunk to the next; `data` then
      // points into it.
      decoded_.clear();
      if (Error e = dec_.Feed(data, decoded_)) return e;
      data = decoded_;
    }
    // write may take only some of the bytes, so the rest is offered again.
    while (!data.empty()) {
      ssize_t n = ::write(fd_, data.data(), data.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return Errno("write", tmp_);
      }
      data.remove_prefix(size_t(n));
    }
    return {};
  }

  Error Close() override {
    if (base64_) {
      // Base64 text that stops inside a group fails here, before the file can be put in place.
      if (Error e = dec_.Finish()) return e;
    }
    // The content must be on disk before the rename; otherwise a power cut could leave the new
    // name with incomplete data.
    if (::fsync(fd_) != 0) return Errno("sync", tmp_);
    int fd = fd_;
    // Cleared before close, so that Discard cannot close the same number again after a failed
    // close, when it may already belong to another file.
    fd_ = -1;
    if (::close(fd) != 0) return Errno("close", tmp_);
    return {};
  }

  // Puts the stored part in place.
  Error Commit() {
    // rename replaces the destination in one step: a reader opens either the old file or the new
    // one. On failure tmp_ keeps its name and the destructor removes the file.
    if (::rename(tmp_.c_str(), dest_.c_str()) != 0) return Errno("rename", dest_);
    tmp_.clear();
    return {};
  }

 private:
  void Discard() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    if (!tmp_.empty()) ::unlink(tmp_.c_str());
    tmp_.clear();
  }

  std::string dest_;
  mode_t mode_;
  std::string tmp_;
  int fd_ = -1;
  bool base64_ = false;
  Base64Decoder dec_;
  std::string decoded_;
};

}  // namespace

bool MultipartForm(const http::Request& r) {
  return http::MediaTypeIs(r.header.Get("Content-Type"), "multipart/form-data");
}

Error GetBodyFromRequest(http::ResponseWriter& w, http::Request& r, std::string& body) {
  body.clear();
  if (r.body.Size() == 0 && !r.header.Has("Content-Length") && !r.header.Has("Transfer-Encoding")) {
    Page400HandlerFuncWithMessage(w, r);
    return Error("No body supplied to REST call");
  }
  // The size is tested before ReadAll, so an oversized body is not copied into `body`.
  if (r.body.Size() > kJSONBodyBytes) {
    const std::string msg = fmt::Sprintf("Request body larger than %d bytes.", kJSONBodyBytes);
    Refuse(w, r, 413, msg, logx::Warning);
    return Error(msg);
  }
  Error err = r.body.ReadAll(body);
  r.body.Rewind();
  if (err) {
    logx::Error.Printf("Handler error reading body, error:%v", err);
    Page400HandlerFuncWithMessage(w, r);
    // Text read before the error must not reach the caller as if it were the body.
    body.clear();
    return err;
  }
  return {};
}

Error ProcessPost(http::ResponseWriter& w, http::Request& r, const std::string& filePath, int64_t maxMemory,
                  std::string_view fileKey, mode_t mode) {
  (void)maxMemory;
  TempFileSink sink(filePath, mode);
  Error err;
  switch (ScanForm(r, fileKey, sink, err)) {
    case FormFailure::kNone:
      break;
    case FormFailure::kForm:
      logx::Error.Printf("ProcessPost error processing fileKey:%s, err:%+v", fileKey, err);
      Page400HandlerFuncWithMessage(w, r, "Error POSTing file");
      return err;
    case FormFailure::kOpen:
      logx::Error.Print(err.Message());
      Page403HandlerFuncWithMessage(w, r);
      return err;
    case FormFailure::kCopy:
      logx::Error.Print(err.Message());
      Page500HandlerFuncWithMessage(w, r);
      return err;
  }
  // Reached only when the scan came to the closing delimiter, so a form cut off after the wanted
  // part does not replace the file.
  if (Error e = sink.Commit()) {
    logx::Error.Print(e.Message());
    Page500HandlerFuncWithMessage(w, r);
    return e;
  }
  logx::Debug.Printf("ProcessPost saved key: %s to file: %s", fileKey, filePath);
  return {};
}

Error ProcessDeleteFile(http::ResponseWriter& w, const http::Request& r, const std::string& filePath) {
  struct stat st;
  // stat follows symbolic links, so a link to a missing target is reported as missing, while
  // unlink below removes a link and not its target.
  if (::stat(filePath.c_str(), &st) != 0) {
    Error err = Errno("stat", filePath);
    logx::Warning.Printf("File does not exist, file:%s", filePath);
    return err;
  }
  if (::unlink(filePath.c_str()) != 0) {
    // The answer says what failed, not where; the log says where.
    const int e = errno;
    const std::string answer = fmt::Sprintf("Error deleting the file, error: %+v", Errno("remove", BaseName(filePath)));
    errno = e;
    Error err = Errno("remove", filePath);
    logx::Error.Printf("Error deleting the file, error: %+v", err);
    Page500HandlerFuncWithMessage(w, r, answer);
    return err;
  }
  logx::Debug.Printf("ProcessDeleteFile is successful %s", filePath);
  return {};
}

Error TarAndDownload(http::ResponseWriter& w, const http::Request& r, const std::vector<std::string>& files,
                     const std::string& returnedFileName, const std::string& tarPath, bool compress, bool download) {
  std::string archive = (std::filesystem::path(tarPath) / returnedFileName).lexically_normal().string();
  if (Error err = goutil::Tar(archive, files, compress)) {
    logx::Error.Print(err.Message());
    ::unlink(archive.c_str());
    return err;
  }
  if (download) {
    w.Header().Set("Content-Type", "application/x-gzip");
    w.Header().Set("Content-Disposition",
                   "attachment; filename=" + std::filesystem::path(archive).filename().string());
    // The archive is not deleted here, whether it is sent or not.
    http::ServeFile(w, r, archive);
  }
  return {};
}

void KeepFileAnswerInMemory(http::ResponseWriter& w) {
  if (!w.HasFile()) return;
  std::string data;
  bool ok = false;
  int fd = ::open(w.FilePath().c_str(), O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    // Only the bytes the answer covers are read, so a range answer keeps its range.
    data.resize(w.FileLength());
    std::size_t got = 0;
    while (got < data.size()) {
      ssize_t n = ::pread(fd, data.data() + got, data.size() - got, static_cast<off_t>(w.FileOffset() + got));
      if (n < 0 && errno == EINTR) continue;
      // A result of 0 means the file is now shorter than the answer promised, which leaves `ok`
      // false.
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    ok = got == data.size();
    ::close(fd);
  }
  // A fresh writer replaces the one tied to the file; headers, status and the omitted date have to
  // be carried over by hand.
  http::ResponseWriter out;
  out.Header() = w.Header();
  if (w.DateOmitted()) out.OmitDate();
  if (!ok) {
    logx::Error.Printf("Error reading %s for the answer", w.FilePath());
    // These headers describe the file and would be wrong on an error text.
    out.Header().Del("Content-Disposition");
    out.Header().Del("Content-Range");
    out.Header().Set("Content-Type", "text/plain; charset=utf-8");
    out.WriteHeader(500);
    out.Write("500 Internal Server Error\n");
  } else {
    out.WriteHeader(w.Status());
    out.Write(data);
  }
  // Done last, because the file's path and the status are still read from `w` above.
  w = std::move(out);
}

}  // namespace veltrane::netx::httpx
