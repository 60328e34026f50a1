/*
 * Runs single HTTP(S) requests and sends single mails over libcurl, with a fresh connection for
 * each transfer. Do parses the URL, sets up an easy handle, and lets the callbacks fill an
 * Exchange while curl_easy_perform blocks; the outcome is then turned into a Result. SendMail
 * makes one or more connections through SendMailOnce and falls back to other login mechanisms.
 * Both take their TLS trust from the process-wide Settings: a CA file when one is set, otherwise a
 * public key pinned per host and port at first contact. Trust settings should therefore be in
 * place before the first transfer.
 */
#include "platform/httpclient/httpclient.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/sha.h>
#include <openssl/x509.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>

#include "platform/fmt/fmt.h"
#include "platform/http/http.h"

namespace veltrane::httpclient {

namespace {

using http::EqualFold;

// Returns a view into the caller's buffer, so the buffer must outlive it. Line ends are cut at the
// back only, which suits header lines, mail reply lines and the newline that closes a pin file.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

std::string Base64(const unsigned char* data, std::size_t n) {
  // Four characters for each started group of three bytes: a 32-byte digest gives 4 * ((32 + 2) /
  // 3) = 44. EVP_EncodeBlock also writes a closing NUL, which lands on the string's own
  // terminator.
  std::string out(4 * ((n + 2) / 3), '\0');
  int len = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data, static_cast<int>(n));
  out.resize(len < 0 ? 0 : static_cast<std::size_t>(len));
  return out;
}

// ---- settings ----

// What the client keeps for the process: the trust settings and key pins
// (guarded by mu), the default body limit and the one-time library set-up.
struct Settings {
  std::mutex mu;
  std::string caFile;
  std::string pinDir;
  // Keys have the form AddressKey builds, such as "example.org_443".
  std::map<std::string, std::string> memoryPins;  // address -> pin, while pinDir is empty
  // Atomic rather than guarded by mu, so that Do can read it without taking the lock.
  std::atomic<std::size_t> defaultBodyLimit{kDefaultBodyLimit};
  std::once_flag globalInit;
};

// Built on first use, which the language makes thread-safe, so callers need no set-up order
// between source files.
Settings& settings() {
  static Settings s;
  return s;
}

// Both Do and SendMail call this before they make a handle; call_once keeps concurrent first
// transfers from initialising libcurl twice.
void GlobalInit() {
  std::call_once(settings().globalInit, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// ---- key pins ----

// The pin of a peer: "sha256//" and the Base64 SHA-256 of its public key
// (the form libcurl checks).
std::optional<std::string> PinOfPEM(const char* pem) {
  // The length -1 makes OpenSSL read up to the terminating NUL, so pem must be a C string.
  BIO* bio = BIO_new_mem_buf(pem, -1);
  if (!bio) return std::nullopt;
  X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  if (!cert) return std::nullopt;
  unsigned char* der = nullptr;
  // With der null, OpenSSL allocates the output itself, hence the OPENSSL_free below. What gets
  // hashed is the encoded public key and not the certificate, so a certificate renewed with the
  // same key keeps its pin.
  int n = i2d_X509_PUBKEY(X509_get_X509_PUBKEY(cert), &der);
  X509_free(cert);
  if (n <= 0) return std::nullopt;
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(der, static_cast<std::size_t>(n), digest);
  OPENSSL_free(der);
  return "sha256//" + Base64(digest, sizeof digest);
}

// The leaf certificate's pin from the chain libcurl recorded.
std::optional<std::string> LeafPin(CURL* h) {
  curl_certinfo* info = nullptr;
  // libcurl records the chain only when CURLOPT_CERTINFO was set before the transfer. After a
  // transfer without TLS there is no chain, and the result is empty.
  if (curl_easy_getinfo(h, CURLINFO_CERTINFO, &info) != CURLE_OK || !info || info->num_of_certs < 1)
    return std::nullopt;
  // Entry 0 is the peer's own certificate, the issuers follow it. Its fields are "name:value"
  // strings, and the one named "Cert" carries the PEM text.
  for (curl_slist* l = info->certinfo[0]; l; l = l->next) {
    if (std::strncmp(l->data, "Cert:", 5) == 0) return PinOfPEM(l->data + 5);
  }
  return std::nullopt;
}

// Builds the name a pin is kept under, so that spellings of one address meet: "[::1]" with port
// 443 gives "::1_443", and "Example.ORG" gives "example.org_443". Only ASCII letters are folded,
// independent of the locale.
std::string AddressKey(std::string_view host, int port) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  std::string key;
  for (char c : host) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    key.push_back(c);
  }
  return key + "_" + std::to_string(port);
}

// A file name for an address key: letters, digits, "." and "-" stay, every
// other byte of the host is written as %XX, so no two addresses share a file.
std::string PinFileName(const std::string& key) {
  // The port is digits only, so the last "_" is always the separator, even when the host holds
  // underscores of its own. Those are escaped as %5F.
  std::size_t sep = key.rfind('_');
  std::string name;
  static constexpr const char* hex = "0123456789ABCDEF";
  for (std::size_t i = 0; i < sep; ++i) {
    unsigned char c = static_cast<unsigned char>(key[i]);
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '-') {
      name.push_back(static_cast<char>(c));
    } else {
      // Escaping "/" and "%" as well keeps the name inside the pin directory and the mapping
      // reversible. For example "::1_443" becomes "%3A%3A1_443.pin".
      name.push_back('%');
      name.push_back(hex[c >> 4]);
      name.push_back(hex[c & 15]);
    }
  }
  return name + key.substr(sep) + ".pin";
}

