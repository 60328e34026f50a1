/*
 * Provides the data side of an HTTP exchange: header lookup, body storage, target and query
 * decoding, and turning a finished answer into bytes. SetTarget splits a request target into path
 * and raw query, and Query decodes the latter on demand. A body starts in memory and moves once to
 * a temporary file when an append would pass its limit; after that, reads and writes go through
 * the descriptor. A ResponseWriter collects status, headers and one body source, which
 * SerializeResponse writes out, leaving file bodies to its caller. ServeFile fills such a writer
 * from a file's metadata and the request's conditional and range headers.
 */
#include "platform/http/http.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <stdexcept>

namespace veltrane::http {

namespace {

// Folds ASCII only and ignores the locale, so bytes above 127 compare exactly.
char Lower(char c) { return (c >= 'A' && c <= 'Z') ? char(c + 32) : c; }

// Reads errno, so it has to run before any cleanup call that could overwrite it.
Error Errno(std::string_view what) { return Error(std::string(what) + ": " + std::strerror(errno)); }

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// Unequal lengths fail at once, which also keeps the index valid for both views.
bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (Lower(a[i]) != Lower(b[i])) return false;
  }
  return true;
}

// `v4` is written only when the result is true. For a 6to4 address the four bytes follow the
// 16-bit prefix: 2002:c000:0201:: gives 192.0.2.1. The other forms keep them at bytes 12 to 15.
bool CarriedIPv4(const unsigned char* v6, unsigned char* v4) {
  static constexpr unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  static constexpr unsigned char kTranslated[12] = {0, 0x64, 0xff, 0x9b, 0, 0, 0, 0, 0, 0, 0, 0};
  static constexpr unsigned char kLocalTranslated[6] = {0, 0x64, 0xff, 0x9b, 0, 1};
  const unsigned char* at = nullptr;
  if (std::memcmp(v6, kMapped, 12) == 0 || std::memcmp(v6, kTranslated, 12) == 0 ||
      std::memcmp(v6, kLocalTranslated, 6) == 0)
    at = v6 + 12;
  else if (v6[0] == 0x20 && v6[1] == 0x02)
    at = v6 + 2;
  if (!at) return false;
  std::memcpy(v4, at, 4);
  return true;
}

bool MediaTypeIs(std::string_view contentType, std::string_view type) {
  // Without a ";" find gives npos and substr takes the whole value.
  std::string_view media = contentType.substr(0, contentType.find(';'));
  const auto blank = [](char c) { return c == ' ' || c == '\t'; };
  while (!media.empty() && blank(media.front())) media.remove_prefix(1);
  while (!media.empty() && blank(media.back())) media.remove_suffix(1);
  return EqualFold(media, type);
}

std::string CanonicalHeaderKey(std::string_view name) {
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') c = char(c - 32);
    else if (!upper && c >= 'A' && c <= 'Z') c = char(c + 32);
    // Only "-" raises the next letter. After a digit or any other character the letter is lowered,
    // so "x-2ND" becomes "X-2nd".
    upper = c == '-';
  }
  return out;
}

// ---- Header ----

std::string_view Header::Get(std::string_view name) const {
  // A linear scan, so among repeated fields the earliest one wins. The returned view points into
  // the stored string and lasts only until the fields change.
  for (const auto& [k, v] : fields_) {
    if (EqualFold(k, name)) return v;
  }
  return {};
}

bool Header::Has(std::string_view name) const {
  for (const auto& f : fields_) {
    if (EqualFold(f.first, name)) return true;
  }
  return false;
}

std::vector<std::string_view> Header::Values(std::string_view name) const {
  std::vector<std::string_view> out;
  for (const auto& [k, v] : fields_) {
    if (EqualFold(k, name)) out.emplace_back(v);
  }
  return out;
}

void Header::Set(std::string_view name, std::string_view value) {
  // Removes every spelling of the name, then appends, so a replaced field moves to the end of the
  // list. `name` and `value` must not view into a field being replaced, because its text is gone
  // before the new copy is made.
  Del(name);
  fields_.emplace_back(CanonicalHeaderKey(name), std::string(value));
}

void Header::Add(std::string_view name, std::string_view value) {
  fields_.emplace_back(CanonicalHeaderKey(name), std::string(value));
}

void Header::Del(std::string_view name) {
  std::erase_if(fields_, [&](const auto& f) { return EqualFold(f.first, name); });
}

// ---- Body ----

