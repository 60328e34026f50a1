/*
 * Tests the message client and servers over real sockets, with the test acting as the other end.
 * SendMessage makes one exchange per call; SingleUseConnection does the same for raw bytes through
 * queues; PersistentConnection keeps a connection open and moves framed messages both ways until
 * it is stopped. The two Run structs own the queues and a thread for the blocking call, and its
 * result may be read only after that thread is joined. The remaining subjects are time limits,
 * partial reads and writes, ownership of the socket file and its removal.
 */
#include "libs/netx/socket/socket.h"

#include <arpa/inet.h>
#include <grp.h>
#include <netinet/in.h>
#include <poll.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "peers/unix_peer.h"
#include "support/tempdir.h"

namespace veltrane::netx::socket {
namespace {

using namespace std::chrono_literals;
using veltrane::testing::ConnectUnix;
using veltrane::testing::ReadUpTo;
using veltrane::testing::ScriptedPeer;
using veltrane::testing::TempDir;
using veltrane::testing::WaitForFile;
using veltrane::testing::WriteAll;

// extraLength makes the header announce more data than the message carries, for replies that are
// cut short. The length field has 16 bits, so data plus extraLength must not exceed 65535.
Message Msg(uint8_t type, uint16_t id, uint16_t status, const std::string& data, int extraLength = 0) {
  Message m;
  m.ProtocolVersion = 1;
  m.SourceEntityType = type;
  m.MessageID = id;
  m.Status = status;
  m.MessageLength = static_cast<uint16_t>(data.size() + extraLength);
  m.MessageData.assign(data.begin(), data.end());
  return m;
}

// Expected bytes come from the same encoder as the code under test; the first test below ties that
// encoder to literal bytes.
std::string Wire(const Message& m) {
  std::string out;
  AppendMessage(out, m);
  return out;
}

// Returns an empty optional when nothing arrives within the limit, so a missing message fails a
// test instead of hanging it.
template <typename T>
std::optional<T> TakeWithin(chan::Queue<T>& q, std::chrono::milliseconds d = 3000ms) {
  std::optional<T> out;
  chan::SelectFor(d, chan::On(q, [&](T v) { out = std::move(v); }));
  return out;
}

TEST(Message, EncodesTheHeaderBigEndianAsSetAndDecodesIt) {
  Message m = Msg(0xB0, 0x1234, 0xABCD, "xy", 1);  // MessageLength one more than the data
  // The length 10 is given because the literal contains a zero byte: an 8-byte header and "xy".
  // The announced length is 3, not 2, so the encoder must copy the field rather than count the
  // data.
  EXPECT_EQ(Wire(m), std::string("\x01\xB0\x12\x34\xAB\xCD\x00\x03xy", 10));
  MessageHeader h = DecodeMessageHeader(reinterpret_cast<const uint8_t*>(Wire(m).data()));
  EXPECT_EQ(h.ProtocolVersion, 1);
  EXPECT_EQ(h.SourceEntityType, 0xB0);
  EXPECT_EQ(h.MessageID, 0x1234);
  EXPECT_EQ(h.Status, 0xABCD);
  EXPECT_EQ(h.MessageLength, 3);
}

// SendMessage against a peer that answers in various ways.
TEST(SendMessage, RepliesAndFailures) {
  struct Case {
    const char* name;
    std::vector<std::string> reply;
    bool close;
    size_t size;
    std::string data;
    std::string err;  // "" no error; otherwise the text, with {id} for the debugID and {p} for the path
  };
  // With a buffer of 4 bytes, 300 bytes of data need many reads, and the first piece of 5 bytes
  // ends inside the 8-byte header.
  std::string big(300, 'z');
  // The peer's close ends a reply, not the announced length: a complete "ab" on a connection left
  // open is a time-out and yields no data. A non-zero status is an error too, but its data is
  // still handed over. In the cut-short case the header says 5, from 2 bytes of data plus 3 extra.
  const Case cases[] = {
      {"whole reply, peer closes", {Wire(Msg(1, 7, 0, "abc"))}, true, 8192, "abc", ""},
      {"reply in pieces, larger than the buffer",
       {Wire(Msg(1, 7, 0, big)).substr(0, 5), Wire(Msg(1, 7, 0, big)).substr(5)}, true, 4, big, ""},
      {"bytes after the stated length are not data", {Wire(Msg(1, 7, 0, "ab")) + "junk"}, true, 8192, "ab", ""},
      {"status 3", {Wire(Msg(1, 7, 3, "xy"))}, true, 8192, "xy", "BIST command received non-zero status:3"},
      {"data cut short", {Wire(Msg(1, 7, 0, "ab", 3))}, true, 8192, "",
       "{id} reply cut short: 2 data bytes of the 5 its header announces"},
      {"shorter than a header", {std::string("\x01\x01\x00", 3)}, true, 8192, "",
       "{id} reply cut short: 3 bytes, less than a message header"},
      {"peer closes without answering", {}, true, 8192, "", "{id} reply cut short: 0 bytes, less than a message header"},
      {"peer replies and keeps its end open", {Wire(Msg(1, 7, 0, "ab"))}, false, 8192, "",
       "{id} data was received, connection timed-out"},
      {"peer never answers", {}, false, 8192, "", "{id} read error: read unix {p}: i/o timeout"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    std::string path = dir / "em.sock";
    ScriptedPeer peer(path, c.reply, c.close);
    ASSERT_TRUE(peer.Listening());
    std::vector<uint8_t> data;
    Error err = SendMessage(Msg(1, 7, 0, "req"), path, c.size, 25, 150, data);
    std::string want = c.err;
    // The path differs on each run, so the expected text gets it here. Each placeholder is
    // replaced once, which is enough for the texts above.
    for (auto [key, val] : {std::pair<std::string, std::string>{"{id}", "createConn(Client|" + path + ")"}, {"{p}", path}})
      if (auto at = want.find(key); at != std::string::npos) want.replace(at, key.size(), val);
    EXPECT_EQ(err.Message(), want);
    EXPECT_EQ(std::string(data.begin(), data.end()), c.data);
    // The request must have arrived whole even in the cases where the reply fails.
    EXPECT_EQ(peer.Request(), Wire(Msg(1, 7, 0, "req")));
  }
}

TEST(SendMessage, SendsTheHeaderUnchanged) {
  TempDir dir;
  std::string path = dir / "em.sock";
  // The header says 5 for the 4 bytes of "page", and SendMessage must not correct it. The peer is
  // given the real byte count, since the header cannot tell it where this request ends.
  Message req = Msg(1, 42, 0, "page", 1);  // announces one byte more than it carries
  ScriptedPeer peer(path, {Wire(Msg(1, 42, 0, ""))}, true, Wire(req).size());
  std::vector<uint8_t> data;
  EXPECT_FALSE(SendMessage(req, path, 8192, 25, 2000, data));
  EXPECT_EQ(peer.Request(), Wire(req));
}

TEST(SendMessage, RefusesAMissingSocketAndOneOwnedByAnotherUser) {
  TempDir dir;
  std::string path = dir / "em.sock";
  std::vector<uint8_t> data;
  // The connection time-out is long: a missing file must not wait for it.
  Error err = SendMessage(Msg(1, 1, 0, "x"), path, 8192, 60000, 60000, data);
  EXPECT_EQ(err.Message(), "dial unix " + path + ": No such file or directory");

  int ln = veltrane::testing::ListenUnix(path);
  ASSERT_GE(ln, 0);
  // Giving a file to another user needs root, so this test has to run as root.
  ASSERT_EQ(chown(path.c_str(), 65534, 65534), 0);
  err = SendMessage(Msg(1, 1, 0, "x"), path, 8192, 25, 60000, data);
  EXPECT_EQ(err.Message(), "createConn(Client|" + path + ") socket file " + path +
                               " belongs to uid 65534, not to root or this service");
  // A waiting connection would make the listener readable. Zero from poll means there is none, so
  // the owner is checked before connecting, not after.
  pollfd p{ln, POLLIN, 0};
  EXPECT_EQ(poll(&p, 1, 0), 0) << "no connection may reach the impostor";
  close(ln);
}

// Runs one SingleUseConnection on its own thread. The queues and result are shared with that
// thread, so the struct must outlive it.
struct SingleUseRun {
  BytesQueue sendChan{1}, receiveChan{1};
  ErrorQueue errChan{2};
  StopQueue shutdownSend{1}, shutdownReceive{1};
  Error result;
  std::thread t;
  void Start(const std::string& path, int transferMs, bool json) {
    // The path and the other arguments are copied into the lambda, because the thread can outlive
    // the caller's temporaries.
    t = std::thread([=, this] {
      result = SingleUseConnection(SocketTypeUnixN, false, path, 65536, sendChan, receiveChan, errChan, shutdownSend,
                                   shutdownReceive, 25, transferMs, json);
    });
  }
  // A failed ASSERT leaves the test early, and destroying a joinable std::thread ends the process.
  // No stop is sent here, so the call has to finish by itself.
  ~SingleUseRun() {
    if (t.joinable()) t.join();
  }
};

TEST(SingleUseConnection, JsonReplyEndsOnceItIsComplete) {
  struct Case {
    const char* name;
    std::vector<std::string> reply;
    bool close;
    std::string want;
  };
  const Case cases[] = {
      // The peer keeps its end open: only the complete value ends the reply.
      {"split over three writes", {"{\"result\":", " [1, 2", "]}\n"}, false, "{\"result\": [1, 2]}\n"},
      // A value followed by more bytes is not one value: read to the end.
      {"more behind the value", {"{\"a\":1} {\"b\""}, true, "{\"a\":1} {\"b\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    std::string path = dir / "spdk.sock";
    std::string request = R"({"jsonrpc":"2.0","method":"x","id":1})";
    // The peer gets the request's size because raw JSON has no header to announce it.
    ScriptedPeer peer(path, c.reply, c.close, request.size());
    SingleUseRun run;
    run.Start(path, 5000, true);
    run.sendChan.Put(request);
    // This waits 3 seconds while the transfer limit is 5. A reply that ended merely because that
    // limit ran out would come too late, so the first case proves that the complete value ended
    // it.
    auto reply = TakeWithin(run.receiveChan);
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(*reply, c.want);
    EXPECT_FALSE(run.errChan.TryTake().has_value());
    // The join must come before result is read; the thread writes it last.
    run.t.join();
    EXPECT_FALSE(run.result);
    EXPECT_EQ(peer.Request(), request);
  }
}

TEST(SingleUseConnection, StopBeforeReadingPostsAnEmptyReply) {
  TempDir dir;
  std::string path = dir / "spdk.sock";
  ScriptedPeer peer(path, {"{}"}, true, 2);
  SingleUseRun run;
  // The stop is queued before the thread starts, so it is there when reading would begin, whatever
  // the timing.
  run.shutdownReceive.Put({});
  run.Start(path, 5000, true);
  run.sendChan.Put("{}");
  auto reply = TakeWithin(run.receiveChan);
  ASSERT_TRUE(reply.has_value());
  // The request still goes out, but the peer's "{}" is not delivered. The empty reply releases an
  // owner who waits on the receive queue.
  EXPECT_EQ(*reply, "");
  run.t.join();
  EXPECT_EQ(peer.Request(), "{}");
}

TEST(SingleUseConnection, OpenFailureIsReturnedAndPosted) {
  TempDir dir;
  SingleUseRun run;
  run.Start(dir / "none.sock", 100, true);
  // No request is queued: a failed open must end the call without waiting for one. After the join
  // the error is already posted, so TryTake needs no wait.
  run.t.join();
  ASSERT_TRUE(run.result);
  auto posted = run.errChan.TryTake();
  ASSERT_TRUE(posted.has_value());
  EXPECT_EQ(posted->Message(), run.result.Message());
}

// A persistent connection run on a thread of its own, with the queue sizes
// of the firmware-status server.
struct PersistentRun {
  MessageQueue sendChan{10}, receiveChan{10};
  ErrorQueue errChan{1};
  StopQueue shutdownSend{1}, shutdownReceive{1};
  Error result;
  std::thread t;
  void Start(bool server, const std::string& path, int transferMs) {
    // Assigning to a thread that is still joinable ends the process, so a second Start needs a
    // join first.
    t = std::thread([=, this] {
      result = PersistentConnection(SocketTypeUnixN, server, path, sendChan, receiveChan, errChan, shutdownSend,
                                    shutdownReceive, 25, transferMs);
    });
  }
  // Both directions are told to stop before the join. The join also leaves the thread not
  // joinable, which keeps the destructor from stopping it again.
  Error Stop() {
    shutdownReceive.Put({});
    shutdownSend.Put({});
    t.join();
    return result;
  }
  ~PersistentRun() {
    if (t.joinable()) Stop();
  }
};

// Comparing encoded bytes covers every header field and the data at once. The ASSERT leaves this
// helper only, so the calling test goes on.
void ExpectMessage(const std::optional<Message>& got, const Message& want) {
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(Wire(*got), Wire(want));
}

// A persistent server on a socket file of its own; the client is the test.
class PersistentServer : public ::testing::Test {
 protected:
  void Start(int transferMs) {
    run.Start(true, path, transferMs);
    ASSERT_TRUE(WaitForFile(path));
  }
  // Connects a client of this user; the test closes it.
  int Connect() {
    int c = ConnectUnix(path);
    // ASSERT cannot be used in a function that returns a value, so callers check the descriptor
    // themselves.
    EXPECT_GE(c, 0);
    return c;
  }
  // The order of these members matters: path and id are built from dir, and run is destroyed
  // first, so the server has stopped before its directory goes.
  TempDir dir;
  std::string path = dir / "pelmar.sock";
  std::string id = "createConn(Server|" + path + ")";
  PersistentRun run;
};

TEST_F(PersistentServer, DeliversEachFrameAndReportsAClosedPeer) {
  Start(1000);
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  int c = Connect();
  ASSERT_GE(c, 0);
  // The first message has no data, so it must be delivered on its header alone. The third has
  // status 5, which is passed on here and not turned into an error.
  Message empty = Msg(2, 1, 0, ""), b = Msg(2, 2, 0, R"({"State":"Running"})"), cc = Msg(2, 3, 5, "{}");
  Message d = Msg(2, 4, 0, R"({"Percent":40})");
  ASSERT_TRUE(WriteAll(c, Wire(empty)));
  ExpectMessage(TakeWithin(run.receiveChan), empty);
  ASSERT_TRUE(WriteAll(c, Wire(b) + Wire(cc)));  // back to back in one burst
  ExpectMessage(TakeWithin(run.receiveChan), b);
  ExpectMessage(TakeWithin(run.receiveChan), cc);
  // The 20 ms gap is well within the limit of 1000 ms, so the split header must cause no error.
  ASSERT_TRUE(WriteAll(c, Wire(d).substr(0, 3)));  // a header in two pieces
  std::this_thread::sleep_for(20ms);
  ASSERT_TRUE(WriteAll(c, Wire(d).substr(3)));
  ExpectMessage(TakeWithin(run.receiveChan), d);
  EXPECT_FALSE(run.errChan.TryTake().has_value());

  Message out = Msg(9, 77, 0, "status");
  run.sendChan.Put(out);
  EXPECT_EQ(ReadUpTo(c, Wire(out).size()), Wire(out));

  close(c);
  std::string dropped = id + " zero bytes received; connection may have dropped";
  for (int i = 0; i < 3; i++) {  // they keep coming until the owner stops
    auto e = TakeWithin(run.errChan);
    ASSERT_TRUE(e.has_value());
    EXPECT_EQ(e->Message(), dropped);
  }
  // The lost peer was reported through the error queue; the stop itself still returns no error.
  EXPECT_FALSE(run.Stop());
  EXPECT_NE(stat(path.c_str(), &st), 0) << "the socket file is removed";
}

TEST_F(PersistentServer, PausesInsideAMessage) {
  Start(100);
  int c = Connect();
  ASSERT_GE(c, 0);

  // Inside the header: an error, and the message still arrives.
  Message m = Msg(2, 1, 0, "abc");
  // Three of the 8 header bytes arrive, then nothing for longer than the 100 ms limit. The server
  // must keep them, or the other bytes would be read as the start of a header.
  ASSERT_TRUE(WriteAll(c, Wire(m).substr(0, 3)));
  auto e = TakeWithin(run.errChan);
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->Message(), id + " timeout on header");
  ASSERT_TRUE(WriteAll(c, Wire(m).substr(3)));
  ExpectMessage(TakeWithin(run.receiveChan), m);
  // A loaded machine may have delayed the rest of the header past another
  // time limit: those repeats are not what the next step waits for.
  while (auto extra = run.errChan.TryTake()) EXPECT_EQ(extra->Message(), id + " timeout on header");

  // Inside the data: the message is dropped; what follows is a new header.
  ASSERT_TRUE(WriteAll(c, Wire(Msg(2, 2, 0, "wxyz")).substr(0, 10)));
  // Ten bytes are the header and "wx", half of the announced data. The server gives up on that
  // message, so the next byte it reads has to begin a header.
  e = TakeWithin(run.errChan);
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->Message(), id + " dropped payload on timeout");
  Message next = Msg(2, 3, 0, "ok");
  ASSERT_TRUE(WriteAll(c, Wire(next)));
  ExpectMessage(TakeWithin(run.receiveChan), next);
  // The receive queue is empty, so no partial form of the dropped message was delivered.
  EXPECT_FALSE(run.receiveChan.TryTake().has_value());

  EXPECT_FALSE(run.Stop());  // idle and still connected
  close(c);
}

TEST_F(PersistentServer, StoppedBeforeAnyClientRemovesItsSocket) {
  Start(100);
  // No client ever connects, so the stop has to end the wait for one.
  EXPECT_FALSE(run.Stop());
  EXPECT_FALSE(std::filesystem::exists(path));
}

TEST_F(PersistentServer, AStaleSocketFileFailsOnceAndIsClearedForTheNextAttempt) {
  int stale = veltrane::testing::ListenUnix(path);
  ASSERT_GE(stale, 0);
  close(stale);  // the file stays behind
  // The fixture's Start is not used here: it waits for the file to appear, and the stale one is
  // already there.
  run.Start(true, path, 100);
  run.t.join();
  ASSERT_TRUE(run.result);
  auto posted = TakeWithin(run.errChan);
  ASSERT_TRUE(posted.has_value());
  EXPECT_EQ(posted->Message(), run.result.Message());
  // The failed attempt removes the dead socket file but does not retry; binding again is up to the
  // owner.
  EXPECT_FALSE(std::filesystem::exists(path));

  Start(100);  // the owner's next attempt binds
  int c = Connect();
  ASSERT_GE(c, 0);
  EXPECT_FALSE(run.Stop());
  close(c);
}

TEST_F(PersistentServer, NeverRemovesAFileThatIsNoSocket) {
  { std::ofstream(path) << "data"; }
  // The path is taken, so the bind fails as with a stale socket, but clean-up must leave a regular
  // file alone.
  run.Start(true, path, 100);
  run.t.join();
  EXPECT_TRUE(run.result);
  EXPECT_TRUE(std::filesystem::is_regular_file(path));
}

TEST_F(PersistentServer, RefusesAClientOfAnotherUser) {
  Start(1000);
  // The file appears at bind; the server listens and sets its mode after.
  // Wait for that, so that the mode set below is the last word.
  struct stat st {};
  for (int i = 0; i < 500 && !(stat(path.c_str(), &st) == 0 && (st.st_mode & 0777) == 0600); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // Open the path to everyone, so that only the server's own check stands.
  ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
  ASSERT_EQ(chmod(path.c_str(), 0666), 0);

  sockaddr_un addr = veltrane::testing::UnixAddr(path);
  // The child has just the forking thread, and locks held by the others stay locked. So the
  // address is built beforehand, and the child makes plain system calls and reports by exit code.
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  // The groups are given up before the user id, since a process that is no longer root could not
  // change them. _exit skips destructors, which would otherwise remove the parent's directory.
  if (pid == 0) {
    // As nobody: connect, then see whether the server hangs up at once.
    if (setgroups(0, nullptr) != 0 || setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0)
      _exit(3);
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) _exit(2);
    pollfd p{fd, POLLIN, 0};
    char b;
    // End of stream within 5 seconds means the server hung up. If it kept the connection, poll
    // would time out and the code would be 1.
    if (::poll(&p, 1, 5000) == 1 && ::read(fd, &b, 1) == 0) _exit(0);  // refused
    _exit(1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 3) GTEST_SKIP() << "cannot switch to uid nobody here";
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: the server kept the connection, 2: could not connect";

  // The server still takes a client of its own user.
  int c = Connect();
  ASSERT_GE(c, 0);
  Message m = Msg(2, 1, 0, "{}");
  ASSERT_TRUE(WriteAll(c, Wire(m)));
  ExpectMessage(TakeWithin(run.receiveChan), m);
  EXPECT_FALSE(run.Stop());
  close(c);
}

TEST_F(PersistentServer, TimedOutWritesResumeWithoutResendingBytes) {
  Start(20);
  int c = Connect();
  ASSERT_GE(c, 0);
  // More than the socket buffers hold, while the client does not read: the
  // writes time out part-way several times.
  std::string want;
  // Each message is 65543 bytes, 8 of header and the largest length the field can hold, which
  // makes 524344 in all. A letter per message and a '#' at position i make repeated, lost or
  // swapped bytes visible. The send queue holds ten, so eight fit.
  for (int i = 0; i < 8; i++) {
    std::string data(65535, static_cast<char>('a' + i));
    data[i] = '#';
    Message m = Msg(3, static_cast<uint16_t>(i), 0, data);
    want += Wire(m);
    run.sendChan.Put(m);
  }
  // The client stays silent for several of the 20 ms limits, so writes stop part-way and have to
  // go on from the byte they reached.
  std::this_thread::sleep_for(150ms);
  std::string got = ReadUpTo(c, want.size());
  EXPECT_EQ(got.size(), want.size());
  // A plain comparison inside EXPECT_TRUE keeps half a megabyte out of the failure output.
  EXPECT_TRUE(got == want) << "the stream differs from the messages sent";
  EXPECT_FALSE(run.Stop());
  close(c);
}

// A listening TCP socket on a free loopback port; the port through `port`.
int ListenLoopbackTCP(int& port) {
  // The leading colons are needed: inside this namespace, the bare name socket means the
  // namespace, not the function.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  // Port 0 from the zeroed address lets the kernel pick a free one, and getsockname then reads
  // back which.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 4) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    close(fd);
    return -1;
  }
  port = ntohs(a.sin_port);
  return fd;
}

TEST(PersistentConnection, ClientExchangesMessagesWithItsServer) {
  for (socketTypeN kind : {SocketTypeUnixN, SocketTypeTCPN}) {
    SCOPED_TRACE(kind);
    TempDir dir;
    std::string address = dir / "peer.sock";
    int port = 0;
    // The listener exists before the client thread starts, so the client's first attempt can
    // succeed. For TCP the address is known only once the port is.
    int ln = kind == SocketTypeUnixN ? veltrane::testing::ListenUnix(address) : ListenLoopbackTCP(port);
    ASSERT_GE(ln, 0);
    if (kind == SocketTypeTCPN) address = "127.0.0.1:" + std::to_string(port);
    PersistentRun run;
    // Start would always use a Unix socket, so the thread is made here. It refers to locals of
    // this loop pass; run is declared after them and stops the thread before they go.
    run.t = std::thread([&] {
      run.result = PersistentConnection(kind, false, address, run.sendChan, run.receiveChan, run.errChan,
                                        run.shutdownSend, run.shutdownReceive, 25, 1000);
    });
    int c = accept(ln, nullptr, nullptr);
    ASSERT_GE(c, 0);
    Message in = Msg(1, 5, 0, "hello"), out = Msg(1, 6, 0, "back");
    ASSERT_TRUE(WriteAll(c, Wire(in)));
    ExpectMessage(TakeWithin(run.receiveChan), in);
    run.sendChan.Put(out);
    EXPECT_EQ(ReadUpTo(c, Wire(out).size()), Wire(out));
    // The client is stopped while the peer is still connected, so a dropped connection cannot be
    // the reason it ends.
    EXPECT_FALSE(run.Stop());
    close(c);
    close(ln);
  }
}

}  // namespace
}  // namespace veltrane::netx::socket
