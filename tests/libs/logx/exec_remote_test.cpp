// Remote runs through a real sshd on loopback. The daemon runs in a mount
// namespace of its own where a private shadow file gives root a test
// password and an empty home (no login scripts), so nothing on the host
// changes.
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <crypt.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <thread>

#include "libs/logx/exec.h"
#include "support/process.h"
#include "support/tempdir.h"

namespace veltrane::logx {
namespace exec_remote_test {
namespace {

using veltrane::testing::RunProgram;
using veltrane::testing::ReadFile;
using veltrane::testing::TempDir;

// Used in three places that must agree: hashed into the private shadow file, given to the runner,
// and searched for on command lines.
constexpr const char* kPassword = "Rem0te-pw";

// Binds with port 0 so that the kernel picks a free port, then reads the choice back. The socket
// is closed before returning because sshd has to bind the same port itself. Returns -1 when either
// call fails.
int FreeLoopbackPort() {
  int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  int port = -1;
  if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) == 0)
    port = ntohs(a.sin_port);
  close(s);
  return port;
}

// A completed TCP connect is enough to show that something listens; no SSH exchange takes place.
bool Accepts(int port) {
  int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  close(s);
  return ok;
}

// Starts one sshd per test and points runner_ at it. Whatever the host lacks (root, a tool, mount
// namespaces) skips the test instead of failing it, and TearDown runs after a skip too, so sshd_
// must tell at every moment whether there is a process to stop.
class RemoteExec : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "sshd with password login needs root";
    for (const char* p : {"/usr/sbin/sshd", "/usr/bin/sshpass", "/usr/bin/ssh", "/usr/bin/ssh-keygen",
                          "/usr/bin/unshare"})
      if (access(p, X_OK) != 0) GTEST_SKIP() << p << " is not installed";

    // The empty passphrase lets sshd load the key unattended.
    auto key = RunProgram({"/usr/bin/ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", dir_ / "hostkey"});
    if (key.exitCode != 0) GTEST_SKIP() << "ssh-keygen failed: " << key.err;
    // Hashed in this process: a command line carrying the password would be
    // seen by a neighbouring test that scans every command line.
    crypt_data cd{};
    const char* hashed = crypt_r(kPassword, "$6$veltrane$", &cd);
    // crypt_r may report failure by a null pointer or by a string that is no hash, so the leading
    // '$' is checked as well.
    ASSERT_TRUE(hashed != nullptr && hashed[0] == '$');
    std::string hash = hashed;

    // The host's shadow file with root's entry replaced.
    std::istringstream shadow(ReadFile("/etc/shadow"));
    std::ofstream privateShadow(dir_ / "shadow");
    // The new root entry comes first and the old one is filtered out below, leaving a single entry
    // for root; the other accounts are copied as they are.
    privateShadow << "root:" << hash << ":19000:0:99999:7:::\n";
    for (std::string line; std::getline(shadow, line);)
      if (line.rfind("root:", 0) != 0) privateShadow << line << "\n";
    // Flushes the file before the script mounts it over /etc/shadow.
    privateShadow.close();
    chmod((dir_ / "shadow").c_str(), 0600);

    port_ = FreeLoopbackPort();
    ASSERT_GT(port_, 0);
    // Password login is the only method left on, and with PAM off sshd checks it against the
    // shadow file itself, which is the private one in its namespace.
    std::ofstream(dir_ / "sshd_config") << "Port " << port_ << "\n"
                                        << "ListenAddress 127.0.0.1\n"
                                        << "HostKey " << (dir_ / "hostkey") << "\n"
                                        << "PidFile " << (dir_ / "sshd.pid") << "\n"
                                        << "PermitRootLogin yes\n"
                                        << "PasswordAuthentication yes\n"
                                        << "KbdInteractiveAuthentication no\n"
                                        << "PubkeyAuthentication no\n"
                                        << "UsePAM no\n"
                                        << "StrictModes no\n"
                                        << "PrintMotd no\n"
                                        << "LogLevel ERROR\n";
    std::string pub = ReadFile(dir_ / "hostkey.pub");
    // A port other than 22 needs the bracketed host form, or ssh would not match the entry.
    std::ofstream(dir_ / "known_hosts") << "[127.0.0.1]:" << port_ << " " << pub;

    // With set -e a failed mount ends the script before sshd starts, so the daemon cannot come up
    // on the host's own shadow file. The exec and -D keep sshd in the foreground under the forked
    // pid, which is what TearDown signals; -e sends its messages to the log.
    std::string script = "set -e; mount --bind '" + (dir_ / "shadow") +
                         "' /etc/shadow; mount -t tmpfs -o mode=755 tmpfs /run; mkdir -m 755 /run/sshd; "
                         "mount -t tmpfs -o mode=700 tmpfs /root; "
                         "exec /usr/sbin/sshd -D -e -f '" + (dir_ / "sshd_config") + "'";
    std::string log = dir_ / "sshd.log";
    sshd_ = fork();
    if (sshd_ == 0) {
      int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      dup2(fd, 1);
      dup2(fd, 2);
      execl("/usr/bin/unshare", "unshare", "-m", "sh", "-c", script.c_str(), static_cast<char*>(nullptr));
      // Reached only if execl fails; _exit leaves without running the exit handlers copied from
      // the test process.
      _exit(127);
    }
    ASSERT_GT(sshd_, 0);
    // Waits up to 200 * 25 ms, about 5 seconds, plus the time of the probes.
    for (int i = 0; i < 200 && !Accepts(port_); ++i) {
      int st;
      if (waitpid(sshd_, &st, WNOHANG) == sshd_) {
        // The child has been reaped, so its pid may be reused and TearDown must not signal it.
        sshd_ = -1;
        GTEST_SKIP() << "sshd cannot run here: " << ReadFile(log);
      }
      usleep(25000);
    }
    if (!Accepts(port_)) GTEST_SKIP() << "sshd did not come up: " << ReadFile(log);