// Three outcomes: a missing file is no error and leaves pin empty, which means first contact; a
// readable pin is returned; anything else is an error. Callers must not treat an error as a
// missing pin, or a damaged file would lead to a new key being learned.
Error ReadPinFile(const std::string& path, std::optional<std::string>& pin) {
  pin.reset();
  // O_NOFOLLOW makes a symbolic link at this name an error instead of reading what it points to.
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    if (errno == ENOENT) return {};
    return fmt::Errorf("cannot read TLS key pin %s: %s", path, std::strerror(errno));
  }
  // A pin line is 8 characters of prefix, 44 of Base64 and a newline, 53 bytes in all, so one read
  // into this buffer holds it.
  char buf[256];
  ssize_t n = read(fd, buf, sizeof buf);
  // Saved at once because close() may overwrite errno.
  int e = errno;
  close(fd);
  if (n < 0) return fmt::Errorf("cannot read TLS key pin %s: %s", path, std::strerror(e));
  std::string_view text = Trim(std::string_view(buf, static_cast<std::size_t>(n)));
  // Size 9 is the prefix plus at least one character, so an empty file or a bare "sha256//" counts
  // as damaged.
  if (text.substr(0, 8) != "sha256//" || text.size() < 9)
    return fmt::Errorf("TLS key pin %s is damaged; delete it to pin the peer's key afresh", path);
  pin = std::string(text);
  return {};
}

// Records `pin` for the address unless one is recorded already; `current`
// receives the pin in force afterwards.
Error StorePin(const std::string& key, const std::string& pin, std::string& current) {
  Settings& s = settings();
  std::string dir;
  {
    std::lock_guard lock(s.mu);
    if (s.pinDir.empty()) {
      // emplace leaves an existing entry alone and returns it, so the first key recorded wins here
      // too, as link() ensures for files.
      current = s.memoryPins.emplace(key, pin).first->second;
      return {};
    }
    // The directory is copied so that the file work below runs without holding the lock.
    dir = s.pinDir;
  }
  if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
    return fmt::Errorf("cannot create the TLS key pin directory %s: %s", dir, std::strerror(errno));
  std::string path = dir + "/" + PinFileName(key);
  // The temporary file lies in the same directory because link() cannot cross file systems.
  // mkstemp replaces the X's in place and creates the file readable by its owner only.
  std::string tmp = dir + "/.pin-XXXXXX";
  int fd = mkstemp(tmp.data());
  if (fd < 0) return fmt::Errorf("cannot record TLS key pin %s: %s", path, std::strerror(errno));
  std::string line = pin + "\n";
  // Contents are written and synced before the file gets its final name, so a reader finds a whole
  // pin under that name or no file.
  bool ok = write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size()) && fsync(fd) == 0;
  int e = errno;
  close(fd);
  // link() never replaces: of two first contacts at once, the first one wins.
  if (ok && link(tmp.c_str(), path.c_str()) != 0) {
    e = errno;
    // An existing pin is not a failure here: it is read back below, and the caller compares it
    // with the key it has just seen.
    ok = e == EEXIST;
  }
  unlink(tmp.c_str());
  if (!ok) return fmt::Errorf("cannot record TLS key pin %s: %s", path, std::strerror(e));
  // Reading back gives the pin that really won. value_or covers a file deleted between the link
  // and this read.
  std::optional<std::string> stored;
  if (Error err = ReadPinFile(path, stored)) return err;
  current = stored.value_or(pin);
  return {};
}

