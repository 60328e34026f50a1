/*
 * Builds a SCSI drive's SMART document from the text that sg_modes and sg_logs print.
 * ScsiSmartData first looks for the enabled marker in the mode page; when it is there, it runs
 * sg_logs for all pages and then once for each error counter page, and the parsers add their finds
 * to one SmartData. Both parsers split lines into key and value with ForEachPair and convert
 * values with Number. A failing command ends the read without a document, whatever was already
 * decoded.
 */
#include "medium/smartlog/scsi/scsi.h"

#include <charconv>

#include "libs/logx/log.h"

namespace veltrane::medium::smartlog::scsi {

namespace {

// The result is a view into the argument's text. The test for npos must stay ahead of substr,
// which throws when its start lies past the end.
std::string_view Trim(std::string_view s) {
  constexpr std::string_view kSpace = " \t\r\n\v\f";
  const auto b = s.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(kSpace) - b + 1);
}

// The value's text up to its first blank as a decimal integer.
bool Number(std::string_view value, int64_t& out) {
  // "34 C" is cut to "34".
  value = value.substr(0, value.find(' '));
  // from_chars takes a leading minus but not a plus.
  if (!value.empty() && value.front() == '+') value.remove_prefix(1);
  if (value.empty()) return false;
  int64_t v = 0;
  auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), v);
  // The text must be used up and fit 64 bits, so "12abc" and "0x1c" are refused. On failure `out`
  // keeps its old value.
  if (ec != std::errc() || end != value.data() + value.size()) return false;
  out = v;
  return true;
}

// Calls f(key, value) for each line holding `sep`, split at its first one.
template <typename F>
void ForEachPair(std::string_view text, char sep, F&& f) {
  while (!text.empty()) {
    const auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    // The last line may lack a newline. Without the npos case, npos + 1 would wrap to 0 and the
    // loop would take the same text forever.
    text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
    const auto at = line.find(sep);
    if (at == std::string_view::npos) continue;
    // Later separators stay in the value: "Date of manufacture, year: 2019, week: 23" gives the
    // key "Date of manufacture, year" and the value "2019, week: 23". Both views point into
    // `text`.
    f(Trim(line.substr(0, at)), Trim(line.substr(at + 1)));
  }
}

void ManufactureDateFrom(std::string_view value, ManufactureDate& m) {
  // "2019, week: 23"
  const auto comma = value.find(',');
  // With no comma the whole value is the year and Week is left as it was.
  m.Year = std::string(Trim(value.substr(0, comma)));
  if (comma == std::string_view::npos) return;
  std::string_view second = value.substr(comma + 1);
  // For "2019, week: 23" this part is " week: 23", and what follows its colon, trimmed, is "23".
  second = second.substr(0, second.find(','));
  const auto colon = second.find(':');
  if (colon == std::string_view::npos) return;
  second = second.substr(colon + 1);
  m.Week = std::string(Trim(second.substr(0, second.find(':'))));
}

void Warn(std::string_view what, const logx::CmdError& err) {
  logx::Warning.Printf("%s: %s", what, ErrorText(err));
}

}  // namespace

bool buildSmartLogData(SmartData& d, std::string_view allPages) {
  // These tell a temperature that was reported as 0 from one that was missing or not a number,
  // which also leaves 0 in the record.
  bool current = false, threshold = false;
  // Two passes over the same text, because some lines divide key from value with a colon and
  // others with an equals sign. Keys must match exactly, case included; when a key occurs twice,
  // the later line wins.
  ForEachPair(allPages, ':', [&](std::string_view key, std::string_view value) {
    if (key == "Date of manufacture, year") {
      ManufactureDateFrom(value, d.ManufactureDate);
    } else if (key == "Accumulated power on minutes") {
      int64_t minutes = 0;
      // An unreadable count gives a zero duration, "P0DT0H0M0S"; when the line is absent, Duration
      // stays empty.
      if (!Number(value, minutes)) minutes = 0;
      d.PowerOnTime = PowerOnMinutes(minutes);
    }
  });
  ForEachPair(allPages, '=', [&](std::string_view key, std::string_view value) {
    int64_t n = 0;
    if (!Number(value, n)) return;
    if (key == "GList Size") {
      d.GrownDefectList = n;
    } else if (key == "Current temperature") {
      d.Temperature.CurrentReading = n;
      current = true;
    } else if (key == "Threshold temperature") {
      d.Temperature.CriticalThreshold = n;
      threshold = true;
    } else if (key == "Max Drive Temp (Celsius)") {
      d.Temperature.PeakReading = n;
    } else if (key == "Non-medium error count") {
      d.NonMediumErrorCount = n;
    } else if (key == "number of read commands") {
      d.DataTransfers.TotalReadCommands = n;
    } else if (key == "number of write commands") {
      d.DataTransfers.TotalWriteCommands = n;
    } else if (key == "number of logical blocks received") {
      d.DataTransfers.TotalLogicalBlocksReceived = n;
    } else if (key == "number of logical blocks transmitted") {
      d.DataTransfers.TotalLogicalBlocksTransmitted = n;
    } else if (key == "Accumulated start-stop cycles") {
      d.Cycles.StartStop = n;
    } else if (key == "Accumulated load-unload cycles") {
      d.Cycles.LoadUnload = n;
    }
  });
  return current && threshold;
}

