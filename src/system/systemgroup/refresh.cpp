// The member refresh: address, host name and connection status of each
// member, and the credentials a client gives for members.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>

#include <nlohmann/json.hpp>

#include "asset/asset.h"
#include "global/escredentials.h"
#include "global/settings.h"
#include "libs/es/es.h"
#include "libs/logx/log.h"
#include "libs/netx/httpx/collect.h"
#include "libs/netx/httpx/requestlog.h"
#include "libs/netx/httpx/uri.h"
#include "libs/osx/hostname.h"
#include "platform/fmt/fmt.h"
#include "system/systemgroup/credentials.h"
#include "system/systemgroup/group.h"
#include "system/systemgroup/url.h"

namespace veltrane::system::systemgroup {

namespace {

constexpr int kProbeTimeoutSeconds = 20;
// A refresh probes this many members at once and ends within this time,
// however many members there are and however slowly they answer: it runs
// while the groups are held for the change.
constexpr int kProbeWorkers = 16;
constexpr std::chrono::seconds kRefreshDeadline{30};

// The address of a member: the "IPAddress" query value when there is one,
// else the host of its URL without port and brackets.
std::string MemberAddress(const URL& u, bool parsed) {
  if (!parsed) return {};
  std::string a = u.QueryValue("IPAddress");
  return a.empty() ? u.Hostname() : a;
}

std::string HostForURL(const std::string& address) {
  return IsIPv6Literal(address) ? "[" + address + "]" : address;
}

// The asset that keeps an accepted credential for the address.
std::string CredentialAsset(const std::string& address, const std::string& user, const std::string& password) {
  nlohmann::json info = {
      {"ID", address},
      {"Status",
       {{"Health", nlohmann::json::array({{{"ID", 0}, {"Name", "Unknown"}}})},
        {"State", {{"ID", 65545}, {"Name", "Unauthorized"}}}}},
      {"SystemType", {{"ID", 0}, {"Name", "Unknown"}}},
  };
  asset::AssetPtr a =
      asset::NewAsset(netx::httpx::MakeID(address), "Unknown", "Full Device Asset Information", 0, 0, std::move(info));
  asset::Account acct;
  acct.UserID = user;
  acct.BasicAuthentication = std::make_shared<asset::BasicAuthentication>();
  acct.BasicAuthentication->UserPassword = password;
  a->Accounts = std::vector<asset::Account>{acct};
  return json::Marshal(*a);
}

}  // namespace

std::string extractDeviceIDFromSelf(std::string_view self) {
  std::size_t start = 0;
  for (int i = 0; i < 5; ++i) {
    const std::size_t slash = self.find('/', start);
    if (slash == std::string_view::npos) return {};
    start = slash + 1;
  }
  const std::size_t end = self.find('/', start);
  return std::string(self.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
}

void scanUpdateStatus(GroupTable* data, const std::string& resourceID, const std::string& status) {
  if (!data) return;
  for (auto& [id, g] : *data) {
    if (!g) continue;
    for (Resource& m : g->Resources) {
      if (!m.Self || extractDeviceIDFromSelf(*m.Self) != resourceID) continue;
      if (m.ConnectionStatus) logx::Debug.Printf("Previous Status: %s", *m.ConnectionStatus);
      m.ConnectionStatus = status;
    }
  }
}

bool updateResourcesListAttributes(std::vector<Resource>& resources, bool useCred, GroupTable* data,
                                   const std::function<bool()>& stop) {
  int storage = 0, compute = 0, redfish = 0, dralt = 0;
  const auto until = std::chrono::steady_clock::now() + kRefreshDeadline;
  const auto late = [&] { return std::chrono::steady_clock::now() >= until; };
  const MemberCredentials creds = CurrentCredentials();
  // What was found for an address or a probe serves every member that
  // shares it.
  std::map<std::string, std::string> hostNames, authorizations;
  std::map<std::string, std::size_t> shared;  // probe URL -> its request (members without credentials of their own)
  // The probes: one per probe URL, and one for each member that gives
  // credentials of its own.
  std::vector<httpclient::Request> requests;
  struct Given {
    std::string user, password;
  };
  std::vector<std::optional<Given>> givenOf;             // per request
  std::vector<std::optional<std::size_t>> probeOf(resources.size());  // per member: its request
  for (std::size_t i = 0; i < resources.size(); ++i) {
    Resource& m = resources[i];
    if (stop && stop()) {
      logx::Info.Print("Group member refresh stopped: the client left");
      break;
    }
    if (!m.Self) continue;
    const std::string& self = *m.Self;
    if (self.find("Storage") != std::string::npos)
      ++storage;
    else if (self.find("Compute") != std::string::npos)
      ++compute;

    URL u;
    const bool parsed = ParseURL(self, u);
    const std::string address = MemberAddress(u, parsed);
    m.IPAddress = address;
    if (!m.Hostname || m.Hostname->empty()) {
      auto [it, fresh] = hostNames.try_emplace(address);
      // Past the refresh's deadline a member is named by its address.
      if (fresh && !address.empty() && !late()) {
        std::string name = osx::LookupHostNameFromIPAddress(address);
        if (!name.empty() && name.back() == '.') name.pop_back();
        it->second = std::move(name);
      }
      m.Hostname = it->second.empty() ? address : it->second;
    }

    const bool isRedfish = parsed && !u.QueryValue("IPAddress").empty();
    std::string probe;
    if (isRedfish) {
      probe = "https://" + HostForURL(address) + ":443/redfish/v1/Chassis/Enclosure/";
      ++redfish;
    } else {
      probe = self;
      ++dralt;
    }

    // Given credentials count only when both are there and not empty.
    std::string givenUser, givenPassword;
    if (useCred && m.UserID && m.Password) {
      logx::Debug.Print("Credentials entered with PUT");
      givenUser = *m.UserID;
      givenPassword = *m.Password;
    }
    m.UserID.reset();
    m.Password.reset();
    const bool given = !givenUser.empty() && !givenPassword.empty();

    URL pu;
    if (!ParseURL(probe, pu) || (pu.scheme != "http" && pu.scheme != "https") || pu.host.empty()) {
      logx::Error.Printf("Error creating http.Request:%+v", fmt::Sprintf("parse %q: not an http or https URL", probe));
      continue;
    }
    if (!given) {
      auto [it, fresh] = shared.try_emplace(probe, requests.size());
      probeOf[i] = it->second;
      if (!fresh) continue;
    } else {
      probeOf[i] = requests.size();
    }
    httpclient::Request req{.method = "HEAD", .url = probe};
    if (given) {
      req.header.Set("Authorization", httpclient::BasicAuth(givenUser, givenPassword));
      givenOf.push_back(Given{std::move(givenUser), std::move(givenPassword)});
    } else {
      auto [it, fresh] = authorizations.try_emplace(pu.scheme + "://" + pu.host);
      if (fresh) it->second = creds.DeviceAuthorization(probe);
      if (!it->second.empty()) req.header.Set("Authorization", it->second);
      givenOf.emplace_back();
    }
    requests.push_back(std::move(req));
  }

  // The probes run side by side, all within the refresh's deadline; a
  // client that leaves stops them.
  // Only each probe's status is kept; its answer is dropped as it comes.
  std::vector<std::optional<std::string>> statusOf(requests.size());  // none: the probe was not made
  if (!requests.empty()) {
    std::stop_source halt;
    std::jthread watch([&](std::stop_token done) {
      std::mutex mu;
      std::condition_variable_any cv;
      std::unique_lock lk(mu);
      while (!done.stop_requested()) {
        if (late() || (stop && stop())) {
          halt.request_stop();
          return;
        }
        cv.wait_for(lk, done, std::chrono::milliseconds(100), [] { return false; });
      }
    });
    netx::httpx::CollectEach(
        requests, kProbeTimeoutSeconds, kProbeWorkers, halt.get_token(), netx::httpx::DiscoveryBudget(),
        [&](netx::httpx::URLCollectionData& d, json::Hold&) {
          if (d.Index >= requests.size()) return;
          std::string& status = statusOf[d.Index].emplace();
          // Only the status counts: a body larger than a probe needs is
          // not read, and its status stands.
          if (d.Err && !(netx::httpx::DiscoveryTooLarge(d.Err) && d.Response)) {
            status = kConnectionUnknown;
            if (d.Response)
              logx::Info.Printf("Error response from the device, response.Status: %s",
                                netx::httpx::LoggedEcho(d.Response->status));
          } else if (d.Response && d.Response->statusCode == 200) {
            status = kConnectionOK;
          } else if (d.Response && d.Response->statusCode == 401) {
            status = kConnectionUnauthorized;
          } else {
            status = kConnectionUnknown;
          }
        },
        false, netx::httpx::kProbeAnswerBytes);
  }

  for (std::size_t i = 0; i < resources.size(); ++i) {
    if (!probeOf[i]) continue;
    Resource& m = resources[i];
    const std::size_t k = *probeOf[i];
    // A probe the deadline left undone: the member's state is not known.
    std::string status = statusOf[k] ? *statusOf[k] : late() ? std::string(kConnectionUnknown) : std::string();
    logx::Debug.Printf("Connection Status: %s", status);
    if (givenOf[k] && status == kConnectionOK) {
      logx::Info.Print("Preparing to update credentials into Assets");
      const auto conn = global::Elastic;
      if (!conn || late()) {
        status = kConnectionUnauthorized;
      } else {
        const std::string address = m.IPAddress ? *m.IPAddress : std::string();
        es::Storage store(conn, global::kAssetsIndex, false, {}, std::chrono::seconds(2));
        const std::string doc = CredentialAsset(address, givenOf[k]->user, givenOf[k]->password);
        if (Error err = store.InsertOrFullUpdate(doc, netx::httpx::MakeID(address))) {
          status = kConnectionUnauthorized;
          logx::Error.Printf("Error inserting Asset Info with credentials from System Groups: %+v", err.Message());
        } else {
          logx::Info.Print("Insert of credntails successful");
          scanUpdateStatus(data, extractDeviceIDFromSelf(*m.Self), status);
        }
      }
    }
    m.ConnectionStatus = status;
    if (status.empty()) m.ConnectionStatus.reset();
  }
  return (redfish > 0 && dralt > 0) || (storage > 0 && compute > 0);
}

std::pair<GroupPtr, Error> NewGroup(const std::string& name, const std::string& description,
                                    std::vector<Resource> resources, const std::function<bool()>& stop) {
  auto [id, err] = global::UUIDGenerator();
  if (err) return {nullptr, err};
  auto g = std::make_shared<Group>();
  g->HTTPInformationSchema = instanceHTTPInformationSchema();
  g->ID = id;
  g->Name = name;
  g->Description = description;
  g->MixedResourceTypes = updateResourcesListAttributes(resources, false, nullptr, stop);
  g->Resources = std::move(resources);
  return {g, {}};
}

}  // namespace veltrane::system::systemgroup
