#include "libs/osx/processors.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <string_view>

#include "libs/logx/log.h"
#include "libs/logx/parallel.h"
#include "libs/osx/hostfacts.h"
#include "libs/osx/textutil.h"

namespace veltrane::osx {

namespace {

// dmidecode's processor table with blanks folded, lines holding `pattern`
// (an awk pattern text), at most their first ten words.
std::string DmiLine(std::string_view pattern) {
  return "sudo dmidecode -t 4 | awk '{$2=$2};1' | awk ' /'" + std::string(pattern) +
         "'/ {print $1,$2,$3,$4,$5,$6,$7,$8,$9,$10}'";
}

const std::string kCount = "sudo dmidecode -t 4 | awk ' /'Designation'/ {print $3}'";
const std::string kSocket = DmiLine("\"Socket Designation\"");
const std::string kSignature = DmiLine("Signature");
const std::string kManufacturer = DmiLine("Manufacturer");
const std::string kType = DmiLine("Type:");
const std::string kID = DmiLine("ID");
const std::string kMaxSpeed = DmiLine("\"Max Speed\"");
const std::string kCurrentSpeed = DmiLine("\"Current Speed\"");
const std::string kStatus = DmiLine("\"Status\"");
const std::string kVersion = DmiLine("\"Version\"");
const std::string kCapable = "sudo dmidecode -t 4 | awk '{$2=$2};1' | awk ' /'capable'/ {print $1}'";
const std::string kCoreCount = DmiLine("\"Core Count\"");
const std::string kThreadCount = DmiLine("\"Thread Count\"");
const std::string kLscpu = kLscpuLine;

// A failed run: a return code other than 0, or an output that is part of
// the tool's own name (an empty output included).
bool Failed(const logx::CmdResult& res, std::string_view tool) {
  return res.Err.ReturnCode != 0 || tool.find(res.Output) != std::string_view::npos;
}

std::vector<std::string_view> Split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (;;) {
    const size_t p = s.find(sep, start);
    out.push_back(s.substr(start, p == std::string_view::npos ? std::string_view::npos : p - start));
    if (p == std::string_view::npos) return out;
    start = p + 1;
  }
}

std::vector<std::string_view> Words(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
    size_t j = i;
    while (j < s.size() && s[j] != ' ' && s[j] != '\t') ++j;
    if (j > i) out.push_back(s.substr(i, j - i));
    i = j;
  }
  return out;
}

int64_t TrimmedAtoi(std::string_view s) { return ParseInt64(TrimSpace(s)).first; }

// Where the field commands are answered. A runner without an exec log reads
// the processor table and lscpu once per listing, and every field's command
// is answered from that read as its pipeline would have printed it. A runner
// that records or plays back an exec log runs each command itself, so that
// the log keeps one entry per field in call order.
class Reads {
 public:
  Reads(const logx::ExecSource& ex, HostFacts& host) : ex_(ex), host_(host) {}

  const logx::ExecSource& Source() const { return ex_; }
  // The host's facts, once their start-up reads are done.
  const HostFacts& Host() const {
    host_.Wait();
    return host_;
  }
  bool Logged() const { return !ex_.ExecLogFile.empty(); }

  // Live runner only: reads the table once and answers the dmidecode
  // commands below from it from then on.
  void ReadTable();
  // Live runner only: runs lscpu once; Shell(kLscpu) answers with it.
  void ReadLscpu() { lscpu_ = StableShell(ex_, kLscpu), haveLscpu_ = true; }

  logx::CmdResult Shell(const std::string& cmd) const {
    if (haveLscpu_ && &cmd == &kLscpu) return lscpu_;
    for (const auto& [c, res] : table_) {
      if (c == &cmd) return res;
    }
    return ex_.LoggedShell(cmd);
  }

 private:
  const logx::ExecSource& ex_;
  HostFacts& host_;
  std::vector<std::pair<const std::string*, logx::CmdResult>> table_;
  logx::CmdResult lscpu_;
  bool haveLscpu_ = false;
};

// The fields of an awk record: runs of blanks, tabs and newlines separate.
std::vector<std::string_view> AwkFields(std::string_view line) {
  std::vector<std::string_view> out;
  size_t i = 0;
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n'; };
  while (i < line.size()) {
    while (i < line.size() && blank(line[i])) ++i;
    size_t j = i;
    while (j < line.size() && !blank(line[j])) ++j;
    if (j > i) out.push_back(line.substr(i, j - i));
    i = j;
  }
  return out;
}

