/*
 * Builds the device document and its collection, reads and writes its wide integers, and settles
 * which inputs the documentation marks as writable. New gives a device the format and sanitize
 * methods that both the caller and the fixed tables know; the caller then sets the offered flags
 * and the sub-documents. The Documented methods turn those same lists and flags into enumerations
 * and marks on the schema companions. Sub-documents live in one ordered list of links, which
 * Order, SetLink, FindLink and LinkKindsOf share. Pruning and the merge of duplicates change the
 * documents in place through shared pointers, so any other holder of a document sees the change.
 */
#include "device/device.h"

#include <algorithm>

#include "component/base/call.h"
#include "global/devicetype.h"
#include "global/servers.h"
#include "global/settings.h"
#include "libs/goutil/goutil.h"
#include "libs/logx/log.h"
#include "libs/schema/usage.h"
#include "platform/http/http.h"
#include "platform/http/server.h"

namespace veltrane::device {

namespace {

// The runner is made on first use and never freed, so it stays usable during process exit. DoInit
// assigns to it without a lock, so that has to happen before other threads read it.
logx::ExecSource& execSource() {
  static logx::ExecSource* exs = new logx::ExecSource();
  return *exs;
}

bool Contains(const std::vector<int64_t>& list, int64_t v) {
  return std::find(list.begin(), list.end(), v) != list.end();
}

std::string ListText(const std::vector<int64_t>& list) {
  std::string out = "[";
  for (size_t i = 0; i < list.size(); ++i) out += (i ? " " : "") + std::to_string(list[i]);
  return out + "]";
}

// The supported methods of `table`, in the table's order; the others logged.
std::vector<int64_t> SupportedInOrder(const std::vector<std::pair<int64_t, std::string>>& table,
                                      const std::vector<int64_t>& supported, std::string_view what) {
  // Walking the table rather than the caller's list fixes the order and drops repeats: for a table
  // of 0, 1, 2 and supported {2, 0, 2, 7} the result is {0, 2}. The 7 goes without a log line,
  // since only table entries are looked at; the 1 is logged.
  std::vector<int64_t> out;
  for (const auto& [id, text] : table) {
    if (Contains(supported, id)) {
      out.push_back(id);
    } else {
      logx::Debug.Printf("%s option not supported: %d, supported options: %+v", what, id, ListText(supported));
    }
  }
  return out;
}

// The enumerations of a method input: the IDs and their texts.
void MethodEnums(const std::vector<std::pair<int64_t, std::string>>& table, const std::vector<int64_t>& supported,
                 schema::Schema& ids, schema::Schema& names) {
  // Emptied first because the loop appends; a second pass over the same companions would otherwise
  // list each method twice. Both lists grow together, so the text at an index belongs to the ID at
  // that index.
  ids.SchemaEnum.clear();
  names.SchemaEnum.clear();
  for (const auto& [id, text] : table) {
    if (!Contains(supported, id)) continue;
    ids.SchemaEnum.emplace_back(id);
    names.SchemaEnum.emplace_back(text);
  }
  // With no method to choose, the ID is shown as read-only instead of as an input. Only the ID's
  // marks are set here; those of the name stay as they were.
  if (supported.empty()) {
    ids.SchemaReadOnly = true;
    ids.SchemaWriteOnly.reset();
  } else {
    ids.SchemaReadOnly = false;
    ids.SchemaWriteOnly = true;
  }
}

// An action input the tree offers is write-only (its read-only mark is
// removed, not set false); one it does not carries neither mark.
void ActionMark(const schema::SchemaPtr& s, bool offered) {
  if (!s) return;
  if (offered) {
    s->SchemaReadOnly.reset();
    s->SchemaWriteOnly = true;
  } else {
    s->SchemaReadOnly.reset();
    s->SchemaWriteOnly.reset();
  }
}

}  // namespace

void BigInt::AppendJSON(std::string& out, bool, int) const {
  // Negated as an unsigned value, because the smallest 128-bit number has no positive signed
  // counterpart and negating it directly would overflow.
  unsigned __int128 u = Value < 0 ? -static_cast<unsigned __int128>(Value) : static_cast<unsigned __int128>(Value);
  char buf[48];
  int n = 0;
  // Digits come out lowest first and are written back in reverse: -120 fills the buffer with 0, 2,
  // 1 and yields "-120". The test at the end lets zero still produce one digit. The largest
  // magnitude has 39 digits, so 48 characters are enough.
  do {
    buf[n++] = static_cast<char>('0' + static_cast<int>(u % 10));
    u /= 10;
  } while (u != 0);
  if (Value < 0) out.push_back('-');
  while (n > 0) out.push_back(buf[--n]);
}

Error BigInt::ReadJSON(std::string_view text) {
  bool negative = !text.empty() && text[0] == '-';
  if (negative) text.remove_prefix(1);
  // Any 38 digits fit a signed 128-bit value, which reaches about 1.7e38, so the loop below needs
  // no overflow check. Leading zeros count towards the limit, and a lone "-" is refused as empty.
  if (text.empty() || text.size() > 38) return Error("not an integer");
  __int128 v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return Error("not an integer");
    v = v * 10 + (c - '0');
  }
  // Assigned only after every character passed, so a failed read leaves the former value.
  Value = negative ? -v : v;
  return {};
}

