/*
 * Reads a device's log by running a command-line tool several times. sgCommand starts the
 * collection, polls for a four-byte size, and then repeats one read command until that many bytes
 * have gone to the sink in order. On a local runner the bytes pass through a temporary file, which
 * ReadChunkFile loads and RemoveOnExit deletes; on a remote one they are taken from the command's
 * output. The waits between the steps go through Sleep, whose behaviour SetSleeper can replace.
 */
#include "element/controller/alllog/scsi/scsi.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <thread>

#include "global/paths.h"
#include "libs/logx/log.h"
#include "platform/fmt/fmt.h"

namespace veltrane::element::controller::alllog::scsi {

namespace {

std::mutex sleeperMu;
Sleeper sleeper;

// Copies the sleeper under the lock and calls it after the lock is released, so a long wait does
// not block SetSleeper.
void Sleep(std::chrono::seconds s) {
  Sleeper f;
  {
    std::lock_guard lock(sleeperMu);
    f = sleeper;
  }
  if (f)
    f(s);
  else
    std::this_thread::sleep_for(s);
}

std::string Fields(const logx::CmdError& e) { return fmt::Sprintf("{Stderr:%s ReturnCode:%d}", e.Stderr, e.ReturnCode); }

// Up to `want` bytes from the start of the chunk file.
std::pair<std::string, Error> ReadChunkFile(const std::string& path, std::size_t want) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return {"", fmt::Errorf("Error opening temp_log file: %s", std::strerror(errno))};
  std::string data(want, '\0');
  std::size_t got = 0;
  while (got < want) {
    ssize_t n = ::read(fd, data.data() + got, want - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      Error err = fmt::Errorf("Error reading temp_log file: %s", std::strerror(errno));
      ::close(fd);
      return {"", err};
    }
    // End of file before `want` bytes is not an error; the shorter data is returned and sgCommand
    // pads it.
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  data.resize(got);
  return {data, {}};
}

// Keeps a reference, so the string must be declared before this object and outlive it. An empty
// path, as on a remote runner, removes nothing, and a file that is already gone is not reported.
struct RemoveOnExit {
  const std::string& path;
  ~RemoveOnExit() {
    if (!path.empty() && ::unlink(path.c_str()) != 0 && errno != ENOENT)
      logx::Debug.Printf("Error deleting file: %s", std::strerror(errno));
  }
};

}  // namespace

void SetSleeper(Sleeper s) {
  std::lock_guard lock(sleeperMu);
  sleeper = std::move(s);
}

logx::CmdError sgCommand(std::string_view command, const std::string& handle, const logx::ExecSource& runner,
                         const std::string& workDir, const Sink& sink) {
  const std::vector<std::string> head{"sudo", std::string(command), handle};
  auto with = [&](std::initializer_list<const char*> rest) {
    std::vector<std::string> a = head;
    a.insert(a.end(), rest.begin(), rest.end());
    return a;
  };
  const bool remote = runner.Remote();
  const std::string tempLog = remote ? std::string() : global::JoinPath(workDir, "temp_log");
  RemoveOnExit cleanup{tempLog};

  logx::CmdResult res =
      runner.LoggedExec(with({"-b", "-r", "0x100", "E6", "00", "06", "03", "00", "04", "00", "00", "10", "00", "01"}),
                        {.raw = true});
  if (res.Err.ReturnCode != 0) {
    logx::Error.Printf("Error on initiating Get All Log process, possibly not supported: %s", Fields(res.Err));
    return res.Err;
  }
  Sleep(std::chrono::seconds(5));

  const auto sizeArgs = with({"-b", "-r", "0x100", "E6", "00", "06", "04", "00", "04", "00", "00", "04", "00"});
  // Waits only between tries, so six failures cost five waits, 100 seconds in all. After the loop
  // `res` holds the last try.
  for (int left = 6; left >= 1; --left) {
    logx::Debug.Printf("All Log Bundle Retrieve Size Retry attempt countdown: %+v", left);
    res = runner.LoggedExec(sizeArgs, {.raw = true});
    if (res.Err.ReturnCode == 0) break;
    if (left > 1) Sleep(std::chrono::seconds(20));
  }
  if (res.Err.ReturnCode != 0) {
    logx::Error.Printf("Error on retrieving Get All Log size, possibly not supported: %s", Fields(res.Err));
    return res.Err;
  }
  if (res.Output.size() < 4) {
    logx::CmdError e{fmt::Sprintf("All Log size answer of %d bytes, 4 needed", res.Output.size()), 1};
    logx::Error.Printf("Error on retrieving Get All Log size, possibly not supported: %s", Fields(e));
    return e;
  }
  const auto* b = reinterpret_cast<const unsigned char*>(res.Output.data());
  // Big-endian: the bytes 00 01 20 00 give 73728, which is 18 chunks of 4096. Widening before the
  // shift keeps a first byte of 80h or more from reaching the sign bit of an int. A size of 0
  // skips the chunk loop, and the call succeeds without using the sink.
  const uint64_t size = (uint64_t(b[0]) << 24) | (uint64_t(b[1]) << 16) | (uint64_t(b[2]) << 8) | uint64_t(b[3]);
  Sleep(std::chrono::seconds(5));

  std::vector<std::string> chunkArgs =
      with({"-r", "0x4000", "E6", "00", "06", "02", "00", "04", "00", "10", "00", "00"});
  if (remote) {
    // Index 3 is just after "sudo", the command and the handle, where the two earlier commands
    // have their "-b" too.
    chunkArgs.insert(chunkArgs.begin() + 3, "-b");
  } else {
    chunkArgs.push_back("-o");
    chunkArgs.push_back(tempLog);
  }
  std::size_t chunk = static_cast<std::size_t>(std::min<uint64_t>(size, kChunkSize));
  uint64_t taken = 0;
  int failures = 6;
  while (taken < size) {
    if (!remote) ::unlink(tempLog.c_str());  // never a chunk read before
    res = runner.LoggedExec(chunkArgs, {.raw = true});
    if (res.Err.ReturnCode != 0) {
      logx::Debug.Printf("All Log Bundle Retrieve Data Payload Retry attempt countdown: %+v", failures);
      // Counts failures in a row, since each delivered chunk sets it back to 6. The sixth returns
      // without a further wait; before that, `taken` stays put and the same chunk is still due.
      if (--failures == 0) {
        logx::Error.Printf("Error on retrieving Get All Log data, retry attempts exhausted, possibly not supported: %s",
                           Fields(res.Err));
        return res.Err;
      }
      Sleep(std::chrono::seconds(10));
      continue;
    }
    std::string block;
    if (remote) {
      block = res.Output.substr(0, chunk);
    } else {
      auto [data, err] = ReadChunkFile(tempLog, chunk);
      // Not retried like a failed command: the tool has succeeded, so the device has moved on and
      // another read would bring the following chunk.
      if (err) {
        logx::Debug.Printf("%s", err.Message());
        return {err.Message(), 1};
      }
      block = std::move(data);
    }
    // A short answer is filled with zero bytes, so the sink gets exactly `chunk` bytes and later
    // chunks keep their offsets.
    block.resize(chunk, '\0');
    if (Error err = sink(block)) return {err.Message(), 1};
    failures = 6;
    taken += chunk;
    // A size of 10000 gives chunks of 4096, 4096 and 1808; then 0 is left and the loop ends.
    chunk = static_cast<std::size_t>(std::min<uint64_t>(chunk, size - taken));
  }
  return {};
}

}  // namespace veltrane::element::controller::alllog::scsi
