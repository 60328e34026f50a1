#include "platform/json/budget.h"

#include <malloc.h>

#include <algorithm>
#include <cstdio>
#include <limits>

#include <nlohmann/json.hpp>

#include "platform/json/parse.h"

namespace veltrane::json {

Budget::Budget(std::size_t bytes) : total_(bytes) {}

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
    peak_ = other.peak_;
    other.held_ = 0;
  }
  return *this;
}

bool Hold::Take(std::size_t n) {
  if (budget_ && !budget_->Take(n)) return false;
  held_ += n;
  peak_ = std::max(peak_, held_);
  return true;
}

void GiveBackAfter(std::size_t peak) {
  if (peak >= (std::size_t{1} << 20)) malloc_trim(0);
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
  peak_ = std::max(peak_, held_);
  other.held_ = 0;
}

std::size_t Hold::Left() const { return budget_ ? budget_->Left() : std::numeric_limits<std::size_t>::max(); }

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
  if (body.size() + piece.size() > body.capacity() &&
      !Reserve(body, std::max(body.capacity() * 2, body.size() + piece.size()), hold))
    return false;
  body.append(piece);
  return true;
}

template <class J>
J ParseHeld(std::string_view text, Hold& hold, bool& spent, bool* never) {
  spent = false;
  if (never) *never = false;
  // The values are counted and taken before anything is built, so that
  // readers parsing at once never build more than the budget together.
  const std::size_t cap = hold.budget() ? hold.Left() / kValueBytes : kNoValueLimit;
  const TextShape shape = ShapeOf(text, cap);
  if (shape.tooDeep) return J(J::value_t::discarded);
  const std::size_t cost = shape.values * kValueBytes;
  if (shape.values > cap || !hold.Take(cost)) {
    spent = true;
    if (never) {
      const std::size_t total = hold.budget()->Total();
      const std::size_t room = (total - std::min(total, hold.Held())) / kValueBytes;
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
