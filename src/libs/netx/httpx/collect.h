// Batches of outgoing requests run by a fixed number of workers, one result
// record per request performed. Single requests are a batch of one with one
// worker.
#pragma once

#include <memory>
#include <stop_token>
#include <string>
#include <vector>

#include "platform/error/error.h"
#include "platform/httpclient/httpclient.h"

namespace veltrane::netx::httpx {

// The result of one outgoing request.
struct URLCollectionData {
  std::string URL;   // the request's URL as text
  std::string Byte;  // the whole body; what was read when reading failed
  std::shared_ptr<const httpclient::Response> Response;  // null when no response came
  Error Err;  // none on success (any status); else transport, TLS, time limit or read error
  std::size_t Index = 0;  // the position of its request in the batch
};

// Performs one request on a connection of its own with "Connection: close";
// `timeout` seconds bound connecting and the whole exchange (0: no limit).
// A stop requested on `stop` cancels the exchange.
httpclient::Result CollectURL(int timeout, const httpclient::Request& req, std::stop_token stop = {});

// Performs the requests with `threads` workers (fewer than one counts as one)
// and returns one record per request performed, in the order they finished.
// A request whose URL is empty or has no path is left out and gets no record.
// Once a stop is requested on `stop`, the exchanges under way are cancelled
// and no further request starts (those left out get no record).
std::vector<URLCollectionData> CollectRequests(const std::vector<httpclient::Request>& requests, int timeout,
                                               int threads, std::stop_token stop = {});

}  // namespace veltrane::netx::httpx
