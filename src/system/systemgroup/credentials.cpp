#include "system/systemgroup/credentials.h"

#include "global/deployment.h"
#include "global/escredentials.h"
#include "platform/httpclient/httpclient.h"
#include "platform/text/base64.h"

namespace veltrane::system::systemgroup {

MemberCredentials CurrentCredentials() {
  MemberCredentials c;
  redfishclient::Credentials rc = global::RedfishCredentials();
  c.defaultCredential = std::move(rc.defaultCredential);
  c.netmasks = std::move(rc.netmasks);
  c.peerCredential = global::Deployment().PeerCredential;
  c.store = static_cast<bool>(global::Elastic);
  return c;
}

std::pair<std::string, std::string> MemberCredentials::Stored(const std::string& address) const {
  if (!store || address.empty()) return {};
  return global::GetCredForIPFromES(address);
}

bool MemberCredentials::Known(const std::string& address, const std::pair<std::string, std::string>& stored) const {
  redfishclient::Credentials rc;
  rc.netmasks = netmasks;
  rc.storedAccount = [&stored](const std::string&) { return stored; };
  return redfishclient::KnownDevice(rc, address);
}

std::string MemberCredentials::DeviceAuthorization(const std::string& address) const {
  const auto stored = Stored(address);
  if (!Known(address, stored)) return {};
  if (!stored.first.empty() && !stored.second.empty()) return httpclient::BasicAuth(stored.first, stored.second);
  if (defaultCredential.empty()) return {};
  return "Basic " + defaultCredential;
}

std::string MemberCredentials::PeerAuthorization(const std::string& address) const {
  if (peerCredential.empty() || !Known(address, Stored(address))) return {};
  return "Basic " + peerCredential;
}

std::pair<std::string, std::string> MemberCredentials::InventoryAccount(const std::string& address) const {
  const auto stored = Stored(address);
  if (!Known(address, stored)) return {};
  if (!stored.first.empty() && !stored.second.empty()) return stored;
  std::string decoded;
  if (defaultCredential.empty() || !text::Base64Decode(defaultCredential, decoded, false)) return {};
  const std::size_t colon = decoded.find(':');
  if (colon == std::string::npos) return {decoded, ""};
  return {decoded.substr(0, colon), decoded.substr(colon + 1)};
}

}  // namespace veltrane::system::systemgroup