// The lines of a command's output as awk reads its records.
std::vector<std::string_view> AwkRecords(std::string_view text) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (start < text.size()) {
    const size_t p = text.find('\n', start);
    if (p == std::string_view::npos) {
      out.push_back(text.substr(start));
      break;
    }
    out.push_back(text.substr(start, p - start));
    start = p + 1;
  }
  return out;
}

// `awk '{$2=$2};1'`: the record rebuilt from its fields with one blank
// between them, and at least two fields ("Flags:" becomes "Flags: ").
std::string AwkFold(std::string_view line) {
  const auto f = AwkFields(line);
  std::string out;
  for (size_t k = 0; k < std::max<size_t>(f.size(), 2); ++k) {
    if (k > 0) out += ' ';
    if (k < f.size()) out += f[k];
  }
  return out;
}

// The output of `table | [fold |] awk '/needle/ {print $1,...,$fields}'`
// (`fields` = 0: print $3 alone), trailing newline removed as the runner
// removes it.
std::string AwkSelect(const std::vector<std::string>& lines, std::string_view needle, int fields) {
  std::string out;
  for (const std::string& line : lines) {
    if (line.find(needle) == std::string::npos) continue;
    const auto f = AwkFields(line);
    if (fields == 0) {
      if (f.size() > 2) out += f[2];
    } else {
      for (size_t k = 0; k < size_t(fields); ++k) {
        if (k > 0) out += ' ';
        if (k < f.size()) out += f[k];
      }
    }
    out += '\n';
  }
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

void Reads::ReadTable() {
  const logx::CmdResult raw = StableShell(ex_, kProcessorTableLine);
  // A pipeline's status is that of its last command (awk): a table that
  // could not be read gives an empty output rather than a failure.
  logx::CmdError err = raw.Err.ReturnCode > 0 ? logx::CmdError{} : raw.Err;
  std::vector<std::string> plain, folded;
  for (std::string_view line : AwkRecords(raw.Output)) {
    plain.emplace_back(line);
    folded.push_back(AwkFold(line));
  }
  auto add = [&](const std::string& cmd, const std::vector<std::string>& lines, std::string_view needle, int fields) {
    table_.emplace_back(&cmd, logx::CmdResult{AwkSelect(lines, needle, fields), err});
  };
  add(kCount, plain, "Designation", 0);
  add(kSocket, folded, "Socket Designation", 10);
  add(kSignature, folded, "Signature", 10);
  add(kManufacturer, folded, "Manufacturer", 10);
  add(kType, folded, "Type:", 10);
  add(kID, folded, "ID", 10);
  add(kMaxSpeed, folded, "Max Speed", 10);
  add(kCurrentSpeed, folded, "Current Speed", 10);
  add(kStatus, folded, "Status", 10);
  add(kVersion, folded, "Version", 10);
  add(kCapable, folded, "capable", 1);
  add(kCoreCount, folded, "Core Count", 10);
  add(kThreadCount, folded, "Thread Count", 10);
}

// What one dmidecode read gives for socket i.
struct Field {
  enum Kind { Empty, Unknown, Value } kind = Empty;  // not run or failed; no line; a value
  std::string value;                                 // Value: the text after the first ":"
  std::string line;                                  // Value and Unknown without ":": line i, trimmed
};

Field ReadDmi(const Reads& ex, const std::string& cmd, int i, const char* warning) {
  Field f;
  if (!ex.Host().dmidecodeAvailable && !ex.Logged()) return f;
  auto res = ex.Shell(cmd);
  if (Failed(res, "dmidecode")) {
    logx::Warning.Printf(logx::Fmt(warning), res.Err.Stderr);
    return f;
  }
  const auto lines = Split(TrimSpace(res.Output), '\n');
  f.kind = Field::Unknown;
  if (static_cast<size_t>(i) >= lines.size()) return f;
  f.line = std::string(TrimSpace(lines[i]));
  const auto pieces = Split(lines[i], ':');
  if (pieces.size() < 2) return f;
  f.kind = Field::Value;
  f.value = std::string(TrimSpace(pieces[1]));
  return f;
}

std::string TextField(const Reads& ex, const std::string& cmd, int i) {
  Field f = ReadDmi(ex, cmd, i, "cpuInfo returned an error:%s");
  return f.kind == Field::Value ? f.value : f.kind == Field::Unknown ? "Unknown" : "";
}

// A number of the signature ("Type 0, Family 6, Model 85, Stepping 4"):
// the second word of the comma-separated piece `piece` (-1: the last).
int64_t SignatureNumber(const Reads& ex, int i, int piece) {
  Field f = ReadDmi(ex, kSignature, i, "cpuInfo returned an error:%s");
  if (f.kind != Field::Value) return 0;
  const auto pieces = Split(f.value, ',');
  const size_t at = piece < 0 ? pieces.size() - 1 : static_cast<size_t>(piece);
  if (at >= pieces.size()) return 0;
  const auto words = Split(TrimSpace(pieces[at]), ' ');
  return words.size() < 2 ? 0 : TrimmedAtoi(words[1]);
}

// The whole value as a number (counts).
int64_t ValueNumber(const Reads& ex, const std::string& cmd, int i) {
  Field f = ReadDmi(ex, cmd, i, "cpuInfo returned an error:%s");
  return f.kind == Field::Value ? TrimmedAtoi(f.value) : 0;
}

// The n-th word of the value as a number (speeds).
int64_t WordNumber(const Reads& ex, const std::string& cmd, int i, size_t n) {
  Field f = ReadDmi(ex, cmd, i, "cpuInfo returned an error:%s");
  if (f.kind != Field::Value) return 0;
  const auto words = Words(f.value);
  return n < words.size() ? TrimmedAtoi(words[n]) : 0;
}

void cpuHealth(const Reads& ex, int i, CPU& c) {
  Field f = ReadDmi(ex, kStatus, i, "cpuInfo returned an error:%s");
  if (f.kind == Field::Empty) return;
  if (f.kind == Field::Unknown) {
    c.HealthValue = 1, c.HealthString = "Unknown";
    return;
  }
  const std::string_view status = TrimSpace(Split(f.value, ',')[0]);
  if (status == "Populated") {
    c.HealthValue = 5, c.HealthString = "OK";
  } else if (status == "Unpopulated") {
    c.HealthValue = 65536, c.HealthString = "Not installed";
  } else {
    c.HealthValue = 1, c.HealthString = std::string(status);
  }
}

void cpuState(const Reads& ex, int i, CPU& c) {
  Field f = ReadDmi(ex, kStatus, i, "cpuInfo returned an error:%s");
  if (f.kind == Field::Empty) return;
  if (f.kind == Field::Unknown) {
    c.StateValue = 1, c.StateString = "Unknown";
    return;
  }
  const auto pieces = Split(f.value, ',');
  const std::string state = pieces.size() > 1 ? std::string(TrimSpace(pieces[1])) : "Unknown";
  if (state == "Enabled" || state == "Idle") {
    c.StateValue = 16, c.StateString = "In service";
  } else if (state == "Disabled" || state == "Not Applicable") {
    c.StateValue = 1, c.StateString = "Not available";
  } else if (state == "Unknown") {
    c.StateValue = 0, c.StateString = "Unknown";
  } else {
    c.StateValue = 1, c.StateString = state;
  }
}

std::string cpuProcessorID(const Reads& ex, int i) {
  Field f = ReadDmi(ex, kID, i, "cpuInfo returned an error:%s");
  if (f.kind != Field::Value) return "";
  const auto words = Words(f.value);
  if (words.size() < 8) return "";
  std::string id;
  for (int w = 7; w >= 0; --w) id += words[w];
  return id;
}

std::string cpuSpeedBaseUnits(const Reads& ex, int i) {
  Field f = ReadDmi(ex, kMaxSpeed, i, "cpuInfo returned an error:%s");
  if (f.kind == Field::Unknown) return "Unknown";
  const auto words = Words(f.value);
  return words.size() > 1 ? std::string(words[1]) : "";
}

std::string cpuDataWidth(const Reads& ex, int i) {
  Field f = ReadDmi(ex, kCapable, i, "cpuDataWidth returned an error:%s");
  if (f.kind == Field::Empty) return "";
  return f.line.empty() ? "Unknown" : f.line;  // awk printed only the first word
}

int cpuNumber(const Reads& ex) {
  if (!ex.Host().dmidecodeAvailable && !ex.Logged()) return 0;
  auto res = ex.Shell(kCount);
  if (Failed(res, "dmidecode")) {
    logx::Warning.Printf("numCPUs returned an error:%s", res.Err.Stderr);
    return 0;
  }
  return static_cast<int>(Split(TrimSpace(res.Output), '\n').size());
}

std::string cpuArchitecture(const Reads& ex) {
  if (!ex.Host().lscpuAvailable) return "";
  auto res = ex.Shell(kLscpu);
  const std::string_view out = TrimSpace(res.Output);
  if (Failed(res, "lscpu") || out.empty()) {
    logx::Warning.Printf("cpuArchitecture returned an error:%s", res.Err.Stderr);
    return "";
  }
  const auto pieces = Split(Split(out, '\n')[0], ':');
  return pieces.size() > 1 ? std::string(TrimSpace(pieces[1])) : "";
}

double cpuLoadPercentage(const Reads& ex, int i) {
  if (!ex.Host().mpstatAvailable) return 0;
  auto res = ex.Source().LoggedShell("mpstat -N " + std::to_string(i) + " | awk 'NR==4 {print $NF}'");
  if (Failed(res, "mpstat")) {
    logx::Warning.Printf("mpstat returned an error:%s", res.Err.Stderr);
    return 0;
  }
  const std::string text(TrimSpace(res.Output));
  char* end = nullptr;
  double idle = std::strtod(text.c_str(), &end);
  if (text.empty() || end != text.c_str() + text.size() || !std::isfinite(idle)) idle = 0;
  // Two decimals, halves rounded up.
  const double load = (100 - idle) * 100;
  const double whole = std::floor(load);
  return (load - whole >= 0.5 ? whole + 1 : whole) / 100;
}

}  // namespace