// Looks up the pin for an address before a transfer. An empty pin with no error tells the caller
// to learn the key from this connection.
Error LoadPin(const std::string& key, std::optional<std::string>& pin) {
  Settings& s = settings();
  std::string dir;
  {
    std::lock_guard lock(s.mu);
    if (s.pinDir.empty()) {
      auto it = s.memoryPins.find(key);
      if (it == s.memoryPins.end())
        pin.reset();
      else
        pin = it->second;
      return {};
    }
    dir = s.pinDir;
  }
  return ReadPinFile(dir + "/" + PinFileName(key), pin);
}

// Both texts contain kKeyMismatch, which KeyMismatch searches for, so the phrase must stay in each
// of them. The advice differs: a pin file can be deleted, while a pin in memory lasts as long as
// the process or until SetPinDirectory is called.
Error PinMismatch(std::string_view host, int port) {
  std::string path = PinFilePath(host, port);
  if (path.empty())
    return fmt::Errorf("TLS public key of %s:%d %s; the pin is kept until the service restarts", host, port,
                       kKeyMismatch);
  return fmt::Errorf("TLS public key of %s:%d %s; if the peer's key was changed on purpose, delete %s to accept "
                     "the new key",
                     host, port, kKeyMismatch, path);
}

// ---- one exchange ----

struct Exchange {
  std::shared_ptr<Response> response = std::make_shared<Response>();
  // Set once the header of a final answer (status 200 or above) has ended. Do returns a response
  // only when it is set.
  bool headerDone = false;
  std::string body;
  std::stop_token cancel;
  std::size_t maxBody = 0;
  // Stays at or below maxBody, which OnBody relies on for its subtraction.
  std::size_t received = 0;
  bool noBody = false;  // a HEAD request: the length announced is not sent
  bool tooLarge = false;
  // sink and announced point into the caller's Options, which outlive the blocking transfer. Null
  // means not wanted.
  const std::function<Error(std::string_view)>* sink = nullptr;
  const std::function<Error(std::size_t)>* announced = nullptr;
  // The error of whichever callback, sink or announced, stopped the transfer.
  Error sinkErr;
};


// The announced length of the body, when the header gives one.
std::optional<unsigned long long> ContentLength(const Headers& h) {
  if (!h.Has("Content-Length")) return std::nullopt;
  const std::string& v = h.Get("Content-Length");
  // At most 19 digits, because 9999999999999999999 still fits 64 unsigned bits and stoull then
  // cannot throw. A signed, spaced or longer value is treated as no length given, and OnBody still
  // enforces the limit.
  if (v.empty() || v.size() > 19 || v.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
  return std::stoull(v);
}

// libcurl calls this once per header line, including the status line and the blank line at the
// end. Returning anything but the line's size aborts the transfer; the reason is left in tooLarge
// or sinkErr for Do to report.
size_t OnHeader(char* data, size_t size, size_t n, void* user) {
  auto* x = static_cast<Exchange*>(user);
  std::string_view line(data, size * n);
  std::string_view text = Trim(line);
  if (line.substr(0, 5) == "HTTP/") {
    // A new status line: an interim answer or a redirect came before.
    *x->response = Response{};
    x->headerDone = false;
    // "HTTP/1.1 404 Not Found" gives proto "HTTP/1.1", status "404 Not Found" and statusCode 404.
    // Without a second word the code stays 0, and the header then never counts as done.
    std::size_t sp = text.find(' ');
    x->response->proto = std::string(text.substr(0, sp));
    if (sp != std::string_view::npos) {
      std::string_view rest = text.substr(sp + 1);
      x->response->status = std::string(rest);
      int code = 0;
      for (std::size_t i = 0; i < rest.size() && i < 3 && rest[i] >= '0' && rest[i] <= '9'; ++i)
        code = code * 10 + (rest[i] - '0');
      x->response->statusCode = code;
    }
  } else if (text.empty()) {
    // An interim answer such as 100 ends with a blank line as well, but it leaves this false, and
    // the next status line starts the response over.
    x->headerDone = x->response->statusCode >= 200;
    // An answer announced larger than the limit is not read at all. The
    // answer to a HEAD request, a 204 and a 304 announce a length they do
    // not send.
    const int code = x->response->statusCode;
    if (x->headerDone && !x->noBody && code != 204 && code != 304) {
      std::optional<unsigned long long> length = ContentLength(x->response->header);
      if (length && *length > x->maxBody) {
        x->tooLarge = true;
        return 0;
      }
      if (length && x->announced) {
        if (Error err = (*x->announced)(static_cast<std::size_t>(*length))) {
          x->sinkErr = err;
          return 0;
        }
      }
    }
  } else if (std::size_t colon = text.find(':'); colon != std::string_view::npos) {
    x->response->header.Add(std::string(Trim(text.substr(0, colon))), std::string(Trim(text.substr(colon + 1))));
  }
  return size * n;
}

size_t OnBody(char* data, size_t size, size_t n, void* user) {
  auto* x = static_cast<Exchange*>(user);
  const std::size_t len = size * n;
  // Written as a subtraction so that a huge len cannot overflow a sum. With maxBody 100 and 90
  // received, 10 more bytes pass and 11 end the transfer, with none of that piece kept.
  if (len > x->maxBody - x->received) {
    x->tooLarge = true;
    return 0;  // ends the transfer
  }
  x->received += len;
  // With a sink the body goes straight to it, and Exchange::body stays empty.
  if (x->sink) {
    if (Error err = (*x->sink)(std::string_view(data, len))) {
      x->sinkErr = err;
      return 0;
    }
    return len;
  }
  x->body.append(data, len);
  return len;
}

// libcurl polls this during the transfer; a nonzero result ends it with CURLE_ABORTED_BY_CALLBACK,
// which Do reports as canceled. Cancellation therefore takes effect at the next poll, not
// instantly.
int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<Exchange*>(user)->cancel.stop_requested() ? 1 : 0;
}

