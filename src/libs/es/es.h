// The search-engine connection and the per-call handle on one index.
//
// This is the part the credential lookup needs: the connection record, its
// creation and the search on one index through its alias. The set-up of the
// indices and the document operations build on it.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error/error.h"

namespace veltrane::es {

// The one search-engine connection: the cluster's node addresses
// ("http://" address ":9200") and the account to use.
struct ElasticSearch {
  std::vector<std::string> addresses;
  std::string username;
  std::string password;
};

// Makes the connection; fails (logged "Error creating ES client") when there
// is no address or an address is not an http or https URL.
Error New(std::vector<std::string> addresses, std::string username, std::string password,
          std::shared_ptr<const ElasticSearch>& out);

// A handle on one index, made per call.
struct Storage {
  Storage(std::shared_ptr<const ElasticSearch> conn, std::string index, bool dataStream, std::stop_token ctx,
          std::chrono::milliseconds timeout);

  std::shared_ptr<const ElasticSearch> es;
  std::string index;
  std::string alias;  // index + "-alias"
  bool dataStream = false;
  std::stop_token ctx;
  std::chrono::milliseconds timeout;

  // Searches the alias with `query` (a JSON search body). `data` receives the
  // response body when the status is below 300 or is 404; another status is
  // the error "GenericSearch: Error in retrieve response: ..."; an absent
  // query gives no data and no error.
  Error GenericSearch(std::optional<std::string_view> query, std::string& data) const;
};

}  // namespace veltrane::es
