// Writing a document the size of a 102-slot enclosure's full document (data
// and documentation side by side, a few thousand fields): the record writer
// against nlohmann::json's dump of the same tree.
#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "platform/json/parse.h"
#include "libs/schema/schema.h"
#include "platform/json/record.h"

namespace {

using veltrane::json::Describe;
using veltrane::json::Optional;
using veltrane::schema::NewSchema;
using veltrane::schema::SchemaPtr;

// The status block that the enclosure and its slots each carry. Each value declared with
// SCHEMA_DOC has a companion member with the suffix Schema, such as HealthSchema, which MakeStatus
// fills with that value's documentation; the plain Schema member documents the object as a whole.
struct Status {
  SchemaPtr Schema;
  SCHEMA_DOC(Health, int64_t) = 5;
  SCHEMA_DOC(HealthName, std::string);
  SCHEMA_DOC(State, int64_t) = 2;
  SCHEMA_DOC(Details, std::vector<std::string>);
  static constexpr auto JSONFields() {
    // The record writer and reader are given the members through this list, so it has to stay in
    // step with the declarations above: JSON_DOC for a member declared with SCHEMA_DOC, JSON_EMBED
    // for the object's own Schema.
    return Describe(JSON_EMBED(Status, Schema), JSON_DOC(Status, Health, "", ""), JSON_DOC(Status, HealthName, "", ""),
                    JSON_DOC(Status, State, "", ""), JSON_DOC(Status, Details, "", ""));
  }
};

// A member named like its type needs the type under another name.
using StatusPtr = std::shared_ptr<Status>;

// One slot with twelve documented values of mixed kinds (strings, integers, a double, a bool, an
// optional, a list), so that one document takes the writer and reader through each of them.
struct Slot {
  SchemaPtr Schema;
  SCHEMA_DOC(ID, std::string);
  SCHEMA_DOC(Self, std::string);
  SCHEMA_DOC(SlotNumber, int64_t) = 0;
  SCHEMA_DOC(SerialNumber, std::string);
  SCHEMA_DOC(Model, std::string);
  SCHEMA_DOC(Vendor, std::string);
  SCHEMA_DOC(FirmwareVersion, std::string);
  SCHEMA_DOC(CapacityBytes, uint64_t) = 0;
  SCHEMA_DOC(Temperature, double) = 0;
  SCHEMA_DOC(Present, bool) = false;
  SCHEMA_DOC(WWN, std::optional<std::string>);
  SCHEMA_DOC(Protocols, std::vector<std::string>);
  StatusPtr Status;
  static constexpr auto JSONFields() {
    // WWN, the one std::optional member, is also the one marked Optional. Status is listed with
    // JSON_FIELD because it has no companion schema member here; the nested object brings its own.
    return Describe(JSON_EMBED(Slot, Schema), JSON_DOC(Slot, ID, "", ""), JSON_DOC(Slot, Self, "", ""),
                    JSON_DOC(Slot, SlotNumber, "", ""), JSON_DOC(Slot, SerialNumber, "", ""),
                    JSON_DOC(Slot, Model, "", ""), JSON_DOC(Slot, Vendor, "", ""),
                    JSON_DOC(Slot, FirmwareVersion, "", ""), JSON_DOC(Slot, CapacityBytes, "", ""),
                    JSON_DOC(Slot, Temperature, "", ""), JSON_DOC(Slot, Present, "", ""),
                    JSON_DOC(Slot, WWN, "", "", Optional), JSON_DOC(Slot, Protocols, "", ""), JSON_FIELD(Slot, Status));
  }
};

// Root of the document. Slots are held by pointer, and Slots and Status have no schema member
// beside them, hence JSON_FIELD for both.
struct Enclosure {
  SchemaPtr Schema;
  SCHEMA_DOC(ID, std::string);
  SCHEMA_DOC(Name, std::string);
  StatusPtr Status;
  std::vector<std::shared_ptr<Slot>> Slots;
  SCHEMA_DOC(Labels, std::map<std::string, std::string>);
  static constexpr auto JSONFields() {
    return Describe(JSON_EMBED(Enclosure, Schema), JSON_DOC(Enclosure, ID, "", ""), JSON_DOC(Enclosure, Name, "", ""),
                    JSON_FIELD(Enclosure, Status), JSON_FIELD(Enclosure, Slots), JSON_DOC(Enclosure, Labels, "", ""));
  }
};

// Returns a new object on each call, so no two holders share a status. Health and State are not
// set here and keep their member defaults, 5 and 2.
StatusPtr MakeStatus() {
  auto s = std::make_shared<Status>();
  s->Schema = NewSchema("Status of this object.", true, "Status", "object");
  s->HealthSchema = NewSchema("Health. Model correspondence:{ DMTF | CIM v2.50 | HealthState }", true, "Health", "int");
  // Has to follow the NewSchema assignment, since it writes through the pointer set there.
  s->HealthSchema->SchemaEnum = {int64_t{0}, int64_t{5}, int64_t{10}, int64_t{15}, int64_t{20}, int64_t{25}};
  s->HealthName = "OK";
  s->HealthNameSchema = NewSchema("Health name.", true, "Health name", "string");
  s->StateSchema = NewSchema("State.", true, "State", "int");
  s->Details = {"nominal"};
  s->DetailsSchema = NewSchema("Details.", true, "Details", "[]string");
  return s;
}

// Builds the document with fixed values, so each run measures the same content. A slot takes 13
// NewSchema calls here and 5 in MakeStatus, 18 in all; 102 slots make 1836, and the enclosure with
// its own status adds 9, giving 1845.
Enclosure MakeEnclosure() {
  Enclosure e;
  e.Schema = NewSchema("Enclosure instance.", true, "Enclosure", "object");
  e.ID = "enc-0";
  e.IDSchema = NewSchema("Identifier for this object.", true, "ID", "string");
  // The one value holding <, > and &, characters that some JSON writers escape.
  e.Name = "Front <bay> & rear";
  e.NameSchema = NewSchema("Name.", false, "Name", "string");
  e.Status = MakeStatus();
  // std::map orders by key, so iteration gives aisle, rack, row whatever the order written here.
  e.Labels = {{"rack", "r12"}, {"row", "b"}, {"aisle", "7"}};
  e.LabelsSchema = NewSchema("Labels.", false, "Labels", "map[string][]string");
  for (int i = 0; i < 102; ++i) {
    auto s = std::make_shared<Slot>();
    s->Schema = NewSchema("Slot instance.", true, "Slot", "object");
    s->ID = "slot-" + std::to_string(i);
    s->IDSchema = NewSchema("Identifier for this object. Model correspondence:{ DMTF | CIM v2.50 | LogicalElement.DeviceID }",
                            true, "ID", "string");
    // Built from s->ID, which must be set first: slot 7 gives
    // /Storage/Devices/enc-0/Slots/slot-7/. The enc-0 part repeats e.ID by hand.
    s->Self = "/Storage/Devices/enc-0/Slots/" + s->ID + "/";
    s->SelfSchema = NewSchema("Self link to this object.", true, "Self", "string");
    s->SlotNumber = i;
    s->SlotNumberSchema = NewSchema("Slot number.", true, "Slot number", "int");
    // The base of 1000000 keeps the serial numbers equally long, SN1000000 to SN1000101.
    s->SerialNumber = "SN" + std::to_string(1000000 + i);
    s->SerialNumberSchema = NewSchema("Serial number.", true, "Serial number", "string");
    s->Model = "HDD 18TB";
    s->ModelSchema = NewSchema("Model.", true, "Model", "string");
    s->Vendor = "ACME";
    s->VendorSchema = NewSchema("Vendor.", true, "Vendor", "string");
    s->FirmwareVersion = "A1B2";
    s->FirmwareVersionSchema = NewSchema("Firmware version.", true, "Firmware version", "string");
    s->CapacityBytes = 18000207937536ULL;
    s->CapacityBytesSchema = NewSchema("Capacity in bytes.", true, "Capacity", "int");
    // Dividing by 10.0 keeps the fraction: 31.5 for slot 0, 31.6 for slot 1, up to 41.6 for slot
    // 101.
    s->Temperature = 31.5 + i / 10.0;
    s->TemperatureSchema = NewSchema("Temperature.", true, "Temperature", "float64");
    s->Present = true;
    s->PresentSchema = NewSchema("Present.", true, "Present", "bool");
    s->WWN = "5000c500a1b2c3" + std::to_string(10 + i);
    s->WWNSchema = NewSchema("World wide name.", true, "WWN", "string");
    s->Protocols = {"SAS", "SCSI"};
    s->ProtocolsSchema = NewSchema("Protocols.", true, "Protocols", "[]string");
    s->Status = MakeStatus();
    e.Slots.push_back(std::move(s));
  }
  return e;
}

// Built on the first call and shared by the benchmarks, which take it before their timed loops so
// that building it is not measured.
const Enclosure& Doc() {
  static const Enclosure e = MakeEnclosure();
  return e;
}
// Parsed from the record writer's own output, so the tree holds the same data as Doc().
// nlohmann::json sorts object keys by default, so a dump may order them differently from the
// record.
const nlohmann::json& Tree() {
  static const nlohmann::json t = nlohmann::json::parse(veltrane::json::Marshal(Doc()));
  return t;
}

void BM_RecordWriter(benchmark::State& state) {
  const Enclosure& e = Doc();
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string out = veltrane::json::Marshal(e);
    // Taken inside the loop because out ends with each pass. The document never changes, so the
    // last size stands for every pass in the byte total below.
    bytes = out.size();
    benchmark::DoNotOptimize(out);
  }
  state.counters["bytes"] = static_cast<double>(bytes);
  state.SetBytesProcessed(static_cast<int64_t>(bytes) * state.iterations());
}
BENCHMARK(BM_RecordWriter);