struct EasyDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

struct Target {
  std::string scheme;
  std::string host;
  int port = 0;
};

// Uses libcurl's own URL parser, so the host and port the pin is looked up under are those the
// transfer will connect to.
Error ParseTarget(const std::string& url, Target& t) {
  std::unique_ptr<CURLU, UrlDeleter> u(curl_url());
  if (!u) return Error("out of memory");
  CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0);
  if (rc != CURLUE_OK) return Error(curl_url_strerror(rc));
  // Each part curl_url_get returns is an allocation of libcurl's; it is copied and released with
  // curl_free before the pointer is used again.
  char* part = nullptr;
  if (curl_url_get(u.get(), CURLUPART_SCHEME, &part, 0) != CURLUE_OK) return Error("no scheme");
  t.scheme = part;
  curl_free(part);
  if (t.scheme != "http" && t.scheme != "https") return fmt::Errorf("unsupported protocol scheme %q", t.scheme);
  if (curl_url_get(u.get(), CURLUPART_HOST, &part, 0) != CURLUE_OK) return Error("no host");
  t.host = part;
  curl_free(part);
  if (curl_url_get(u.get(), CURLUPART_PORT, &part, CURLU_DEFAULT_PORT) != CURLUE_OK) return Error("no port");
  t.port = std::atoi(part);
  curl_free(part);
  return {};
}

std::string Method(const Request& req) { return req.method.empty() ? std::string("GET") : req.method; }

}  // namespace

// ---- Headers ----

void Headers::Add(std::string name, std::string value) { fields_.emplace_back(std::move(name), std::move(value)); }

// Removes each field of that name in any letter case, then appends, so the new field ends up last.
// Del must run first, while name still holds its text.
void Headers::Set(std::string name, std::string value) {
  Del(name);
  Add(std::move(name), std::move(value));
}

void Headers::Del(std::string_view name) {
  std::erase_if(fields_, [&](const auto& f) { return EqualFold(f.first, name); });
}

// Returns the first match. A missing field and an empty one both give an empty string; use Has to
// tell them apart. The reference into the list lasts only until the headers are changed.
const std::string& Headers::Get(std::string_view name) const {
  static const std::string empty;
  for (const auto& f : fields_)
    if (EqualFold(f.first, name)) return f.second;
  return empty;
}

bool Headers::Has(std::string_view name) const {
  for (const auto& f : fields_)
    if (EqualFold(f.first, name)) return true;
  return false;
}

// ---- settings ----

void SetCAFile(std::string path) {
  std::lock_guard lock(settings().mu);
  settings().caFile = std::move(path);
}

std::string CAFile() {
  std::lock_guard lock(settings().mu);
  return settings().caFile;
}

// Forgets the pins held in memory, even when the directory is unchanged or empty. Pin files
// already on disk are not touched.
void SetPinDirectory(std::string dir) {
  std::lock_guard lock(settings().mu);
  settings().pinDir = std::move(dir);
  settings().memoryPins.clear();
}

std::string PinDirectory() {
  std::lock_guard lock(settings().mu);
  return settings().pinDir;
}

// Empty while pins are kept in memory, which PinMismatch uses to choose its wording.
std::string PinFilePath(std::string_view host, int port) {
  std::string dir = PinDirectory();
  if (dir.empty()) return {};
  return dir + "/" + PinFileName(AddressKey(host, port));
}

