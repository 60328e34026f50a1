/*
 * Finds a device's stored account in Elasticsearch and gathers the credentials the Redfish client
 * may use. GetCredForIPFromES derives a document ID from the address, searches the assets index
 * and walks the answer down to an account. Its failures end in two empty texts, so a caller cannot
 * tell a failed search from a missing account; the log holds the difference. RedfishCredentials
 * hands that lookup over as a callback, so the search runs when an address is asked for, not when
 * the set is built.
 */
#include "global/escredentials.h"

#include <chrono>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "global/context.h"
#include "global/deployment.h"
#include "global/servers.h"
#include "global/settings.h"
#include "libs/logx/log.h"
#include "libs/netx/httpx/uri.h"
#include "platform/fmt/fmt.h"
#include "platform/http/server.h"
#include "platform/json/dump.h"
#include "platform/json/parse.h"

namespace veltrane::global {

namespace {

// A scalar account member as text; null or missing is empty, an object or a
// list is a document of another shape.
std::string MemberText(const nlohmann::json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return {};
  switch (it->type()) {
    case nlohmann::json::value_t::string:
      return it->get<std::string>();
    // Numbers and booleans are accepted as well as strings: a user ID stored as 1001 comes back as
    // "1001".
    case nlohmann::json::value_t::number_integer:
      return std::to_string(it->get<int64_t>());
    case nlohmann::json::value_t::number_unsigned:
      return std::to_string(it->get<uint64_t>());
    case nlohmann::json::value_t::number_float:
      return fmt::Sprint(it->get<double>());
    case nlohmann::json::value_t::boolean:
      return it->get<bool>() ? "true" : "false";
    default:
      // Caught in GetCredForIPFromES, which then returns two empty texts. The message names the
      // key but not the value, which could be a password.
      throw std::runtime_error(fmt::Sprintf("member %q is not a text", key));
  }
}

}  // namespace

std::pair<std::string, std::string> GetCredForIPFromES(const std::string& IPAddress, std::stop_token ctx) {
  // The local shared_ptr keeps the connection alive for the whole lookup.
  std::shared_ptr<const es::ElasticSearch> conn = Elastic;
  if (!conn) return {};
  const std::string docID = netx::httpx::MakeID(IPAddress);
  // nlohmann reads a brace list as an object when each element is a pair starting with a string,
  // hence the doubled braces around "term" and "_id". The two plain strings under "_source" become
  // an array, which limits the answer to those fields.
  nlohmann::json query = {
      {"_source", {"Accounts.UserID", "Accounts.BasicAuthentication.UserPassword"}},
      {"query", {{"term", {{"_id", docID}}}}},
  };

  es::Storage store(conn, kAssetsIndex, false, std::move(ctx), std::chrono::seconds(2));
  es::Answer data;
  if (Error err = store.GenericSearch(json::Dump(query), data)) {
    logx::Error.Printf("Error from ES: %s", err);
    return {};
  }
  Error spent;
  const nlohmann::json body = es::Parse(data, data.hold, spent);
  // A discarded value is nlohmann's mark for text that failed to parse without throwing; either
  // sign of failure ends the lookup before the body is used.
  if (spent || body.is_discarded()) {
    logx::Error.Printf("Error unmarshalling query response: %s",
                       spent ? spent.Message() : std::string("the answer is no JSON"));
    return {};
  }
  if (!body.is_object()) {
    logx::Error.Print("Error unmarshalling query response: not a JSON object");
    return {};
  }
  try {
    auto hits = body.find("hits");
    if (hits == body.end() || hits->is_null()) {
      logx::Error.Printf("Error, no credential hits for device at IP Address: %+v", fmt::Quote(docID));
      return {};
    }
    // Elasticsearch nests the list of documents as "hits" inside "hits". A missing inner member
    // makes `at` throw, which ends in the catch below.
    const nlohmann::json& list = hits->at("hits");
    if (!list.is_array()) throw std::runtime_error("\"hits\".\"hits\" is not a list");
    for (const auto& hit : list) {
      const nlohmann::json& source = hit.at("_source");
      auto accounts = source.find("Accounts");
      if (accounts == source.end() || accounts->is_null()) continue;
      if (!accounts->is_array()) throw std::runtime_error("\"Accounts\" is not a list");
      // A document without accounts is passed over, not treated as an error: if the first hit has
      // an empty list and the second has one account, the second hit's account is returned.
      if (accounts->empty()) continue;
      const nlohmann::json& account = accounts->front();
      if (!account.is_object()) throw std::runtime_error("an account is not an object");
      const nlohmann::json& basic = account.at("BasicAuthentication");
      if (!basic.is_object()) throw std::runtime_error("\"BasicAuthentication\" is not an object");
      return {MemberText(account, "UserID"), MemberText(basic, "UserPassword")};
    }
  } catch (const std::exception& e) {
    // A document of another shape ends the lookup; only the failure and
    // where it was caught are logged, never the document (it may hold a
    // password).
    logx::Error.Printf("Panic : %s\n%s", e.what(), PanicConcealInfo(http::CurrentStack()));
    return {};
  }
  return {};
}

redfishclient::Credentials RedfishCredentials() {
  redfishclient::Credentials c;
  c.defaultCredential = Deployment().DefaultDeviceCredential;
  c.netmasks = Deployment().KnownEnclosures;
  {
    // Shared, and held only in this block while the enabled netmasks are copied. An entry whose
    // Enabled is unset counts as disabled.
    std::shared_lock lock(Ctx().settings.lock);
    for (const auto& m : Ctx().settings.netmasks)
      if (m && m->Netmask && m->Enabled.value_or(false)) c.netmasks.push_back(*m->Netmask);
  }
  // No stop token is passed, so the two-second limit is what bounds this search.
  if (Elastic) c.storedAccount = [](const std::string& address) { return GetCredForIPFromES(address); };
  return c;
}

}  // namespace veltrane::global