    runner_.UserName = "root";
    runner_.Password = kPassword;
    runner_.HostName = "127.0.0.1:" + std::to_string(port_);
    // The host's ssh configuration and known hosts are shut out, so the result depends on this
    // fixture alone. One prompt makes a wrong password fail at once.
    runner_.SSHOptions = {"-F", "/dev/null",
                          "-o", "UserKnownHostsFile=" + (dir_ / "known_hosts"),
                          "-o", "GlobalKnownHostsFile=/dev/null",
                          "-o", "PreferredAuthentications=password",
                          "-o", "NumberOfPasswordPrompts=1",
                          "-o", "ConnectTimeout=10"};
  }

  void TearDown() override {
    if (sshd_ > 0) {
      kill(sshd_, SIGTERM);
      // Reaps the daemon so that it is gone before the next test starts its own.
      waitpid(sshd_, nullptr, 0);
    }
  }

  TempDir dir_;
  int port_ = -1;
  pid_t sshd_ = -1;
  ExecSource runner_;
};

TEST_F(RemoteExec, WordsReachTheRemoteCommandLiterally) {
  // printf repeats its format for each argument, so the brackets show where every word begins and
  // ends after the remote shell has parsed the line.
  auto [out, err] = runner_.LoggedExec({"printf", "[%s]", "it's $HOME; echo no", "a  b", "`id`"});
  EXPECT_FALSE(err.Failed()) << err.Stderr << "\n" << ReadFile(dir_ / "sshd.log");
  EXPECT_EQ(out, "[it's $HOME; echo no][a  b][`id`]");

  // A shell line reaches the remote bash as written; sudo is dropped for root.
  auto [sh, err2] = runner_.LoggedShell("x='q\"$`'; sudo printf '%s|' \"$x\" \"$((1+2))\"");
  EXPECT_FALSE(err2.Failed()) << err2.Stderr;
  // The quoted characters of x arrive unchanged, while $((1+2)) is worked out by the remote bash.
  EXPECT_EQ(sh, "q\"$`|3|");

  auto [none, err3] = runner_.LoggedShell("exit 4");
  EXPECT_EQ(err3.ReturnCode, 4);
  EXPECT_EQ(err3.Stderr, "exit status 4");

  // An exec host whose key is not known: sshpass refuses with status 6.
  ExecSource unknownKey = runner_;
  unknownKey.SSHOptions = {"-F", "/dev/null", "-o", "UserKnownHostsFile=/dev/null", "-o",
                           "GlobalKnownHostsFile=/dev/null"};
  auto [nothing, err4] = unknownKey.LoggedExec({"true"});
  EXPECT_EQ(err4.ReturnCode, 6);
  EXPECT_EQ(err4.Stderr, "exit status 6");
}

TEST_F(RemoteExec, PasswordIsOnNoCommandLine) {
  std::atomic<bool> done{false};
  CmdResult res;
  std::thread run([&] {
    // The sleep keeps sshpass alive long enough for the scan to meet it.
    res = runner_.LoggedShell("sleep 1; echo done");
    done = true;
  });
  int sawSshpass = 0;
  std::vector<std::string> leaks;
  // Bounds the scan: 2000 rounds of at least 5 ms each, far beyond the one-second command.
  for (int round = 0; round < 2000 && !done; ++round) {
    DIR* proc = opendir("/proc");
    ASSERT_NE(proc, nullptr);
    while (dirent* e = readdir(proc)) {
      // Process directories in /proc are named by number; other entries are passed over.
      if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
      std::string cmd = ReadFile(std::string("/proc/") + e->d_name + "/cmdline");
      if (cmd.rfind("sshpass", 0) == 0) ++sawSshpass;
      if (cmd.find(kPassword) != std::string::npos) leaks.push_back(cmd);
    }
    closedir(proc);
    usleep(5000);
  }
  // res is a plain value written by the thread, so it is read only after the join.
  run.join();
  EXPECT_EQ(res.Output, "done");
  EXPECT_FALSE(res.Err.Failed()) << res.Err.Stderr;
  // Without a sighting of sshpass, an empty list of leaks would prove nothing.
  EXPECT_GT(sawSshpass, 0);
  // The message is evaluated only on failure, when the list has a first element.
  EXPECT_TRUE(leaks.empty()) << leaks.front();
}

}  // namespace
}  // namespace exec_remote_test
}  // namespace veltrane::logx