void BM_RecordWriterIndent(benchmark::State& state) {
  const Enclosure& e = Doc();
  for (auto _ : state) benchmark::DoNotOptimize(veltrane::json::MarshalIndent(e));
}
BENCHMARK(BM_RecordWriterIndent);

void BM_NlohmannDump(benchmark::State& state) {
  const nlohmann::json& t = Tree();
  // flatten() makes one entry per leaf, so this counts values rather than keys: {"a":[1,2]} counts
  // as two. It runs before the loop and is not timed.
  state.counters["fields"] = static_cast<double>(t.flatten().size());
  for (auto _ : state) benchmark::DoNotOptimize(t.dump());
}
BENCHMARK(BM_NlohmannDump);

// Hands Marshal the same generic tree that BM_NlohmannDump dumps, so the two differ in the writer
// alone.
void BM_GenericWriter(benchmark::State& state) {
  const nlohmann::json& t = Tree();
  for (auto _ : state) benchmark::DoNotOptimize(veltrane::json::Marshal(t));
}
BENCHMARK(BM_GenericWriter);

void BM_RecordReader(benchmark::State& state) {
  std::string text = veltrane::json::Marshal(Doc());
  for (auto _ : state) {
    // A new record each pass, so every read starts from an empty one; the time includes freeing it
    // with its slots.
    Enclosure e;
    benchmark::DoNotOptimize(veltrane::json::Unmarshal(text, e));
  }
}
BENCHMARK(BM_RecordReader);