// Recognises the error by its text, because Do wraps it in a message of its own with the method
// and URL in front. TooLarge works the same way with kTooLarge.
bool KeyMismatch(const Error& err) {
  return err && err.Message().find(kKeyMismatch) != std::string::npos;
}

std::string LibraryVersion() {
  const curl_version_info_data* v = curl_version_info(CURLVERSION_NOW);
  return v && v->version ? std::string("libcurl/") + v->version : std::string("libcurl");
}

// The receiver splits at the first colon, so user must not contain one. User "a" with password "b"
// encodes "a:b" and gives "Basic YTpi".
std::string BasicAuth(std::string_view user, std::string_view password) {
  std::string plain;
  plain.reserve(user.size() + 1 + password.size());
  plain.append(user).push_back(':');
  plain.append(password);
  return "Basic " + Base64(reinterpret_cast<const unsigned char*>(plain.data()), plain.size());
}

// ---- Do ----

std::size_t DefaultBodyLimit() { return settings().defaultBodyLimit.load(std::memory_order_relaxed); }
void SetDefaultBodyLimit(std::size_t bytes) {
  // Zero restores the built-in default. Relaxed order is enough, as no other data is published
  // along with this number.
  settings().defaultBodyLimit.store(bytes ? bytes : kDefaultBodyLimit, std::memory_order_relaxed);
}
bool TooLarge(const Error& err) { return err && err.Message().find(kTooLarge) != std::string::npos; }