const std::vector<std::pair<int64_t, std::string>> kSecureEraseMethods = {
    {0, "No secure erase."}, {1, "User data secure erase."}, {2, "Crypto secure erase."}};
const std::vector<std::pair<int64_t, std::string>> kSanitizeMethods = {{2, "Start block erase."},
                                                                       {4, "Start crypto erase."}};

void DoInit(const logx::ExecSource& exs) { execSource() = exs; }
const logx::ExecSource& ExecSource() { return execSource(); }

JSON_RECORD_DEFINE(Device)
JSON_RECORD_DEFINE(Devices)

std::shared_ptr<IPAddresses> NewIPAddresses(const std::vector<std::string>& addresses) {
  auto out = std::make_shared<IPAddresses>();
  out->Members.reserve(addresses.size());
  for (const auto& a : addresses) {
    auto m = std::make_shared<IPAddress>();
    m->IPAddress = a;
    out->Members.push_back(std::move(m));
  }
  return out;
}

void SecureErase::Documented() {
  // MethodEnums takes both companions by reference, so nothing is done unless both exist.
  if (IDSchema && NameSchema) MethodEnums(kSecureEraseMethods, supported, *IDSchema, *NameSchema);
}

void Sanitize::Documented() {
  if (IDSchema && NameSchema) MethodEnums(kSanitizeMethods, supported, *IDSchema, *NameSchema);
}

void Format::Documented() {
  if (Schema) Schema->SchemaWriteOnly = true;
  if (SetCountSchema) {
    SetCountSchema->SchemaWriteOnly = true;
    // The same four counts DoAction accepts for a format; a change to one needs the other changed
    // too.
    SetCountSchema->SchemaEnum = {int64_t{1}, int64_t{2}, int64_t{4}, int64_t{8}};
  }
}

std::shared_ptr<Format> NewFormat(const std::vector<int64_t>& supportedSecureEraseIDs) {
  auto f = std::make_shared<Format>();
  f->SecureErase = std::make_shared<SecureErase>();
  f->SecureErase->supported = SupportedInOrder(kSecureEraseMethods, supportedSecureEraseIDs, "Secure erase");
  return f;
}

DevicePtr New(const std::vector<int64_t>& supportedSecureEraseIDs, const std::vector<int64_t>& supportedSanitizeIDs) {
  auto dv = std::make_shared<Device>();
  dv->Format = NewFormat(supportedSecureEraseIDs);
  dv->Sanitize = std::make_shared<Sanitize>();
  // New({0, 2}, {4}) ends with {0, 2} for the erase and {4} here. A sanitize ID outside the table,
  // such as 3, is dropped; if that leaves the list empty, DoAction starts no sanitize for this
  // device.
  dv->Sanitize->supported = SupportedInOrder(kSanitizeMethods, supportedSanitizeIDs, "Sanitize");
  return dv;
}

DevicesPtr NewDevices() {
  auto d = std::make_shared<Devices>();
  d->HTTPInformationSchema = ReadOnlyHTTPInformationSchema();
  return d;
}

std::shared_ptr<schema::HTTPInformationSchema> ReadOnlyHTTPInformationSchema() {
  // Built once, on the first call, and shared by every caller: a change made through one returned
  // pointer would show in all documents that hold it.
  static const auto m = schema::NewHTTPInformationSchema(
      {403, 405, 429}, {}, {200, 304, 401, 403, 404, 429}, {}, {200, 401, 403, 404, 429}, {}, {200, 403, 404, 429}, {},
      {403, 405, 429}, {}, {403, 405, 429}, {});
  return m;
}

