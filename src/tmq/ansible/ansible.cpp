/*
 * Runs ansible-playbook as a child process and turns its JSON output into per-host records and job
 * results. Run checks the playbook, gathers the credentials, writes the variables file, starts the
 * tool and hands back its text; MappedParseJSONResultsStream merges that text into one document,
 * which is redacted before HostMap or the As... converters read it. The status queries return maps
 * keyed by host, while the LED, reset and power mode calls go through
 * ExecutePlaybookAndUpdateSystemJobStateWhenComplete, which blocks until the run ends and then
 * closes the job under its lock. Credentials have to be collected before the run, since the
 * inventory file may be removed after it.
 */
#include "tmq/ansible/ansible.h"
#include "global/context.h"

#include <errno.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <mutex>
#include <sstream>

#include "global/paths.h"
#include "global/scratch.h"
#include "global/settings.h"
#include "libs/logx/exec.h"
#include "libs/logx/log.h"
#include "libs/orchestration/values.h"
#include "platform/file/file.h"
#include "platform/json/dump.h"
#include "platform/json/parse.h"
#include "platform/proc/proc.h"

namespace veltrane::tmq_ansible {

using Json = nlohmann::json;

namespace {

// Looked for anywhere in a line by WithoutTimerLines, so text before or after it on the line does
// not matter.
constexpr std::string_view kRunTook = "Playbook run took";

// Extra-variable names whose values are secrets: never logged.
bool SecretName(std::string_view name) {
  // The match is on a part of the name in any letter case: "DB_Password" and "keyboard" both
  // count, "job_name" does not. A name too many only masks more of the log.
  std::string lower(name);
  // The cast to unsigned char is needed because tolower is undefined for negative char values,
  // which bytes above 127 can be.
  for (char& c : lower) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  for (const char* word : {"password", "passwd", "secret", "token", "cred", "key"})
    if (lower.find(word) != std::string::npos) return true;
  return false;
}

// The texts of the secret variables (at any depth below a secret name).
void SecretValues(const Json& v, bool secret, std::vector<std::string>& out) {
  if (v.is_object()) {
    // The flag only ever turns on while going down, so in {"credentials": {"user": "bob"}} the
    // text "bob" is collected although "user" itself is no secret name.
    for (const auto& [k, sub] : v.items()) SecretValues(sub, secret || SecretName(k), out);
  } else if (v.is_array()) {
    for (const auto& sub : v) SecretValues(sub, secret, out);
  } else if (secret && v.is_string() && !v.get<std::string>().empty()) {
    // Empty texts were left out by the condition above: find("") matches at once at every try, and
    // the replacement loop in Masked would not end.
    out.push_back(v.get<std::string>());
  } else if (secret && v.is_number()) {
    // A number is kept in the form a JSON dump gives it, which is how it shows up in logged
    // variables and output.
    out.push_back(json::Dump(v));
  }
}

// The "password" values of an inventory the service wrote.
void InventoryPasswords(const Json& v, std::vector<std::string>& out) {
  if (v.is_object()) {
    for (const auto& [k, sub] : v.items()) {
      // Only the exact, lower-case key "password" with a text value is taken. A "password" key
      // holding an object or list falls to the other branch and is searched like any other member.
      if (k == "password" && sub.is_string()) {
        if (!sub.get_ref<const std::string&>().empty()) out.push_back(sub.get<std::string>());
      } else {
        InventoryPasswords(sub, out);
      }
    }
  } else if (v.is_array()) {
    for (const auto& sub : v) InventoryPasswords(sub, out);
  }
}

std::string Masked(std::string text, const std::vector<std::string>& secrets) {
  // The secrets are replaced one after another in list order, each wherever it occurs, so the
  // order of the list decides what happens when one secret contains another.
  for (const auto& s : secrets)
    for (size_t at; (at = text.find(s)) != std::string::npos;) text.replace(at, s.size(), "********");
  return text;
}

// The output's text for the log: the secrets masked as they are and as a
// JSON text writes them (with and without escapes for non-ASCII).
std::string MaskedOutput(const std::string& text, const std::vector<std::string>& secrets) {
  // The plain forms come first and the JSON-escaped ones are appended, so that both free text and
  // quoted JSON in the same output are covered.
  std::vector<std::string> forms = secrets;
  for (const auto& s : secrets) {
    for (const std::string& quoted :
         {json::Dump(Json(s)), Json(s).dump(-1, ' ', true, Json::error_handler_t::replace)}) {
      // The first and last characters are the quotes of the dump and are cut off. A form equal to
      // the plain secret adds nothing and is skipped.
      if (quoted.size() > 2 && quoted.compare(1, quoted.size() - 2, s) != 0)
        forms.push_back(quoted.substr(1, quoted.size() - 2));
    }
  }
  return Masked(text, forms);
}

// Every text of `v` with the secrets masked (keys, which are host and field
// names, stay).
void Redact(Json& v, const std::vector<std::string>& secrets) {
  if (v.is_string()) {
    // The text is changed in place through the reference, so the document keeps its shape and no
    // member is added or moved.
    std::string& text = v.get_ref<std::string&>();
    for (const auto& s : secrets)
      if (text.find(s) != std::string::npos) {
        // One hit is enough to leave the loop, since Masked goes through the whole list and not
        // just the secret that was found.
        text = Masked(std::move(text), secrets);
        break;
      }
  } else if (v.is_structured()) {
    for (auto& sub : v) Redact(sub, secrets);
  }
}

// The output with each line that reports the run's time made empty.
std::string WithoutTimerLines(const std::string& out) {
  // Such a line is not JSON and would make MappedParseJSONResultsStream fail on an otherwise good
  // document. Output without the marker is returned unchanged.
  if (out.find(kRunTook) == std::string::npos) return out;
  std::string kept;
  kept.reserve(out.size());
  for (size_t from = 0; from < out.size();) {
    size_t nl = out.find('\n', from);
    const size_t end = nl == std::string::npos ? out.size() : nl;
    std::string_view line(out.data() + from, end - from);
    if (line.find(kRunTook) == std::string_view::npos) kept.append(line);
    // The line break of a dropped line stays, so "a\nPlaybook run took 5 s\n{}" becomes "a\n\n{}"
    // and line numbers in a parse error still fit the raw output.
    if (nl != std::string::npos) kept.push_back('\n');
    // For a last line without a line break this is one past the size, which ends the loop.
    from = end + 1;
  }
  return kept;
}

// Tells apart files written by the same process, also when two threads read the same clock value.
std::atomic<uint64_t> varsCounter{0};

// The extra variables in a new file of mode 0600 in the scratch directory,
// every text in it marked as data (never a template).
std::pair<std::string, Error> WriteVarsFile(const Json& extraVars) {
  // Process id, counter and clock together keep names apart between threads, processes and a later
  // process that got the same id.
  const std::string name = "ansible_vars_" + std::to_string(getpid()) + "_" + std::to_string(++varsCounter) + "_" +
                           std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()) + ".yml";
  global::NewFile f;
  if (Error err = f.Create(global::JoinPath(global::Ctx().paths.scratch, name), 0600)) return {"", err};
  if (Error err = f.Append(orchestration::UnsafeYAML(extraVars))) return {"", err};
  // The path is given out only after a successful close, so the tool is never pointed at a file
  // whose writing failed.
  if (Error err = f.Close()) return {"", err};
  return {f.Path(), {}};
}

std::string Text(const Json& v, const char* key) {
  auto it = v.find(key);
  // A missing member and one of another type both read as the empty text; nothing is converted.
  return it != v.end() && it->is_string() ? it->get<std::string>() : std::string();
}

int64_t Int(const Json& v, const char* key) {
  auto it = v.find(key);
  if (it == v.end()) return 0;
  if (it->is_number_integer() || it->is_number_unsigned()) return it->get<int64_t>();
  // Fractions are cut toward zero: 2.9 gives 2 and -2.9 gives -2. A number written as a text gives
  // 0.
  if (it->is_number_float()) return static_cast<int64_t>(std::trunc(it->get<double>()));
  return 0;
}

bool Bool(const Json& v, const char* key) {
  auto it = v.find(key);
  return it != v.end() && it->is_boolean() && it->get<bool>();
}

const Json& EmptyList() {
  // Static, because Plays() returns a reference to it that must outlive the call.
  static const Json empty = Json::array();
  return empty;
}

}  // namespace