// The parse behind every form (its own tree builder, safe when memory runs
// out) against the library's parse of the same text.
void BM_Parse(benchmark::State& state) {
  std::string text = veltrane::json::Marshal(Doc());
  for (auto _ : state) {
    nlohmann::json j;
    benchmark::DoNotOptimize(veltrane::json::Parse(text, j));
  }
}
BENCHMARK(BM_Parse);

void BM_NlohmannParse(benchmark::State& state) {
  std::string text = veltrane::json::Marshal(Doc());
  for (auto _ : state) benchmark::DoNotOptimize(nlohmann::json::parse(text));
}
BENCHMARK(BM_NlohmannParse);

// What the parse cost before it built its tree itself: the nesting pass and
// the library's parse.
void BM_NestingAndNlohmannParse(benchmark::State& state) {
  std::string text = veltrane::json::Marshal(Doc());
  // Both steps go over the whole text. Subtracting the time of BM_NlohmannParse leaves the share
  // of the nesting pass.
  for (auto _ : state) {
    benchmark::DoNotOptimize(veltrane::json::NestsTooDeep(text));
    benchmark::DoNotOptimize(nlohmann::json::parse(text));
  }
}
BENCHMARK(BM_NestingAndNlohmannParse);

}  // namespace

// Defines main, so it has to stand outside the unnamed namespace.
BENCHMARK_MAIN();
