/*
 * Checks a user's password by binding to an LDAP server as that user, then works out which of the
 * asked-for groups contain the user's entry. Authenticate opens one Connection per call and runs
 * its steps in a fixed order: connect, bind, find the user, list the user's groups, resolve each
 * asked-for name. Later steps need the DN found by earlier ones. The Connection arms a deadline
 * before each blocking step, and its watchdog thread shares that deadline, the socket number and
 * the expiry flag with the calling thread. Group membership is decided by comparing DN texts, so
 * both sides go through NormalizeDN first.
 */
#include "platform/directory/directory.h"

#include <ldap.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <cstring>

#include "platform/fmt/fmt.h"

namespace veltrane::directory {

namespace {

// Changes ASCII letters only, whatever the locale: 'D' (68) becomes 68 - 65 + 97 = 100, 'd'. Bytes
// of multi-byte UTF-8 characters pass through unchanged.
char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool IEquals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return Lower(x) == Lower(y); });
}

// Characters of an unquoted local part or domain label (RFC 5322 atext).
bool AText(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  // strchr also finds the terminating NUL of its string, so a NUL character has to be ruled out
  // separately.
  return std::strchr("!#$%&'*+-/=?^_`{|}~", c) != nullptr && c != '\0';
}

// One or more runs of atext separated by single dots.
bool DotAtom(std::string_view s) {
  // The empty test must come first, since front and back need at least one character.
  if (s.empty() || s.front() == '.' || s.back() == '.') return false;
  char prev = 0;
  for (char c : s) {
    if (c == '.') {
      if (prev == '.') return false;
    } else if (!AText(c) && static_cast<unsigned char>(c) < 0x80) {
      // Bytes from 0x80 up are let through, so UTF-8 names are accepted. The cast matters where
      // char is signed and such bytes would be negative.
      return false;
    }
    prev = c;
  }
  return true;
}

