// Test helpers: real directory servers on loopback for the directory
// sign-in tests.
//
//   TLSFiles tls = MakeTLSFiles(dir, "IP:127.0.0.1,DNS:localhost");
//   Slapd slapd(dir, tls);                 // plain and LDAPS ports of its own
//   NetNamespace ns;                       // this thread in a namespace of its own
//   SambaDC dc(dir, tls);                  // an AD domain controller on 127.0.0.1:389/636
//
// Each helper says why it could not start (why()); tests skip then. The
// servers are ended with their helper, and with the test process should it
// die (parent-death signal, and samba also stops when its standard input
// closes).
#pragma once

#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "support/paths.h"
#include "support/process.h"

namespace veltrane::testing {

// The test domain of the AD controller and its accounts.
inline constexpr const char* kADDomain = "veltrane.test";
inline constexpr const char* kADBaseDN = "DC=veltrane,DC=test";
inline constexpr const char* kADAdminPassword = "Adm1n!Passw0rd";
inline constexpr const char* kAlicePassword = "Al1ce!pass";  // in Inner, which is in VeltraneAdmins
inline constexpr const char* kBobPassword = "B0b!passw";     // in VeltraneReaders
inline constexpr const char* kCarolPassword = "C4rol!pass";  // in no configured group

struct TLSFiles {
  std::string ca, cert, key;
  bool ok = false;
};

// A CA and a server certificate it signed for the given subject names
// ("IP:127.0.0.1,DNS:localhost"), P-256, in `dir` under `prefix`.
inline TLSFiles MakeTLSFiles(const std::string& dir, const std::string& sans, const std::string& prefix = "") {
  TLSFiles f{dir + "/" + prefix + "ca.pem", dir + "/" + prefix + "cert.pem", dir + "/" + prefix + "key.pem"};
  const std::string caKey = dir + "/" + prefix + "ca.key", csr = dir + "/" + prefix + "srv.csr",
                    ext = dir + "/" + prefix + "ext.cnf";
  std::ofstream(ext) << "subjectAltName=" << sans << "\n";
  const std::string openssl = "/usr/bin/openssl";
  f.ok = RunProgram({openssl, "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                     "-keyout", caKey, "-out", f.ca, "-days", "2", "-subj", "/CN=Veltrane Test CA"})
                 .exitCode == 0 &&
         RunProgram({openssl, "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout",
                     f.key, "-out", csr, "-subj", "/CN=directory"})
                 .exitCode == 0 &&
         RunProgram({openssl, "x509", "-req", "-in", csr, "-CA", f.ca, "-CAkey", caKey, "-CAcreateserial", "-out",
                     f.cert, "-days", "2", "-extfile", ext})
                 .exitCode == 0;
  chmod(f.key.c_str(), 0600);
  return f;
}

// A loopback port that was free a moment ago.
inline int FreeLoopbackPort() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  int port = 0;
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), len) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
    port = ntohs(a.sin_port);
  close(fd);
  return port;
}