// Blocks until the exchange has ended and reports failures in Result::err instead of throwing them
// itself. A status such as 404 or 500 is not an error here. A response may accompany an error when
// the header had arrived before the transfer failed.
Result Do(const Request& req, const Options& opts) {
  GlobalInit();
  Result res;
  const std::string method = Method(req);
  auto fail = [&](std::string_view detail) {
    return fmt::Errorf("%s %q: %s", method, req.url, detail);
  };

  Target target;
  if (Error err = ParseTarget(req.url, target)) {
    res.err = fail(err.Message());
    return res;
  }
  if (opts.cancel.stop_requested()) {
    res.err = fail("request canceled");
    return res;
  }
  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  if (!easy) {
    res.err = fail("cannot make a transfer handle");
    return res;
  }
  CURL* h = easy.get();
  // libcurl keeps raw pointers to x and errbuf, so both must live until curl_easy_perform returns.
  Exchange x;
  x.cancel = opts.cancel;
  x.maxBody = opts.maxBody ? opts.maxBody : DefaultBodyLimit();
  if (opts.sink) x.sink = &opts.sink;
  if (opts.announced) x.announced = &opts.announced;
  char errbuf[CURL_ERROR_SIZE] = {0};

  curl_easy_setopt(h, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  // Keeps libcurl from using signals for its timeouts, which would be unsafe in a process with
  // several threads.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_PROXY, "");  // never a proxy from the environment
  curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  // With FRESH_CONNECT below, each call makes its own connection and TLS handshake, so the key
  // learned or checked belongs to this very peer.
  curl_easy_setopt(h, CURLOPT_FORBID_REUSE, 1L);
  curl_easy_setopt(h, CURLOPT_FRESH_CONNECT, 1L);

  using std::chrono::duration_cast;
  using std::chrono::seconds;
  // A given timeout bounds the whole transfer, body included. Without one only connecting is
  // bounded, and a transfer slower than one byte a second for kStallTimeout is ended, so a long
  // but moving download may go on.
  if (opts.timeout.count() > 0) {
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(opts.timeout.count()));
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(opts.timeout.count()));
  } else {
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS,
                     static_cast<long>(std::chrono::milliseconds(kDefaultConnectTimeout).count()));
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, static_cast<long>(kStallTimeout.count()));
  }
  // Whole seconds, rounded down: 30000 ms gives 30, while 500 ms or no timeout gives 0 and falls
  // back to 15.
  long keepalive = static_cast<long>(duration_cast<seconds>(opts.timeout).count());
  if (keepalive <= 0) keepalive = 15;
  curl_easy_setopt(h, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(h, CURLOPT_TCP_KEEPIDLE, keepalive);
  curl_easy_setopt(h, CURLOPT_TCP_KEEPINTVL, keepalive);

  if (method == "HEAD") {
    // NOBODY rather than a custom method name, because libcurl would otherwise wait for the body
    // that a HEAD answer announces but does not carry.
    x.noBody = true;
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else {
    if (!req.body.empty() || method == "POST" || method == "PUT" || method == "PATCH") {
      // The explicit size lets the body contain NUL bytes and lets an empty POST send a length of
      // 0. libcurl does not copy the data, so req.body must stay unchanged during the transfer.
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, req.body.data());
    }
    // POSTFIELDS alone would turn the request into a POST; this puts the wanted method name back
    // on the request line.
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
  }

  std::unique_ptr<curl_slist, SlistDeleter> headers;
  auto addHeader = [&](const std::string& line) {
    curl_slist* l = curl_slist_append(headers.get(), line.c_str());
    if (l) {
      // The append returns the head of the same list, so the old pointer is released, not freed,
      // before the new one is taken. On failure the list stays as it was.
      headers.release();
      headers.reset(l);
    }
  };
  for (const auto& [name, value] : req.header.All()) {
    if (opts.closeConnection && EqualFold(name, "Connection")) continue;
    // libcurl reads "Name:" as an order to drop that header; "Name;" is its way of sending one
    // with an empty value.
    addHeader(value.empty() ? name + ";" : name + ": " + value);
  }
  if (opts.closeConnection) addHeader("Connection: close");
  // Drops the "Expect: 100-continue" that libcurl may add to larger bodies, which would have it
  // wait for an interim answer before sending.
  if (!req.header.Has("Expect")) addHeader("Expect:");
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());

  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &x);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &x);
  if (opts.cancel.stop_possible()) {
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, OnProgress);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, &x);
  }

  // TLS trust: the CA file when configured, else the peer's pinned key.
  const bool tls = target.scheme == "https";
  bool learnPin = false;
  std::string pinKey;
  std::optional<std::string> pin;
  if (tls) {
    std::string ca = CAFile();
    if (!ca.empty()) {
      curl_easy_setopt(h, CURLOPT_CAINFO, ca.c_str());
      // Clears the default certificate directory so that only the configured CA file decides.
      curl_easy_setopt(h, CURLOPT_CAPATH, nullptr);
      curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
      curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    } else {
      // Without a CA file neither the chain nor the host name is checked; the peer is identified
      // by its pinned key alone, and libcurl compares that key even with these checks off.
      curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 0L);
      curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 0L);
      pinKey = AddressKey(target.host, target.port);
      // An unreadable or damaged pin stops the request before any connection is made; going on
      // would treat a known peer as a new one.
      if (Error err = LoadPin(pinKey, pin)) {
        res.err = fail(err.Message());
        return res;
      }
      if (pin) {
        curl_easy_setopt(h, CURLOPT_PINNEDPUBLICKEY, pin->c_str());
      } else {
        learnPin = true;
        curl_easy_setopt(h, CURLOPT_CERTINFO, 1L);
      }
    }
  }

  CURLcode rc = curl_easy_perform(h);

  Error err;
  // The flags set by the callbacks come first: a callback that stops the transfer makes libcurl
  // report only a general write error, which would hide the real cause.
  if (x.tooLarge) {
    err = fail(fmt::Sprintf("%s %d bytes", kTooLarge, x.maxBody));
  } else if (x.sinkErr) {
    err = fail(x.sinkErr.Message());
  } else if (rc == CURLE_SSL_PINNEDPUBKEYNOTMATCH) {
    err = fail(PinMismatch(target.host, target.port).Message());
  } else if (rc == CURLE_ABORTED_BY_CALLBACK) {
    err = fail("request canceled");
  } else if (rc != CURLE_OK) {
    err = fail(errbuf[0] ? std::string_view(errbuf) : std::string_view(curl_easy_strerror(rc)));
  }
  // A complete header shows that the TLS session worked, so the key is recorded even when a sink
  // or the size limit cut the body short. After a failed handshake nothing is learned.
  if (learnPin && (rc == CURLE_OK || x.headerDone)) {
    // First contact: this key is the peer's from now on.
    std::optional<std::string> seen = LeafPin(h);
    std::string current;
    if (!seen) {
      err = fail("cannot read the peer's TLS public key");
    } else if (Error perr = StorePin(pinKey, *seen, current)) {
      // Another first contact to the same address may have recorded a different key meanwhile. The
      // recorded one stands, and this exchange is refused.
      err = fail(perr.Message());
    } else if (current != *seen) {
      err = fail(PinMismatch(target.host, target.port).Message());
    }
    if (err) {
      res.err = err;  // nothing of a refused peer is handed on
      return res;
    }
  }
  res.err = err;
  // A sink's error or a connection lost in the body still hands on the status and header, along
  // with the body bytes collected so far.
  if (x.headerDone) {
    res.response = std::move(x.response);
    if (!x.tooLarge) res.body = std::move(x.body);  // a cut answer is dropped
  }
  return res;
}

}  // namespace veltrane::httpclient