std::string PlainText(const Json& v) {
  // Nested values recurse: {"b": [1, "x"], "a": null} becomes "map[a:<nil> b:[1 x]]", with the
  // keys in the sorted order the JSON object keeps them in.
  switch (v.type()) {
    case Json::value_t::string:
      return v.get<std::string>();
    case Json::value_t::null:
      return "<nil>";
    case Json::value_t::array: {
      std::string out = "[";
      for (size_t i = 0; i < v.size(); ++i) out += (i ? " " : "") + PlainText(v[i]);
      return out + "]";
    }
    case Json::value_t::object: {
      std::string out = "map[";
      bool first = true;
      for (const auto& [k, sub] : v.items()) {
        out += (first ? "" : " ") + k + ":" + PlainText(sub);
        first = false;
      }
      return out + "]";
    }
    default:
      // Numbers and booleans take their JSON form. UpdateHostStatusesLocked relies on this when it
      // compares a "failed" value with "true".
      return json::Dump(v);
  }
}

const Json& MappedAnsiblePlaybookJSONResults::Plays() const {
  auto it = doc.find("plays");
  // The reference points into doc and is valid only as long as this object lives and its document
  // is not changed.
  return it != doc.end() && it->is_array() ? *it : EmptyList();
}

Json MappedAnsiblePlaybookJSONResults::HostMap() const {
  const Json& plays = Plays();
  // The empty check has to come first, as indexing a const JSON array out of range is undefined.
  if (!plays.empty() && plays[0].is_object()) {
    auto tasks = plays[0].find("tasks");
    if (tasks != plays[0].end() && tasks->is_array() && !tasks->empty()) {
      const Json& last = tasks->back();
      // find is only called on an object; on any other kind the iterator is a placeholder that the
      // next condition does not look at.
      auto hosts = last.is_object() ? last.find("hosts") : last.end();
      if (last.is_object() && hosts != last.end() && hosts->is_object()) return *hosts;
      // A last task without a "hosts" object gives an empty map quietly. The warning below is for
      // a document with no usable play or no tasks.
      return Json::object();
    }
  }
  logx::Warning.Print("MappedAnsiblePlaybookJSONResults does not contain Hosts info");
  return Json::object();
}