Body::Body(Body&& o) noexcept
    : mem_(std::move(o.mem_)), fd_(o.fd_), size_(o.size_), pos_(o.pos_), limit_(o.limit_), dir_(std::move(o.dir_)) {
  // The source must give up the descriptor, or both destructors would close it. Its size is
  // cleared too, as Size() prefers a nonzero size_ over the memory length.
  o.fd_ = -1;
  o.size_ = 0;
  o.pos_ = 0;
}

Body& Body::operator=(Body&& o) noexcept {
  // On self-assignment the close below would destroy the spool file still in use.
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    mem_ = std::move(o.mem_);
    fd_ = o.fd_;
    size_ = o.size_;
    pos_ = o.pos_;
    limit_ = o.limit_;
    dir_ = std::move(o.dir_);
    o.fd_ = -1;
    o.size_ = 0;
    o.pos_ = 0;
  }
  return *this;
}

Body::~Body() {
  if (fd_ >= 0) ::close(fd_);
}

// Moves the bytes held so far into a new spool file. fd_ is set only after all of them are
// written, so on failure the body is still an intact in-memory one. The read position needs no
// change, since byte offsets are the same in both forms.
Error Body::Spill() {
  std::string dir = dir_.empty() ? std::filesystem::temp_directory_path().string() : dir_;
  int fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd < 0) {
    // File systems without unnamed files: a named one, unlinked at once.
    std::string tmpl = dir + "/.body-XXXXXX";
    // mkostemp replaces the X characters in place, so `tmpl` then holds the real name that the
    // unlink needs.
    fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
    if (fd < 0) return Errno("spool file");
    ::unlink(tmpl.c_str());
  }
  size_t done = 0;
  while (done < mem_.size()) {
    ssize_t n = ::write(fd, mem_.data() + done, mem_.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      // The message is built before close, which may change errno.
      Error err = Errno("spool file");
      ::close(fd);
      return err;
    }
    done += size_t(n);
  }
  fd_ = fd;
  size_ = mem_.size();
  // Swapping with an empty string releases the buffer; clear() would keep its capacity.
  std::string().swap(mem_);
  return {};
}

Error Body::Append(const char* p, size_t n) {
  if (fd_ < 0) {
    // With a limit of 10 and 8 bytes held, 2 more stay in memory, while 5 more first spill the 8
    // and then go to the file at offset 8. Later appends skip this test, as a spilled body never
    // returns to memory.
    if (mem_.size() + n <= limit_) {
      mem_.append(p, n);
      return {};
    }
    if (auto err = Spill()) return err;
  }
  while (n > 0) {
    // Writes at an explicit offset, so the file position plays no part and appends do not disturb
    // reads. A short write advances size_ by what was stored and the loop continues from there.
    ssize_t w = ::pwrite(fd_, p, n, off_t(size_));
    if (w < 0) {
      if (errno == EINTR) continue;
      return Errno("spool file");
    }
    size_ += uint64_t(w);
    p += w;
    n -= size_t(w);
  }
  return {};
}

// Returns 0 both at the end and on failure, so the caller tells them apart by `err`, which is set
// only on failure. A call may give fewer than n bytes before the end.
size_t Body::Read(char* buf, size_t n, Error& err) {
  if (fd_ < 0) {
    if (pos_ >= mem_.size()) return 0;
    size_t k = std::min<size_t>(n, mem_.size() - pos_);
    std::memcpy(buf, mem_.data() + pos_, k);
    pos_ += k;
    return k;
  }
  if (pos_ >= size_) return 0;
  size_t want = size_t(std::min<uint64_t>(n, size_ - pos_));
  for (;;) {
    ssize_t k = ::pread(fd_, buf, want, off_t(pos_));
    if (k < 0) {
      if (errno == EINTR) continue;
      err = Errno("reading body");
      return 0;
    }
    pos_ += uint64_t(k);
    return size_t(k);
  }
}

Error Body::ReadAll(std::string& out, uint64_t max) const {
  if (fd_ < 0) {
    out.assign(mem_, 0, size_t(std::min<uint64_t>(max, mem_.size())));
    return {};
  }
  // Uses its own offset from 0 and leaves pos_ alone, so sequential reading can go on afterwards.
  uint64_t want = std::min(max, size_);
  out.resize(want);
  uint64_t done = 0;
  while (done < want) {
    ssize_t k = ::pread(fd_, out.data() + done, size_t(want - done), off_t(done));
    if (k < 0 && errno == EINTR) continue;
    if (k <= 0) {
      // On an error or an early end, `out` keeps just the bytes that were read.
      out.resize(done);
      return k < 0 ? Errno("reading body") : Error("reading body: unexpected end");
    }
    done += uint64_t(k);
  }
  return {};
}