// Waits (at most `limit`) until 127.0.0.1:port takes connections.
inline bool WaitForLoopbackPort(int port, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    close(fd);
    if (ok) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

// A server process: output to `logPath`, standard input a pipe held open
// until Stop, ended with the test process.
class ServerProcess {
 public:
  ServerProcess() = default;
  ServerProcess(const std::vector<std::string>& argv, const std::string& logPath) {
    int in[2];
    if (pipe2(in, O_CLOEXEC) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      int log = open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      dup2(in[0], 0);
      if (log >= 0) {
        dup2(log, 1);
        dup2(log, 2);
      }
      std::vector<char*> a;
      for (auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
      a.push_back(nullptr);
      execv(a[0], a.data());
      _exit(127);
    }
    close(in[0]);
    stdin_ = in[1];
  }
  ServerProcess(ServerProcess&& o) noexcept { *this = std::move(o); }
  ServerProcess& operator=(ServerProcess&& o) noexcept {
    Stop();
    pid_ = o.pid_;
    stdin_ = o.stdin_;
    o.pid_ = -1;
    o.stdin_ = -1;
    return *this;
  }
  ~ServerProcess() { Stop(); }
  bool Running() const { return pid_ > 0 && waitpid(pid_, nullptr, WNOHANG) == 0; }
  void Stop() {
    if (stdin_ >= 0) close(stdin_);
    stdin_ = -1;
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    // Bounded: a server that ignores SIGTERM is killed after 5 s.
    for (int i = 0; i < 250 && waitpid(pid_, nullptr, WNOHANG) == 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (kill(pid_, 0) == 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  int stdin_ = -1;
};

// OpenLDAP's server on two free loopback ports: plain LDAP (StartTLS) and
// LDAPS, with the given certificate. The tree is empty.
class Slapd {
 public:
  Slapd(const std::string& dir, const TLSFiles& tls) {
    if (access("/usr/sbin/slapd", X_OK) != 0) {
      why_ = "slapd is not installed";
      return;
    }
    std::filesystem::create_directories(dir + "/slapd-db");
    const std::string conf = dir + "/slapd.conf";
    std::ofstream(conf) << "include /etc/ldap/schema/core.schema\n"
                        << "modulepath /usr/lib/ldap\nmoduleload back_mdb\n"
                        << "pidfile " << dir << "/slapd.pid\n"
                        << "TLSCACertificateFile " << tls.ca << "\n"
                        << "TLSCertificateFile " << tls.cert << "\n"
                        << "TLSCertificateKeyFile " << tls.key << "\n"
                        << "database mdb\nsuffix \"dc=veltrane,dc=test\"\n"
                        << "rootdn \"cn=admin,dc=veltrane,dc=test\"\nrootpw secret\n"
                        << "directory " << dir << "/slapd-db\n";
    ldapPort_ = FreeLoopbackPort();
    ldapsPort_ = FreeLoopbackPort();
    const std::string urls = "ldap://127.0.0.1:" + std::to_string(ldapPort_) + "/ ldaps://127.0.0.1:" +
                             std::to_string(ldapsPort_) + "/";
    proc_ = ServerProcess({"/usr/sbin/slapd", "-f", conf, "-h", urls, "-d", "0"}, dir + "/slapd.log");
    if (!WaitForLoopbackPort(ldapPort_, std::chrono::seconds(10)) ||
        !WaitForLoopbackPort(ldapsPort_, std::chrono::seconds(10)))
      why_ = "slapd did not start; see " + dir + "/slapd.log";
  }
  bool ok() const { return why_.empty(); }
  const std::string& why() const { return why_; }
  int ldapPort() const { return ldapPort_; }
  int ldapsPort() const { return ldapsPort_; }

 private:
  ServerProcess proc_;
  int ldapPort_ = 0, ldapsPort_ = 0;
  std::string why_;
};

// The calling thread (and the processes and threads it starts) in a network
// namespace of its own with loopback up; the previous one is restored at the
// end. Needs root.
class NetNamespace {
 public:
  NetNamespace() {
    old_ = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    if (old_ < 0 || unshare(CLONE_NEWNET) != 0) {
      why_ = std::string("cannot make a network namespace: ") + std::strerror(errno);
      return;
    }
    entered_ = true;
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq ifr{};
    std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
    if (ioctl(fd, SIOCGIFFLAGS, &ifr) != 0 || (ifr.ifr_flags |= IFF_UP, ioctl(fd, SIOCSIFFLAGS, &ifr) != 0))
      why_ = std::string("cannot bring loopback up: ") + std::strerror(errno);
    close(fd);
  }
  ~NetNamespace() {
    if (entered_) setns(old_, CLONE_NEWNET);
    if (old_ >= 0) close(old_);
  }
  NetNamespace(const NetNamespace&) = delete;
  NetNamespace& operator=(const NetNamespace&) = delete;
  bool ok() const { return why_.empty(); }
  const std::string& why() const { return why_; }

 private:
  int old_ = -1;
  bool entered_ = false;
  std::string why_;
};

// Samba's AD domain controller, single process, serving only LDAP on
// 127.0.0.1:389 and :636 with the given certificate; run it inside a
// NetNamespace. The domain is provisioned once per build tree (about 15 s)
// into a template that later starts copy.
class SambaDC {
 public:
  SambaDC(const std::string& dir, const TLSFiles& tls) {
    if (access("/usr/sbin/samba", X_OK) != 0 || access("/usr/bin/samba-tool", X_OK) != 0) {
      why_ = "samba-ad-dc is not installed";
      return;
    }
    const std::string tmpl = TemplateDir();
    {
      int lock = open((tmpl + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
      flock(lock, LOCK_EX);
      if (!std::filesystem::exists(tmpl + "/ready")) why_ = Provision(tmpl, dir, tls);
      flock(lock, LOCK_UN);
      close(lock);
      if (!why_.empty()) return;
    }
    const std::string db = dir + "/samba";
    // cp keeps the sockets the server left in the tree.
    if (RunProgram({"/bin/cp", "-a", tmpl, db}).exitCode != 0) {
      why_ = "cannot copy the provisioned domain";
      return;
    }
    why_ = Start(db, tls, proc_);
  }
  bool ok() const { return why_.empty(); }
  const std::string& why() const { return why_; }

 private:
  static std::string TemplateDir() {
    return std::filesystem::path(VELTRANE_BINARY).parent_path().string() + "/samba-ad-template";
  }

  static std::string Conf(const std::string& db, const TLSFiles& tls) {
    const std::string conf = db + "/run.conf";
    std::ofstream(conf) << "[global]\n"
                        << "netbios name = DC1\nrealm = VELTRANE.TEST\nworkgroup = VELTRANE\n"
                        << "server role = active directory domain controller\n"
                        << "server services = ldap\n"
                        << "interfaces = lo\nbind interfaces only = yes\n"
                        << "private dir = " << db << "/private\n"
                        << "lock directory = " << db << "\n"
                        << "state directory = " << db << "/state\n"
                        << "cache directory = " << db << "/cache\n"
                        << "binddns dir = " << db << "/bind-dns\n"
                        << "pid directory = " << db << "\n"
                        << "log file = " << db << "/log.samba\n"
                        << "tls enabled = yes\n"
                        << "tls certfile = " << tls.cert << "\ntls keyfile = " << tls.key << "\n"
                        << "tls cafile = " << tls.ca << "\n";
    return conf;
  }

  static std::string Start(const std::string& db, const TLSFiles& tls, ServerProcess& proc) {
    proc = ServerProcess({"/usr/sbin/samba", "-i", "-M", "single", "-s", Conf(db, tls)}, db + "/samba.out");
    if (!WaitForLoopbackPort(636, std::chrono::seconds(30)) || !WaitForLoopbackPort(389, std::chrono::seconds(5)))
      return "samba did not start; see " + db + "/samba.out";
    return "";
  }

  static std::string UnicodePwd(const std::string& password) {
    std::string quoted = "\"" + password + "\"", utf16;
    for (char c : quoted) {
      utf16.push_back(c);
      utf16.push_back('\0');
    }
    static constexpr char tbl[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (size_t i = 0; i < utf16.size(); i += 3) {
      uint32_t n = uint8_t(utf16[i]) << 16;
      if (i + 1 < utf16.size()) n |= uint8_t(utf16[i + 1]) << 8;
      if (i + 2 < utf16.size()) n |= uint8_t(utf16[i + 2]);
      out.push_back(tbl[(n >> 18) & 63]);
      out.push_back(tbl[(n >> 12) & 63]);
      out.push_back(i + 1 < utf16.size() ? tbl[(n >> 6) & 63] : '=');
      out.push_back(i + 2 < utf16.size() ? tbl[n & 63] : '=');
    }
    return out;
  }

  // Provisions the domain into `tmpl` and adds the test accounts and groups
  // through a first run of the server.
  static std::string Provision(const std::string& tmpl, const std::string& scratch, const TLSFiles& tls) {
    const std::string work = tmpl + ".work";
    std::filesystem::remove_all(work);
    std::filesystem::create_directories(work);
    RunResult p = RunProgram({"/usr/bin/samba-tool", "domain", "provision", "--realm=VELTRANE.TEST",
                              "--domain=VELTRANE", "--server-role=dc", "--dns-backend=NONE",
                              std::string("--adminpass=") + kADAdminPassword, "--targetdir=" + work,
                              "--host-name=dc1", "--option=interfaces=lo", "--option=bind interfaces only=yes"});
    if (p.exitCode != 0) return "samba-tool domain provision failed: " + p.err.substr(p.err.size() > 800 ? p.err.size() - 800 : 0);

    const std::string b = kADBaseDN;
    auto user = [&](const std::string& name, const std::string& pw) {
      return "dn: CN=" + name + ",CN=Users," + b + "\nobjectClass: user\nsAMAccountName: " + name +
             "\nuserPrincipalName: " + name + "@" + kADDomain + "\nunicodePwd:: " + UnicodePwd(pw) +
             "\nuserAccountControl: 512\n\n";
    };
    auto group = [&](const std::string& name, const std::string& member) {
      return "dn: CN=" + name + ",CN=Users," + b + "\nobjectClass: group\nsAMAccountName: " + name +
             "\nmember: CN=" + member + ",CN=Users," + b + "\n\n";
    };
    const std::string ldif = scratch + "/accounts.ldif";
    std::ofstream(ldif) << user("alice", kAlicePassword) << user("bob", kBobPassword)
                        << user("carol", kCarolPassword) << group("Inner", "alice")
                        << group("VeltraneAdmins", "Inner") << group("VeltraneReaders", "bob");
    {
      ServerProcess proc;
      std::string why = Start(work, tls, proc);
      if (!why.empty()) return why;
      RunResult add = RunProgram({"/usr/bin/env", "LDAPTLS_CACERT=" + tls.ca, "/usr/bin/ldapadd", "-H",
                                  "ldaps://127.0.0.1", "-D", std::string("Administrator@") + kADDomain, "-w",
                                  kADAdminPassword, "-f", ldif});
      if (add.exitCode != 0) return "adding the test accounts failed: " + add.err;
    }
    std::filesystem::remove(work + "/run.conf");
    std::filesystem::remove_all(tmpl);
    std::filesystem::rename(work, tmpl);
    std::ofstream(tmpl + "/ready") << "ready\n";
    return "";
  }

  ServerProcess proc_;
  std::string why_;
};

}  // namespace veltrane::testing
