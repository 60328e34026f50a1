/*
 * Drives RPCCall against a scripted FakeStorageStack and checks both directions: the exact bytes
 * of a request and the way a reply is read, converted or turned into an error. Call returns the
 * reply text together with an error, and the tests look at both. The fake plays its steps in order
 * and logs the requests with timings, which is how the test of concurrent calls sees whether two
 * of them overlapped. The socket path and the time-out multiplier are shared by the calls in the
 * process, so a test that changes one puts it back.
 */
#include "libs/fabric/spdk/rpc.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "peers/fake_storage_stack.h"
#include "support/tempdir.h"

namespace veltrane::fabric::spdk {
namespace rpc_test {
namespace {

using nlohmann::json;
using testing::FakeStorageStack;

TEST(RPCCall, WritesCompactRequestsWithoutEmptyParams) {
  struct Case {
    RPCCall call;
    std::string want;
  };
  const Case cases[] = {
      {{.Method = "tmq_get_blade"}, R"({"jsonrpc":"2.0","method":"tmq_get_blade","id":1})"},
      {{.Method = "x", .Params = {}}, R"({"jsonrpc":"2.0","method":"x","id":1})"},
      {{.Method = "tmq_delete_path", .Params = {{"host_uuid_str", "u<1>"}, {"all", true}, {"capacity", -5}}},
       R"({"jsonrpc":"2.0","method":"tmq_delete_path","id":1,"params":{"all":true,"capacity":-5,)"
       R"("host_uuid_str":"u\u003c1\u003e"}})"},
  };
  FakeStorageStack stack;
  ASSERT_TRUE(stack.Started());
  for (const Case& c : cases) {
    auto [reply, err] = c.call.Call();
    EXPECT_FALSE(err) << err.Message();
  }
  auto got = stack.Requests();
  ASSERT_EQ(got.size(), std::size(cases));
  for (size_t i = 0; i < got.size(); i++) {
    // The raw text pins the bytes, including key order and escapes; the parsed form shows that
    // they still mean the same, so the escaped value reads back as u<1>.
    EXPECT_EQ(got[i]["raw"], cases[i].want);
    EXPECT_EQ(got[i]["parsed"], json::parse(cases[i].want));  // python's reading agrees
  }
}

TEST(RPCCall, ReadsTheReplyUpToItsEndAndConvertsNames) {
  struct Case {
    const char* name;
    json step;
    std::string want;  // converted reply, or the raw bytes that come with the error
    bool wantErr;
  };
  // The first case breaks the reply inside the key "result", so a reader that stopped after one
  // read would see invalid JSON. In the failing cases the bytes come back unconverted beside the
  // error; the array is complete JSON but is refused because the reply must be an object.
  const Case cases[] = {
      {"split over reads",
       {{"chunks", {R"({"jsonrpc":"2.0","id":1,"res)", R"(ult":{"identify_led":1,"sub_nqn":"q"}})"}},
        {"gap_ms", 50}},
       R"({"Id":1,"JSONrpc":"2.0","Result":{"IdentifyLed":1,"SubNQN":"q"}})",
       false},
      // The stack keeps the connection open: the complete value ends the reply.
      {"complete value, connection held", {{"raw", R"({"result":true})"}, {"hold_ms", 4000}}, R"({"Result":true})",
       false},
      {"cut short", {{"raw", R"({"result":{"uuid":)"}}, R"({"result":{"uuid":)", true},
      {"array", {{"raw", R"([{"result":true}])"}}, R"([{"result":true}])", true},
      {"empty", {{"raw", ""}}, "", true},
  };
  json steps = json::array();
  // Steps are queued in the order of the cases, so the call made for a case meets its own step.
  for (const Case& c : cases) steps.push_back(c.step);
  FakeStorageStack stack(steps);
  ASSERT_TRUE(stack.Started());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto start = std::chrono::steady_clock::now();
    auto [reply, err] = RPCCall{.Method = "tmq_get_blade"}.Call();
    // The held connection stays open for 4 s, so a call that waited for the close instead of the
    // end of the JSON value would exceed this 2 s limit.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
    EXPECT_EQ(bool(err), c.wantErr) << err.Message();
    EXPECT_EQ(reply, c.want);
  }
}

TEST(RPCCall, NoStackGivesTheDialErrorAndNoBytes) {
  testing::TempDir dir;
  SetSocketPath(dir / "none.sock");
  auto [reply, err] = RPCCall{.Method = "tmq_get_blade"}.Call();
  // Restored before the expectations, so the path to the missing socket does not outlast this one
  // call.
  SetSocketPath(std::string(kDefaultSocketPath));
  EXPECT_TRUE(err);
  EXPECT_EQ(reply, "");
}

TEST(RPCCall, OnlyFormattingAndVolumeCreationGetTheLongTimeOut) {
  // The match is on the whole method name: tmq_create_volume_x starts like a slow method but still
  // gets 5000 ms, as does an empty name.
  const std::pair<const char*, int> cases[] = {
      {"tmq_create_volume", 600000}, {"tmq_format_blade", 600000}, {"tmq_extend_volume", 5000},
      {"tmq_create_host", 5000},     {"tmq_create_volume_x", 5000}, {"", 5000},
  };
  for (auto [method, ms] : cases) EXPECT_EQ(TransferTimeoutMs(method), ms) << method;
  EXPECT_EQ(ConnectTimeoutMs(), 25);
}

// A stack silent for longer than the short time-out: the short methods give
// up, volume creation waits. Scaled down so the test takes well under a
// second (250 ms against 30 s).
TEST(RPCCall, SilentStackTimesOutShortMethodsOnly) {
  // The 600 ms delay lies between the two scaled limits: 5000 ms * 0.05 = 250 ms and 600000 ms *
  // 0.05 = 30 s. The first step answers the host call and the second the volume call, so the calls
  // below must keep this order.
  FakeStorageStack stack({{{"delay_ms", 600}, {"reply", {{"result", true}}}},
                          {{"delay_ms", 600}, {"reply", {{"result", {{"uuid", "v"}}}}}}});
  ASSERT_TRUE(stack.Started());
  SetTimeoutMultiplier(0.05);
  auto [hostReply, hostErr] = RPCCall{.Method = "tmq_create_host"}.Call();
  auto [volReply, volErr] = RPCCall{.Method = "tmq_create_volume"}.Call();
  // Reset straight after the two calls, since the multiplier would otherwise shorten the time-outs
  // of later tests.
  SetTimeoutMultiplier(1.0);
  EXPECT_TRUE(hostErr);
  EXPECT_EQ(hostReply, "");
  EXPECT_FALSE(volErr) << volErr.Message();
  EXPECT_EQ(volReply, R"({"Result":{"Uuid":"v"}})");
}

TEST(RPCCall, ConcurrentCallsNeverOverlapAtTheStack) {
  // The delay makes an overlap visible: a request sent while another is being served would arrive
  // within these 150 ms, before that call's last_write.
  json slow = {{"delay_ms", 150}, {"reply", {{"result", true}}}};
  FakeStorageStack stack({slow, slow, slow});
  ASSERT_TRUE(stack.Started());
  std::vector<std::thread> callers;
  for (int i = 0; i < 3; i++)
    callers.emplace_back([] { EXPECT_FALSE(RPCCall{.Method = "tmq_modify_host"}.Call().second); });
  // The threads must be joined before the log is read, or it could still lack requests.
  for (auto& t : callers) t.join();
  auto got = stack.Requests();
  ASSERT_EQ(got.size(), 3u);
  // Each request arrives only after the previous reply was written.
  for (size_t i = 1; i < got.size(); i++)
    EXPECT_GT(got[i]["first"].get<double>(), got[i - 1]["last_write"].get<double>());
}

}  // namespace
}  // namespace rpc_test
}  // namespace veltrane::fabric::spdk
