// The Reports resource of the real executable on the access server, with
// stored analytics and the fake search engine (support/accessserver.h).
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "support/accessserver.h"

namespace veltrane {
namespace {

using nlohmann::json;
using testing::BodyOf;
using testing::Header;
using testing::Status;

// One stored sample of a single fan. The comma in the fan's name makes the CSV step below prove
// its quoting, and `at` places the sample inside or outside a report's window.
json Inventory(const std::string& at, int speed) {
  return {{"@timestamp", at},
          {"DocumentType", "varnex-full"},
          {"ID", "E1"},
          {"Fans", {{"Members", json::array({{{"ID", "Fan1"}, {"Name", "Fan, front"}, {"CurrentSpeed", speed}}})}}}};
}

// The target matches the enclosure, component and attribute that Inventory writes, so each stored
// sample gives this analytic one entry.
json Analytic(const std::string& id) {
  return {{"ID", id},
          {"Name", "analytic " + id},
          {"Type", {{"ID", 1}, {"Name", "Descriptive Data Analytics"}}},
          {"AnalyticAttributes",
           {{"TargetEnclosureID", "E1"}, {"TargetComponent", "Fans"}, {"TargetComponentID", "Fan1"},
            {"TargetAttribute", "CurrentSpeed"}}}};
}

class ReportsResource : public testing::AccessServer {
 protected:
  // The link carries scheme, host and port because a report finds its analytic through the full
  // URL; a bare path yields no ID.
  std::string Link(const std::string& analytic) {
    return "http://127.0.0.1:" + std::to_string(http_) + Path("Analytics/" + analytic + "/");
  }
  // Asks the fake search engine directly, past the server under test, so the checks see what was
  // really stored. The keys of the result are document IDs.
  json Documents() {
    httpclient::Request req{.method = "GET", .url = "http://" + std::string(kNode) + ":9200/_fake/state"};
    auto res = httpclient::Do(req, {.timeout = std::chrono::seconds(5)});
    return json::parse(res.body, nullptr, false)["documents"]["tirn-reports"];
  }
};

TEST_F(ReportsResource, SnapshotAndDynamicReports) {
  // The steps share one server and build on each other's reports, so their order matters. A failed
  // ASSERT returns from this lambda and ends the whole scenario, which is why the lambda returns
  // nothing.
  InOwnNetwork([&] {
    // Both samples, at 11:00 and 11:30, lie between the snapshot's start at 10:00 and the server's
    // clock at 12:00, hence two entries wherever the analytic is read.
    Cluster({{"a", Inventory("2024-07-31T11:00:00Z", 1000000)}, {"b", Inventory("2024-07-31T11:30:00Z", 200)}},
            {{"A", Analytic("A")}}, json::object());
    // The server runs on a set clock, which lets the end timestamps below be compared exactly.
    Start("2024-07-31 12:00:00");

    // A Snapshot of one stored and one missing analytic keeps one result.
    const std::string snapshot = json{{"Name", "s"},
                                      {"ReportAttributes",
                                       {{"Capability", {{"ID", 2}}},
                                        {"StartTimestamp", "2024-07-31T10:00:00Z"}}},
                                      {"Resources", {{{"Self", Link("A")}}, {{"Self", Link("missing")}}}}}
                                     .dump();
    std::string made = Req("POST", Path("Reports/"), "", snapshot);
    ASSERT_EQ(Status(made), 201) << made << run_->Output();
    const json s = json::parse(BodyOf(made));
    const std::string sid = s["ID"];
    EXPECT_EQ(Header(made, "Location"), "http://127.0.0.1:" + std::to_string(http_) + Path("Reports/" + sid + "/"));
    // The request gave no end, so the snapshot's window closes at the time of its creation.
    EXPECT_EQ(s["ReportAttributes"]["EndTimestamp"], testing::UTC("2024-07-31 12:00:00 UTC"));
    json docs = Documents();
    EXPECT_TRUE(docs.contains(sid));
    // A snapshot's data is stored apart from the report, one document per analytic under
    // "report:analytic". The missing analytic must leave no such document.
    EXPECT_TRUE(docs.contains(sid + ":A"));
    EXPECT_FALSE(docs.contains(sid + ":missing"));
    std::string read = Req("GET", Path("Reports/" + sid + "/"));
    ASSERT_EQ(Status(read), 200) << read;
    json info = json::parse(BodyOf(read))["ReportInformation"];
    ASSERT_EQ(info.size(), 1u) << read;
    EXPECT_EQ(info[0]["AnalyticInformation"].size(), 2u);
    const std::string stag = Header(read, "Etag");
    // A delete without If-Match is refused with 428, and the report survives for the conditional
    // delete that follows.
    EXPECT_EQ(Status(Req("DELETE", Path("Reports/" + sid + "/"))), 428);
    EXPECT_EQ(Status(Req("DELETE", Path("Reports/" + sid + "/"), "If-Match: " + stag + "\r\n")), 204);
    // Deleting the report must take its data documents along; otherwise they would stay behind
    // with no report naming them.
    docs = Documents();
    EXPECT_FALSE(docs.contains(sid));
    EXPECT_FALSE(docs.contains(sid + ":A"));

    // A Dynamic JSON report by default; its reads end at the read's time.
    const std::string dynamic =
        json{{"Name", "r"}, {"ReportAttributes", json::object()}, {"Resources", {{{"Self", Link("A")}}}}}.dump();
    made = Req("POST", Path("Reports/"), "", dynamic);
    ASSERT_EQ(Status(made), 201) << made;
    const std::string rid = json::parse(BodyOf(made))["ID"];
    json r = json::parse(BodyOf(made));
    EXPECT_EQ(r["ReportAttributes"]["Type"], json::parse(R"({"ID":1,"Name":"JSON"})"));
    EXPECT_EQ(r["ReportAttributes"]["Capability"], json::parse(R"({"ID":1,"Name":"Dynamic"})"));
    // The report is stored without a window, since a Dynamic report gets its times anew on every
    // read.
    EXPECT_FALSE(r["ReportAttributes"].contains("StartTimestamp"));
    read = Req("GET", Path("Reports/" + rid + "/"));
    r = json::parse(BodyOf(read));
    EXPECT_EQ(r["ReportAttributes"]["EndTimestamp"], testing::UTC("2024-07-31 12:00:00 UTC"));
    EXPECT_EQ(r["ReportInformation"][0]["AnalyticInformation"].size(), 2u) << r;
    const std::string tag = Header(read, "Etag");
    SetTime("2024-07-31 12:05:00");
    read = Req("GET", Path("Reports/" + rid + "/"));
    EXPECT_EQ(json::parse(BodyOf(read))["ReportAttributes"]["EndTimestamp"], testing::UTC("2024-07-31 12:05:00 UTC"));
    // Five minutes later the end has moved from 12:00 to 12:05, but the Etag stands for the stored
    // report and not for the time of the read. If it changed, a client could not use the tag of an
    // earlier read for its update.
    EXPECT_EQ(Header(read, "Etag"), tag);

    // A window on a Dynamic report, by POST or by PUT, is refused.
    const std::string windowed =
        json{{"Name", "w"}, {"ReportAttributes", {{"StartTimestamp", "2024-07-31T10:00:00Z"}}}, {"Resources", {{{"Self", Link("A")}}}}}
            .dump();
    std::string refused = Req("POST", Path("Reports/"), "", windowed);
    EXPECT_EQ(Status(refused), 400);
    // The body is echoed, cut short.
    const std::string readonly =
        "'StartTimestamp' and 'EndTimestamp' are Readonly fields when Capability is Dynamic, cannot be added or "
        "updated: ";
    // rfind with position 0 tests for a prefix: the fixed text followed by the first 100
    // characters of the request body.
    EXPECT_EQ(Message(refused).rfind(readonly + windowed.substr(0, 100), 0), 0u) << Message(refused);
    // The two refused updates must leave the report untouched: the same tag is sent again for the
    // third one, and that succeeds.
    refused = Req("PUT", Path("Reports/" + rid + "/"), "If-Match: " + tag + "\r\n",
                  R"({"ReportAttributes":{"EndTimestamp":"2024-07-31T11:00:00Z"}})");
    EXPECT_EQ(Status(refused), 400) << refused;
    refused = Req("PUT", Path("Reports/" + rid + "/"), "If-Match: " + tag + "\r\n",
                  R"({"ReportAttributes":{"Capability":{"ID":2}}})");
    EXPECT_EQ(Status(refused), 400);
    EXPECT_EQ(Message(refused), "Report Capability cannot be modified. Create a new report.");
    std::string changed = Req("PUT", Path("Reports/" + rid + "/"), "If-Match: " + tag + "\r\n",
                              R"({"ReportAttributes":{"Type":{"ID":2}}})");
    ASSERT_EQ(Status(changed), 200) << changed;

    // Type 2: the data as CSV text.
    read = Req("GET", Path("Reports/" + rid + "/"));
    ASSERT_EQ(Status(read), 200) << read;
    r = json::parse(BodyOf(read));
    ASSERT_EQ(r["ReportInformation"].size(), 1u) << r;
    const std::string csv = r["ReportInformation"][0]["CSVData"];
    EXPECT_NE(csv.find("\"Fan, front\""), std::string::npos) << csv;
    // The speed 1000000 is written in its short exponent form, while the name above is quoted for
    // its comma.
    EXPECT_NE(csv.find(",1e+06,"), std::string::npos) << csv;

    // A report the search engine refuses to store is no success.
    Fault({{"method", "PUT"}, {"path", "/tirn-reports-alias/_doc/" + rid}, {"status", 500}});
    // The tag comes from the latest read, because the change to CSV came after `tag` was taken.
    // With the old one the request could fail on its precondition before it reached the store.
    std::string unsaved = Req("PUT", Path("Reports/" + rid + "/"), "If-Match: " + Header(read, "Etag") + "\r\n",
                              R"({"Name":"r2"})");
    EXPECT_EQ(Status(unsaved), 500) << unsaved;
    // The fault is lifted before the next one is set, so that each check meets a single failure.
    Fault(json::object());

    // Analytic data that cannot be read whole: a Dynamic report answers 503,
    // never 200 with part of its data, and a Snapshot stores nothing.
    Fault({{"method", "POST"}, {"path", "/_search"}, {"status", 503}});
    std::string partial = Req("GET", Path("Reports/" + rid + "/"));
    EXPECT_EQ(Status(partial), 503) << partial;
    // This is the body that was accepted with 201 at the start, so the failing search alone
    // explains the refusal.
    std::string unstored = Req("POST", Path("Reports/"), "", snapshot);
    EXPECT_EQ(Status(unstored), 503) << unstored;
    Fault(json::object());
    docs = Documents();
    // The first snapshot is already deleted, so a second document could only come from the refused
    // one, as its report or as its data.
    EXPECT_EQ(docs.size(), 1u) << docs;  // the Dynamic report's own document alone

    // The read refusals.
    struct Case {
      // The message is compared whole, so a change of wording in the server has to be made here
      // too.
      std::string path;
      int status;
      std::string message;
    } cases[] = {
        {"Reports/?AllReports=yes", 400, "Invalid query string, Report must be either true or false"},
        {"Reports/?ID=x", 400, "Invalid query string 'ID'"},
        {"Reports/nosuch/", 404, "No report: nosuch"},
    };
    for (const Case& c : cases) {
      std::string answer = Req("GET", Path(c.path));
      EXPECT_EQ(Status(answer), c.status) << c.path << ": " << answer;
      EXPECT_EQ(Message(answer), c.message) << c.path;
    }
    // "1" is accepted as true, unlike "yes" above. The full listing also carries each report's
    // data, not just its attributes.
    json all = json::parse(BodyOf(Req("GET", Path("Reports/?AllReports=1"))));
    ASSERT_EQ(all["Members"].size(), 1u) << all;
    EXPECT_EQ(all["Members"][0]["ReportInformation"].size(), 1u);
    // The analytic a report names is protected from deletion.
    EXPECT_EQ(Status(Req("DELETE", Path("Analytics/A/"))), 409);
  });
}

}  // namespace
}  // namespace veltrane
