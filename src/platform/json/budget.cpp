#include "platform/json/budget.h"

#include <algorithm>
#include <limits>

#include <nlohmann/json.hpp>

#include "platform/json/parse.h"

namespace veltrane::json {

bool Budget::Take(std::size_t n) {
  const std::size_t total = Total();
  std::size_t used = used_.load(std::memory_order_relaxed);
  do {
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
    other.held_ = 0;
  }
  return *this;
}

bool Hold::Take(std::size_t n) {
  if (budget_ && !budget_->Take(n)) return false;
  held_ += n;
  return true;
}

void Hold::Give(std::size_t n) {
  n = std::min(n, held_);
  held_ -= n;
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
  other.held_ = 0;
}

std::size_t Hold::Left() const { return budget_ ? budget_->Left() : std::numeric_limits<std::size_t>::max(); }

template <class J>
J ParseHeld(std::string_view text, Hold& hold, bool& spent, bool* never) {
  spent = false;
  if (never) *never = false;
  const std::size_t cap = hold.budget() ? hold.Left() / kValueBytes : kNoValueLimit;
  std::size_t values = 0;
  J j = ParseOrDiscarded<J>(text, cap, &values);
  if (values > cap || (hold.budget() && !hold.Take(values * kValueBytes))) {
    spent = true;
    if (never) {
      const std::size_t total = hold.budget()->Total();
      const std::size_t room = (total - std::min(total, hold.Held())) / kValueBytes;
      *never = CountValues(text, room) > room;
    }
    return J(J::value_t::discarded);
  }
  return j;
}

template nlohmann::json ParseHeld<nlohmann::json>(std::string_view, Hold&, bool&, bool*);
template nlohmann::ordered_json ParseHeld<nlohmann::ordered_json>(std::string_view, Hold&, bool&, bool*);

}  // namespace veltrane::json
