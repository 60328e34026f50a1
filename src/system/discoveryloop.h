// The access server's periodic discovery: every DiscoveryInvFrequency
// minutes one system query of its networks is stored in the search engine
// ("system-query"); now and then a full inventory of the devices found is
// stored too, one document per device ("varnex-full", "redfish-full"). At
// most 10 full inventories run at once.
//
//   system::StartDeviceDiscovery();   // start-up, type 17 with a search engine
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <vector>

#include "platform/http/http.h"
#include "system/systemquery.h"

namespace veltrane::system {

// The loop's clock (tests give their own).
class LoopClock {
 public:
  virtual ~LoopClock() = default;
  virtual std::chrono::steady_clock::time_point Now() = 0;
  // Waits until `t`; false when a stop was asked for first.
  virtual bool WaitUntil(std::chrono::steady_clock::time_point t, std::stop_token stop) = 0;
};
LoopClock& SystemClock();

// Ticks per periodic full inventory: 0 when the frequency is below 1, else
// the multiple when it is at least 1, else one a day.
int64_t FullInventoryMultiple(int64_t frequency, int64_t multiple);

// What the loop carries from tick to tick.
struct LoopState {
  int64_t ticks = 0;
  bool delay = false;       // the last stored tick took longer than the period
  bool firstDelay = true;   // no delayed tick has started an inventory yet
  int64_t multiple = 0;
};

// The end of a tick whose container has `members` members: counts it and,
// when it was stored, starts the inventories the state calls for (each by
// `startInventory`); `elapsed` is the tick's time, `frequency` the period in
// minutes read now.
void EndOfTick(LoopState& s, bool stored, size_t members, std::chrono::steady_clock::duration elapsed,
               int64_t frequency, const std::function<void()>& startInventory);

// The loop: ticks every `frequency` minutes (never when below 1), the first
// one period after the start; a tick that outlasts the period is followed at
// once by one more, the other missed ones dropped. A tick that fails is
// logged and the loop goes on. Returns when a stop is asked for.
void RunLoop(LoopClock& clock, int64_t frequency, const std::function<void()>& tick, std::stop_token stop);

// Full-inventory slots: true when all 10 are taken (none taken then).
bool increaseFullCounter();
void decreaseFullCounter();
int64_t FullCounter();

// Whether a link named in the document that `source` answered may be
// followed: only to the origin of that peer (scheme, address and port), and
// never to one of this host's own addresses (loopback included).
bool FollowedLink(std::string_view link, std::string_view source);

// One device document fetched from the instance that manages it and stored.
// The caller checked the link (FollowedLink); the peer credential goes only
// over TLS; only a 200 answer that decodes is stored.
void varnexfullDeviceDiscovery(const std::string& url, bool isRedfish);

// What a full inventory takes of its tick's request: the scheme and host of
// the links it builds.
struct TickOrigin {
  bool tls = false;
  std::string host;
};

// The full inventory of one tick's result, its members decoded one at a
// time; a link a member names is followed only as FollowedLink allows for
// the answer it came in.
void fullInvFunc(const std::shared_ptr<const Gathered>& result, const TickOrigin& tick);

// The first host address that accepts a connection on `port` (1 s each);
// empty when none does.
std::string getOnePingableIPFromHostIPs(int port);

// One tick of the loop with its state.
void DiscoveryTick(LoopState& s);

// The loop with the settings in force, on a thread of its own.
void StartDeviceDiscovery();

}  // namespace veltrane::system
