// The credentials the groups send to members: a stored account, the
// deployment's default device credential and the peer credential go only to
// an address the service knows as a device (inside an enabled netmask, or
// held by the assets index); an empty setting sends nothing.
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
  // Whether the address is a known device, given what the index holds for it.
  bool Known(const std::string& address, const std::pair<std::string, std::string>& stored) const;
  // The Authorization of a device request: the stored account, else the
  // default credential; "" for an unknown device or no credential.
  std::string DeviceAuthorization(const std::string& address) const;
  // The Authorization of a request to another instance: the peer credential
  // for a known device, else "".
  std::string PeerAuthorization(const std::string& address) const;
  // The user and password the playbooks use for a member: the stored
  // account when both parts are set, else the default credential's parts;
  // two empty texts for an unknown device.
  std::pair<std::string, std::string> InventoryAccount(const std::string& address) const;
};

// The settings in force now.
MemberCredentials CurrentCredentials();

}  // namespace veltrane::system::systemgroup
