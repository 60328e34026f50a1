// The request and answer of the service's HTTP server, shaped like the
// handlers of the rest of the code base expect them:
//
//   void Handler(http::ResponseWriter& w, http::Request& r);
//
// A handler reads the request, sets headers, a status and a body on the
// writer, and returns; the server then sends the answer and closes the
// connection. Nothing here depends on the I/O engine.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <new>
#include <stop_token>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/error/error.h"

namespace veltrane::http {

// The canonical form of a header name: the first letter and every letter
// after "-" in upper case, the rest in lower case ("etag" -> "Etag").
std::string CanonicalHeaderKey(std::string_view name);

// True when `a` and `b` are equal with ASCII letters compared without regard
// to case, as header names and media types are.
bool EqualFold(std::string_view a, std::string_view b);

// True when the media type of the Content-Type value `contentType` is
// `type`: compared without regard to case, blanks around it and any
// parameters after ";" ignored ("Text/Plain ; charset=utf-8" is text/plain).
bool MediaTypeIs(std::string_view contentType, std::string_view type);

// Header fields. Names are matched without regard to letter case; Set and
// Add store them in canonical form. The order of first insertion is kept.
class Header {
 public:
  // The first value of `name`, or "" when absent.
  std::string_view Get(std::string_view name) const;
  bool Has(std::string_view name) const;
  std::vector<std::string_view> Values(std::string_view name) const;
  // Replaces every value of `name` by `value`.
  void Set(std::string_view name, std::string_view value);
  void Add(std::string_view name, std::string_view value);
  void Del(std::string_view name);
  bool Empty() const { return fields_.empty(); }
  size_t Size() const { return fields_.size(); }

  const std::vector<std::pair<std::string, std::string>>& Fields() const { return fields_; }
  // Adds a field with its name exactly as given (the server's parser uses it).
  void AddRaw(std::string name, std::string value) { fields_.emplace_back(std::move(name), std::move(value)); }

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
};

// A request body. Up to a memory limit the bytes stay in memory; beyond it
// they are spooled to an unnamed temporary file that disappears with the
// body. Reads are sequential from the start; Rewind starts again, so a
// body can be read any number of times.
class Body {
 public:
  Body() = default;
  explicit Body(std::string bytes) : mem_(std::move(bytes)) {}
  Body(Body&& o) noexcept;
  Body& operator=(Body&& o) noexcept;
  Body(const Body&) = delete;
  Body& operator=(const Body&) = delete;
  ~Body();

  uint64_t Size() const { return size_ ? size_ : mem_.size(); }
  bool Spilled() const { return fd_ >= 0; }
  // The bytes when they are held in memory; empty for a spilled body.
  std::string_view Memory() const { return Spilled() ? std::string_view() : std::string_view(mem_); }
  // All bytes from the start (at most `max`), whatever was read before.
  Error ReadAll(std::string& out, uint64_t max = UINT64_MAX) const;
  // Reads up to n bytes at the read position; 0 at the end.
  size_t Read(char* buf, size_t n, Error& err);
  void Rewind() { pos_ = 0; }

  // Writing side: the limit up to which bytes stay in memory and the
  // directory of the spool file ("" = the system's temporary directory).
  void SetSpool(uint64_t memoryLimit, std::string dir) {
    limit_ = memoryLimit;
    dir_ = std::move(dir);
  }
  Error Append(const char* p, size_t n);

 private:
  Error Spill();

  std::string mem_;
  int fd_ = -1;
  uint64_t size_ = 0;  // bytes in the spool file (0 while in memory)
  uint64_t pos_ = 0;
  uint64_t limit_ = UINT64_MAX;
  std::string dir_;
};

// One value of a type the layers above the server choose, kept inside the
// request (no allocation) from its first use until the request ends: the
// header gate can leave it for the handler. It holds one type at a time;
// asking for another type is a programming error (std::logic_error).
//
//   struct Facts { bool passed = false; std::string user; };
//   r.mark.Get<Facts>().user = "admin";
//   if (const Facts* f = r.mark.Find<Facts>()) ...
class RequestMark {
 public:
  static constexpr size_t kSize = 128;

  RequestMark() = default;
  RequestMark(RequestMark&& o) noexcept { Take(o); }
  RequestMark& operator=(RequestMark&& o) noexcept {
    if (this != &o) {
      Reset();
      Take(o);
    }
    return *this;
  }
  RequestMark(const RequestMark&) = delete;
  RequestMark& operator=(const RequestMark&) = delete;
  ~RequestMark() { Reset(); }