// ---- Request ----

std::string Unescape(std::string_view s, bool plusAsSpace) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    // Both digits must lie inside the text. "%41" gives 4 * 16 + 1 = 65, "A"; "%4" and "%zz" are
    // copied unchanged. Decoded bytes are not looked at again, so "%2541" becomes "%41".
    if (c == '%' && i + 2 < s.size()) {
      int hi = HexValue(s[i + 1]), lo = HexValue(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(char(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(plusAsSpace && c == '+' ? ' ' : c);
  }
  return out;
}

std::map<std::string, std::vector<std::string>> ParseQuery(std::string_view q) {
  std::map<std::string, std::vector<std::string>> out;
  while (!q.empty()) {
    size_t amp = q.find('&');
    // Pairs and names are split before decoding, so an encoded "&" or "=" stays part of its value.
    // "a=1&&b&a=2" gives a: ["1", "2"] and b: [""], the empty pair being skipped.
    std::string_view pair = q.substr(0, amp);
    q = amp == std::string_view::npos ? std::string_view() : q.substr(amp + 1);
    if (pair.empty()) continue;
    size_t eq = pair.find('=');
    std::string_view k = pair.substr(0, eq);
    std::string_view v = eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
    out[Unescape(k, true)].push_back(Unescape(v, true));
  }
  return out;
}

const std::map<std::string, std::vector<std::string>>& Request::Query() const {
  // Parsed on the first call and kept. Assigning rawQuery directly after that has no effect here;
  // SetTarget drops the kept result.
  if (!queryParsed_) {
    query_ = ParseQuery(rawQuery);
    queryParsed_ = true;
  }
  return query_;
}

void Request::SetTarget(std::string target) {
  requestURI = std::move(target);
  // `t` views into requestURI, which must stay unchanged until the parts are copied out.
  std::string_view t = requestURI;
  // An absolute target ("http://host/path") names the host itself.
  size_t scheme = t.find("://");
  // The leading "/" test keeps an ordinary path whose query contains "://" from being read as
  // absolute.
  if (!t.empty() && t[0] != '/' && scheme != std::string_view::npos) {
    std::string_view rest = t.substr(scheme + 3);
    size_t slash = rest.find_first_of("/?");
    host = std::string(rest.substr(0, slash));
    t = slash == std::string_view::npos ? std::string_view("/") : rest.substr(slash);
  }
  size_t q = t.find('?');
  // The query is cut off before decoding, so an encoded "?" remains in the path. "+" is kept,
  // since it means a blank only in the query.
  path = Unescape(t.substr(0, q), false);
  if (path.empty() || path[0] != '/') path.insert(path.begin(), '/');
  rawQuery = q == std::string_view::npos ? std::string() : std::string(t.substr(q + 1));
  queryParsed_ = false;
  query_.clear();
}

void RequestMark::Mismatch() { throw std::logic_error("a request mark of another type is already in use"); }

// The peer is given as loopback with a fixed port. No client watch or check is installed, so
// ClientGone() stays false unless one is set later.
Request Request::Make(std::string method, std::string target, std::string body) {
  Request r;
  r.method = std::move(method);
  r.SetTarget(std::move(target));
  r.body = Body(std::move(body));
  r.remoteAddr = "127.0.0.1:1234";
  r.remoteIP = "127.0.0.1";
  r.remotePort = 1234;
  return r;
}

// ---- ResponseWriter ----

void ResponseWriter::WriteHeader(int status) {
  // 0 marks a status not yet chosen; later calls leave the first choice in place.
  if (status_ == 0) status_ = status;
}

void ResponseWriter::Write(std::string_view data) {
  if (status_ == 0) status_ = 200;
  body_.append(data);
}

void ResponseWriter::WriteShared(std::shared_ptr<const std::string> body) {
  if (status_ == 0) status_ = 200;
  // Earlier written text is dropped, and while shared_ is set Body() returns it instead of body_.
  body_.clear();
  shared_ = std::move(body);
}

// Only records the region; nothing is opened or read here. A nonempty path makes HasFile() true,
// and BodyLength() then reports `length`.
void ResponseWriter::WriteFile(std::string path, uint64_t offset, uint64_t length) {
  if (status_ == 0) status_ = 200;
  filePath_ = std::move(path);
  fileOffset_ = offset;
  fileLength_ = length;
}

std::string_view StatusText(int status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Request Entity Too Large";
    case 414: return "Request URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Requested Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 422: return "Unprocessable Entity";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 507: return "Insufficient Storage";
    default: return "";
  }
}

namespace {

// RFC 7231 date of `t`.
void AppendHTTPDate(std::string& out, time_t t) {
  struct tm tm;
  gmtime_r(&t, &tm);
  char buf[64];
  size_t n = strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  out.append(buf, n);
}

// The Date value of the current second, formatted once per second per thread.
std::string_view NowDate() {
  thread_local time_t last = 0;
  thread_local std::string text;
  time_t now = ::time(nullptr);
  // The view returned points to this thread's text and is rewritten by a call in a later second,
  // so it should be copied at once.
  if (now != last) {
    text.clear();
    AppendHTTPDate(text, now);
    last = now;
  }
  return text;
}

bool ParseHTTPDate(std::string_view s, time_t& out) {
  // strptime needs a terminated string, which a view does not promise.
  std::string z(s);
  struct tm tm {};
  const char* end = strptime(z.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &tm);
  // Text left after "GMT" makes the date invalid. Callers treat an unparsable date as if the
  // condition did not hold.
  if (end == nullptr || *end != '\0') return false;
  out = timegm(&tm);
  return true;
}

void AppendUint(std::string& out, uint64_t v) {
  // The largest 64-bit value has 20 digits, so the conversion always fits.
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, res.ptr);
}

}  // namespace