// ---- SMTP ----

namespace veltrane::httpclient {

namespace {

struct MailTransfer {
  // Views the caller's message without copying it; at is the number of bytes already handed to
  // libcurl.
  std::string_view data;
  std::size_t at = 0;
  std::string offered;    // the mechanisms of the server's last AUTH line
  std::string lastReply;  // the server's last reply line
};

// Hands out the message piece by piece: 10 bytes with room for 4 go out as 4, 4 and 2. The
// following call returns 0, which tells libcurl that the message is complete.
size_t OnMailRead(char* buf, size_t size, size_t n, void* user) {
  auto* t = static_cast<MailTransfer*>(user);
  const std::size_t want = std::min(size * n, t->data.size() - t->at);
  std::memcpy(buf, t->data.data() + t->at, want);
  t->at += want;
  return want;
}

// Listens to libcurl's debug output for the server's reply lines. They show which login mechanisms
// are offered and give the text that SendMailOnce adds to an error.
int OnMailDebug(CURL*, curl_infotype type, char* data, size_t size, void* user) {
  if (type != CURLINFO_HEADER_IN) return 0;
  auto* t = static_cast<MailTransfer*>(user);
  std::string_view text = Trim(std::string_view(data, size));
  if (text.empty()) return 0;
  t->lastReply = std::string(text);
  // "250-AUTH PLAIN LOGIN" or "250 AUTH=..."
  if (text.size() > 8 && (text.substr(4, 5) == "AUTH " || text.substr(4, 5) == "AUTH=")) t->offered = text.substr(9);
  return 0;
}

// Compares whole words, so "PLAIN" does not match inside a longer mechanism name. In "PLAIN LOGIN"
// the words span 0 to 5 and 6 to 11.
bool Offers(const std::string& offered, std::string_view mech) {
  std::size_t at = 0;
  while (at < offered.size()) {
    std::size_t end = offered.find(' ', at);
    if (end == std::string::npos) end = offered.size();
    if (EqualFold(std::string_view(offered).substr(at, end - at), mech)) return true;
    at = end + 1;
  }
  return false;
}

bool LocalHost(std::string_view host) {
  return EqualFold(host, "localhost") || host.substr(0, 4) == "127." || host == "::1" || host == "[::1]";
}

struct MailAttempt {
  CURLcode rc = CURLE_OK;
  Error err;
  std::string offered;
};

// One connection: `mechs` the login options, `useSSL` the STARTTLS rule.
MailAttempt SendMailOnce(const Mail& m, const std::string& mechs, long useSSL) {
  MailAttempt out;
  // On port 465 TLS starts with the connection, so the smtps scheme is used and useSSL is ignored.
  const bool implicitTLS = m.port == 465;
  const std::string host = m.server.find(':') != std::string::npos && m.server.front() != '[' ? "[" + m.server + "]"
                                                                                              : m.server;
  const std::string url = std::string(implicitTLS ? "smtps://" : "smtp://") + host + ":" + std::to_string(m.port) +
                          "/localhost";
  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  if (!easy) {
    out.err = Error("cannot make a transfer handle");
    return out;
  }
  CURL* h = easy.get();
  MailTransfer t{.data = m.message};
  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "smtp,smtps");
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_PROXY, "");
  curl_easy_setopt(h, CURLOPT_FORBID_REUSE, 1L);
  curl_easy_setopt(h, CURLOPT_FRESH_CONNECT, 1L);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(m.connectTimeout.count()));
  // This limit counts from the start of the transfer, connecting included, so the two times are
  // added.
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>((m.connectTimeout + m.sendTimeout).count()));
  if (!implicitTLS) curl_easy_setopt(h, CURLOPT_USE_SSL, useSSL);
  if (!m.username.empty() || !m.password.empty()) {
    curl_easy_setopt(h, CURLOPT_USERNAME, m.username.c_str());
    curl_easy_setopt(h, CURLOPT_PASSWORD, m.password.c_str());
    curl_easy_setopt(h, CURLOPT_LOGIN_OPTIONS, mechs.c_str());
  }
  const std::string from = "<" + m.from + ">";
  curl_easy_setopt(h, CURLOPT_MAIL_FROM, from.c_str());
  std::unique_ptr<curl_slist, SlistDeleter> rcpt(curl_slist_append(nullptr, ("<" + m.to + ">").c_str()));
  curl_easy_setopt(h, CURLOPT_MAIL_RCPT, rcpt.get());
  curl_easy_setopt(h, CURLOPT_UPLOAD, 1L);
  curl_easy_setopt(h, CURLOPT_READFUNCTION, OnMailRead);
  curl_easy_setopt(h, CURLOPT_READDATA, &t);
  // libcurl calls the debug function only in verbose mode; OnMailDebug takes the place of the
  // usual output to stderr.
  curl_easy_setopt(h, CURLOPT_VERBOSE, 1L);
  curl_easy_setopt(h, CURLOPT_DEBUGFUNCTION, OnMailDebug);
  curl_easy_setopt(h, CURLOPT_DEBUGDATA, &t);

  // TLS trust as for Do: the CA file, else the key pinned per address.
  bool learnPin = false;
  std::string pinKey;
  std::optional<std::string> pin;
  std::string ca = CAFile();
  if (!ca.empty()) {
    curl_easy_setopt(h, CURLOPT_CAINFO, ca.c_str());
    curl_easy_setopt(h, CURLOPT_CAPATH, nullptr);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  } else {
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 0L);
    pinKey = AddressKey(m.server, m.port);
    if (Error err = LoadPin(pinKey, pin)) {
      out.err = err;
      return out;
    }
    if (pin) {
      curl_easy_setopt(h, CURLOPT_PINNEDPUBLICKEY, pin->c_str());
    } else {
      learnPin = true;
      curl_easy_setopt(h, CURLOPT_CERTINFO, 1L);
    }
  }

  out.rc = curl_easy_perform(h);
  out.offered = t.offered;
  if (out.rc == CURLE_SSL_PINNEDPUBKEYNOTMATCH) {
    out.err = PinMismatch(m.server, m.port);
  } else if (out.rc != CURLE_OK) {
    std::string why = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(out.rc));
    // The server's last line often says why a mail was refused; it is left out when libcurl's text
    // already quotes it.
    if (!t.lastReply.empty() && why.find(t.lastReply) == std::string::npos) why += " (server: " + t.lastReply + ")";
    out.err = Error(why);
  }
  // Unlike in Do, a missing certificate is no error, since the session may have run without TLS.
  // The key is recorded even when the mail itself failed, for instance at the login, so the next
  // attempt already checks it.
  if (learnPin) {
    // A peer that spoke TLS: its key is the one from now on.
    if (std::optional<std::string> seen = LeafPin(h)) {
      std::string current;
      if (Error perr = StorePin(pinKey, *seen, current)) {
        out.err = perr;
      } else if (current != *seen) {
        out.err = PinMismatch(m.server, m.port);
      }
    }
  }
  return out;
}

}  // namespace