  // The value, made (value-initialised) on first use.
  template <class T>
  T& Get() {
    static_assert(sizeof(T) <= kSize && alignof(T) <= alignof(std::max_align_t), "too large for a request mark");
    static_assert(std::is_nothrow_move_constructible_v<T>);
    if (ops_ != &kOps<T>) {
      if (ops_) Mismatch();
      ::new (static_cast<void*>(buf_)) T();
      ops_ = &kOps<T>;
    }
    return *std::launder(reinterpret_cast<T*>(buf_));
  }
  // The value when one of type T was made, else null.
  template <class T>
  const T* Find() const {
    return ops_ == &kOps<T> ? std::launder(reinterpret_cast<const T*>(buf_)) : nullptr;
  }
  void Reset() noexcept {
    if (ops_) ops_->destroy(buf_);
    ops_ = nullptr;
  }

 private:
  struct Ops {
    void (*destroy)(void*) noexcept;
    void (*move)(void* to, void* from) noexcept;
  };
  template <class T>
  static constexpr Ops kOps{
      [](void* p) noexcept { std::launder(static_cast<T*>(p))->~T(); },
      [](void* to, void* from) noexcept {
        T* f = std::launder(static_cast<T*>(from));
        ::new (to) T(std::move(*f));
        f->~T();
      }};

  void Take(RequestMark& o) noexcept {
    if (!o.ops_) return;
    o.ops_->move(buf_, o.buf_);
    ops_ = o.ops_;
    o.ops_ = nullptr;
  }
  [[noreturn]] static void Mismatch();

  alignas(std::max_align_t) unsigned char buf_[kSize];
  const Ops* ops_ = nullptr;
};

// The IPv4 address an IPv6 address stands for, written to `v4` (4 bytes):
// an IPv4-mapped address (::ffff:0:0/96), a 6to4 address (2002::/16, the
// IPv4 address in bits 16-47) and an address of a translator prefix
// (64:ff9b::/96, 64:ff9b:1::/48, the IPv4 address in the last 32 bits).
// False for every other IPv6 address (`v6` is 16 bytes). Whoever keys
// clients by their source or network takes such an address as that IPv4
// client: a translator or relay shows every IPv4 client under one IPv6
// prefix, and one IPv4 address is a whole 6to4 network.
bool CarriedIPv4(const unsigned char* v6, unsigned char* v4);

// A request as the handler sees it.
class Request {
 public:
  std::string method;      // "GET", "PUT", ... as sent
  std::string requestURI;  // the request target as sent (path and query)
  std::string path;        // the path, percent-decoded, without the query
  std::string rawQuery;    // the text after the first "?", undecoded
  std::string host;        // the Host header (or the host of an absolute target)
  Header header;
  Body body;
  std::string remoteAddr;  // "ip:port", an IPv6 address in brackets
  std::string remoteIP;
  uint16_t remotePort = 0;
  bool tls = false;
  // Set by the server's header gate (for a request nobody has signed in
  // for, or one whose body is parsed whole): at most this many body bytes
  // are read for it, within one body time (0: the server's limits).
  uint64_t bodyLimit = 0;
  // Set by the header gate when it knows the sender (signed in): a full
  // pool then no longer closes the connection to make room while its body
  // arrives.
  bool signedIn = false;
  // Set by the server while the body has not been read: in the header gate
  // and in the server's own answers given before the body. An audit record
  // of such a request has no body part.
  bool bodyUnread = false;

  // What the layers above the server keep with the request; the server
  // never reads it.
  RequestMark mark;

  // Stopped when the client closes its connection while the handler runs,
  // so that work done for it can end; never stopped for a request made
  // otherwise (Make).
  // Work handed to other threads or libraries takes the token; a handler
  // between its own steps asks ClientGone() below.
  // The connection is watched from the first call on, so requests that never
  // ask cost nothing.
  std::stop_token ClientGoneToken() const {
    if (!goneSource_.stop_possible() && goneStart_) goneSource_ = goneStart_();
    return goneSource_.get_token();
  }
  // The server's part: what starts the watch and gives the source it stops
  // (empty: no watch).
  void WatchClient(std::function<std::stop_source()> start) { goneStart_ = std::move(start); }
  // A request made from `other` (Make) that ends with its client.
  void FollowClient(const Request& other) {
    (void)other.ClientGoneToken();
    goneSource_ = other.goneSource_;
    goneCheck_ = other.goneCheck_;
  }

  // The decoded query: name -> values in their order.
  const std::map<std::string, std::vector<std::string>>& Query() const;