// With the 120 s default and a multiplier of 1 this is 3600 s.
std::chrono::milliseconds ActionTimeLimit() { return logx::DefaultCommandTimeLimit() * 30; }

std::pair<MappedAnsiblePlaybookJSONResults, Error> MappedParseJSONResultsStream(std::string_view output) {
  MappedAnsiblePlaybookJSONResults res;
  std::istringstream in{std::string(output)};
  // The output may hold several JSON values one after another, so values are read until only white
  // space is left. Empty output leaves the loop at once with an empty document and no error.
  for (;;) {
    in >> std::ws;
    if (in.peek() == std::char_traits<char>::eof()) break;
    Json v;
    try {
      json::Read(in, v);
    } catch (const Json::exception& e) {
      // Values already merged are dropped on an error: a caller gets the whole stream or nothing.
      // The message can quote the output, so the callers mask it before logging it.
      return {MappedAnsiblePlaybookJSONResults{}, Error(std::string("Error decoding results: ") + e.what())};
    }
    if (!v.is_object())
      return {MappedAnsiblePlaybookJSONResults{}, Error("Error decoding results: not an object: " + json::Dump(v).substr(0, 64))};
    // The merge is shallow: {"plays": [1]} followed by {"plays": [2], "stats": {}} leaves plays as
    // [2], not [1, 2].
    res.doc.update(v);
  }
  return {std::move(res), {}};
}