// Chooses the TLS rule and login mechanisms from what each connection reports and returns the
// error of the last one made. The loop gives a broken connection a second try; other outcomes end
// it.
Error SendMail(const Mail& m) {
  GlobalInit();
  const bool implicitTLS = m.port == 465;
  const bool local = LocalHost(m.server);
  // PLAIN and LOGIN need TLS or the local host: elsewhere a server without
  // STARTTLS gets CRAM-MD5 or nothing.
  long useSSL = static_cast<long>(local ? CURLUSESSL_TRY : CURLUSESSL_ALL);
  std::string mechs = "AUTH=CRAM-MD5;AUTH=PLAIN";
  MailAttempt a;
  for (int attempt = 0; attempt < 2; ++attempt) {
    a = SendMailOnce(m, mechs, useSSL);
    if (!implicitTLS && !local && a.rc == CURLE_USE_SSL_FAILED) {
      // useSSL and mechs keep their changed values, so if this connection breaks, the second round
      // starts directly with the fallback.
      useSSL = static_cast<long>(CURLUSESSL_NONE);
      mechs = "AUTH=CRAM-MD5";
      a = SendMailOnce(m, mechs, useSSL);
    }
    // LOGIN only where the server offers neither of the others.
    if (a.rc == CURLE_LOGIN_DENIED && mechs != "AUTH=CRAM-MD5" && Offers(a.offered, "LOGIN") &&
        !Offers(a.offered, "CRAM-MD5") && !Offers(a.offered, "PLAIN")) {
      mechs = "AUTH=LOGIN";
      a = SendMailOnce(m, mechs, useSSL);
    }
    // Only a connection lost in sending or receiving, or one closed without a reply, is tried
    // again. A refused login or recipient would get the same answer.
    const bool broken = a.rc == CURLE_SEND_ERROR || a.rc == CURLE_RECV_ERROR || a.rc == CURLE_GOT_NOTHING;
    if (!broken) break;
  }
  return a.err;
}

}  // namespace veltrane::httpclient
