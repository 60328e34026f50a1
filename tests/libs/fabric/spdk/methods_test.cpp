/*
 * Checks the storage stack operations against a scripted peer, and the record helpers on their
 * own. The scripted replies are handed out in order, so each test must list them in the order of
 * its calls. An operation turns its record into JSON-RPC requests and reports the reply as
 * success, a refusal by the stack, or a failure on this side. The operations take no address: the
 * socket path is a setting shared by the whole process, so a test that changes it has to put it
 * back.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "libs/fabric/spdk/records.h"
#include "peers/fake_storage_stack.h"
#include "support/tempdir.h"

namespace veltrane::fabric::spdk {
namespace methods_test {
namespace {

using nlohmann::json;
using testing::FakeStorageStack;

// The id is fixed at 1 because each request these operations send carries id 1.
json Reply(json result) { return {{"reply", {{"jsonrpc", "2.0"}, {"id", 1}, {"result", std::move(result)}}}}; }
json Refusal(json error) { return {{"reply", {{"jsonrpc", "2.0"}, {"id", 1}, {"error", std::move(error)}}}}; }

enum Kind { kOk, kRefused, kFailed };
// A refusal means that the stack answered with a readable error object. A failure covers the rest:
// missing fields, no connection, or a reply that cannot be used. The two must never be set
// together, and the check comes first because the choice below would hide it.
Kind KindOf(const Outcome& o) {
  EXPECT_FALSE(o.RPCErr && o.Err) << "two outcomes at once";
  return o.RPCErr ? kRefused : o.Err ? kFailed : kOk;
}

Host NamedHost() {
  Host h;
  h.Name = "h1";
  h.NQN = "nqn.h1";
  return h;
}
// Both UUIDs are required for a path; one case below removes the volume to show that nothing is
// sent then.
Path HostToVolume() {
  Path p;
  p.HostUUID = "H";
  p.VolumeUUID = "V";
  return p;
}
Volume NewOne() {
  Volume v;
  // This is 1048576, the number expected in the create request.
  v.Capacity = 1 << 20;
  v.Name = "v1";
  v.SetID = 2;
  return v;
}

// What each operation sends, and how the reply decides its outcome.
TEST(StackOperations, SendTheirParametersAndReportOneOutcome) {
  struct Case {
    const char* name;
    std::function<Outcome()> op;
    // May hold fewer replies than there are requests; the gap is filled with a default reply
    // further down. It must not hold more, or the replies of later cases would shift.
    json steps;
    std::vector<std::string> want;  // requests as the stack receives them
    Kind kind;
  };
  Blade led;
  led.IdentifyLed = 1;
  led.Description = "rack 4";
  // Having a capacity makes a modification take two requests: one for the name, then one that
  // extends the volume. If the first is refused, the second is not sent.
  Volume grow;
  grow.UUID = "V";
  grow.Name = "n";
  grow.Capacity = 4096;
  Volume invalid;  // no UUID
  // Operations that return a record are converted to a plain Outcome, so one function type fits
  // the whole table. Optional members that are unset are left out of the request, and with none
  // set the params key is missing altogether. What counts as a good result depends on the
  // operation: the text "done" is accepted for a volume change, while the text "yes" fails a blade
  // change.
  const Case cases[] = {
      {"get blade", [] { return Outcome(TmqGetBlade()); }, json::array({Reply({{"slot_number", 3}})}),
       {R"({"jsonrpc":"2.0","method":"tmq_get_blade","id":1})"}, kOk},
      {"modify blade without changes", [] { return Blade().TmqModifyBlade(); }, json::array(),
       {R"({"jsonrpc":"2.0","method":"tmq_modify_blade","id":1})"}, kOk},
      {"modify blade", [&] { return led.TmqModifyBlade(); }, json::array(),
       {R"({"jsonrpc":"2.0","method":"tmq_modify_blade","id":1,"params":{"description":"rack 4","identify_led":1}})"},
       kOk},
      {"create host", [] { return Outcome(NamedHost().TmqCreateHost()); },
       json::array({Reply({{"nqn", "q"}, {"uuid", "u"}})}),
       {R"({"jsonrpc":"2.0","method":"tmq_create_host","id":1,"params":{"name":"h1","nqn":"nqn.h1"}})"}, kOk},
      {"create host without uuid in the reply", [] { return Outcome(NamedHost().TmqCreateHost()); },
       json::array({Reply({{"nqn", "q"}})}),
       {R"({"jsonrpc":"2.0","method":"tmq_create_host","id":1,"params":{"name":"h1","nqn":"nqn.h1"}})"},
       kFailed},
      {"create path without result", [] { return Outcome(HostToVolume().TmqCreatePath()); },
       json::array({Reply(nullptr)}),
       {R"({"jsonrpc":"2.0","method":"tmq_create_path","id":1,"params":{"host_uuid_str":"H","volume_uuid_str":"V"}})"},
       kFailed},
      {"delete all paths", [] { return TmqDeleteAllPathsForHost("u"); }, json::array(),
       {R"({"jsonrpc":"2.0","method":"tmq_delete_path","id":1,"params":{"all":true,"host_uuid_str":"u"}})"}, kOk},
      {"create volume", [] { return Outcome(NewOne().TmqCreateVolume()); },
       json::array({Reply({{"nqn", "q"}, {"uuid", "u"}})}),
       {R"({"jsonrpc":"2.0","method":"tmq_create_volume","id":1,"params":{"capacity":1048576,"name":"v1","set_id":2}})"},
       kOk},
      {"modify volume with capacity", [&] { return grow.TmqModifyVolume(); },
       json::array({Reply("done"), Reply("done")}),
       {R"({"jsonrpc":"2.0","method":"tmq_modify_volume","id":1,"params":{"name":"n","uuid":"V"}})",
        R"({"jsonrpc":"2.0","method":"tmq_extend_volume","id":1,"params":{"capacity":4096,"uuid":"V"}})"},
       kOk},
      {"modify volume refused: no extension", [&] { return grow.TmqModifyVolume(); },
       json::array({Refusal({{"code", 5}, {"message", "busy"}})}),
       {R"({"jsonrpc":"2.0","method":"tmq_modify_volume","id":1,"params":{"name":"n","uuid":"V"}})"}, kRefused},
      // Refusals are told by the error object, whatever its code.
      {"code 0", [] { return Blade().TmqModifyBlade(); }, json::array({Refusal({{"code", 0}})}),
       {R"({"jsonrpc":"2.0","method":"tmq_modify_blade","id":1})"}, kRefused},
      {"message without code", [] { return Blade().TmqModifyBlade(); },
       json::array({Refusal({{"message", "no"}})}), {R"({"jsonrpc":"2.0","method":"tmq_modify_blade","id":1})"},
       kRefused},
      {"data as an object", [] { return Blade().TmqModifyBlade(); },
       json::array({Refusal({{"code", -32602}, {"data", {{"x", 1}}}})}),
       {R"({"jsonrpc":"2.0","method":"tmq_modify_blade","id":1})"}, kFailed},
      {"text where a boolean belongs", [] { return Blade().TmqModifyBlade(); }, json::array({Reply("yes")}),
       {R"({"jsonrpc":"2.0","method":"tmq_modify_blade","id":1})"}, kFailed},
      // Missing required fields: nothing is sent.
      {"host without name", [] { return Outcome(Host().TmqCreateHost()); }, json::array(), {}, kFailed},
      {"modify host without uuid", [] { return Host().TmqModifyHost(); }, json::array(), {}, kFailed},
      {"delete host without uuid", [] { return Host().TmqDeleteHost(); }, json::array(), {}, kFailed},
      {"path without volume", [] { Path p = HostToVolume(); p.VolumeUUID.reset(); return p.TmqDeletePath(); },
       json::array(), {}, kFailed},
      {"volume without set", [] { Volume v = NewOne(); v.SetID.reset(); return Outcome(v.TmqCreateVolume()); },
       json::array(), {}, kFailed},
      {"modify volume without uuid", [&] { return invalid.TmqModifyVolume(); }, json::array(), {}, kFailed},
  };
  // One stack for all cases: their steps in order, and the default reply
  // (result true) for a request that has no step of its own.
  json steps = json::array();
  for (const Case& c : cases) {
    for (const json& step : c.steps) steps.push_back(step);
    // Only requests beyond the scripted steps get the default. A case that sends nothing adds no
    // reply, which keeps the list in step with the requests.
    for (size_t i = c.steps.size(); i < c.want.size(); i++) steps.push_back(Reply(true));
  }
  FakeStorageStack stack(steps);
  ASSERT_TRUE(stack.Started());
  size_t seen = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(KindOf(c.op()), c.kind);
    auto got = stack.Requests();
    // The log grows over all cases, so only the entries after the last seen one belong to this
    // case. A wrong count ends the test here, which also keeps the indexing below in range.
    ASSERT_EQ(got.size() - seen, c.want.size());
    for (size_t i = 0; i < c.want.size(); i++) {
      // The raw text pins spacing and key order, while the parsed form shows what the stack
      // understood.
      EXPECT_EQ(got[seen + i]["raw"], c.want[i]);
      EXPECT_EQ(got[seen + i]["parsed"], json::parse(c.want[i]));
    }
    seen = got.size();
  }
}

TEST(StackOperations, BladeKeepsDefaultsForWhatTheStackDoesNotReport) {
  // The three replies serve the three calls below: a partial blade, a null result and a refusal.
  // The first leaves out slot number, model and sanicap on purpose.
  FakeStorageStack stack({Reply({{"serial_number", "S1"},
                                 {"identify_led", 1},
                                 {"fna", 4},
                                 {"sets", {{{"set_id", 1}, {"total_bytes", 10}, {"state", {{"id", 1}}}}}}}),
                          Reply(nullptr), Refusal({{"code", -32601}, {"message", "Method not found"}})});
  ASSERT_TRUE(stack.Started());
  BladeOutcome got = TmqGetBlade();
  ASSERT_TRUE(got.Ok());
  EXPECT_EQ(got.Blade.SlotNumber, 255);
  EXPECT_EQ(got.Blade.SerialNumber, "S1");
  EXPECT_EQ(got.Blade.Model, "Unknown");
  EXPECT_EQ(got.Blade.IdentifyLed, 1u);
  EXPECT_EQ(got.Blade.FNA, 4u);
  // Unlike the slot number and the model, this one has no default value and stays unset when it is
  // not reported.
  EXPECT_FALSE(got.Blade.Sanicap);
  ASSERT_EQ(got.Blade.Sets.size(), 1u);
  EXPECT_EQ(got.Blade.Sets[0].TotalBytes, 10);
  EXPECT_EQ(got.Blade.Sets[0].State->ID, 1);

  got = TmqGetBlade();  // null result
  // A null result counts as success here and gives the default blade, whereas creating a path with
  // a null result is a failure.
  EXPECT_TRUE(got.Ok());
  EXPECT_EQ(got.Blade.SlotNumber, 255);

  got = TmqGetBlade();
  ASSERT_TRUE(got.RPCErr);
  EXPECT_EQ(got.RPCErr->Code, -32601);
  EXPECT_EQ(got.RPCErr->String(), R"({"code":-32601,"message":"Method not found"})");
  // Even a refusal comes with a default blade, and nothing is left of the values from the first
  // call.
  EXPECT_EQ(got.Blade.SlotNumber, 255);
}

TEST(StackOperations, NoStackGivesTheDefaultBladeAndTheDialError) {
  testing::TempDir dir;
  // The directory is new and empty, so there is no socket to connect to.
  SetSocketPath(dir / "none.sock");
  BladeOutcome got = TmqGetBlade();
  // Restored before the checks, so the tests that follow do not inherit the dead path whatever the
  // outcome here.
  SetSocketPath(std::string(kDefaultSocketPath));
  EXPECT_TRUE(got.Err);
  EXPECT_FALSE(got.RPCErr);
  EXPECT_EQ(got.Blade.SlotNumber, 255);
  EXPECT_EQ(got.Blade.UUID, "Unknown");
}

TEST(StackOperations, CreatedRecordsCarryTheStacksNames) {
  FakeStorageStack stack({Reply({{"nqn", "nqn.q"}, {"uuid", "hu"}}),
                          Reply({{"host_nqn", "hq"}, {"volume_nqn", "vq"}, {"warning", "slow link"}}),
                          Reply({{"host_nqn", "hq"}}), Reply({{"nqn", "vq"}, {"uuid", "vu"}})});
  ASSERT_TRUE(stack.Started());
  // What the caller gave and what the stack answered are merged: name and description come from
  // the request, while the reply's NQN replaces nqn.h1 and its UUID is added.
  Host given = NamedHost();
  given.Description = "d";
  auto host = given.TmqCreateHost();
  ASSERT_TRUE(host.Value);
  EXPECT_EQ(host.Value->Name, "h1");
  EXPECT_EQ(host.Value->Description, "d");
  EXPECT_EQ(host.Value->NQN, "nqn.q");
  EXPECT_EQ(host.Value->UUID, "hu");

  Path p = HostToVolume();
  // The path's UUID is made by joining the host and volume UUIDs, H and V giving HV, so a value
  // set beforehand has no effect.
  p.UUID = "ignored";
  auto path = p.TmqCreatePath();
  ASSERT_TRUE(path.Path);
  EXPECT_EQ(path.Path->UUID, "HV");
  EXPECT_EQ(path.Path->HostNQN, "hq");
  EXPECT_EQ(path.Path->VolumeNQN, "vq");
  EXPECT_EQ(path.Warning, "slow link");
  // The second reply carries no warning, and the member stays unset instead of being empty text.
  EXPECT_FALSE(p.TmqCreatePath().Warning);

  auto vol = NewOne().TmqCreateVolume();
  ASSERT_TRUE(vol.Value);
  // The reply holds only NQN and UUID, so the access flag and the state come from defaults: no
  // open access, and state 0 named Unknown.
  EXPECT_EQ(vol.Value->AllowAnyHost, false);
  EXPECT_EQ(vol.Value->UUID, "vu");
  EXPECT_EQ(vol.Value->Capacity, 1 << 20);
  ASSERT_TRUE(vol.Value->State);
  EXPECT_EQ(vol.Value->State->ID, 0);
  EXPECT_EQ(vol.Value->State->Name, "Unknown");
}

TEST(BladeRecord, CapabilitiesFromItsBits) {
  struct Case {
    std::optional<uint64_t> fna, sanicap;
    std::vector<int64_t> erase, sanitize;
  };
  // A reported fna always yields 1, and its bit of value 4 puts 2 in front: 7 gives {2, 1} but 3
  // gives just {1}. For sanicap only the lowest bit counts, so 3 gives {2} and 2 gives an empty
  // list. Unset values give empty lists, which is not the same as a reported 0.
  const Case cases[] = {
      {4, 1, {2, 1}, {2}}, {7, 3, {2, 1}, {2}}, {0, 2, {1}, {}}, {3, 0, {1}, {}}, {{}, {}, {}, {}},
  };
  for (const Case& c : cases) {
    Blade b = NewBlade();
    b.FNA = c.fna;
    b.Sanicap = c.sanicap;
    EXPECT_EQ(b.FNAToSupportedSecureErase(), c.erase);
    EXPECT_EQ(b.SanicapToSupportedSanitize(), c.sanitize);
  }
}

TEST(BladeRecord, SetCapacitiesSumWithoutOverflow) {
  Sets sets(2);
  sets[0].TotalBytes = 3;
  sets[1].TotalBytes = 5;
  sets[1].FreeBytes = 1;
  // The pair is total and free bytes. The totals give 3 + 5 = 8, and the first set, with no free
  // bytes given, adds nothing to the free sum of 1.
  EXPECT_TRUE(Capacity(sets) == std::make_pair(BigInt(8), BigInt(1)));
  EXPECT_TRUE(Capacity(Sets{}) == std::make_pair(BigInt(0), BigInt(0)));
  sets[0].TotalBytes = INT64_MAX;
  sets[1].TotalBytes = INT64_MAX;
  // The sum, 18446744073709551614, is beyond a signed 64-bit number, so each value has to be
  // widened before it is added. The expected value is likewise widened before it is doubled.
  EXPECT_TRUE(Capacity(sets).first == BigInt(INT64_MAX) * 2);
}

TEST(VolumeRecord, StatesComeFromTheTable) {
  EXPECT_EQ(NewVolumeState(4).Name, "Write protected");
  // An ID outside the table is kept as it is, with an empty name, and is not mapped to Unknown.
  VolumeState odd = NewVolumeState(9);
  EXPECT_EQ(odd.ID, 9);
  EXPECT_EQ(odd.Name, "");

  Volume stateless;
  stateless.Name = "x";
  // Copying a volume without a state fills in state 0, while a state that is already set, as in
  // the last check, is carried over.
  Volume copy = NewVolume(&stateless);
  EXPECT_EQ(copy.Name, "x");
  ASSERT_TRUE(copy.State);
  EXPECT_EQ(copy.State->ID, 0);
  Volume inoperative;
  inoperative.State = NewVolumeState(3);
  EXPECT_EQ(NewVolume(&inoperative).State->Name, "Inoperative");
}

}  // namespace
}  // namespace methods_test
}  // namespace veltrane::fabric::spdk