void SerializeResponse(std::string& out, const ResponseWriter& w, bool headRequest, bool sharedApart) {
  int status = w.Status();
  out.append("HTTP/1.1 ");
  AppendUint(out, uint64_t(status));
  out.push_back(' ');
  std::string_view reason = StatusText(status);
  out.append(reason.empty() ? std::string_view("status code") : reason);
  out.append("\r\n");
  for (const auto& [k, v] : w.Header().Fields()) {
    // Both are written below from the writer's real state; a handler's own value would appear
    // twice or contradict it.
    if (EqualFold(k, "Content-Length") || EqualFold(k, "Connection")) continue;
    // A 304 describes no body.
    if (status == 304 && EqualFold(k, "Content-Type")) continue;
    // An empty Date is not sent, yet Has("Date") below still finds it, so setting one also
    // suppresses the generated date.
    if (EqualFold(k, "Date") && (w.DateOmitted() || v.empty())) continue;
    out.append(k).append(": ").append(v).append("\r\n");
  }
  if (!w.DateOmitted() && !w.Header().Has("Date")) {
    out.append("Date: ").append(NowDate()).append("\r\n");
  }
  bool bodyAllowed = ResponseWriter::BodyAllowed(status);
  if (bodyAllowed) {
    out.append("Content-Length: ");
    // Also sent for HEAD, where it tells the length a GET would have.
    AppendUint(out, w.BodyLength());
    out.append("\r\n");
  }
  out.append("Connection: close\r\n\r\n");
  // A file body, and a shared one when `sharedApart` is set, is not appended: the output then ends
  // after the blank line and the caller sends the bytes.
  if (bodyAllowed && !headRequest && !w.HasFile() && !(sharedApart && w.SharedBody())) out.append(w.Body());
}

// ---- ServeFile ----