// Splits a limit into seconds and microseconds: 2500 ms gives tv_sec 2 and tv_usec 500000. Zero
// and negative limits are raised to 1 ms, so libldap gets a positive time.
timeval ToTimeval(std::chrono::milliseconds d) {
  if (d.count() <= 0) d = std::chrono::milliseconds(1);
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(d.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((d.count() % 1000) * 1000);
  return tv;
}

// The error text of a failed operation: the result's name and, when the
// library has one, the diagnostic message.
std::string LDAPErrorText(LDAP* ld, int rc) {
  std::string text = fmt::Sprintf("LDAP Result Code %d %q", rc, ldap_err2string(rc));
  char* diag = nullptr;
  // `ld` may be null, in which case the text ends after the result code. The library allocates the
  // message, so it goes back through ldap_memfree even when it is empty.
  if (ld && ldap_get_option(ld, LDAP_OPT_DIAGNOSTIC_MESSAGE, &diag) == LDAP_OPT_SUCCESS && diag) {
    if (*diag) text.append(": ").append(diag);
    ldap_memfree(diag);
  }
  return text;
}

// The trusted roots of one connection as a PEM file that holds only the
// certificate blocks of the given text; removed when the connection is set
// up (libldap reads it while making the connection's TLS context).
class RootsFile {
 public:
  ~RootsFile() {
    if (!path_.empty()) unlink(path_.c_str());
  }
  Error Write(const std::string& pem) {
    std::string certs;
    BIO* in = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    BIO* out = BIO_new(BIO_s_mem());
    // PEM_read_bio_X509 passes over blocks that are not certificates.
    while (X509* cert = PEM_read_bio_X509(in, nullptr, nullptr, nullptr)) {
      PEM_write_bio_X509(out, cert);
      X509_free(cert);
    }
    // The read that ends the loop leaves its error in OpenSSL's queue for this thread, where later
    // TLS code could take it for its own.
    ERR_clear_error();
    char* data = nullptr;
    long n = BIO_get_mem_data(out, &data);
    // `data` points into the memory of `out`, so the text is copied before that BIO is freed.
    if (n > 0) certs.assign(data, static_cast<size_t>(n));
    BIO_free(in);
    BIO_free(out);
    const char* tmp = getenv("TMPDIR");
    std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/.ldaproots-XXXXXX";
    int fd = mkstemp(tmpl.data());
    if (fd < 0) return fmt::Errorf("cannot store the trusted roots: %s", std::strerror(errno));
    // Recorded before anything is written, so the destructor also removes the file when a write
    // below fails.
    path_ = tmpl;
    size_t off = 0;
    while (off < certs.size()) {
      // write may store only part of the data, so the loop goes on from `off`. An error or a zero
      // return leaves `off` short, which the size check after the close reports.
      ssize_t w = write(fd, certs.data() + off, certs.size() - off);
      if (w <= 0) break;
      off += static_cast<size_t>(w);
    }
    close(fd);
    if (off != certs.size()) return Error("cannot store the trusted roots");
    return Error();
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// The system's bundle of trusted roots.
const char* SystemRootsFile() {
  static const char* const candidates[] = {"/etc/ssl/certs/ca-certificates.crt", "/etc/pki/tls/certs/ca-bundle.crt",
                                           "/etc/ssl/cert.pem"};
  for (const char* c : candidates)
    if (access(c, R_OK) == 0) return c;
  // With no readable candidate the first path is still returned, so the caller has a non-null name
  // to hand to libldap.
  return candidates[0];
}

class Connection;
int ConnectionOpened(LDAP*, Sockbuf* sb, LDAPURLDesc*, struct sockaddr*, ldap_conncb* cb);
void ConnectionClosed(LDAP*, Sockbuf*, ldap_conncb*) {}

// Owns one libldap handle and the thread that watches over it. Open must succeed before a search
// or bind is made. mutex_ guards deadline_, done_ and expired_, while fd_ is atomic because the
// connect callback stores it without the lock.
class Connection {
 public:
  // Stops the watchdog before the unbind closes the socket. In the other order the watchdog could
  // shut down a descriptor number that the process has since reused. The thread is not joinable
  // when ldap_initialize failed, as Open returns before starting it.
  ~Connection() {
    if (watchdog_.joinable()) {
      {
        std::lock_guard lock(mutex_);
        done_ = true;
      }
      wake_.notify_all();
      watchdog_.join();
    }
    if (ld_) ldap_unbind_ext_s(ld_, nullptr, nullptr);
  }

  // Each step (connecting with the TLS negotiation, the bind, each search)
  // must end within the time limit; libldap bounds neither the TLS
  // negotiation nor every read, so a watchdog shuts the socket down when a
  // step overruns, which fails the step.
  void Arm(std::chrono::milliseconds limit) {
    // The clock starts here, so this is called right before the step it limits. With a 10 s limit
    // and a connect that took 3 s, the bind may run until second 13. The notify makes a sleeping
    // watchdog take up the new deadline.
    std::lock_guard lock(mutex_);
    deadline_ = std::chrono::steady_clock::now() + limit;
    wake_.notify_all();
  }
  bool Expired() {
    std::lock_guard lock(mutex_);
    return expired_;
  }
  void SetSocket(int fd) { fd_.store(fd); }
  const char* TimedOut() { return Expired() ? " (time limit reached)" : ""; }
  LDAP* ld() const { return ld_; }

  Error Open(const Config& c) {
    std::string url = fmt::Sprintf("%s://%s", c.security == Security::TLS ? "ldaps" : "ldap", HostPort(c));
    // Only creates the handle; no connection is made yet, so the options and the callback below
    // are in place before the first network traffic.
    int rc = ldap_initialize(&ld_, url.c_str());
    if (rc != LDAP_SUCCESS) return fmt::Errorf("LDAP Result Code %d %q: %s", rc, ldap_err2string(rc), url);
    int version = LDAP_VERSION3;
    ldap_set_option(ld_, LDAP_OPT_PROTOCOL_VERSION, &version);
    // libldap would otherwise follow referrals to other servers by itself.
    ldap_set_option(ld_, LDAP_OPT_REFERRALS, LDAP_OPT_OFF);
    timeval tv = ToTimeval(c.timeout);
    ldap_set_option(ld_, LDAP_OPT_NETWORK_TIMEOUT, &tv);
    ldap_set_option(ld_, LDAP_OPT_TIMEOUT, &tv);
    // libldap keeps the address of this struct, so it is a member that lives as long as the
    // handle. The last field leads ConnectionOpened back to this object.
    callbacks_ = ldap_conncb{ConnectionOpened, ConnectionClosed, this};
    ldap_set_option(ld_, LDAP_OPT_CONNECT_CB, &callbacks_);
    // Must precede the thread: deadline_ starts at the clock's epoch, and a watchdog seeing that
    // value would mark the connection expired at once.
    Arm(c.timeout);
    watchdog_ = std::thread([this] { Watch(); });
    // The connection's own TLS context: TLS 1.2 or later, the server's
    // certificate checked against the roots and the server name.
    int demand = LDAP_OPT_X_TLS_DEMAND;
    ldap_set_option(ld_, LDAP_OPT_X_TLS_REQUIRE_CERT, &demand);
    int minProto = LDAP_OPT_X_TLS_PROTOCOL_TLS1_2;
    ldap_set_option(ld_, LDAP_OPT_X_TLS_PROTOCOL_MIN, &minProto);
    RootsFile roots;
    if (c.rootsPEM) {
      if (Error err = roots.Write(*c.rootsPEM)) return err;
      ldap_set_option(ld_, LDAP_OPT_X_TLS_CACERTFILE, roots.path().c_str());
    } else {
      ldap_set_option(ld_, LDAP_OPT_X_TLS_CACERTFILE, SystemRootsFile());
    }
    // Clears a certificate directory taken from libldap's own configuration, so that roots come
    // only from the file set above.
    ldap_set_option(ld_, LDAP_OPT_X_TLS_CACERTDIR, nullptr);
    int server = 0;
    // Builds the context from the TLS options set so far, so it has to follow all of them. The
    // value 0 asks for a client context.
    rc = ldap_set_option(ld_, LDAP_OPT_X_TLS_NEWCTX, &server);
    if (rc != LDAP_OPT_SUCCESS) return Error("cannot make the TLS context of the LDAP connection");
    if (c.security == Security::StartTLS) {
      rc = ldap_start_tls_s(ld_, nullptr, nullptr);
    } else {
      // LDAPS negotiates TLS while connecting, which libldap does on the
      // first operation; connect now so that a failure is named as such.
      rc = ldap_connect(ld_);
    }
    if (rc != LDAP_SUCCESS)
      return fmt::Errorf("cannot connect to %s: %s%s", HostPort(c), LDAPErrorText(ld_, rc), TimedOut());
    return Error();
  }

  static std::string HostPort(const Config& c) {
    // A colon marks an IPv6 address, which needs brackets to keep it apart from the port: "::1"
    // with 636 gives "[::1]:636".
    if (c.server.find(':') != std::string::npos) return fmt::Sprintf("[%s]:%d", c.server, c.port);
    return fmt::Sprintf("%s:%d", c.server, c.port);
  }

  // A whole-subtree search; the DNs (and asked-for attributes) of the
  // entries found. Referrals are not followed and not counted.
  std::pair<std::vector<Entry>, Error> Search(const Config& c, const std::string& filter,
                                               const std::vector<std::string>& attributes, int sizeLimit) {
    // Holds pointers into the caller's strings, with a null at the end as libldap expects. Nothing
    // is copied, so `attributes` must stay unchanged during the search.
    std::vector<char*> attrs;
    // The LDAP name for "no attributes": without it an empty list would ask for all user
    // attributes.
    static char noAttributes[] = "1.1";
    if (attributes.empty()) {
      attrs.push_back(noAttributes);
    } else {
      for (auto& a : attributes) attrs.push_back(const_cast<char*>(a.c_str()));
    }
    attrs.push_back(nullptr);
    timeval tv = ToTimeval(c.timeout);
    LDAPMessage* res = nullptr;
    Arm(c.timeout);
    // When more than `sizeLimit` entries match, the server answers with a size-limit error, so the
    // caller gets an error and not a shortened list.
    int rc = ldap_search_ext_s(ld_, c.baseDN.c_str(), LDAP_SCOPE_SUBTREE, filter.c_str(), attrs.data(), 0, nullptr,
                               nullptr, &tv, sizeLimit, &res);
    std::vector<Entry> entries;
    if (rc != LDAP_SUCCESS) {
      // A failed search can still hand back a partial result, which must be freed too.
      if (res) ldap_msgfree(res);
      return {entries, fmt::Errorf("search %s under %q: %s%s", filter, c.baseDN, LDAPErrorText(ld_, rc), TimedOut())};
    }
    for (LDAPMessage* e = ldap_first_entry(ld_, res); e; e = ldap_next_entry(ld_, e)) {
      Entry entry;
      if (char* dn = ldap_get_dn(ld_, e)) {
        entry.DN = dn;
        ldap_memfree(dn);
      }
      for (auto& a : attributes) {
        berval** vals = ldap_get_values_len(ld_, e, a.c_str());
        // An attribute the entry lacks is left out of the list altogether, not added with no
        // values.
        if (!vals) continue;
        std::vector<std::string> values;
        // Built with the explicit length, so binary values that contain NUL bytes are kept whole.
        for (berval** v = vals; *v; ++v) values.emplace_back((*v)->bv_val, (*v)->bv_len);
        ldap_value_free_len(vals);
        entry.attributes.emplace_back(a, std::move(values));
      }
      entries.push_back(std::move(entry));
    }
    ldap_msgfree(res);
    return {entries, Error()};
  }

 private:
  LDAP* ld_ = nullptr;
  // Runs on the watchdog thread and holds mutex_ except while waiting. A wake-up may come from
  // Arm, the destructor, the deadline or nothing at all, so each round checks done_ and the
  // deadline afresh.
  void Watch() {
    std::unique_lock lock(mutex_);
    while (!done_) {
      if (std::chrono::steady_clock::now() >= deadline_) {
        int fd = fd_.load();
        // shutdown makes a blocked read or write return but keeps the descriptor open, because
        // libldap still owns it and closes it later.
        if (fd >= 0) shutdown(fd, SHUT_RDWR);
        expired_ = true;
        // Keeps the overrun from firing again in every round; the next Arm sets a real deadline.
        deadline_ = std::chrono::steady_clock::time_point::max();
        continue;
      }
      wake_.wait_until(lock, deadline_);
    }
  }

  ldap_conncb callbacks_{};
  std::atomic<int> fd_{-1};
  std::mutex mutex_;
  std::condition_variable wake_;
  std::chrono::steady_clock::time_point deadline_;
  bool done_ = false;
  // Stays true once set, since a socket that was shut down cannot serve later steps.
  bool expired_ = false;
  std::thread watchdog_;
};

// libldap calls this once the socket is connected and before TLS is negotiated, which lets the
// watchdog cut off a stalled negotiation. Returning 0 lets the connection go ahead.
int ConnectionOpened(LDAP*, Sockbuf* sb, LDAPURLDesc*, struct sockaddr*, ldap_conncb* cb) {
  int fd = -1;
  if (ber_sockbuf_ctrl(sb, LBER_SB_OPT_GET_FD, &fd) == 1) static_cast<Connection*>(cb->lc_arg)->SetSocket(fd);
  return 0;
}

// Keeps no state of its own, so the one instance from Default can serve several threads, each call
// with its own Connection.
class LDAPDirectory final : public Directory {
 public:
  std::pair<Result, Error> Authenticate(const Config& c, const std::string& user, const std::string& password,
                                        const std::vector<std::string>& attributes,
                                        const std::vector<std::string>& groups) override {
    Result res;
    // The bind takes a name up to its first NUL: it would bind another.
    if (user.find('\0') != std::string::npos) return {res, Error("the user name holds a NUL byte")};
    Connection conn;
    if (Error err = conn.Open(c)) return {res, err};

    // An empty password would be an anonymous bind, which proves nothing.
    if (password.empty()) return {res, Error()};
    std::string bindName = BindName(user, c.baseDN);
    // The length travels with the pointer, so a password containing a NUL is sent whole.
    berval cred{static_cast<ber_len_t>(password.size()), const_cast<char*>(password.data())};
    conn.Arm(c.timeout);
    int rc = ldap_sasl_bind_s(conn.ld(), bindName.c_str(), LDAP_SASL_SIMPLE, &cred, nullptr, nullptr, nullptr);
    if (rc == LDAP_INVALID_CREDENTIALS) return {res, Error()};
    if (rc != LDAP_SUCCESS)
      return {res, fmt::Errorf("bind as %q: %s%s", bindName, LDAPErrorText(conn.ld(), rc), conn.TimedOut())};

    auto [users, err] =
        conn.Search(c, "(userPrincipalName=" + EscapeFilterValue(bindName) + ")", attributes, 1);
    if (err) return {res, err};
    if (users.size() != 1) return {res, fmt::Errorf("user %q: %d entries found", bindName, users.size())};
    res.user = std::move(users.front());

    // The matching rule in the filter has the server follow nested groups, so one search returns
    // direct and indirect ones. Over 1000 groups make the search, and with it the sign-in, fail.
    auto [memberOf, gerr] =
        conn.Search(c, "(member:1.2.840.113556.1.4.1941:=" + EscapeFilterValue(res.user.DN) + ")", {}, 1000);
    if (gerr) return {res, gerr};
    std::vector<std::string> userGroups;
    for (auto& g : memberOf) {
      if (auto n = NormalizeDN(g.DN)) userGroups.push_back(std::move(*n));
    }

    for (const std::string& name : groups) {
      std::optional<std::string> dn;
      // A full DN under the base is compared directly without a search. Any other text is looked
      // up as a common name that must match exactly one entry; otherwise the whole call fails.
      if (DNWithin(name, c.baseDN)) {
        dn = NormalizeDN(name);
      } else {
        auto [found, ferr] = conn.Search(c, "(cn=" + EscapeFilterValue(name) + ")", {}, 1);
        if (ferr) return {res, ferr};
        if (found.size() != 1) return {res, fmt::Errorf("group %q: %d entries found", name, found.size())};
        dn = NormalizeDN(found.front().DN);
      }
      if (dn && std::find(userGroups.begin(), userGroups.end(), *dn) != userGroups.end()) res.groups.push_back(name);
    }
    // Set last, so every error return above leaves `bound` false even if the password was
    // accepted.
    res.bound = true;
    return {res, Error()};
  }
};

}  // namespace

std::shared_ptr<Directory> Default() {
  static const std::shared_ptr<Directory> d = std::make_shared<LDAPDirectory>();
  return d;
}

std::string EscapeFilterValue(std::string_view v) {
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  out.reserve(v.size());
  for (char c : v) {
    // These characters would change the structure of the filter. '*' is 0x2a, so its high half
    // picks '2' and its low half 'a': "a*b" becomes "a\2ab".
    if (c == '*' || c == '(' || c == ')' || c == '\\' || c == '\0') {
      out.push_back('\\');
      out.push_back(hex[(static_cast<unsigned char>(c) >> 4) & 0xf]);
      out.push_back(hex[static_cast<unsigned char>(c) & 0xf]);
    } else {
      out.push_back(c);
    }
  }
  return out;
}

bool IsEmailAddress(std::string_view s) {
  // Splits at the last "@". In "a@b@c" the local part is "a@b", which DotAtom refuses, so exactly
  // one "@" can pass.
  size_t at = s.rfind('@');
  if (at == std::string_view::npos) return false;
  std::string_view local = s.substr(0, at), domain = s.substr(at + 1);
  return DotAtom(local) && DotAtom(domain);
}

std::string BindName(std::string_view user, std::string_view baseDN) {
  if (IsEmailAddress(user)) return std::string(user);
  std::string domain;
  LDAPDN dn = nullptr;
  std::string base(baseDN);
  if (ldap_str2dn(base.c_str(), &dn, LDAP_DN_FORMAT_LDAPV3) == LDAP_SUCCESS && dn) {
    for (int i = 0; dn[i]; ++i) {
      // One DN component can hold several attribute pairs joined with "+", hence the inner loop.
      for (int j = 0; dn[i][j]; ++j) {
        LDAPAVA* ava = dn[i][j];
        if (!IEquals(std::string_view(ava->la_attr.bv_val, ava->la_attr.bv_len), "dc")) continue;
        if (!domain.empty()) domain.push_back('.');
        for (ber_len_t k = 0; k < ava->la_value.bv_len; ++k) domain.push_back(Lower(ava->la_value.bv_val[k]));
      }
    }
    ldap_dnfree(dn);
  }
  std::string name(user);
  name.push_back('@');
  name.append(domain);
  return name;
}

// Parses the DN and writes it out again, so that equal DNs spelled differently can be compared as
// plain strings. Lowering the case also covers the values: "DC=Example" becomes "dc=example".
// Empty text counts as no DN.
std::optional<std::string> NormalizeDN(std::string_view text) {
  std::string in(text);
  LDAPDN dn = nullptr;
  if (in.empty() || ldap_str2dn(in.c_str(), &dn, LDAP_DN_FORMAT_LDAPV3) != LDAP_SUCCESS || !dn) return std::nullopt;
  char* out = nullptr;
  int rc = ldap_dn2str(dn, &out, LDAP_DN_FORMAT_LDAPV3);
  ldap_dnfree(dn);
  if (rc != LDAP_SUCCESS || !out) return std::nullopt;
  std::string norm(out);
  ldap_memfree(out);
  for (char& c : norm) c = Lower(c);
  return norm;
}

bool DNWithin(std::string_view dn, std::string_view base) {
  auto d = NormalizeDN(dn), b = NormalizeDN(base);
  if (!d || !b) return false;
  // The comma test keeps a match on whole components. With base "dc=com", "ou=a,dc=com" has 11
  // characters, so index 11 - 6 - 1 = 4 is the comma and it passes; "xdc=com" has "x" at index 0
  // and fails.
  return *d == *b || (d->size() > b->size() && d->ends_with(*b) && (*d)[d->size() - b->size() - 1] == ',');
}

}  // namespace veltrane::directory
