// The operations on the storage stack: check the required fields, send the
// method, decode the reply, tell a refusal from a result.

#include <string_view>

#include <nlohmann/json.hpp>

#include "libs/fabric/spdk/records.h"
#include "libs/logx/log.h"
#include "platform/fmt/fmt.h"

namespace veltrane::fabric::spdk {

namespace {

// Sends `call` and decodes the reply into `ret`. `op` names the operation in
// the error line of a failed exchange.
template <class T>
Outcome Exchange(std::string_view op, const RPCCall& call, RcpReturn<T>& ret) {
  // Call hands back the raw reply along with an error when only the key conversion fails, so err
  // has to be tested before text is used.
  auto [text, err] = call.Call();
  if (err) {
    logx::Error.Printf("%s error:%+v", op, err);
    return {.Err = err};
  }
  if (Error derr = json::Unmarshal(text, ret)) {
    logx::Error.Printf("Error on unmarshal:%+v", derr);
    return {.Err = derr};
  }
  // A refusal arrives as a reply that decodes well, so it goes into RPCErr and Err stays empty;
  // that is how a caller tells it from a failed exchange. It is not logged here, unlike the two
  // failures above.
  if (ret.Refused()) return {.RPCErr = *ret.Error};
  return {};
}

// Builds and logs the error for an operation that stops before any request is sent; the caller
// puts it into Err.
Error Missing(std::string_view op) {
  Error err = fmt::Errorf("%s missing required parameter(s)", op);
  logx::Error.Printf("%+v", err);
  return err;
}

// A create reply must carry the record it made.
Error NoResult(std::string_view op, std::string_view what) {
  Error err = fmt::Errorf("%s reply carries no %s", op, what);
  logx::Error.Printf("%+v", err);
  return err;
}

// Adds the key only when v holds a value, so an absent field is left out of the request instead of
// being sent as null. The test is on the optional, not on its content: a set false, 0 or empty
// string is still sent.
template <class V>
void Put(RPCCall& call, const char* key, const std::optional<V>& v) {
  if (v) call.Params.emplace(key, *v);
}

}  // namespace

BladeOutcome TmqGetBlade() {
  RcpReturn<Blade> ret;
  // The defaults go in before the exchange because the reply is decoded into this same object; set
  // afterwards, they would overwrite what the stack reported.
  ret.Result = NewBlade();
  Outcome o = Exchange("TmqGetBlade", RPCCall{.Method = "tmq_get_blade"}, ret);
  BladeOutcome out;
  static_cast<Outcome&>(out) = std::move(o);
  if (!out.Ok() || !ret.Result) {
    // Nothing partly read is handed out; a null result is the default blade.
    out.Blade = NewBlade();
    return out;
  }
  // Has to come before the move below, which takes the contents out of ret.Result. The Enabled
  // test saves marshalling the record when debug output is off.
  if (logx::Debug.Enabled()) logx::Debug.Printf("TmqGetBlade rpcRet:%+v", json::MarshalIndent(ret));
  out.Blade = std::move(*ret.Result);
  return out;
}

// No field is required: with neither set, the request still goes out, without parameters.
Outcome Blade::TmqModifyBlade() const {
  RPCCall call{.Method = "tmq_modify_blade"};
  Put(call, "identify_led", IdentifyLed);
  Put(call, "description", Description);
  RcpReturn<bool> ret;
  Outcome o = Exchange("TmqModifyBlade", call, ret);
  if (o.Ok() && logx::Debug.Enabled()) logx::Debug.Printf("TmqModifyBlade rpcRet:%+v", json::Marshal(ret));
  return o;
}

Returned<Host> Host::TmqCreateHost() const {
  Returned<Host> out;
  if (!Name) {
    out.Err = fmt::Errorf("TmqCreateHost missing required parameter, host:%+v", String());
    logx::Error.Printf("%+v", out.Err);
    return out;
  }
  RPCCall call{.Method = "tmq_create_host"};
  Put(call, "name", Name);
  Put(call, "description", Description);
  Put(call, "nqn", NQN);
  RcpReturn<CreateHostResponse> ret;
  // Assigns the Outcome base alone, so Value stays empty on the early returns below.
  static_cast<Outcome&>(out) = Exchange("TmqCreateHost", call, ret);
  if (!out.Ok()) return out;
  // An accepted request is not enough: without a UUID the host could not be passed to
  // TmqDeleteHost or TmqModifyHost. The stack may already have made the host when this error is
  // returned. A missing NQN is let through.
  if (!ret.Result || !ret.Result->UUID) {
    out.Err = NoResult("TmqCreateHost", ret.Result ? "uuid" : "result");
    return out;
  }
  // The result is a copy, and this host stays unchanged. The reply's NQN replaces the one asked
  // for, even when the reply has none, in which case the copy's NQN is absent.
  Host h = NewHost(this);
  h.NQN = ret.Result->NQN;
  h.UUID = ret.Result->UUID;
  logx::Info.Printf("TmqCreateHost host:%+v", h);
  out.Value = std::move(h);
  return out;
}

Outcome Host::TmqDeleteHost() const {
  if (!UUID) return {.Err = Missing("TmqDeleteHost")};
  RPCCall call{.Method = "tmq_delete_host"};
  Put(call, "uuid", UUID);
  RcpReturn<bool> ret;
  Outcome o = Exchange("TmqDeleteHost", call, ret);
  if (o.Ok()) logx::Info.Printf("Deleted host:%s", *this);
  return o;
}

// UUID selects the host and the other fields are the new values; those left absent are not part of
// the request.
Outcome Host::TmqModifyHost() const {
  if (!UUID) return {.Err = Missing("TmqModifyHost")};
  RPCCall call{.Method = "tmq_modify_host"};
  Put(call, "uuid", UUID);
  Put(call, "description", Description);
  Put(call, "name", Name);
  Put(call, "nqn", NQN);
  RcpReturn<bool> ret;
  Outcome o = Exchange("TmqModifyHost", call, ret);
  if (o.Ok()) logx::Info.Printf("TmqModifyHost modified host:%s", *this);
  return o;
}

CreatedPath Path::TmqCreatePath() const {
  CreatedPath out;
  if (!HostUUID || !VolumeUUID) {
    out.Err = Missing("TmqCreatePath");
    return out;
  }
  RPCCall call{.Method = "tmq_create_path"};
  Put(call, "host_uuid_str", HostUUID);
  Put(call, "volume_uuid_str", VolumeUUID);
  RcpReturn<CreatePathResponse> ret;
  static_cast<Outcome&>(out) = Exchange("TmqCreatePath", call, ret);
  if (!out.Ok()) return out;
  // Only the record itself is required; either NQN or the warning may be absent and is passed on
  // that way.
  if (!ret.Result) {
    out.Err = NoResult("TmqCreatePath", "result");
    return out;
  }
  spdk::Path p;
  p.HostNQN = ret.Result->HostNQN;
  p.VolumeNQN = ret.Result->VolumeNQN;
  p.HostUUID = HostUUID;
  p.VolumeUUID = VolumeUUID;
  // The reply type has no UUID, so the path's own is joined from its two ends: host "h1" and
  // volume "v2" give "h1v2". Both dereferences rely on the check at the top of the method.
  p.UUID = *HostUUID + *VolumeUUID;
  logx::Info.Printf("TmqCreatePath created path:%s", p);
  out.Path = std::move(p);
  out.Warning = std::move(ret.Result->Warning);
  return out;
}

// The path is addressed by its two ends; its own UUID is neither needed nor sent.
Outcome Path::TmqDeletePath() const {
  if (!HostUUID || !VolumeUUID) return {.Err = Missing("TmqDeletePath")};
  RPCCall call{.Method = "tmq_delete_path"};
  Put(call, "host_uuid_str", HostUUID);
  Put(call, "volume_uuid_str", VolumeUUID);
  RcpReturn<bool> ret;
  Outcome o = Exchange("TmqDeletePath", call, ret);
  if (o.Ok()) logx::Info.Printf("TmqDeletePath deleted path:%s", *this);
  return o;
}

Outcome TmqDeleteAllPathsForHost(const std::string& hostUUID) {
  // Uses the same RPC method as TmqDeletePath, with "all" in place of a volume UUID.
  RPCCall call{.Method = "tmq_delete_path", .Params = {{"all", true}, {"host_uuid_str", hostUUID}}};
  RcpReturn<bool> ret;
  Outcome o = Exchange("TmqDeleteAllPathsForHost", call, ret);
  if (o.Ok()) logx::Info.Printf("TmqDeleteAllPathsForHost deleted paths for host:%s", hostUUID);
  return o;
}

Returned<Volume> Volume::TmqCreateVolume() const {
  Returned<Volume> out;
  // These tests are for presence, not value: a Capacity or SetID of 0 counts as given and is left
  // for the stack to judge.
  if (!Capacity || !Name || !SetID) {
    out.Err = Missing("TmqCreateVolume");
    return out;
  }
  // The transfer timeout is chosen by this exact method string in rpc.cpp: creating a volume gets
  // 600000 ms before the multiplier, where tmq_extend_volume gets 5000 ms.
  RPCCall call{.Method = "tmq_create_volume"};
  Put(call, "capacity", Capacity);
  Put(call, "name", Name);
  Put(call, "set_id", SetID);
  Put(call, "allow_any_host", AllowAnyHost);
  Put(call, "description", Description);
  Put(call, "nqn", NQN);
  RcpReturn<CreateVolumeResponse> ret;
  static_cast<Outcome&>(out) = Exchange("TmqCreateVolume", call, ret);
  if (!out.Ok()) return out;
  if (!ret.Result || !ret.Result->UUID) {
    out.Err = NoResult("TmqCreateVolume", ret.Result ? "uuid" : "result");
    return out;
  }
  Volume v = NewVolume(this);
  v.NQN = ret.Result->NQN;
  v.UUID = ret.Result->UUID;
  // Comes after NewVolume, which copies an absent value as absent. A caller who left the field out
  // sends no allow_any_host but reads false in the result.
  v.AllowAnyHost = AllowAnyHost.value_or(false);
  logx::Info.Printf("TmqCreateVolume created volume:%s", v);
  out.Value = std::move(v);
  return out;
}

Outcome Volume::TmqDeleteVolume() const {
  if (!UUID) return {.Err = Missing("TmqDeleteVolume")};
  RPCCall call{.Method = "tmq_delete_volume"};
  Put(call, "uuid", UUID);
  RcpReturn<bool> ret;
  Outcome o = Exchange("TmqDeleteVolume", call, ret);
  if (o.Ok()) logx::Info.Printf("TmqDeleteVolume deleted volume:%s", *UUID);
  return o;
}

Outcome Volume::TmqModifyVolume() const {
  if (!UUID) return {.Err = Missing("TmqModifyVolume")};
  // Capacity is not part of this request; a new size goes through tmq_extend_volume below.
  RPCCall call{.Method = "tmq_modify_volume"};
  Put(call, "uuid", UUID);
  Put(call, "allow_any_host", AllowAnyHost);
  Put(call, "description", Description);
  Put(call, "name", Name);
  Put(call, "nqn", NQN);
  RcpReturn<std::string> ret;
  Outcome o = Exchange("TmqModifyVolume", call, ret);
  if (!o.Ok()) return o;
  logx::Info.Printf("TmqModifyVolume modified volume:%+s", *this);
  if (!Capacity) return o;

  // Each exchange locks the link for itself, so a request from another thread can run between
  // these two.
  RPCCall extend{.Method = "tmq_extend_volume", .Params = {{"capacity", *Capacity}, {"uuid", *UUID}}};
  RcpReturn<std::string> ret2;
  // From here o reports the extension alone. If that fails, the changes of the first request have
  // already been accepted, and nothing here takes them back.
  o = Exchange("TmqExtendVolume", extend, ret2);
  if (o.Ok()) logx::Info.Printf("TmqExtendVolume modified volume:%+s", *this);
  return o;
}

}  // namespace veltrane::fabric::spdk