namespace {

struct RunOutcome {
  std::string output;
  // Kept apart from the error Run returns, because the output of a failed run can still hold the
  // hosts' answers.
  Error runErr;  // the run failed (not started, non-zero exit, time limit)
  // The credential values the run was handed (its secret variables and the
  // inventory's passwords), longest first.
  std::vector<std::string> secrets;
};

std::vector<std::string> Secrets(const Json& extraVars, const std::string& inventoryFilePath) {
  std::vector<std::string> s;
  SecretValues(extraVars, false, s);
  if (std::string text; !inventoryFilePath.empty() && !file::Read(inventoryFilePath, text)) {
    // An inventory that cannot be read or parsed adds no passwords and does not stop the run.
    const Json inventory = orchestration::ReadUnsafeYAML(text);
    if (!inventory.is_discarded()) InventoryPasswords(inventory, s);
  }
  // Longest first, because Masked works in list order: with "abc" and "abcdef", replacing "abc"
  // first would turn "abcdef" into "********def" and leave its tail readable.
  std::sort(s.begin(), s.end(), [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  s.erase(std::unique(s.begin(), s.end()), s.end());
  return s;
}

// Runs the playbook at `path`; `ran` false when it was not started.
std::pair<RunOutcome, Error> Run(const std::string& name, const std::string& hostSpecifier,
                                 const std::string& inventoryFilePath, const Json& extraVars, const RunOptions& opt) {
  // The returned error is set when the playbook is missing or its variables file cannot be
  // written, both before the tool is launched. A run that was attempted and failed comes back
  // through runErr, with its output.
  const std::string path = global::JoinPath(global::Ctx().paths.installer, name);
  struct stat sb;
  // Checked before the variables file is written, so a missing playbook leaves nothing behind.
  // Other stat failures are left for the tool to report.
  if (::stat(path.c_str(), &sb) != 0 && errno == ENOENT)
    return {RunOutcome{}, Error("stat " + path + ": " + strerror(ENOENT))};

  RunOutcome out;
  out.secrets = Secrets(extraVars, inventoryFilePath);
  std::vector<std::string> argv = {"ansible-playbook"};
  std::string varsFile;
  // Without variables no file is written and varsFile stays empty, which also tells the clean-up
  // below that there is nothing to remove.
  if (extraVars.is_object() && !extraVars.empty()) {
    auto [file, err] = WriteVarsFile(extraVars);
    if (err) {
      logx::Error.Printf("Error writing the variables of %s playbook! %v", name, err);
      return {RunOutcome{}, err};
    }
    varsFile = file;
    argv.insert(argv.end(), {"--extra-vars", "@" + varsFile});
  }
  if (!inventoryFilePath.empty()) argv.insert(argv.end(), {"--inventory", inventoryFilePath});
  if (!hostSpecifier.empty()) argv.insert(argv.end(), {"--limit", hostSpecifier});
  if (opt.connectionLocal) argv.insert(argv.end(), {"--connection", "local"});
  // The playbook comes last, after the options that were chosen.
  argv.push_back(path);

  proc::Options po;
  // The parser depends on this callback; the default one prints text for people instead of JSON.
  po.extraEnv = {"ANSIBLE_STDOUT_CALLBACK=json"};
  // Zero or a negative limit means the default, so no caller can ask for a run without a limit.
  po.timeLimit = opt.timeLimit.count() > 0 ? opt.timeLimit : logx::DefaultCommandTimeLimit();
  po.captureStderr = true;
  proc::Result r = proc::Run(argv, po);
  // Removed before the result is looked at, so the file with the secrets goes away after a failed
  // or timed-out run as well.
  if (!varsFile.empty()) ::unlink(varsFile.c_str());

  out.output = WithoutTimerLines(r.out);
  if (!r.Ok()) {
    std::string why = r.timedOut ? "time limit reached: " + r.ErrorText() : r.ErrorText();
    out.runErr = Error(why);
  }
  return {std::move(out), {}};
}

}  // namespace

std::pair<MappedAnsiblePlaybookJSONResults, Error> ExecuteAnsiblePlaybookAndReturnMappedJSON(
    const std::string& playbookFilename, const std::string& hostSpecifier, const std::string& inventoryFilePath,
    const Json& extraVars, const RunOptions& opt) {
  auto [out, err] = Run(playbookFilename, hostSpecifier, inventoryFilePath, extraVars, opt);
  if (err) return {MappedAnsiblePlaybookJSONResults{}, err};
  // Only logged, not returned: ansible-playbook also exits non-zero when a single host fails, and
  // the document then still tells which hosts succeeded.
  if (out.runErr) logx::Error.Printf("Error running %s playbook! %s", playbookFilename, out.runErr.Message());
  logx::Debug.Printf("%s", MaskedOutput(out.output, out.secrets));
  // Parsing takes the unmasked text on purpose. Masking first could break the JSON: with a secret
  // "12", the member "port":1234 would become "port":********34. The document is redacted once it
  // is parsed.
  auto [res, perr] = MappedParseJSONResultsStream(out.output);
  if (perr) {
    perr = Error(MaskedOutput(perr.Message(), out.secrets));
    logx::Error.Printf("Error parsing JSON Results stream for %s playbook! %s", playbookFilename, perr.Message());
    return {MappedAnsiblePlaybookJSONResults{}, perr};
  }
  // Nothing the run printed keeps a credential it was handed.
  Redact(res.doc, out.secrets);
  res.playbook = playbookFilename;
  logx::Debug.Printf("%s", json::Dump(res.doc));
  return {std::move(res), {}};
}

AsyncStatus AsAsyncStatus(const Json& h) {
  AsyncStatus s;
  // A host whose answer is not an object yields the zero record, which reads as neither started,
  // finished nor failed.
  if (!h.is_object()) return s;
  s.raw = h;
  s.AnsibleJobID = Text(h, "ansible_job_id");
  // Finished and Started are kept as numbers, and the record's predicates test them for being
  // above zero.
  s.Finished = Int(h, "finished");
  s.ResultsFile = Text(h, "results_file");
  s.Started = Int(h, "started");
  s.Failed = Bool(h, "failed");
  return s;
}

std::string AsyncStatus::String() const { return json::Dump(raw); }

DRALTJobStatus AsDRALTJobStatus(const Json& h) {
  DRALTJobStatus s;
  if (!h.is_object()) return s;
  // The whole answer is kept next to the picked members, so String() also shows what has no field
  // of its own.
  s.raw = h;
  s.JobExists = Bool(h, "jobExists");
  s.OperationHealthID = Int(h, "operationHealthId");
  s.OperationStatusID = Int(h, "operationStatusId");
  s.PercentComplete = Int(h, "percentComplete");
  s.Failed = Bool(h, "failed");
  return s;
}

std::string DRALTJobStatus::String() const { return json::Dump(raw); }

SimpleUpdateStatusRedfishFacts AsSimpleUpdateStatusRedfishFacts(const Json& h) {
  SimpleUpdateStatusRedfishFacts s;
  if (!h.is_object()) return s;
  s.raw = h;
  // Anything but an object leaves RedfishFacts the empty object it starts as, so the later
  // look-ups in it are valid on every record made here.
  if (auto it = h.find("redfish_facts"); it != h.end() && it->is_object()) s.RedfishFacts = *it;
  s.Failed = Bool(h, "failed");
  return s;
}

std::string SimpleUpdateStatusRedfishFacts::String() const { return json::Dump(raw); }

SimpleUpdateStatus SimpleUpdateStatusRedfishFacts::GetSimpleUpdateStatusRedfishFacts() const {
  SimpleUpdateStatus out;
  // Each level is checked before going down; a missing or wrongly typed one gives the zero status,
  // which is not told apart from a real status of zeros.
  auto sus = RedfishFacts.find("simple_update_status");
  if (sus == RedfishFacts.end() || !sus->is_object()) return out;
  auto entries = sus->find("entries");
  if (entries == sus->end() || !entries->is_object()) return out;
  // Names in any letter case; the exact name first.
  auto find = [&](std::string_view name) -> const Json* {
    if (auto it = entries->find(std::string(name)); it != entries->end()) return &*it;
    for (const auto& [k, v] : entries->items())
      if (k.size() == name.size() && strncasecmp(k.c_str(), name.data(), name.size()) == 0) return &v;
    return nullptr;
  };
  // Same cutting as Int: 7.8 gives 7, and a text or a missing member gives 0.
  auto integer = [&](std::string_view name) -> int64_t {
    const Json* v = find(name);
    if (!v) return 0;
    if (v->is_number_integer() || v->is_number_unsigned()) return v->get<int64_t>();
    if (v->is_number_float()) return static_cast<int64_t>(std::trunc(v->get<double>()));
    return 0;
  };
  if (const Json* d = find("Description"); d && d->is_string()) out.Description = d->get<std::string>();
  out.ErrorCode = integer("ErrorCode");
  out.EstimatedRemainingMinutes = integer("EstimatedRemainingMinutes");
  out.StatusCode = integer("StatusCode");
  return out;
}

std::pair<std::map<std::string, AsyncStatus>, Error> ExecuteAnsiblePlaybookAndReturnAsyncStatus(
    const std::string& playbookFilename, const std::string& hostSpecifier, const std::string& inventoryFilePath,
    const Json& extraVars, const RunOptions& opt) {
  auto [res, err] =
      ExecuteAnsiblePlaybookAndReturnMappedJSON(playbookFilename, hostSpecifier, inventoryFilePath, extraVars, opt);
  if (err) {
    logx::Error.Printf("Error parsing JSON Results stream for %s playbook! %s", playbookFilename, err.Message());
    return {{}, err};
  }
  std::map<std::string, AsyncStatus> out;
  // The map is held in a local because items() only refers to the object it is called on; calling
  // it on the returned temporary would leave the loop reading a destroyed value.
  const Json hosts = res.HostMap();
  for (const auto& [host, result] : hosts.items()) out[host] = AsAsyncStatus(result);
  return {std::move(out), {}};
}

std::pair<AsyncStatus, Error> GetAnsibleAsyncStatus(const std::string& jobId) {
  // No inventory and no limit are passed: the question goes to the local host, over the default
  // local connection.
  auto [m, err] = ExecuteAnsiblePlaybookAndReturnAsyncStatus("asyncJobStatus.yml", "", "", Json{{"jid", jobId}});
  auto it = m.find("localhost");
  // On an error the map is empty, so the zero record goes out together with the error. Check the
  // error first, since a zero record alone can also mean that localhost gave no answer.
  return {it == m.end() ? AsyncStatus{} : it->second, err};
}

std::pair<std::map<std::string, DRALTJobStatus>, Error> GetDRALTJobStatus(const std::string& hostSpecifier,
                                                                           const std::string& inventoryFilePath,
                                                                           const std::string& jobName, int iomIndex) {
  constexpr const char* kPlaybook = "draltJobStatus.yml";
  auto [res, err] = ExecuteAnsiblePlaybookAndReturnMappedJSON(kPlaybook, hostSpecifier, inventoryFilePath,
                                                              Json{{"iomIndex", iomIndex}, {"job_name", jobName}});
  if (err) {
    logx::Error.Printf("Error parsing JSON Results stream for %s playbook! %s", kPlaybook, err.Message());
    return {{}, err};
  }
  std::map<std::string, DRALTJobStatus> out;
  // Held in a local for the whole loop, as items() does not keep its object alive.
  const Json hosts = res.HostMap();
  for (const auto& [host, result] : hosts.items()) out[host] = AsDRALTJobStatus(result);
  return {std::move(out), {}};
}

std::pair<std::map<std::string, SimpleUpdateStatusRedfishFacts>, Error> GetSimpleUpdateStatus(
    const std::string& hostSpecifier, const std::string& inventoryFilePath) {
  // Calls Run directly because a failed run has to be an error here, which the shared function
  // only logs. With connectionLocal off no --connection option is passed, so the connection comes
  // from the inventory, the playbook or Ansible's settings.
  auto [out, err] = Run("simpleUpdateStatus.yml", hostSpecifier, inventoryFilePath, Json::object(),
                        RunOptions{.connectionLocal = false});
  if (err) return {{}, err};
  if (out.runErr) {
    logx::Error.Printf("Error running simpleUpdateStatus playbook!  %s", out.runErr.Message());
    return {{}, out.runErr};
  }
  auto [res, perr] = MappedParseJSONResultsStream(out.output);
  if (perr) {
    perr = Error(MaskedOutput(perr.Message(), out.secrets));
    logx::Error.Printf("Error parsing output from simpleUpdateStatus playbook!  %s", perr.Message());
    return {{}, perr};
  }
  // Done before HostMap copies the answers, so the records and their raw members are masked as
  // well.
  Redact(res.doc, out.secrets);
  logx::Debug.Printf("%s", MaskedOutput(out.output, out.secrets));
  std::map<std::string, SimpleUpdateStatusRedfishFacts> m;
  const Json hosts = res.HostMap();
  for (const auto& [host, result] : hosts.items()) m[host] = AsSimpleUpdateStatusRedfishFacts(result);
  return {std::move(m), {}};
}

// ---------------------------------------------------------------------------
// Closing a job from a finished run

std::optional<int64_t> HostOutcome::RC() const {
  // No answer at all is kept apart from success; the closing run turns it into 1. Otherwise 3
  // succeeded and 0 failed give 0, 0 and 2 give 1, and 2 and 1 give 2.
  if (succeeded == 0 && failed == 0) return std::nullopt;
  if (failed == 0) return 0;
  if (succeeded == 0) return 1;
  return 2;
}

namespace {

// Job lock held.
HostOutcome UpdateHostStatusesLocked(job::State& job, const MappedAnsiblePlaybookJSONResults* result) {
  HostOutcome outcome;
  // The early returns here and after the loops leave Stderr as it was and give an outcome without
  // a return code.
  if (!result || result->Plays().empty() || !result->Plays()[0].is_object()) return outcome;
  struct Host {
    std::string text;
    bool failed = false;
  };
  // One entry per host, sorted by name, which fixes the order of the messages whatever order the
  // tasks answered in.
  std::map<std::string, Host> hosts;
  const Json& play = result->Plays()[0];
  auto tasks = play.find("tasks");
  if (tasks != play.end() && tasks->is_array()) {
    for (const Json& task : *tasks) {
      if (!task.is_object()) continue;
      std::string name;
      if (auto t = task.find("task"); t != task.end() && t->is_object()) name = Text(*t, "name");
      auto hs = task.find("hosts");
      if (hs == task.end() || !hs->is_object()) continue;
      for (const auto& [host, r] : hs->items()) {
        Host h;
        auto msg = r.is_object() ? r.find("msg") : r.end();
        // A host without a "msg" still gets its message, with nothing after the task name and
        // colon.
        h.text = name + ": " + (r.is_object() && msg != r.end() ? PlainText(*msg) : std::string());
        auto failed = r.is_object() ? r.find("failed") : r.end();
        // Comparing the plain text accepts both the boolean true and the text "true".
        if (r.is_object() && failed != r.end() && PlainText(*failed) == "true") {
          h.failed = true;
          // For a failed host "details" takes the place of "msg" when it is there.
          if (auto d = r.find("details"); d != r.end()) h.text = name + ": " + PlainText(*d);
        }
        // The last answer decides both the text and the outcome: a host that failed in one task
        // and succeeded in a later one counts as succeeded.
        hosts[host] = std::move(h);
      }
    }
  }
  if (hosts.empty()) return outcome;
  std::string joined;
  for (const auto& [host, h] : hosts) {
    // The bar stands between messages only, so two hosts give one bar and a single host none.
    if (!joined.empty()) joined += "|";
    // The same number serves as status code and as error code of the message.
    const int code = h.failed ? 1 : 0;
    joined += global::GenerateStatusMessage(h.failed ? "FAILED" : "SUCCESS", host, h.text, code, code, 100);
    (h.failed ? outcome.failed : outcome.succeeded) += 1;
  }
  job.Persisted.Stderr = std::move(joined);
  return outcome;
}

}  // namespace

HostOutcome UpdateHostStatusesBasedOnCompletedPlaybook(job::State& job,
                                                       const MappedAnsiblePlaybookJSONResults* result) {
  // Takes the lock itself, so code that already holds job.mu has to call the Locked form, as the
  // closing run does.
  std::lock_guard lk(job.mu);
  return UpdateHostStatusesLocked(job, result);
}

void RemoveInventory(const std::string& inventoryFilePath) {
  if (inventoryFilePath.empty()) return;
  // A file that is already gone is the wanted result and gives no warning.
  if (::unlink(inventoryFilePath.c_str()) != 0 && errno != ENOENT)
    logx::Warning.Printf("Unable to remove inventory %s: %s", inventoryFilePath, strerror(errno));
}

void ExecutePlaybookAndUpdateSystemJobStateWhenComplete(const std::string& playbookFilename,
                                                        const std::string& hostSpecifier,
                                                        const std::string& inventoryFilePath, const Json& extraVars,
                                                        job::State& job) {
  std::vector<std::string> secrets;
  // This line is logged before the run has gathered its own list, so the secrets of the variables
  // are collected here as well.
  SecretValues(extraVars, false, secrets);
  logx::Info.Printf("Running Ansible playbook %s %s %s %v", playbookFilename, hostSpecifier, inventoryFilePath,
                    Masked(json::Dump(extraVars), secrets));
  auto [res, err] = ExecuteAnsiblePlaybookAndReturnMappedJSON(playbookFilename, hostSpecifier, inventoryFilePath,
                                                              extraVars, RunOptions{.timeLimit = ActionTimeLimit()});
  logx::Info.Printf("Execution of playbook %s has completed!", playbookFilename);
  if (err) logx::Error.Printf("Error executing playbook %s: %s", playbookFilename, err.Message());
  RemoveInventory(inventoryFilePath);

  // Taken only now: the run can last up to the action time limit, and holding the lock through it
  // would block everyone else who needs the job.
  std::lock_guard lk(job.mu);
  // With an error the null result leaves the old messages in place and gives an empty outcome.
  HostOutcome outcome = UpdateHostStatusesLocked(job, err ? nullptr : &res);
  // No host answered (the playbook missing, its output unreadable, the run
  // cut short): nothing was done for anyone.
  const int64_t rc = err ? 1 : outcome.RC().value_or(1);
  // Percent, return code, time and messages change under one hold of the lock, so nobody who takes
  // it sees 100 percent without the result that belongs to it.
  job.Persisted.PercentComplete = 100;
  job.Persisted.RC = rc;
  job.Persisted.ElapsedTime = global::GetTimestamp();
  (void)job.WriteLocked();
}

void SetLEDIndicator(const std::string& hostSpecifier, const std::string& inventoryFilePath,
                     const std::string& locateState, job::State& job) {
  Json vars = Json::object();
  // Any other state leaves the variables empty; the playbook then still runs, without
  // --extra-vars, and closes the job.
  if (locateState == "On") vars["command"] = "IndicatorLedOn";
  if (locateState == "Off") vars["command"] = "IndicatorLedOff";
  ExecutePlaybookAndUpdateSystemJobStateWhenComplete("ledIndicator.yml", hostSpecifier, inventoryFilePath, vars, job);
}

void Reset(const std::string& hostSpecifier, const std::string& inventoryFilePath, job::State& job) {
  ExecutePlaybookAndUpdateSystemJobStateWhenComplete("reset.yml", hostSpecifier, inventoryFilePath, Json::object(),
                                                     job);
}

void SetPowerMode(const std::string& hostSpecifier, const std::string& inventoryFilePath,
                  const std::string& powerMode, job::State& job) {
  Json vars = Json::object();
  // As with the LED, an unknown mode does not stop the run; it only goes without a command.
  if (powerMode == "Low") vars["command"] = "PowerModeLow";
  if (powerMode == "Normal") vars["command"] = "PowerModeNormal";
  ExecutePlaybookAndUpdateSystemJobStateWhenComplete("powerMode.yml", hostSpecifier, inventoryFilePath, vars, job);
}

}  // namespace veltrane::tmq_ansible
