/*
 * Meters the memory of reading and parsing JSON against a shared byte count. A Hold draws on its
 * Budget's atomic counter and remembers its share, so that its destructor can return it. Append
 * and Reserve charge a body's storage as it grows; ParseHeld charges the text's values before
 * building the tree. A reader out of room can call WaitForRoom, which drops its share and claims
 * the budget, holding off newcomers.
 */
#include "platform/json/budget.h"

#include <malloc.h>

#include <algorithm>
#include <cstdio>
#include <limits>
#include <thread>

#include <nlohmann/json.hpp>

#include "platform/json/parse.h"

namespace veltrane::json {

Budget::Budget(std::size_t bytes) : total_(bytes) {}

bool Budget::Take(std::size_t n, bool inClaim) {
  if (n == 0) return true;
  if (!inClaim && Claimed()) return false;
  const std::size_t total = Total();
  std::size_t used = used_.load(std::memory_order_relaxed);
  do {
    // SetTotal may leave the total below what is in use; min() then makes the room 0 instead of
    // wrapping. A failed exchange reloads `used`, so the room is checked again.
    if (n > total - std::min(used, total)) return false;
  } while (!used_.compare_exchange_weak(used, used + n, std::memory_order_relaxed));
  return true;
}

std::size_t Budget::Left() const {
  const std::size_t total = Total();
  const std::size_t used = used_.load(std::memory_order_relaxed);
  return used >= total ? 0 : total - used;
}

Hold& Hold::operator=(Hold&& other) noexcept {
  if (this != &other) {
    Release();
    budget_ = other.budget_;
    held_ = other.held_;
    peak_ = other.peak_;
    spare_ = other.spare_;
    other.held_ = other.spare_ = 0;
  }
  return *this;
}

bool Hold::Take(std::size_t n) {
  // Spare bytes are already part of held_, so only the rest is charged: with 100 spare, taking 150
  // adds 50 to held_ and leaves none spare.
  const std::size_t fromSpare = std::min(spare_, n);
  const std::size_t more = n - fromSpare;
  // A reader under way goes on while another waits for room; a new one
  // waits behind it.
  if (more && budget_ && !budget_->Take(more, held_ > 0)) return false;
  spare_ -= fromSpare;
  held_ += more;
  peak_ = std::max(peak_, held_);
  return true;
}

bool Hold::Prepay(std::size_t n) {
  if (spare_ >= n) return true;
  const std::size_t more = n - spare_;
  if (budget_ && !budget_->Take(more, held_ > 0)) return false;
  held_ += more;
  spare_ = n;
  peak_ = std::max(peak_, held_);
  return true;
}

bool Hold::WaitForRoom(std::size_t need, const std::stop_token& stop, std::chrono::steady_clock::time_point deadline) {
  // Letting go before waiting keeps two waiting readers from each sitting on bytes the other
  // needs.
  Release();
  if (!budget_) return true;
  constexpr auto kPoll = std::chrono::milliseconds(5);
  auto over = [&] { return stop.stop_requested() || std::chrono::steady_clock::now() >= deadline; };
  while (!budget_->TryClaim()) {
    if (over()) return false;
    std::this_thread::sleep_for(kPoll);
  }
  // Once claimed, the room is tried at least once, even when the deadline has passed.
  bool got = false;
  while (!(got = budget_->Take(need, true)) && !over()) std::this_thread::sleep_for(kPoll);
  budget_->Unclaim();
  if (!got) return false;
  held_ = spare_ = need;
  peak_ = std::max(peak_, held_);
  return true;
}

void GiveBackAfter(std::size_t peak) {
  if (peak >= (std::size_t{1} << 20)) malloc_trim(0);
}

void Hold::Give(std::size_t n) {
  n = std::min(n, held_);
  held_ -= n;
  // Keeps spare_ within held_, shrinking it only when it must: held 100 and spare 80, giving 30
  // leaves both at 70.
  spare_ = std::min(spare_, held_);
  if (budget_) budget_->Give(n);
}

void Hold::Release() { Give(held_); }

void Hold::Merge(Hold& other) {
  if (other.budget_ != budget_) {
    // Of another budget: taken here, given back there.
    if (Take(other.held_)) other.Release();
    return;
  }
  held_ += other.held_;
  peak_ = std::max(peak_, held_);
  other.held_ = 0;
}

std::size_t Hold::Left() const {
  // The budget counts spare bytes as used, so they are added back.
  return budget_ ? budget_->Left() + spare_ : std::numeric_limits<std::size_t>::max();
}

bool Reserve(std::string& body, std::size_t length, Hold& hold) {
  if (length <= body.capacity()) return true;
  // Storage inside the text itself (short texts) costs nothing more.
  const std::size_t local = std::string().capacity();
  const std::size_t old = body.capacity() > local ? body.capacity() : 0;
  if (!hold.Take(length)) {
    std::string().swap(body);
    hold.Give(old);
    return false;
  }
  body.reserve(length);
  hold.Give(old);  // the old storage is freed
  return true;
}

bool Append(std::string& body, std::string_view piece, Hold& hold) {
  const std::size_t need = body.size() + piece.size();
  if (need > body.capacity()) {
    // Doubling, unless only what is needed has room.
    std::size_t grow = std::max(body.capacity() * 2, need);
    // A full body of 1000 bytes that gets 24 more asks for 2000, or for 1024 when fewer than 2000
    // are left.
    if (grow > need && hold.Left() < grow) grow = need;
    if (!Reserve(body, grow, hold)) return false;
  }
  body.append(piece);
  return true;
}

template <class J>
J ParseHeld(std::string_view text, Hold& hold, bool& spent, bool* never) {
  spent = false;
  if (never) *never = false;
  // The values are counted and taken before anything is built, so that
  // readers parsing at once never build more than the budget together.
  // What the hold keeps spare (Prepay) is drawn on first.
  const std::size_t cap = hold.budget() ? hold.Left() / kValueBytes : kNoValueLimit;
  const TextShape shape = ShapeOf(text, cap);
  if (shape.tooDeep) return J(J::value_t::discarded);
  const std::size_t cost = shape.values * kValueBytes;
  // Take can still fail after the count fits, when another reader draws on the budget in between.
  if (shape.values > cap || !hold.Take(cost)) {
    spent = true;
    if (never) {
      // The first count stopped at cap + 1, so the text is counted again against the total less
      // what this hold has used: 8000 bytes with 800 used leave room for 90 values.
      const std::size_t total = hold.budget()->Total();
      const std::size_t own = hold.Held() - hold.Spare();  // what the parse would not use
      const std::size_t room = (total - std::min(total, own)) / kValueBytes;
      *never = ShapeOf(text, room).values > room;
    }
    return J(J::value_t::discarded);
  }
  J j = ParseShaped<J>(text);
  if (j.is_discarded()) hold.Give(cost);
  return j;
}

template nlohmann::json ParseHeld<nlohmann::json>(std::string_view, Hold&, bool&, bool*);
template nlohmann::ordered_json ParseHeld<nlohmann::ordered_json>(std::string_view, Hold&, bool&, bool*);

}  // namespace veltrane::json
