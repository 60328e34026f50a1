// The Analytics resource of the real executable on the access server, with
// the fake search engine on the cluster node's address inside a network
// namespace of the test's own, and the service's clock held by libfaketime.
#include <gtest/gtest.h>
#include <sched.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "support/accessserver.h"

namespace veltrane {
namespace {

using nlohmann::json;
using testing::BodyOf;
using testing::Header;
using testing::Status;

// The name repeats the ID, so Fan("Fan1", 100) is named "Fan Fan1" and reports a CurrentSpeed of
// 100.
json Fan(const std::string& id, int speed) {
  return {{"ID", id}, {"Name", "Fan " + id}, {"CurrentSpeed", speed}, {"UnitModifier", 0}};
}

// One enclosure document as of the time `at`. Both fans get the same speed, but Stored() targets
// only Fan1 of enclosure E1, so each document inside the window yields one observation and not
// two.
json Inventory(const std::string& at, int speed) {
  return {{"@timestamp", at},
          {"DocumentType", "varnex-full"},
          {"ID", "E1"},
          {"Fans", {{"Members", json::array({Fan("Fan1", speed), Fan("Fan2", speed)})}}}};
}

// A report names its analytic only through the last segment of the Self link. The host in that
// link, h:1, is not the address of the server under test, so the refusal to delete a reported
// analytic cannot depend on the host matching.
json Report(const std::string& id, const std::string& analytic) {
  return {{"ID", id},
          {"ReportAttributes", json::object()},
          {"Resources", json::array({{{"Self", "http://h:1/Compute/Devices/D/Analytics/" + analytic + "/"}}})}};
}

class AnalyticsResource : public testing::AccessServer {};

// An analytic as the store holds it, with neither window nor observations. Its target (E1, Fans,
// Fan1, CurrentSpeed) must keep matching what Inventory() builds, or the reads below find no data.
json Stored(const std::string& id, const std::string& name) {
  return {{"ID", id},
          {"Name", name},
          {"Description", ""},
          {"CreateDate", "01-Jul-2024 10:00:00 UTC"},
          {"LastModified", "01-Jul-2024 10:00:00 UTC"},
          {"Type", {{"ID", 1}, {"Name", "Descriptive Data Analytics"}}},
          {"AnalyticAttributes",
           {{"TargetEnclosureID", "E1"}, {"TargetComponent", "Fans"}, {"TargetComponentID", "Fan1"},
            {"TargetAttribute", "CurrentSpeed"}}}};
}

// Follows one analytic through reads at two clock times, then with windows of the caller's
// choosing, then as part of its collection. The steps share one server, and those after SetTime
// count from 12:01.
TEST_F(AnalyticsResource, ReadsOverTheWindowWithAStableTag) {
  InOwnNetwork([&] {
    // With the clock at 12:00 on 31 July, the default window opens at 12:00 on 1 July. Documents a
    // and b fall inside it and c, from 30 June, falls outside, which leaves the two observations
    // expected below.
    Cluster({{"a", Inventory("2024-07-31T11:00:00Z", 100)},
             {"b", Inventory("2024-07-31T11:30:00Z", 200)},
             {"c", Inventory("2024-06-30T11:00:00Z", 300)}},  // older than 30 days
            {{"A", Stored("A", "a")}}, json::object());
    Start("2024-07-31 12:00:00");

    std::string first = Req("GET", Path("Analytics/A/"));
    ASSERT_EQ(Status(first), 200) << first << run_->Output();
    json a = json::parse(BodyOf(first));
    EXPECT_EQ(a["AnalyticAttributes"]["EndTimestamp"], testing::UTC("2024-07-31 12:00:00 UTC"));
    // Without a query the window ends now and starts 43200 minutes earlier, which is 30 days of
    // 1440 minutes.
    EXPECT_EQ(a["AnalyticAttributes"]["StartTimestamp"], testing::UTC("2024-07-31 12:00:00 UTC - 43200 minutes"));
    ASSERT_EQ(a["AnalyticInformation"].size(), 2u) << a;
    // The later document, from 11:30, comes second, so the observations run from oldest to newest.
    EXPECT_EQ(a["AnalyticInformation"][1]["CurrentSpeed"], 200);
    // The tag is the digest of the answer without window and observations.
    const std::string tag = Header(first, "Etag");
    // The stream is a temporary, closed at the end of this statement, so the whole body is on disk
    // before the shell reads it.
    std::ofstream(seed_ / "body") << BodyOf(first);
    // The digest is worked out a second time outside the service. The sed expressions cut out
    // StartTimestamp with the commas on both sides, then EndTimestamp, then everything from
    // AnalyticInformation to its closing bracket. What remains is hashed without newlines, so a
    // change in the order or spacing of the answer's members breaks this check.
    EXPECT_EQ(tag, testing::ShellOutput("sed -E 's/,\"StartTimestamp\":\"[^\"]*T[^\"]*\",//; s/\"EndTimestamp\":\"[^\"]*T[^\"]*\"//; "
                         "s/,\"AnalyticInformation\":\\[.*\\}\\]//' " +
                         (seed_ / "body") + " | tr -d '\\n' | md5sum | cut -d' ' -f1"));

    // One minute later the window has moved, but the tag leaves the window out and must stay the
    // same. Otherwise a client could never get a 304 for an analytic nobody changed.
    SetTime("2024-07-31 12:01:00");
    std::string later = Req("GET", Path("Analytics/A/"));
    ASSERT_EQ(Status(later), 200);
    EXPECT_EQ(json::parse(BodyOf(later))["AnalyticAttributes"]["EndTimestamp"], testing::UTC("2024-07-31 12:01:00 UTC"));
    EXPECT_EQ(Header(later, "Etag"), tag);
    EXPECT_EQ(Status(Req("GET", Path("Analytics/A/"), "If-None-Match: " + tag + "\r\n")), 304);
    // A request that names its own window is answered in full even when it carries the matching
    // tag, because the tag says nothing about the window.
    EXPECT_EQ(Status(Req("GET", Path("Analytics/A/?EndTimestamp=2024-07-31T11:59:00Z"), "If-None-Match: " + tag + "\r\n")), 200);

    // The window as asked, in UTC, and its refusals.
    std::string offset = Req("GET", Path("Analytics/A/?StartTimestamp=2024-07-31T10:00:00%2B02:00"));
    // The %2B is an escaped plus sign. The start asked for is 10:00 at two hours ahead of UTC, so
    // the answer must give 08:00 UTC.
    ASSERT_EQ(Status(offset), 200) << offset;
    EXPECT_EQ(json::parse(BodyOf(offset))["AnalyticAttributes"]["StartTimestamp"],
              testing::UTC("2024-07-31T10:00:00+02:00"));
    // Queries are appended to "Analytics/", so those starting with "A/" go to the member and the
    // others to the collection. The clock stands at 12:01: an end of 12:02 is one minute in the
    // future, and a start on 30 June lies before the limit of 12:01 on 1 July.
    struct Case {
      std::string query;
      std::string message;
    } cases[] = {
        {"A/?StartTimestamp=2024-06-30T12:00:00Z",
         "Invalid StartTimestamp, it cannot be older than 30 days from current date"},
        {"A/?EndTimestamp=2024-07-31T12:02:00Z", "Invalid EndTimestamp, it cannot be in the future"},
        {"A/?StartTimestamp=yesterday", "Invalid StartTimestamp"},
        {"A/?StartTimestamp=2024-07-31T11:00:00Z&EndTimestamp=2024-07-31T10:00:00Z",
         "StartTimestamp should be less than EndTimestamp"},
        {"?Analyze=yes", "Invalid query string, Analyze must be either true or false"},
        {"?analyze=1", "Invalid Query String 'analyze'"},
        {"A/?Analyze=true", "Invalid query string 'Analyze', should be used with collection only"},
    };
    for (const Case& c : cases) {
      std::string answer = Req("GET", Path("Analytics/" + c.query));
      EXPECT_EQ(Status(answer), 400) << c.query << ": " << answer;
      EXPECT_EQ(Message(answer), c.message) << c.query;
    }

    // The collection: analysed on request; the window keys filter nothing.
    json all = json::parse(BodyOf(Req("GET", Path("Analytics/?Analyze=TRUE"))));
    // The value TRUE is accepted in capitals, while the key is matched exactly: "analyze" is among
    // the refusals above. The member then carries the same two observations as when it is read
    // alone.
    ASSERT_EQ(all["Members"].size(), 1u) << all;
    EXPECT_EQ(all["Members"][0]["AnalyticInformation"].size(), 2u);
    all = json::parse(BodyOf(Req("GET", Path("Analytics/?StartTimestamp=2024-07-31T11:00:00Z"))));
    ASSERT_EQ(all["Members"].size(), 1u) << all;
    EXPECT_FALSE(all["Members"][0].contains("AnalyticInformation"));
    // HEAD answers 200 even for an ID that GET answers with 404, so its status does not tell
    // whether the member exists.
    EXPECT_EQ(Status(Req("HEAD", Path("Analytics/nosuch/"))), 200);
    EXPECT_EQ(Status(Req("GET", Path("Analytics/nosuch/"))), 404);
  });
}

// Runs changes against one store, and each step builds on the last: B is renamed to "c" before it
// is deleted, and the analytic made first is kept for the failure cases at the end.
TEST_F(AnalyticsResource, CreateChangeAndDelete) {
  InOwnNetwork([&] {
    // No inventory is needed, as no observations are checked here. Report R holds A and not B, so
    // B can be deleted and A cannot.
    Cluster(json::object(), {{"A", Stored("A", "a")}, {"B", Stored("B", "b")}}, {{"R", Report("R", "A")}});
    Start("2024-07-31 12:00:00");

    const std::string body =
        R"({"Name":"n","AnalyticAttributes":{"TargetEnclosureID":"E1","TargetComponent":"Enclosure","TargetAttribute":"Health"}})";
    std::string made = Req("POST", Path("Analytics/"), "", body);
    ASSERT_EQ(Status(made), 201) << made << run_->Output();
    json m = json::parse(BodyOf(made));
    const std::string id = m["ID"];
    // The Location is an absolute URL with the port the server listens on, and it ends in the ID
    // the service has just given out.
    EXPECT_EQ(Header(made, "Location"), "http://127.0.0.1:" + std::to_string(http_) + Path("Analytics/" + id + "/"));
    EXPECT_EQ(m["Type"], json::parse(R"({"ID":1,"Name":"Descriptive Data Analytics"})"));
    EXPECT_EQ(m["CreateDate"], "31-Jul-2024 12:00:00 UTC");
    // Observations are worked out for an answer and must not be saved with the analytic.
    EXPECT_FALSE(StoredDocs()[id].contains("AnalyticInformation"));

    // Bodies refused with 400 or 409. An Enclosure target refuses TargetComponentID even when it
    // is empty, so its presence counts and not its value. The body with an empty name also lacks
    // its attributes, and the message shows that the name is checked first. The last body is valid
    // except that "a" is already stored.
    struct Case {
      std::string body;
      int status;
      std::string message;
    } cases[] = {
        {R"({"Name":"x","AnalyticAttributes":{"TargetEnclosureID":"E1","TargetComponent":"Enclosure","TargetComponentID":"","TargetAttribute":"Health"}})",
         400, "TargetComponent is 'Enclosure', hence 'TargetComponentID' is not needed"},
        {R"({"Name":"x","AnalyticAttributes":{"TargetEnclosureID":"E1","TargetComponent":"Fans","TargetAttribute":"Health"}})",
         400, "Missing required parameter 'TargetComponentID'"},
        {R"({"Name":"x","AnalyticAttributes":{"TargetEnclosureID":"E1","TargetComponent":"Media","TargetComponentID":"D","TargetAttribute":"Memory"}})",
         400,
         "Invalid TargetComponent and TargetAttribute combination, Media can be combined with either Health, "
         "TotalCapacity or PowerState"},
        {R"({"Name":"","AnalyticAttributes":{}})", 400, "Invalid Name length; must be 1 to 64 characters."},
        {R"({"Name":"a","AnalyticAttributes":{"TargetEnclosureID":"E1","TargetComponent":"Enclosure","TargetAttribute":"Health"}})",
         409, "Analytic Name 'a' already exists."},
    };
    for (const Case& c : cases) {
      std::string answer = Req("POST", Path("Analytics/"), "", c.body);
      EXPECT_EQ(Status(answer), c.status) << c.body << ": " << answer;
      EXPECT_EQ(Message(answer), c.message) << c.body;
    }

    // One name posted twice at once: one is made, the other refused.
    const std::string same =
        R"({"Name":"twice","AnalyticAttributes":{"TargetEnclosureID":"E1","TargetComponent":"Enclosure","TargetAttribute":"Memory"}})";
    // With std::launch::async each post gets its own thread. The default policy could put both off
    // until get(), and they would then run one after the other without ever competing.
    auto one = std::async(std::launch::async, [&] { return Status(Req("POST", Path("Analytics/"), "", same)); });
    auto two = std::async(std::launch::async, [&] { return Status(Req("POST", Path("Analytics/"), "", same)); });
    std::vector<int> got = {one.get(), two.get()};
    // Either post may win, so the statuses are sorted before they are compared.
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, (std::vector<int>{201, 409}));

    // PUT: If-Match of the stored member; another's name is refused.
    const std::string tag = Header(Req("GET", Path("Analytics/B/")), "Etag");
    // A change without If-Match is refused with 428 before anything is written, so the tag read
    // above still holds for the next two requests.
    EXPECT_EQ(Status(Req("PUT", Path("Analytics/B/"), "", R"({"Name":"c"})")), 428);
    std::string taken = Req("PUT", Path("Analytics/B/"), "If-Match: " + tag + "\r\n", R"({"Name":"a"})");
    EXPECT_EQ(Status(taken), 409) << taken;
    std::string changed = Req("PUT", Path("Analytics/B/"), "If-Match: " + tag + "\r\n", R"({"Name":"c"})");
    ASSERT_EQ(Status(changed), 200) << changed;
    EXPECT_EQ(StoredDocs()["B"]["Name"], "c");

    // DELETE: a member of a report is refused before If-Match.
    std::string named = Req("DELETE", Path("Analytics/A/"));
    EXPECT_EQ(Status(named), 409) << named;
    EXPECT_EQ(Message(named), "This Analytic is a member of a report. Cannot be deleted.");
    EXPECT_EQ(Status(Req("DELETE", Path("Analytics/B/"))), 428);
    // The rename changed the content the tag is computed from, so the tag read before the PUT no
    // longer matches and a new one is needed.
    const std::string btag = Header(Req("GET", Path("Analytics/B/")), "Etag");
    EXPECT_EQ(Status(Req("DELETE", Path("Analytics/B/"), "If-Match: " + btag + "\r\n")), 204);
    EXPECT_FALSE(StoredDocs().contains("B"));
    EXPECT_TRUE(StoredDocs().contains("A"));

    // Unknown report names or an unread store: nothing is changed.
    const std::string ntag = Header(Req("GET", Path("Analytics/" + id + "/")), "Etag");
    Fault({{"method", "POST"}, {"path", "/tirn-reports-alias/_search"}, {"status", 500}});
    std::string unsure = Req("DELETE", Path("Analytics/" + id + "/"), "If-Match: " + ntag + "\r\n");
    EXPECT_EQ(Status(unsure), 503) << unsure;  // the store's failure, as a read's
    EXPECT_EQ(Message(unsure), "Error in getting analytic and reports mapping");
    Fault(json::object());
    // The name "twice" is already stored and would normally give 409. With the names unreadable
    // the service cannot tell, and it must answer 503 instead of creating a possible duplicate.
    Fault({{"method", "POST"}, {"path", "/tirn-analytics-alias/_search"}, {"status", 500}});
    EXPECT_EQ(Status(Req("POST", Path("Analytics/"), "", same)), 503);
    json all = json::parse(BodyOf(Req("GET", Path("Analytics/"))));
    EXPECT_TRUE(all["Members"].empty()) << all;  // reads show an empty collection
    Fault(json::object());
    // The analytic whose delete was answered with 503 is still stored.
    EXPECT_TRUE(StoredDocs().contains(id));
  });
}

}  // namespace
}  // namespace veltrane