void Device::Documented() {
  ActionMark(FactoryResetSchema, offered.FactoryReset);
  ActionMark(FirmwareActivateSchema, offered.FirmwareActivate);
  ActionMark(RebootSchema, offered.Reboot);
  ActionMark(ShutdownSchema, offered.Shutdown);
  ActionMark(AllLogSchema, offered.AllLog);
  // Unlike the action inputs, Name and Description carry an explicit read-only mark, true or
  // false, because they are also values the document shows.
  if (NameSchema) NameSchema->SchemaReadOnly = !offered.Name;
  if (DescriptionSchema) DescriptionSchema->SchemaReadOnly = !offered.Description;
  if (Schema && !ownDescription.empty()) {
    Schema->SchemaDescription = ownDescription;
    Schema->SchemaTitle = ownTitle;
  }
  // Drops only the schema companions; the values of these properties are left alone.
  if (withoutHostSchemas) {
    for (schema::SchemaPtr* s : {&ActiveQPairsSchema, &MaxQPairsSchema, &RemainingCapacitySchema, &TotalCapacitySchema,
                                 &DomainSchema, &MemorySchema, &PowerThrottledSchema, &SlotNumberSchema,
                                 &ArchitectureSchema})
      s->reset();
  }
}

void Devices::Documented() {
  if (Schema && !ownDescription.empty()) {
    Schema->SchemaDescription = ownDescription;
    Schema->SchemaTitle = ownTitle;
  }
}

void Device::SetLink(std::string_view name, std::shared_ptr<void> doc, const json::detail::FieldOps* ops,
                     Place place) {
  // A known name is overwritten where it stands, which keeps the document's order stable and fills
  // the placeholders that Order leaves.
  for (json::Link& l : links) {
    if (l.name != name) continue;
    l.doc = std::move(doc);
    l.ops = ops;
    l.place = static_cast<uint8_t>(place);
    return;
  }
  links.push_back({name, std::move(doc), ops, static_cast<uint8_t>(place)});
}

const json::Link* Device::FindLink(std::string_view name) const {
  for (const json::Link& l : links)
    if (l.name == name) return &l;
  return nullptr;
}

void Device::Order(std::span<const std::string_view> names) {
  // Each new name gets an entry without document or record code, which Has and Find treat as
  // absent. After Order with "A", "B", setting B and then A still shows A first. The place given
  // here is provisional, as SetLink replaces it.
  links.reserve(links.size() + names.size());
  for (std::string_view n : names)
    if (!FindLink(n)) links.push_back({n, nullptr, nullptr, 0});
}

void Device::LinkKindsOf(const Device& dv) {
  // The other device must not be this one, since clearing first would empty its list too.
  // Placeholders never set have no record code and are skipped. The copied links hold no document,
  // so the request shares none of the served device's sub-documents.
  links.clear();
  for (const json::Link& l : dv.links)
    if (l.ops) links.push_back({l.name, nullptr, l.ops, l.place});
}

// Every sub-document that has a links-only form takes it; the others (the
// device's own inputs and values) stay as they are.
void Device::SetMembersToNil() {
  json::RecordView(*this).ForEachField([](const json::FieldView& f) {
    if (f.value.kind() == json::Kind::Reference && !f.value.IsNull()) f.value.Target().LinksOnly();
  });
}

void Device::SetWriteOnlyToNil() {
  // DoAction reads the supported list from Sanitize, so a device pruned here can no longer start a
  // sanitize.
  Format.reset();
  Sanitize.reset();
}

std::string Device::String() const { return goutil::PrettyJSON(json::MarshalIndent(*this)); }

bool Devices::Less(size_t i, size_t j) const {
  return Members[i]->ID.value_or("") < Members[j]->ID.value_or("");
}

void Devices::Sort() {
  // The same comparison as Less: a missing ID counts as empty and comes first, and members with
  // equal IDs may end up in either order. Members must hold no null pointers.
  std::sort(Members.begin(), Members.end(),
            [](const DevicePtr& a, const DevicePtr& b) { return a->ID.value_or("") < b->ID.value_or(""); });
}

void Devices::SetMembersToNil() {
  for (auto& m : Members) m->SetMembersToNil();
}

void Devices::SetWriteOnlyToNil() {
  for (auto& m : Members) m->SetWriteOnlyToNil();
}

