/*
 * Runs the dumps behind the switch's state tables and supplies the parts of the table pattern that
 * do not depend on the record type. Dump turns a command's output into text or nothing, through
 * one runner shared by the whole process. The detail functions serve the templates in the header:
 * Build uses them for member IDs and method information, Serve for the answers to POST and DELETE,
 * which change nothing on the switch.
 */
#include "network/table/table.h"

#include "libs/goutil/goutil.h"
#include "libs/logx/log.h"
#include "libs/netx/httpx/uri.h"
#include "libs/netx/httpx/writer.h"
#include "platform/fmt/fmt.h"

namespace veltrane::network::table {

namespace httpx = netx::httpx;

namespace {

// Created on first use and never destroyed, so it can be used at any point of start-up or
// shutdown.
logx::ExecSource& Runner() {
  static auto* exs = new logx::ExecSource();
  return *exs;
}

std::string Capitalised(std::string_view word) {
  std::string out(word);
  // The cast matters because toupper is undefined for negative char values.
  if (!out.empty()) out[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(out[0])));
  return out;
}

void NotPerformed(base::Call& c, const std::string& msg) {
  logx::Error.Print(msg);
  httpx::GenericHandlerFunc(c.w, c.r, 501, httpx::FormatGenericMessage(501, msg, ""));
}

}  // namespace

// Assigns into the shared object, so references handed out earlier by ExecSource see the new
// runner as well. Nothing locks here: set it before dumps run.
void SetExecSource(const logx::ExecSource& exs) { Runner() = exs; }
const logx::ExecSource& ExecSource() { return Runner(); }

std::optional<std::string> Dump(const Kind& kind, std::vector<std::string> args, std::string_view what, bool sudo) {
  args.insert(args.begin(), "redis-dump");
  // Inserted after redis-dump and so in front of it: sudo redis-dump, the caller's arguments, then
  // -y.
  if (sudo) args.insert(args.begin(), "sudo");
  args.push_back("-y");
  auto res = Runner().LoggedExec(args);
  if (res.Err.ReturnCode != 0) {
    logx::Warning.Printf("%s get information returned an error:%s",
                         what.empty() ? Capitalised(kind.word) : std::string(what), res.Err.Stderr);
    return std::nullopt;
  }
  return std::move(res.Output);
}

namespace detail {

std::vector<std::string> FinalIDs(std::string_view collection, const std::vector<std::string>& raw) {
  std::vector<std::string> names;
  names.reserve(raw.size() + 1);
  // The collection's own name takes part first, so a row whose ID equals it counts as the repeat
  // and gets the number.
  names.emplace_back(collection);
  for (const auto& id : raw) names.push_back(httpx::MakeID(id));
  auto unique = goutil::UniqueStrings(names, "%s_%03d").first;
  // Dropping the collection's name again makes entry i the ID of raw[i], which Build relies on
  // when it pairs IDs with rows by index.
  unique.erase(unique.begin());
  return unique;
}

void Collection(base::Bases& b, const Kind& kind) {
  b.HTTPInformationSchema =
      kind.storedCollection ? kind.storedCollection() : base::ElementMethodSchema(base::ElementMethods::ReadOnly);
}

void Member(base::Base& b, const Kind& kind) {
  b.HTTPInformationSchema =
      kind.storedMember ? kind.storedMember() : base::ElementMethodSchema(base::ElementMethods::ReadOnly);
}

void Post(base::Call& c, const Kind& kind, bool exists) {
  if (exists) {
    const std::string msg = fmt::Sprintf("%s already exists.", kind.member);
    logx::Error.Print(msg);
    return httpx::Page409HandlerFuncWithMessage(c.w, c.r, msg);
  }
  NotPerformed(c, fmt::Sprintf("Creating a %s is not supported: the table shows the switch's state.", kind.word));
}

void Delete(base::Call& c, const Kind& kind) {
  NotPerformed(c, fmt::Sprintf("Deleting %s %s by user %s is not supported: the table shows the switch's state.",
                               kind.word, c.id, c.user));
}

}  // namespace detail

}  // namespace veltrane::network::table