namespace {

void PlainError(ResponseWriter& w, int status, std::string_view text) {
  // An error text should not be saved by the client under the download's file name.
  w.Header().Del("Content-Disposition");
  w.Header().Set("Content-Type", "text/plain; charset=utf-8");
  w.Header().Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(status);
  w.Write(text);
  w.Write("\n");
}

bool ParseUint(std::string_view s, uint64_t& v) {
  if (s.empty()) return false;
  auto res = std::from_chars(s.data(), s.data() + s.size(), v);
  // The whole text must be digits: from_chars takes no plus sign, reports overflow through `ec`,
  // and stops at trailing characters, which the pointer check catches.
  return res.ec == std::errc() && res.ptr == s.data() + s.size();
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// kNone sends the whole file, kOne a single part as 206, and kBad answers 416.
enum class RangeResult { kNone, kOne, kBad };

// One range of a "bytes=" header against `size`. Several ranges are not
// served as parts: the whole file is sent instead, as the standard allows.
RangeResult ParseRange(std::string_view h, uint64_t size, uint64_t& start, uint64_t& length) {
  h = Trim(h);
  if (h.empty()) return RangeResult::kNone;
  if (h.substr(0, 6) != "bytes=") return RangeResult::kBad;
  std::string_view spec = Trim(h.substr(6));
  if (spec.find(',') != std::string_view::npos) return RangeResult::kNone;
  size_t dash = spec.find('-');
  if (dash == std::string_view::npos) return RangeResult::kBad;
  std::string_view a = Trim(spec.substr(0, dash)), b = Trim(spec.substr(dash + 1));
  uint64_t x = 0, y = 0;
  if (a.empty()) {
    // The last y bytes.
    if (!ParseUint(b, y) || y == 0) return RangeResult::kBad;
    // A suffix longer than the file means all of it: "-500" of 200 bytes gives start 0, length
    // 200.
    if (y > size) y = size;
    start = size - y;
    length = y;
    return size == 0 ? RangeResult::kBad : RangeResult::kOne;
  }
  // Also rejects every start in an empty file, so size - 1 below cannot wrap around.
  if (!ParseUint(a, x) || x >= size) return RangeResult::kBad;
  uint64_t end = size - 1;
  if (!b.empty()) {
    if (!ParseUint(b, y) || y < x) return RangeResult::kBad;
    // An end past the file is cut to the last byte: "10-999" of 100 bytes gives start 10, length
    // 90.
    if (y < end) end = y;
  }
  start = x;
  length = end - x + 1;
  return RangeResult::kOne;
}

}  // namespace

void ServeFile(ResponseWriter& w, const Request& r, const std::string& path) {
  struct stat st;
  // A link is no regular file: never followed.
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) PlainError(w, 404, "404 page not found");
    else PlainError(w, 500, "500 Internal Server Error");
    return;
  }
  if (!S_ISREG(st.st_mode)) {
    PlainError(w, 403, "403 Forbidden");
    return;
  }
  if (::access(path.c_str(), R_OK) != 0) {
    PlainError(w, 403, "403 Forbidden");
    return;
  }
  uint64_t size = uint64_t(st.st_size);
  time_t mtime = st.st_mtime;
  std::string lm;
  AppendHTTPDate(lm, mtime);
  // Set before the conditions are tested, so 304, 412 and 416 answers carry it as well.
  w.Header().Set("Last-Modified", lm);
  w.Header().Set("Accept-Ranges", "bytes");

  time_t t;
  std::string_view ius = r.header.Get("If-Unmodified-Since");
  // Tested before If-Modified-Since, so a file changed after the given date answers 412 whatever
  // the other header says.
  if (!ius.empty() && ParseHTTPDate(ius, t) && mtime > t) {
    w.WriteHeader(412);
    return;
  }
  bool getOrHead = r.method == "GET" || r.method == "HEAD";
  std::string_view ims = r.header.Get("If-Modified-Since");
  // Equal times count as unchanged; HTTP dates hold whole seconds, and so does `mtime`.
  if (getOrHead && !ims.empty() && ParseHTTPDate(ims, t) && mtime <= t) {
    w.Header().Del("Content-Type");
    w.WriteHeader(304);
    return;
  }
  std::string_view range = r.header.Get("Range");
  // If-Range with a date other than the file's time asks for the whole file.
  std::string_view ifRange = r.header.Get("If-Range");
  // An entity tag does not parse as a date, so it too drops the range and the whole file is sent.
  if (!ifRange.empty() && !(ParseHTTPDate(ifRange, t) && t == mtime)) range = {};
  uint64_t start = 0, length = size;
  RangeResult rr = getOrHead ? ParseRange(range, size, start, length) : RangeResult::kNone;
  if (rr == RangeResult::kBad) {
    std::string cr = "bytes */";
    AppendUint(cr, size);
    w.Header().Set("Content-Range", cr);
    PlainError(w, 416, "invalid range: failed to overlap");
    return;
  }
  if (rr == RangeResult::kOne) {
    std::string cr = "bytes ";
    AppendUint(cr, start);
    cr.push_back('-');
    // The last position is inclusive: start 10 and length 90 of 100 bytes give "bytes 10-99/100".
    AppendUint(cr, start + length - 1);
    cr.push_back('/');
    AppendUint(cr, size);
    w.Header().Set("Content-Range", cr);
    w.WriteHeader(206);
  } else {
    start = 0;
    length = size;
  }
  if (!w.Header().Has("Content-Type")) w.Header().Set("Content-Type", "application/octet-stream");
  // Sets status 200 unless the 206 above, or the caller, has already chosen one.
  w.WriteFile(path, start, length);
}

}  // namespace veltrane::http