namespace {

// For the tree "Compute" this gives "/Compute/Devices/".
std::string CollectionPath(const std::string& tree) { return "/" + tree + "/Devices/"; }

std::string CollectionUsage(const std::string& tree) {
  const std::string path = CollectionPath(tree);
  return schema::RenderUsage({.resource = tree + " Collection",
                              .uri = path,
                              .purpose = "The purpose of the " + tree +
                                         " Collection is to provide 0 or more Device entries in the Collection.",
                              .user = "<user>:<password>",
                              .examples = {schema::UsageGet("https://192.168.0.10" + path)}});
}

std::string InstanceUsage(const std::string& tree) {
  const std::string path = CollectionPath(tree);
  const std::string url = "https://192.168.0.10" + path + "Device_0/";
  return schema::RenderUsage(
      {.resource = tree + " Instance",
       .uri = path + "{ID}/ (ID = unique identifier for the Device)",
       .purpose = "The purpose of the " + tree + " Instance resource is to manage the Device.",
       .user = "<user>:<password>",
       .examples = {schema::UsageGet(url),
                    schema::UsagePut(url, "{\"Reboot\": true}", "200 OK and JSON output", "PUT Request (Modify)")}});
}

}  // namespace

std::string Devices::Usage(const std::string& tree) { return CollectionUsage(tree); }
std::string Device::Usage(const std::string& tree) { return InstanceUsage(tree); }

DevicePtr UnknownDeviceSummary() {
  DevicePtr dv = New({}, {});
  const std::string unknown = "Unknown";
  dv->Self = dv->Name = dv->ID = dv->SerialNumber = dv->Model = dv->Manufacturer = unknown;
  dv->SystemType = global::NewSystemType(global::SystemTypeUnknownN);
  dv->OperatingSystem = cim::NewOperatingSystem("", "", unknown, unknown, false);
  dv->OperatingSystem->Self.reset();
  dv->OperatingSystem->Name.reset();
  dv->Capabilities = cim::NewCapabilities({cim::NewCapability(1)});
  dv->Status = cim::NewStatus(cim::SystemStateUnknownN, cim::HealthUnknownN);
  dv->IPAddresses = NewIPAddresses({unknown});
  dv->SetWriteOnlyToNil();
  return dv;
}

std::vector<DevicePtr> AggregateDuplicateDeviceIdentifier(const std::vector<DevicePtr>& devices) {
  // Devices keep the order in which their IDs first appear. The result holds the caller's own
  // objects, not copies, so merged aliases show up in the input as well.
  std::vector<DevicePtr> out;
  std::map<std::string, DevicePtr> byID;
  for (const DevicePtr& d : devices) {
    if (!d || !d->ID || !d->Self) {
      logx::Error.Printf("Panic : %s\n%s", "device without ID or Self in the merge of duplicates",
                         global::PanicConcealInfo(http::CurrentStack()));
      return {};
    }
    // For an ID already present, emplace leaves the map alone and returns the earlier entry, which
    // becomes the target of the merge.
    auto [it, fresh] = byID.emplace(*d->ID, d);
    if (fresh) {
      out.push_back(d);
      continue;
    }
    DevicePtr first = it->second;
    logx::Info.Printf("Removing duplicate device, id:%v", *d->ID);
    // A copy of the list as it stood before this duplicate; the aliases added below are not
    // compared with each other.
    const std::vector<std::string> before = first->SelfAliases;
    for (const std::string& alias : d->SelfAliases) {
      bool known = std::any_of(before.begin(), before.end(), [&](const std::string& a) { return http::EqualFold(a, alias); });
      if (known) {
        logx::Debug.Printf("Not adding duplicate link, id:%v, link:%v", *d->ID, alias);
      } else {
        first->SelfAliases.push_back(alias);
      }
    }
    // Checked after the aliases, so a Self that the duplicate also lists as an alias is not added
    // twice. With first Self "/A/1/" and no aliases, a duplicate with Self "/B/1/" and alias
    // "/C/1/" leaves {"/C/1/", "/B/1/"}. Letter case is ignored against the first Self but counts
    // against the alias list.
    const std::string& self = *d->Self;
    const bool sameSelf = http::EqualFold(self, *first->Self);
    const bool listed = std::find(first->SelfAliases.begin(), first->SelfAliases.end(), self) !=
                        first->SelfAliases.end();
    if (!sameSelf && !listed) first->SelfAliases.push_back(self);
  }
  return out;
}

}  // namespace veltrane::device
