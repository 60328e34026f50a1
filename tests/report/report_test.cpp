/*
 * Checks the building blocks of reports without a running server: type and capability codes,
 * analytic links, time windows and CSV text. The window cases pass start and end times to
 * getTimestamps and look at both the error and the attributes it leaves behind. The CSV cases turn
 * JSON entries into text with CSVText, then have Python's csv module read the text back as an
 * independent check. RenderCSV is tested on whole reports, where the type decides whether the
 * entries are replaced.
 */
#include "report/report.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>

#include "libs/es/es.h"
#include "support/accessserver.h"
#include "support/tempdir.h"

namespace veltrane::report {
namespace {

using nlohmann::json;

TEST(ReportRecords, CodesLinksAndWindows) {
  // Codes that are not known fall back to the default: 7 becomes type 1, and capability 0 becomes
  // 1.
  EXPECT_EQ(NewType(7).ID, 1);
  EXPECT_EQ(NewType(7).Name, "JSON");
  EXPECT_EQ(NewType(2).Name, "CSV");
  EXPECT_EQ(NewCapabilityType(0).ID, 1);
  EXPECT_EQ(NewCapabilityType(0).Name, "Dynamic");
  EXPECT_EQ(NewCapabilityType(2).Name, "Snapshot");

  EXPECT_EQ(extractAnalyticIDFromSelf("https://10.0.0.5:8443/Compute/Devices/D1/Analytics/A1/"), "A1");
  EXPECT_EQ(extractAnalyticIDFromSelf("/Compute/Devices/D1/Analytics/A1/"), "");

  using namespace std::chrono;
  // getTimestamps is not handed this time, so the refused cases keep clear of the limits, by a day
  // or a minute, and a slow run cannot tip them over.
  const auto now = system_clock::now();
  auto text = [](system_clock::time_point t) { return es::TimestampRFC3339Nano(t); };
  struct Case {
    // nullopt means the field was not given and is filled in; an empty string was given and is
    // refused as invalid.
    std::optional<std::string> start, end;
    const char* error;  // "" = accepted
  };
  // Whole seconds, because the offset check below passes this time to `date` as a count of
  // seconds.
  const auto hourAgo = floor<seconds>(now - hours(1));
  for (const Case& c : std::vector<Case>{
           {text(now - days(31)), std::nullopt, "Invalid StartTimestamp, it cannot be older than 30 days from current date"},
           {std::nullopt, text(now + minutes(1)), "Invalid EndTimestamp, it cannot be in the future"},
           {"2024-13-01T00:00:00Z", std::nullopt, "Invalid StartTimestamp"},
           {"", std::nullopt, "Invalid StartTimestamp"},  // given, though empty
           {std::nullopt, "", "Invalid EndTimestamp"},
           {text(hourAgo), text(hourAgo - seconds(1)), "StartTimestamp should be less than EndTimestamp"},
           {text(hourAgo), text(hourAgo), ""},
           {std::nullopt, text(now - days(40)), ""},  // the start becomes 30 days back, after the end
       }) {
    ReportAttributes a;
    a.StartTimestamp = c.start;
    a.EndTimestamp = c.end;
    const ReportAttributes before = a;
    // Equal start and end pass, although the message speaks of "less than". An end 40 days back
    // also passes: the order is not enforced against a start that was filled in.
    Error err = getTimestamps(a);
    EXPECT_EQ(err ? err.Message() : "", c.error) << c.start.value_or("-") << " " << c.end.value_or("-");
    if (err) {
      EXPECT_EQ(a.StartTimestamp, before.StartTimestamp);  // unchanged on a refusal
    } else {
      EXPECT_TRUE(a.StartTimestamp && a.EndTimestamp);
    }
  }
  // An offset comes back in UTC; 500 ms written with one digit.
  ReportAttributes a;
  // `date` writes the time with the machine's own offset, such as +02:00, so the test holds in any
  // time zone.
  const std::string local = testing::ShellOutput("date -d '@" +
                                                 std::to_string(duration_cast<seconds>(hourAgo.time_since_epoch()).count()) +
                                                 "' '+%Y-%m-%dT%H:%M:%S.500%:z'");
  a.StartTimestamp = local;
  a.EndTimestamp = std::nullopt;
  ASSERT_FALSE(getTimestamps(a)) << local;
  EXPECT_EQ(*a.StartTimestamp, text(hourAgo + milliseconds(500)));
  EXPECT_EQ(a.StartTimestamp->substr(a.StartTimestamp->size() - 3), ".5Z");
}

// The entries of a CSV report: nested records, lists, a text with the
// separator, a quote, a leading blank, one million, a fraction and a null.
std::vector<Entry> CSVEntries() {
  // The entries differ in their keys: Unit is only in the second, "x/y~z" only in the third. Every
  // column must still appear in every row, empty where an entry lacks it.
  return {{R"({"Timestamp":"2024-07-31T11:00:00Z","ID":"Fan1","Speed":1000000,"Status":{"Health":[{"ID":5,"Name":"OK"}]},"Note":"a,b"})"},
          {R"({"Timestamp":"2024-07-31T11:30:00Z","ID":"Fan1","Speed":0.00001,"Status":{"Health":[]},"Note":"say \"hi\"","Unit":null})"},
          {R"({"ID":" lead","Speed":42,"x/y~z":true})"}};
}

TEST(ReportCSV, GoldenTextReadBackByPythonsCSVModule) {
  std::string text;
  ASSERT_FALSE(CSVText(CSVEntries(), text));
  // Column names are JSON pointers, in which "/" inside a key becomes "~1" and "~" becomes "~0".
  // Shallow paths come before deeper ones and are sorted by name within a level, so
  // /Status/Health/0/ID follows /x~1y~0z. The empty Health list adds no column, and a leading
  // blank forces quotes.
  const std::string golden =
      "/ID,/Note,/Speed,/Timestamp,/Unit,/x~1y~0z,/Status/Health/0/ID,/Status/Health/0/Name\n"
      "Fan1,\"a,b\",1e+06,2024-07-31T11:00:00Z,,,5,OK\n"
      "Fan1,\"say \"\"hi\"\"\",1e-05,2024-07-31T11:30:00Z,,,,\n"
      "\" lead\",,42,,,true,,\n";
  EXPECT_EQ(text, golden);

  // The oracle reads it back to the same cells.
  testing::TempDir dir;
  std::ofstream(dir / "r.csv") << text;
  // newline="" hands line ends to the csv module unchanged, as it needs for correct reading of
  // quoted cells.
  const json rows = json::parse(testing::ShellOutput(
      "python3 -c 'import csv,json,sys; print(json.dumps(list(csv.reader(open(sys.argv[1], newline=\"\")))))' " +
      (dir / "r.csv")));
  ASSERT_EQ(rows.size(), 4u) << rows;
  EXPECT_EQ(rows[1][1], "a,b");
  EXPECT_EQ(rows[1][2], "1e+06");
  EXPECT_EQ(rows[2][1], "say \"hi\"");
  EXPECT_EQ(rows[2][4], "");  // null: an empty cell
  EXPECT_EQ(rows[3][0], " lead");
  EXPECT_EQ(rows[0][5], "/x~1y~0z");

  // The report's data becomes one entry with the text.
  Report rep;
  rep.ReportAttributes = std::make_shared<ReportAttributes>();
  rep.ReportAttributes->Type = std::make_shared<Type>(NewType(2));
  rep.ReportInformation = CSVEntries();
  RenderCSV(rep);
  ASSERT_EQ(rep.ReportInformation->size(), 1u);
  EXPECT_EQ(json::parse((*rep.ReportInformation)[0].text), (json{{"CSVData", golden}}));
  Report plain;
  // This report has no attributes at all, so rendering must cope with their absence and fall back
  // to the default type.
  plain.ReportInformation = CSVEntries();
  RenderCSV(plain);  // type 1: left as JSON
  EXPECT_EQ(plain.ReportInformation->size(), 3u);
}

// Text a spreadsheet would run as a formula gets a "'" first; numbers and
// other text stay as they are.
TEST(ReportCSV, FormulaLikeTextIsNeverAFormula) {
  const struct {
    // A Json value keeps the number -5 apart from the text "-2+3": both start with a minus, but
    // only the text is prefixed.
    json value;
    std::string cell;
  } cases[] = {
      {"=HYPERLINK(\"http://x\")", "'=HYPERLINK(\"http://x\")"},
      {"+1+1", "'+1+1"},
      {"-2+3", "'-2+3"},
      {"@SUM(A1)", "'@SUM(A1)"},
      {"\t=1", "'\t=1"},
      {"\r=1", "'\r=1"},
      {-5, "-5"},
      {"a=b", "a=b"},
      {"", ""},
  };
  for (const auto& c : cases) {
    std::string text;
    ASSERT_FALSE(CSVText({{json{{"Name", c.value}}.dump()}}, text));
    testing::TempDir dir;
    std::ofstream(dir / "r.csv") << text;
    const json rows = json::parse(testing::ShellOutput(
        "python3 -c 'import csv,json,sys; print(json.dumps(list(csv.reader(open(sys.argv[1], newline=\"\")))))' " +
        (dir / "r.csv")));
    ASSERT_EQ(rows.size(), 2u) << text;
    // Python's reader returns a blank line as a row without cells, so an empty row counts as one
    // empty cell here.
    EXPECT_EQ(rows[1].empty() ? json("") : rows[1][0], c.cell) << c.value;
  }
}

}  // namespace
}  // namespace veltrane::report
