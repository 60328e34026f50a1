/*
 * Builds the clock and uptime document of a device and answers GET and HEAD for it. RouteHandler
 * checks access and then goes through the same Serve as Handler, which is for callers whose own
 * check has passed. Serve has New build a fresh document for each request: ReadClock supplies the
 * local time fields and TimeCalc splits the uptime into parts. Get sends the marshalled document
 * with a tag taken over TagForm's reduced text, so that passing seconds alone do not change the
 * tag.
 */
#include "component/systemclock/systemclock.h"

#include <re2/re2.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "component/base/resource.h"
#include "global/devicetype.h"
#include "global/settings.h"
#include "global/uri.h"
#include "libs/goutil/goutil.h"
#include "libs/logx/log.h"
#include "component/base/call.h"
#include "libs/netx/httpx/route.h"
#include "libs/netx/httpx/uri.h"
#include "libs/netx/httpx/writer.h"
#include "libs/osx/hostfacts.h"
#include "platform/sync/sharedread.h"
#include "platform/fmt/fmt.h"

namespace veltrane::component::systemclock {

namespace httpx = netx::httpx;
namespace base = component::base;

JSON_RECORD_DEFINE(SystemClock)

namespace {


// The table is built once and shared by each document, so a change made through one pointer would
// show in all.
std::shared_ptr<schema::HTTPInformationSchema> Methods() {
  static const auto m = schema::NewHTTPInformationSchema(
      {403, 405, 429}, {}, {200, 304, 401, 403, 404, 429}, {}, {200, 401, 403, 404, 429}, {}, {200, 403, 404, 429},
      {}, {403, 405, 429}, {}, {403, 405, 429}, {});
  return m;
}

// The types whose clock the service reads (the others show the uptime).
bool ShowsClock() {
  using namespace global;
  return DeviceType == DeviceComputeN || DeviceType == DeviceNetworkN || DeviceType == DeviceZantheProxyN ||
         DeviceType == DeviceTIRNN;
}

// Gives the zone's offset from UTC in seconds at local midnight on the first of the month; year
// counts from 1900 and month from 0, as in std::tm. The -1 in tm_isdst leaves it to mktime to find
// out whether summer time applies on that day.
long OffsetAt(int year, int month) {
  std::tm t{};
  t.tm_year = year;
  t.tm_mon = month;
  t.tm_mday = 1;
  t.tm_isdst = -1;
  const std::time_t at = std::mktime(&t);
  std::tm local{};
  localtime_r(&at, &local);
  return local.tm_gmtoff;
}

void Get(base::Call& c) {
  const std::string body = json::MarshalData(c.Kept<SystemClock>());
  base::ServeTagged(c, body, TagForm(body));
}

void Serve(base::Call& c, std::string_view link, const logx::ExecSource* runner) {
  const component::base::Route parts = component::base::RouteOf(c.r, "SystemClock");
  if (parts.needsRedirect) return httpx::Page301AddSlash(c.w, c.r);
  logx::Debug.Printf("CompID in URL:%+v", parts.reqID);
  base::Resource res{
      .name = "SystemClock",
      .target = [](http::Request&) { return base::Target{.methods = Methods(), .instance = "SystemClock"}; },
      .document =
          [&](base::Call& c) -> schema::Document {
            auto clock = New(c.r, link, false, runner);
            c.Keep(clock);
            // The clock is a single resource, so a GET that names something below it is answered
            // with 404.
            if (c.r.method == "GET" && !parts.reqID.empty()) {
              logx::Error.Print("SystemClock has no instance.");
              httpx::Page404HandlerFuncWithMessage(c.w, c.r, "SystemClock has no instance.");
            }
            return clock;
          },
      .methods = {{"GET", base::Access::Read, Get},
                  {"HEAD", base::Access::Read,
                   [](base::Call& c) { httpx::Page200HandlerFuncWithBody(c.w, c.r, std::nullopt); }}}};
  base::Serve(res, c);
}

}  // namespace


UptimeParts TimeCalc(double seconds) {
  UptimeParts u;
  // Zero, negative and NaN input become 0, and a fraction is cut off. For 93784.9 the result is
  // "P1DT2H3M4S": 93784 % 86400 = 7384 holds 2 full hours, 93784 % 3600 = 184 holds 3 full
  // minutes, and 93784 % 60 = 4.
  const int64_t s = seconds > 0 ? static_cast<int64_t>(seconds) : 0;
  u.days = s / 86400;
  u.hours = (s % 86400) / 3600;
  u.minutes = (s % 3600) / 60;
  u.seconds = s % 60;
  u.duration = fmt::Sprintf("P%dDT%dH%dM%dS", u.days, u.hours, u.minutes, u.seconds);
  return u;
}

LocalClock ReadClock(std::time_t now) {
  static std::once_flag zoneRead;
  std::call_once(zoneRead, [] { tzset(); });
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::tm t{};
  localtime_r(&now, &t);
  LocalClock c;
  char buf[64];
  std::snprintf(buf, sizeof buf, "%02d-%s-%04d", t.tm_mday, kMonths[t.tm_mon % 12], t.tm_year + 1900);
  c.date = buf;
  std::snprintf(buf, sizeof buf, "%02d:%02d:%02d", t.tm_hour, t.tm_min, t.tm_sec);
  c.time = buf;
  c.zone = t.tm_zone ? t.tm_zone : "";
  const double hours = static_cast<double>(t.tm_gmtoff) / 3600.0;
  // A negative offset brings its own sign, so only a positive one needs the plus: 19800 seconds
  // give "(UTC+5.50) ", -18000 give "(UTC-5.00) " and 0 gives "(UTC0.00) ". The fraction is in
  // decimal hours, not minutes.
  std::snprintf(buf, sizeof buf, hours > 0 ? "(UTC+%.2f) " : "(UTC%.2f) ", hours);
  c.timeZone = buf + c.zone;
  // Summer time is in effect when the zone's July offset is ahead of its
  // January offset and the current offset is not the January one (zones
  // whose summer falls in January thus always read "Disabled").
  const long january = OffsetAt(t.tm_year, 0), july = OffsetAt(t.tm_year, 6);
  // With -18000 in January and -14400 in July, a current offset of -14400 reads "Enabled" and one
  // of -18000 "Disabled". A zone without summer time has two equal offsets and fails the first
  // test.
  c.dst = july > january && t.tm_gmtoff != january ? "Enabled" : "Disabled";
  return c;
}

// The result serves the tag only and is not valid JSON: "Seconds" comes last in the uptime object
// with no comma after it, so the comma after "Minutes" stays behind. The closing quote in the
// "Time" pattern keeps "TimeZone" from matching.
std::string TagForm(std::string json) {
  static const RE2 time(R"re("Time":["0-9:]*\s?,)re");
  static const RE2 duration(R"re("Duration":["0-9A-Za-z:]*\s?,)re");
  static const RE2 seconds(R"re("Seconds":[0-9:]*\s?)re");
  RE2::GlobalReplace(&json, time, "");
  RE2::GlobalReplace(&json, duration, "");
  RE2::GlobalReplace(&json, seconds, "");
  return json;
}

