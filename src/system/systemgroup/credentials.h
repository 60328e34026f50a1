// The credentials the groups send to members: a stored account, the
// deployment's default device credential and the peer credential go only
// over HTTPS to a device the service knows, on the port it is known on
// (redfishclient::DeviceCredFor: 443, or the port the assets index holds
// with the address); TLS is checked by the transfer layer (CA file or the
// pinned key). A plain-HTTP URL, another port or an unknown address gets
// none; an empty setting sends nothing.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "libs/redfishclient/redfishclient.h"

namespace veltrane::system::systemgroup {

struct MemberCredentials {
  std::string defaultCredential;  // Base64 of "user:password"
  std::string peerCredential;     // Base64 of "user:password"
  std::vector<std::string> netmasks;
  bool store = false;  // a search engine holds accounts

  // The account the assets index keeps for the address (two empty texts
  // without one, or without a search engine).
  std::pair<std::string, std::string> Stored(const std::string& address) const;
  // The Authorization of a device request to `url`: the stored account,
  // else the default credential; "" when the URL may carry none.
  std::string DeviceAuthorization(const std::string& url) const;
  // The Authorization of a request to another instance at `url`: the peer
  // credential when the URL may carry one, else "".
  std::string PeerAuthorization(const std::string& url) const;
  // The user and password the playbooks use for a member: the stored
  // account when both parts are set, else the default credential's parts;
  // two empty texts for an unknown device.
  std::pair<std::string, std::string> InventoryAccount(const std::string& address) const;

 private:
  // The device credential rule for the host and port of an https `url`;
  // an unknown device for any other URL.
  redfishclient::DeviceCred For(const std::string& url) const;
  redfishclient::Credentials Client() const;
};

// The settings in force now.
MemberCredentials CurrentCredentials();

}  // namespace veltrane::system::systemgroup
