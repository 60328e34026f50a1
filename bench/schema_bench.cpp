// A resource document the size of a 102-slot enclosure's full document (a
// collection head, 102 members with their heads, statuses and a dozen
// documented fields each): a data GET as it is now (data built and
// written) against the old way (documentation built with the document,
// then stripped), and the schema-only form of OPTIONS.
#include <benchmark/benchmark.h>

#include "component/base/base.h"
#include "libs/cim/records.h"
#include "libs/schema/passes.h"
#include "platform/json/record.h"

namespace {

using namespace veltrane;
using schema::SchemaPtr;

// One member of the document. Fields declared with SCHEMA_DOC are paired with a JSON_DOC entry
// carrying the description text; Base is embedded, and Protocol and DiskType are listed as plain
// fields without a description of their own.
struct Slot {
  std::shared_ptr<component::base::Base> Base;
  // The scalar fields get an initial value because a bare number or bool in a default-initialized
  // struct would be indeterminate; strings, vectors and optionals start out empty by themselves.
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
  std::shared_ptr<cim::Protocol> Protocol;
  std::shared_ptr<cim::DiskType> DiskType;
  // The list the JSON writer works from. A new member has to be entered here as well as declared
  // above, with the macro that matches its declaration.
  static constexpr auto JSONFields() {
    using json::Optional;
    return json::Describe(JSON_EMBED(Slot, Base), JSON_DOC(Slot, SlotNumber, "SlotNumber of this slot.", "SlotNumber"),
                          JSON_DOC(Slot, SerialNumber, "SerialNumber of this slot.", "SerialNumber"),
                          JSON_DOC(Slot, Model, "Model of this slot.", "Model"),
                          JSON_DOC(Slot, Vendor, "Vendor of this slot.", "Vendor"),
                          JSON_DOC(Slot, FirmwareVersion, "FirmwareVersion of this slot.", "FirmwareVersion"),
                          JSON_DOC(Slot, CapacityBytes, "CapacityBytes of this slot.", "CapacityBytes"),
                          JSON_DOC(Slot, Temperature, "Temperature of this slot.", "Temperature"),
                          JSON_DOC(Slot, Present, "Present of this slot.", "Present"),
                          JSON_DOC(Slot, WWN, "WWN of this slot.", "WWN", Optional),
                          JSON_DOC(Slot, Protocols, "Protocols of this slot.", "Protocols"), JSON_FIELD(Slot, Protocol),
                          JSON_FIELD(Slot, DiskType));
  }
};

// The whole document: the embedded collection head followed by the slots. MakeSlots fills Members
// from the Selected list of that head.
struct Slots {
  std::shared_ptr<component::base::Bases> Bases;
  std::vector<std::shared_ptr<Slot>> Members;
  static constexpr auto JSONFields() {
    return json::Describe(JSON_EMBED(Slots, Bases), JSON_FIELD(Slots, Members, json::Optional));
  }
};

std::vector<std::string> SlotIDs() {
  std::vector<std::string> ids;
  for (int i = 0; i < 102; ++i) ids.push_back("slot " + std::to_string(i));
  return ids;
}

// Kept in a static so that the iterations reuse one request rather than timing its construction.
http::Request& Request() {
  static http::Request r = [] {
    auto req = http::Request::Make("GET", "/Storage/Devices/enc-0/Slots/");
    req.host = "10.0.0.5";
    return req;
  }();
  return r;
}

std::shared_ptr<Slots> MakeSlots() {
  // The 102 names are built on the first call only; later calls time the document, not the list of
  // names.
  static const std::vector<std::string> ids = SlotIDs();
  auto doc = std::make_shared<Slots>();
  doc->Bases = component::base::New(Request(), "Slots", ids, {}, nullptr, false);
  for (const auto& b : doc->Bases->Selected) {
    auto s = std::make_shared<Slot>();
    s->Base = b;
    // The values follow the index stored in the head, not a loop counter, so a slot matches its
    // head whatever the order of Selected. Index 7 gives serial SN1000007, temperature 32.2 and a
    // WWN ending in 17.
    int i = b->SourceIndex;
    s->SlotNumber = i;
    s->SerialNumber = "SN" + std::to_string(1000000 + i);
    s->Model = "HDD 18TB";
    s->Vendor = "ACME";
    s->FirmwareVersion = "A1B2";
    s->CapacityBytes = 18000207937536ULL;
    s->Temperature = 31.5 + i / 10.0;
    s->Present = true;
    s->WWN = "5000c500a1b2c3" + std::to_string(10 + i);
    s->Protocols = {"SAS", "SCSI"};
    s->Protocol = cim::NewProtocol(cim::ProtocolSASN);
    s->DiskType = cim::NewDiskType(cim::DiskTypeHardDiskDriveN);
    doc->Members.push_back(std::move(s));
  }
  return doc;
}

// The baseline for the two data GETs. The returned document is a temporary, so freeing it falls
// into the measured time too.
void BM_BuildDocument(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(MakeSlots());
}
BENCHMARK(BM_BuildDocument)->Unit(benchmark::kMicrosecond);

// The data GET as it was: every documentation record built with the
// document, stripped by the data pass, then written.
void BM_DataGetBuildAndStrip(benchmark::State& state) {
  std::size_t bytes = 0;
  for (auto _ : state) {
    // A new document for each iteration, since Fill and DataOrSchema work on it in place and a
    // second pass would start from an already stripped one.
    auto doc = MakeSlots();
    // Fill has to come first: it adds the documentation that the next call then strips.
    schema::Fill(*doc);
    schema::DataOrSchema(doc, true);
    std::string out = json::Marshal(*doc);
    bytes = out.size();
    benchmark::DoNotOptimize(out);
  }
  // BM_DataGet reports the same counter, so the sizes of the two answers can be compared next to
  // their times.
  state.counters["data_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_DataGetBuildAndStrip)->Unit(benchmark::kMicrosecond);

// The data GET now: the document holds data only and the writer leaves
// documentation out.
void BM_DataGet(benchmark::State& state) {
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto doc = MakeSlots();
    // No Fill and no strip pass here: MarshalData itself leaves the documentation out, so the time
    // is that of building and writing.
    std::string out = json::MarshalData(*doc);
    bytes = out.size();
    benchmark::DoNotOptimize(out);
  }
  state.counters["data_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_DataGet)->Unit(benchmark::kMicrosecond);

// Times only Fill and Only. Building the document, writing it to learn its size and freeing it all
// happen while the clock is paused.
void BM_Only(benchmark::State& state) {
  std::size_t bytes = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto doc = MakeSlots();
    state.ResumeTiming();
    schema::Fill(*doc);
    schema::Only(*doc);
    state.PauseTiming();
    bytes = json::Marshal(*doc).size();
    // Freed explicitly within the pause; left to the end of the scope, the destructor would run
    // after ResumeTiming and be counted.
    doc.reset();
    state.ResumeTiming();
  }
  state.counters["schema_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_Only)->Unit(benchmark::kMicrosecond);

// Filled once before the loop, as writing doesn't change the document. The time is therefore that
// of Marshal alone, and full_bytes is the size of data and documentation together.
void BM_FullDocumentBytes(benchmark::State& state) {
  auto doc = MakeSlots();
  schema::Fill(*doc);
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string out = json::Marshal(*doc);
    bytes = out.size();
    benchmark::DoNotOptimize(out);
  }
  state.counters["full_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_FullDocumentBytes)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