std::vector<CPU> CPUs(const logx::ExecSource& execSource, HostFacts& host) {
  Reads ex(execSource, host);
  if (!ex.Logged() && ex.Host().dmidecodeAvailable) ex.ReadTable();
  const int n = cpuNumber(ex);
  if (n > 0 && !ex.Logged() && ex.Host().lscpuAvailable) ex.ReadLscpu();
  logx::Debug.Printf("System reports %d CPUs", n);
  std::vector<CPU> out;
  out.reserve(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) {
    CPU c;
    // Every field is its own command and writes its own member: they run
    // side by side, so a request waits for the slowest rather than the sum.
    const std::function<void()> steps[] = {
        [&] { cpuHealth(ex, i, c); },
        [&] { c.Name = TextField(ex, kSocket, i); },
        [&] { c.ProcessorDescription = TextField(ex, kSignature, i); },
        [&] { c.Manufacturer = TextField(ex, kManufacturer, i); },
        [&] { c.Architecture = cpuArchitecture(ex); },
        [&] { c.Role = TextField(ex, kType, i); },
        [&] { c.Family = SignatureNumber(ex, i, 1); },
        [&] { c.Model = SignatureNumber(ex, i, 2); },
        [&] { c.Stepping = SignatureNumber(ex, i, -1); },
        [&] { c.ProcessorID = cpuProcessorID(ex, i); },
        [&] { c.BaseUnits = cpuSpeedBaseUnits(ex, i); },
        [&] { c.CurrentClockSpeed = WordNumber(ex, kCurrentSpeed, i, 0); },
        [&] { c.MaxClockSpeed = WordNumber(ex, kMaxSpeed, i, 0); },
        [&] { cpuState(ex, i, c); },
        [&] { c.Revision = TextField(ex, kVersion, i); },
        [&] { c.DataWidth = cpuDataWidth(ex, i); },
        [&] { c.Cores = ValueNumber(ex, kCoreCount, i); },
        [&] { c.LogicalProcessors = ValueNumber(ex, kThreadCount, i); },
        [&] { c.LoadPercentage = cpuLoadPercentage(ex, i); },
    };
    logx::ForEachBounded(std::size(steps), execSource, [&](std::size_t k) { steps[k](); });
    c.ID = c.Name;  // the same socket text
    c.Details = "None";
    out.push_back(std::move(c));
  }
  return out;
}

}  // namespace veltrane::osx
