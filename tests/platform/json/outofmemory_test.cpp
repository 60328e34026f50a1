// A parse that runs out of memory fails with std::bad_alloc and leaves the
// process up: nothing it had built takes memory to be destroyed.
#include <gtest/gtest.h>

#include <new>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/alloc/threadcache.h"
#include "platform/json/parse.h"
#include "platform/json/record.h"
#include "support/failingalloc.h"

// The test binary's allocation functions: the service's own, behind the
// calling thread's failure bound of support/failingalloc.h. Defining all six
// keeps the library's versions out of the link.
namespace {
thread_local long tLeft = -1;
thread_local std::size_t tMade = 0;
void* Take(std::size_t n) {
  if (tLeft == 0) throw std::bad_alloc();
  if (tLeft > 0) --tLeft;
  ++tMade;
  return veltrane::alloc::Allocate(n);
}
}  // namespace

void* operator new(std::size_t n) { return Take(n); }
void* operator new[](std::size_t n) { return Take(n); }
void operator delete(void* p) noexcept { veltrane::alloc::Free(p); }
void operator delete[](void* p) noexcept { veltrane::alloc::Free(p); }
void operator delete(void* p, std::size_t) noexcept { veltrane::alloc::Free(p); }
void operator delete[](void* p, std::size_t) noexcept { veltrane::alloc::Free(p); }

namespace veltrane::testing {
long& AllocationsLeft() { return tLeft; }
std::size_t& AllocationsMade() { return tMade; }
}  // namespace veltrane::testing

namespace veltrane::json {
namespace {

struct Record {
  std::string Name;
  std::vector<std::vector<int>> Rows;
  static constexpr auto JSONFields() { return Describe(JSON_FIELD(Record, Name), JSON_FIELD(Record, Rows)); }
};

// Every form of the parse, failing at each of its allocations in turn: each
// attempt either completes or throws std::bad_alloc, and the process lives
// (a partly built value whose destructor took memory ended it). The texts
// hold arrays and objects with members, nested, deeper than the kept way
// down, and long strings.
TEST(JsonOutOfMemory, EveryParseFailsAloneAtEachAllocation) {
  std::string deep;
  for (int i = 0; i < 600; ++i) deep += "[1,{\"k\":";
  deep += "0";
  for (int i = 0; i < 600; ++i) deep += "}]";
  const std::string texts[] = {
      R"({"Name":"n","Rows":[[1,2,3],[4],[],[5,6]],"Other":{"a":[1,{}]}})",
      R"([{"a":{"b":[1,"two",null,true,{"c":"x"}]}},[[],[[1]]],")" + std::string(300, 's') + R"("])",
      R"({"k1":{"a":[1]},"k2":[2],"k3":{"b":{}},"k4":"x","k5":[3,{"c":1}],"k6":6,"k7":{"d":[]},"k8":8,"k9":{"e":1},)"
      R"("k1":"again","k10":[[]]})",
      deep,
  };
  // What a parse gives is kept by the caller, outside the failing scope.
  struct Out {
    nlohmann::json j;
    nlohmann::ordered_json ordered;
    std::vector<std::string> keys;
    Record record;
  };
  using Form = void (*)(const std::string&, Out&);
  const std::pair<const char*, Form> forms[] = {
      {"Parse", [](const std::string& t, Out& o) { (void)Parse(t, o.j); }},
      {"Parse with keys", [](const std::string& t, Out& o) { (void)Parse(t, o.j, o.keys); }},
      {"ParseOrDiscarded", [](const std::string& t, Out& o) { o.j = ParseOrDiscarded(t); }},
      {"ParseOrDiscarded ordered",
       [](const std::string& t, Out& o) { o.ordered = ParseOrDiscarded<nlohmann::ordered_json>(t); }},
      {"ParseOrThrow ordered", [](const std::string& t, Out& o) { o.ordered = ParseOrThrow<nlohmann::ordered_json>(t); }},
      {"ParseOrThrow", [](const std::string& t, Out& o) { o.j = ParseOrThrow(t); }},
      {"Read", [](const std::string& t, Out& o) {
         std::istringstream in(t);
         Read(in, o.j);
       }},
      {"Unmarshal", [](const std::string& t, Out& o) { (void)Unmarshal(t, o.record); }},
  };
  // The same values as the library's own parse, a name given twice too.
  for (const std::string& text : texts) {
    EXPECT_EQ(ParseOrThrow(text), nlohmann::json::parse(text));
    EXPECT_EQ(ParseOrThrow<nlohmann::ordered_json>(text), nlohmann::ordered_json::parse(text));
    std::istringstream in(text);
    nlohmann::json read;
    Read(in, read);
    EXPECT_EQ(read, nlohmann::json::parse(text));
  }
  for (const auto& [name, form] : forms) {
    for (const std::string& text : texts) {
      if (text == deep && !std::string(name).starts_with("ParseOrThrow") && std::string(name) != "Read") continue;
      testing::AllocationsMade() = 0;
      {
        Out out;
        form(text, out);
      }
      const std::size_t needed = testing::AllocationsMade();
      ASSERT_GT(needed, 3u) << name;
      // Every allocation of the short texts; a spread of the deep one's.
      const std::size_t step = needed > 400 ? needed / 97 : 1;
      int failed = 0;
      for (std::size_t allowed = 0; allowed < needed; allowed += step) {
        SCOPED_TRACE(std::string(name) + " failing after " + std::to_string(allowed) + " of " +
                     std::to_string(needed));
        Out out;
        try {
          testing::FailingAllocations fail(static_cast<long>(allowed));
          form(text, out);
        } catch (const std::bad_alloc&) {
          ++failed;
        }
      }
      EXPECT_GT(failed, 0) << name;
      // And the same parse succeeds again once memory is back.
      Out out;
      EXPECT_NO_THROW(form(text, out)) << name;
    }
  }
}

}  // namespace
}  // namespace veltrane::json
