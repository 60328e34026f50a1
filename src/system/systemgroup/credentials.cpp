/*
 * Takes a copy of the service's credential settings and works out from it what may be sent to one
 * member. CurrentCredentials fills the copy, and the other methods read it, while Stored asks the
 * search engine at each call. Both Authorization texts pass through For, which refuses a URL that
 * is not https or has no host.
 */
#include "system/systemgroup/credentials.h"

#include "global/deployment.h"
#include "global/escredentials.h"
#include "platform/httpclient/httpclient.h"
#include "platform/text/base64.h"
#include "system/systemgroup/url.h"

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

redfishclient::Credentials MemberCredentials::Client() const {
  redfishclient::Credentials rc;
  rc.defaultCredential = defaultCredential;
  rc.netmasks = netmasks;
  // The lambda holds this object's address, so the result must not outlive the object.
  if (store) rc.storedAccount = [this](const std::string& address) { return Stored(address); };
  return rc;
}

redfishclient::DeviceCred MemberCredentials::For(const std::string& url) const {
  URL u;
  if (!ParseURL(url, u) || u.scheme != "https" || u.host.empty()) return {};
  return redfishclient::DeviceCredFor(Client(), u.host);
}

std::string MemberCredentials::DeviceAuthorization(const std::string& url) const {
  const redfishclient::DeviceCred c = For(url);
  return c.known ? c.authorization : std::string();
}

std::string MemberCredentials::PeerAuthorization(const std::string& url) const {
  // For serves here only as the test for a known device; its device authorization is dropped.
  if (peerCredential.empty() || !For(url).known) return {};
  return "Basic " + peerCredential;
}

std::pair<std::string, std::string> MemberCredentials::InventoryAccount(const std::string& address) const {
  const auto stored = Stored(address);
  redfishclient::Credentials rc = Client();
  // Reuses the account already looked up, so the device check asks for no second lookup.
  rc.storedAccount = [&stored](const std::string&) { return stored; };
  if (!redfishclient::KnownDevice(rc, address)) return {};
  if (!stored.first.empty() && !stored.second.empty()) return stored;
  std::string decoded;
  if (defaultCredential.empty() || !text::Base64Decode(defaultCredential, decoded, false)) return {};
  // Splits at the first colon: "admin:a:b" gives "admin" and "a:b".
  const std::size_t colon = decoded.find(':');
  if (colon == std::string::npos) return {decoded, ""};
  return {decoded.substr(0, colon), decoded.substr(colon + 1)};
}

}  // namespace veltrane::system::systemgroup