void buildSmartLogDataPageCode(SmartData& d, std::string_view pageOutput, std::string_view pageCode) {
  // The counter pages are matched on the same line texts, so only the page code tells which set to
  // fill. An unknown code leaves the record unchanged.
  ErrorCounters* c = pageCode == readErrorCounterPage     ? &d.ErrorCounterLog.Read
                     : pageCode == writeErrorCounterPage  ? &d.ErrorCounterLog.Write
                     : pageCode == verifyErrorCounterPage ? &d.ErrorCounterLog.Verify
                                                          : nullptr;
  if (c == nullptr) return;
  ForEachPair(pageOutput, '=', [&](std::string_view key, std::string_view value) {
    int64_t n = 0;
    if (!Number(value, n)) return;
    if (key == "Errors corrected without substantial delay")
      c->ErrorsCorrectedByECCFFast = n;
    else if (key == "Errors corrected with possible delays")
      c->ErrorsCorrectedByECCDelayed = n;
    else if (key == "Total rewrites or rereads")
      c->ErrorsCorrectedByRereadsRewrites = n;
    else if (key == "Total errors corrected")
      c->TotalErrorsCorrected = n;
    else if (key == "Total times correction algorithm processed")
      c->CorrectionAlgorithmInvocations = n;
    else if (key == "Total bytes processed")
      c->BytesProcessed = n;
    else if (key == "Total uncorrected errors")
      c->TotalUncorrectedErrors = n;
  });
}

CommandOutput sgCommand(std::string_view tool, std::string_view page, std::string_view handle,
                        const logx::ExecSource& runner) {
  // Checked before the command line is built, so a refused handle starts no process.
  if (!ValidHandle(handle)) {
    CommandOutput bad{{}, InvalidHandle(handle)};
    logx::Warning.Printf("Calling device error: %s", ErrorText(bad.Err));
    return bad;
  }
  std::vector<std::string> args{"sudo", std::string(tool), std::string(handle)};
  if (page.empty()) {
    args.emplace_back("-a");
  } else {
    args.emplace_back("-p");
    args.emplace_back(page);
  }
  logx::CmdResult res = runner.LoggedExec(args);
  if (res.Err.ReturnCode != 0) {
    logx::Warning.Printf("Calling device error: %s", ErrorText(res.Err));
    return {{}, std::move(res.Err)};
  }
  return {std::move(res.Output), std::move(res.Err)};
}

Result ScsiSmartData(std::string_view handle, const logx::ExecSource& runner) {
  SmartData d;
  CommandOutput modes = sgCommand(sgModesCmd, smartStatusEnabled, handle, runner);
  if (modes.Err.ReturnCode != 0) {
    Warn("Retrieving SCSI Informational Exceptions Control (Smart) error", modes.Err);
    return {std::nullopt, std::move(modes.Err)};
  }
  // Holds the outcome of the latest successful command, which goes back with the document.
  logx::CmdError last = std::move(modes.Err);
  if (modes.Output.find(iecEnabled) != std::string::npos) {
    // Positional: Enabled, Passed, Supported. Without the marker all three stay false and the log
    // pages are not read, yet a document with a timestamp is still returned.
    d.SmartStatus = {true, true, true};
    CommandOutput all = sgCommand(sgLogsCmd, "", handle, runner);
    if (all.Err.ReturnCode != 0) {
      Warn("Retrieving SCSI Smart Logs error", all.Err);
      return {std::nullopt, std::move(all.Err)};
    }
    // Kept for the verdict after the counter pages. Reaching the threshold is enough to lose the
    // pass: a reading of 60 against a threshold of 60 fails, 59 does not.
    const bool bothTemperatures = buildSmartLogData(d, all.Output);

    struct Page {
      std::string_view code;
      std::string_view failure;
    };
    static constexpr Page kPages[] = {
        {readErrorCounterPage, "Retrieving SCSI Smart ERROR COUNTER READ PAGE error"},
        {writeErrorCounterPage, "Retrieving SCSI Smart ERROR COUNTER WRITE PAGE error"},
        {verifyErrorCounterPage, "Retrieving SCSI Smart ERROR COUNTER VERIFY PAGE error"},
    };
    for (const Page& p : kPages) {
      CommandOutput out = sgCommand(sgLogsCmd, p.code, handle, runner);
      if (out.Err.ReturnCode != 0) {
        Warn(p.failure, out.Err);
        // One failing counter page discards the whole document, so a caller never gets a partly
        // filled one.
        return {std::nullopt, std::move(out.Err)};
      }
      buildSmartLogDataPageCode(d, out.Output, p.code);
      last = std::move(out.Err);
    }
    // Without both temperature lines there is nothing to judge by: the
    // drive keeps its pass.
    if (bothTemperatures && d.Temperature.CurrentReading >= d.Temperature.CriticalThreshold)
      d.SmartStatus.Passed = false;
  }
  d.Timestamp = Now();
  return {json::Marshal(d), std::move(last)};
}

}  // namespace veltrane::medium::smartlog::scsi
