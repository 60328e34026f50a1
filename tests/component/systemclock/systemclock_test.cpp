#include "component/systemclock/systemclock.h"

#include <stdlib.h>
#include <time.h>

#include <string>

#include <gtest/gtest.h>

namespace veltrane::component::systemclock {
namespace {

TEST(SystemClockUptime, WholeSecondsSplitIntoDaysHoursMinutesSeconds) {
  struct Case {
    double seconds;
    std::string duration;
    int64_t d, h, m, s;
  } cases[] = {
      {0, "P0DT0H0M0S", 0, 0, 0, 0},
      {59.99, "P0DT0H0M59S", 0, 0, 0, 59},
      {3723, "P0DT1H2M3S", 0, 1, 2, 3},
      {86400, "P1DT0H0M0S", 1, 0, 0, 0},
      {93784.7, "P1DT2H3M4S", 1, 2, 3, 4},
      {-5, "P0DT0H0M0S", 0, 0, 0, 0},
  };
  for (const Case& c : cases) {
    const UptimeParts u = TimeCalc(c.seconds);
    EXPECT_EQ(u.duration, c.duration) << c.seconds;
    EXPECT_EQ(u.days, c.d);
    EXPECT_EQ(u.hours, c.h);
    EXPECT_EQ(u.minutes, c.m);
    EXPECT_EQ(u.seconds, c.s);
  }
}

TEST(SystemClockTag, LeavesOutWhatChangesEverySecond) {
  const std::string a =
      R"({"Self":"http://h/SystemClock/","Date":"05-Mar-2024","Time":"14:07:09","TimeZone":"(UTC0.00) UTC",)"
      R"("TimeZoneSetting":"UTC","DST":"Disabled","Uptime":{"Duration":"P0DT1H2M3S","Days":0,"Hours":1,)"
      R"("Minutes":2,"Seconds":3}})";
  const std::string b =
      R"({"Self":"http://h/SystemClock/","Date":"05-Mar-2024","Time":"14:07:58","TimeZone":"(UTC0.00) UTC",)"
      R"("TimeZoneSetting":"UTC","DST":"Disabled","Uptime":{"Duration":"P0DT1H2M52S","Days":0,"Hours":1,)"
      R"("Minutes":2,"Seconds":52}})";
  EXPECT_EQ(TagForm(a),
            R"({"Self":"http://h/SystemClock/","Date":"05-Mar-2024","TimeZone":"(UTC0.00) UTC",)"
            R"("TimeZoneSetting":"UTC","DST":"Disabled","Uptime":{"Days":0,"Hours":1,"Minutes":2,}})");
  EXPECT_EQ(TagForm(a), TagForm(b));
  // A new minute is a new tag.
  std::string c = b;
  c.replace(c.find("\"Minutes\":2"), 11, "\"Minutes\":3");
  EXPECT_NE(TagForm(b), TagForm(c));
}

class SystemClockZone : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* tz = getenv("TZ");
    hadTZ_ = tz != nullptr;
    if (tz) savedTZ_ = tz;
  }
  void TearDown() override {
    if (hadTZ_) {
      setenv("TZ", savedTZ_.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }
  static void Zone(const char* tz) {
    setenv("TZ", tz, 1);
    tzset();
  }
  bool hadTZ_ = false;
  std::string savedTZ_;
};

TEST_F(SystemClockZone, OffsetNameAndSummerTime) {
  constexpr time_t kMarch = 1709647629;    // 2024-03-05 14:07:09 UTC
  constexpr time_t kJanuary = 1705320000;  // 2024-01-15 12:00:00 UTC
  constexpr time_t kJuly = 1721044800;     // 2024-07-15 12:00:00 UTC
  struct Case {
    const char* tz;
    time_t at;
    std::string timeZone, zone, dst;
  } cases[] = {
      {"UTC", kMarch, "(UTC0.00) UTC", "UTC", "Disabled"},
      {"Asia/Kolkata", kMarch, "(UTC+5.50) IST", "IST", "Disabled"},
      {"Asia/Kathmandu", kMarch, "(UTC+5.75) +0545", "+0545", "Disabled"},
      {"America/New_York", kJanuary, "(UTC-5.00) EST", "EST", "Disabled"},
      {"America/New_York", kJuly, "(UTC-4.00) EDT", "EDT", "Enabled"},
      // Summer in January: never reported.
      {"Australia/Sydney", kJanuary, "(UTC+11.00) AEDT", "AEDT", "Disabled"},
      {"Australia/Sydney", kJuly, "(UTC+10.00) AEST", "AEST", "Disabled"},
  };
  for (const Case& c : cases) {
    Zone(c.tz);
    const LocalClock lc = ReadClock(c.at);
    EXPECT_EQ(lc.timeZone, c.timeZone) << c.tz;
    EXPECT_EQ(lc.zone, c.zone) << c.tz;
    EXPECT_EQ(lc.dst, c.dst) << c.tz << " " << c.at;
  }
  Zone("UTC");
  const LocalClock lc = ReadClock(kMarch);
  EXPECT_EQ(lc.date, "05-Mar-2024");
  EXPECT_EQ(lc.time, "14:07:09");
}

}  // namespace
}  // namespace veltrane::component::systemclock