std::shared_ptr<SystemClock> New(http::Request& r, std::string_view selfIn, bool registerRoutes,
                                 const logx::ExecSource* runner) {
  if (!selfIn.empty() && registerRoutes)
    httpx::RegisterRoute(selfIn, RouteHandler(std::string(selfIn), runner), true);
  auto c = std::make_shared<SystemClock>();
  c->HTTPInformationSchema = Methods();
  c->Self = httpx::JoinURLAndURI(httpx::ProtocolHostPort(r), {selfIn});
  if (ShowsClock()) {
    LocalClock lc = ReadClock(std::time(nullptr));
    c->Date = std::move(lc.date);
    c->Time = std::move(lc.time);
    c->TimeZone = std::move(lc.timeZone);
    c->TimeZoneSetting = std::move(lc.zone);
    c->DST = std::move(lc.dst);
  }
  double seconds = 0;
  if (runner) {
    // Read once for the requests of the same second (every request when
    // the runner keeps an exec log).
    static auto* uptimes = new sync::SharedRead<std::string>();
    const std::string text = runner->ExecLogFile.empty()
                                 ? *uptimes->Get("", [runner] { return osx::GetUptime(*runner); })
                                 : osx::GetUptime(*runner);
    char* end = nullptr;
    seconds = std::strtod(text.c_str(), &end);
    // Text that is not a number to its very end counts as no uptime: "93784.5" is taken, while
    // "93784.5 s" or empty text gives 0.
    if (end == text.c_str() || *end != '\0') seconds = 0;
  }
  const UptimeParts u = TimeCalc(seconds);
  c->Uptime = std::make_shared<systemclock::Uptime>();
  c->Uptime->Duration = u.duration;
  c->Uptime->Days = u.days;
  c->Uptime->Hours = u.hours;
  c->Uptime->Minutes = u.minutes;
  c->Uptime->Seconds = u.seconds;
  return c;
}

// Self and the schema part remain; the method table stays as well, but it never enters the JSON.
void SystemClock::LinksOnly() {
  Date.reset();
  Time.reset();
  TimeZone.reset();
  TimeZoneSetting.reset();
  DST.reset();
  Uptime.reset();
}

std::string SystemClock::String() const { return goutil::PrettyJSON(json::MarshalIndent(*this)); }

std::string SystemClock::Usage(const std::string& tree) {
  const std::string url = "https://192.0.2.10:8443/" + tree + "/Devices/D1/SystemClock/";
  return "Resource:    SystemClock Resource\n"
         "URI:         /SystemClock/\n"
         "Description: The Device-level methods and attributes for operations on the SystemClock resource.\n"
         "Usage:       Use allowable HTTP Methods below with the URI along with proper attributes to operate on the "
         "SystemClock resource.\n"
         "Note:\t\t\t The Etag of this page masks out Time, Duration and Seconds, so that Etags do not change\n"
         "\t\t\t faster than change requests can be made. The change of Minutes when Seconds roll over\n"
         "\t\t\t invalidates an outstanding Etag.\n"
         "Purpose:     The purpose of the SystemClock resource is to provide the time since boot for this Device.\n"
         "Examples:    These examples use the cURL command line commands to give samples of how to use the API as a "
         "web client communicating with the Device.\n"
         "             GET Request (Retrieve):\n"
         "               curl -i -u admin " +
         url +
         "\n"
         "               Response: 200 OK with ETag and JSON output\n";
}

void Handler(base::Call& c, std::string_view link, const logx::ExecSource* runner) { Serve(c, link, runner); }

// The handler owns its copy of the link but holds runner as a bare pointer, so the runner must
// live as long as the route.
http::Handler RouteHandler(std::string link, const logx::ExecSource* runner) {
  return base::Handler(base::Resource{
      .gate = base::Gate::SignedIn,
      .name = "SystemClock",
      .methods = {{"*", base::Access::Admin,
                   [link = std::move(link), runner](base::Call& c) { Serve(c, link, runner); }}}});
}

}  // namespace veltrane::component::systemclock

JSON_FIELD_TYPE_DEFINE(std::shared_ptr<veltrane::component::systemclock::SystemClock>)