  // Whether the client has left: its connection was closed or reset (or the
  // server closed it) while the handler runs. Work done only for this client
  // asks it between steps and stops. A cheap non-blocking check of the
  // socket; always false for a request made in-process.
  bool ClientGone() const {
    return (goneSource_.stop_possible() && goneSource_.stop_requested()) || (goneCheck_ && goneCheck_());
  }
  // The server sets the check (or a test its own).
  void SetClientGone(std::function<bool()> check) { goneCheck_ = std::move(check); }

  // Builds a request from a target ("/a/b?x=1"); tests and internal calls use it.
  static Request Make(std::string method, std::string target, std::string body = {});
  // Sets requestURI, path, rawQuery (and host for an absolute target) from a target.
  void SetTarget(std::string target);

 private:
  mutable std::stop_source goneSource_{std::nostopstate};
  std::function<std::stop_source()> goneStart_;
  std::function<bool()> goneCheck_;
  mutable bool queryParsed_ = false;
  mutable std::map<std::string, std::vector<std::string>> query_;
};

// Parses a query text ("a=1&b=%20") into name -> values.
std::map<std::string, std::vector<std::string>> ParseQuery(std::string_view rawQuery);
// Percent-decoding; with plusAsSpace "+" becomes a blank (query form).
std::string Unescape(std::string_view s, bool plusAsSpace);

// The answer a handler builds. The first status set wins; a body write
// without a status sets 200.
class ResponseWriter {
 public:
  http::Header& Header() { return header_; }
  const http::Header& Header() const { return header_; }
  void WriteHeader(int status);
  void Write(std::string_view data);
  // The whole body is `body`, kept rather than copied: an answer that many
  // requests send alike. The server sends it after the head.
  void WriteShared(std::shared_ptr<const std::string> body);
  const std::shared_ptr<const std::string>& SharedBody() const { return shared_; }
  // The body comes from a file region (opened and checked by the caller).
  void WriteFile(std::string path, uint64_t offset, uint64_t length);
  // A HEAD answer: the length of the body the same GET would carry, sent as
  // its Content-Length; the body itself is not kept.
  void HeadBody(std::string_view body) {
    if (status_ == 0) status_ = 200;
    headLength_ = body.size();
  }
  // Leaves the Date header out of this answer.
  void OmitDate() { omitDate_ = true; }
  // The server sends the answer only after this wait; the handler's thread
  // is free meanwhile.
  void DelaySend(std::chrono::milliseconds d) { sendDelay_ = d; }
  std::chrono::milliseconds SendDelay() const { return sendDelay_; }

  int Status() const { return status_ ? status_ : 200; }
  bool WroteHeader() const { return status_ != 0; }
  const std::string& Body() const { return shared_ ? *shared_ : body_; }
  bool DateOmitted() const { return omitDate_; }
  bool HasFile() const { return !filePath_.empty(); }
  const std::string& FilePath() const { return filePath_; }
  uint64_t FileOffset() const { return fileOffset_; }
  uint64_t FileLength() const { return fileLength_; }
  // The Content-Length of the answer.
  uint64_t BodyLength() const {
    return HasFile() ? fileLength_ : !Body().empty() ? Body().size() : headLength_;
  }

  // Whether a status may carry a body (not 1xx, 204, 304).
  static bool BodyAllowed(int status) { return !(status < 200 || status == 204 || status == 304); }

 private:
  http::Header header_;
  std::string body_;
  std::shared_ptr<const std::string> shared_;
  int status_ = 0;
  bool omitDate_ = false;
  std::chrono::milliseconds sendDelay_{0};
  std::string filePath_;
  uint64_t fileOffset_ = 0;
  uint64_t fileLength_ = 0;
  uint64_t headLength_ = 0;
};

using Handler = std::function<void(ResponseWriter&, Request&)>;

// The standard reason phrase of a status ("Not Found"), "" when unknown.
std::string_view StatusText(int status);

// Serialises status line, headers and (unless it comes from a file, or is
// shared and `sharedApart`: the caller sends it) the body, adding
// Content-Length, Connection: close and Date as the server does. HEAD
// answers carry no body.
void SerializeResponse(std::string& out, const ResponseWriter& w, bool headRequest, bool sharedApart = false);

// Answers `path` as a download: Last-Modified, Accept-Ranges, a single
// byte range ("bytes=a-b", "a-", "-n") as 206, an unsatisfiable one as 416,
// If-Modified-Since / If-Unmodified-Since. Content-Type is the caller's.
// A file that cannot be opened answers 404 or 500 as plain text.
void ServeFile(ResponseWriter& w, const Request& r, const std::string& path);

}  // namespace veltrane::http
