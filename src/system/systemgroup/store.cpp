/*
 * Reads the systemgroups from one JSON file, writes them back, and builds the collection that
 * answers a request. NewGroups calls load anew for each request, then keeps the members the
 * request selected. A missing or blank file loads as an empty collection, while one that cannot be
 * read or parsed also sets `unreadable`. That flag travels with the collection and makes save
 * refuse to write. None of these functions takes groupsMutex itself.
 */
#include <sys/stat.h>

#include <cerrno>

#include <nlohmann/json.hpp>

#include "global/context.h"
#include "global/paths.h"
#include "global/settings.h"
#include "libs/logx/log.h"
#include "libs/netx/httpx/requestlog.h"
#include "platform/file/file.h"
#include "platform/fmt/fmt.h"
#include "system/systemgroup/group.h"

namespace veltrane::system::systemgroup {

namespace {

// What the file holds that is read back, and all that is written.
using Stored = Groups::Stored;

// A group as the file keeps it: no link of one request's host.
GroupPtr ForFile(const GroupPtr& g) {
  if (!g) return nullptr;
  // Works on a copy, so the group still held by the live collection keeps its Self.
  auto c = std::make_shared<Group>(*g);
  c->Self.reset();
  return c;
}

}  // namespace

std::mutex& groupsMutex() {
  // Allocated and not destroyed, so it can still be locked while the process runs its static
  // destructors.
  static std::mutex* m = new std::mutex();
  return *m;
}

GroupsPtr load() {
  auto out = std::make_shared<Groups>();
  const std::string& path = global::Ctx().paths.systemGroups;
  std::string text;
  if (path.empty()) {
    logx::Debug.Print("No groups file found.");
    return out;
  }
  if (Error err = file::ReadRegular(path, file::kStoredDocumentLimit, text)) {
    struct stat st;
    // Only ENOENT counts as "no file"; a permission error, for example, goes on to mark the
    // collection unreadable.
    if (stat(path.c_str(), &st) != 0 && errno == ENOENT) {
      logx::Debug.Print("No groups file found.");
      return out;
    }
    // There but unreadable: writing over it would lose every group.
    logx::Error.Printf("Error reading groups file %s: %s", path, err.Message());
    out->unreadable = true;
    return out;
  }
  if (text.find_first_not_of(" \t\r\n") == std::string::npos) {
    logx::Debug.Print("Groups file found but is empty");
    return out;
  }
  nlohmann::json doc;
  if (Error err = json::Parse(text, doc)) {
    logx::Error.Printf("Error calling Unmarshal (invalid JSON) on body for Groups:%s", netx::httpx::BodyEcho(text));
    out->unreadable = true;
    return out;
  }
  Stored s;
  // Values of the wrong type are left out; the rest is kept.
  if (Error err = json::FromValue(doc, s))
    logx::Error.Printf("Error calling Unmarshal (invalid JSON) on body for Groups:%s", err.Message());
  out->Adopt(std::move(s), [](const std::string& id, const GroupPtr& g) {
    logx::Debug.Printf("Adding Member from Groups file, ID:%+v", id);
    return g;
  });
  return out;
}

Error save(Groups& g) {
  // Cleared even when the save is refused below. Members is not written: the file is built from
  // Named and HiddenMap alone.
  g.Members.clear();
  if (g.unreadable) {
    const std::string msg = ",Error persisting group data:the groups file could not be read, it is left as it is";
    logx::Error.Print(msg.substr(1));
    return Error(msg);
  }
  Stored s;
  for (const auto& [k, v] : g.Named) s.Named[k] = ForFile(v);
  for (const auto& [k, v] : g.HiddenMap) s.HiddenMap[k] = ForFile(v);
  if (Error err = file::WriteBounded(global::Ctx().paths.systemGroups, json::MarshalIndent(s), 0600,
                                     file::kStoredDocumentLimit)) {
    // Handed back as it is, without log or prefix, so the caller can still test it with OverBound.
    if (file::OverBound(err)) return err;
    const std::string msg = fmt::Sprintf("Error persisting group data:%+v", err.Message());
    logx::Error.Print(msg);
    return Error("," + msg);
  }
  return {};
}

GroupsPtr NewGroups(http::Request& r) {
  GroupsPtr loaded = load();
  std::vector<std::string> ids;
  ids.reserve(loaded->Members.size());
  for (const auto& m : loaded->Members) {
    // A member without an ID adds "", which keeps `ids` in step with Members.
    ids.push_back(m->ID.value_or(""));
    logx::Debug.Printf("NewGroups loaded from file Group with ID:%v", ids.back());
  }
  auto bss = component::base::New(r, kRelativeURI, ids, {}, http::Handler(), false);
  auto out = std::make_shared<Groups>();
  out->Bases = bss;
  out->Bases->HTTPInformationSchema = collectionHTTPInformationSchema();
  // Copied before `*loaded` is moved from; a later save of `out` depends on it.
  out->unreadable = loaded->unreadable;
  out->TakeSelected(std::move(*loaded), bss->Selected, [](Group& g, const component::base::Base& b) {
    g.Self = b.Self;
    g.HTTPInformationSchema = instanceHTTPInformationSchema();
  });
  return out;
}

}  // namespace veltrane::system::systemgroup
