// What peers' answers may cost while they are read and parsed: a budget of
// bytes that the readers draw on, and the parse that counts a text's values
// against it before building anything. The enclosure reads of one client
// request, the search engine's answers being read at once, and the answers
// of one scan each draw on a budget of their own.
//
//   json::Budget budget(32 << 20);
//   json::Hold hold(budget);                    // what this reader holds
//   if (!hold.Take(piece.size())) ... past the budget
//   bool spent = false;
//   nlohmann::json doc = json::ParseHeld(body, hold, spent);   // values taken too
//   ...                                         // the hold gives all back when it ends
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <stop_token>
#include <string>
#include <string_view>

namespace veltrane::json {

// What a parsed value costs: about what the parser's tree spends on it (a
// "{}" of three bytes takes some 80 in the tree).
inline constexpr std::size_t kValueBytes = 80;

// A count of bytes that readers take from and give back, safe to share
// between threads. It sets nothing of the allocator: start-up gives large
// buffers pages of their own (src/main/main.cpp), so an answer's storage
// goes back to the system when it is freed.
class Budget {
 public:
  explicit Budget(std::size_t bytes);
  Budget(const Budget&) = delete;
  Budget& operator=(const Budget&) = delete;
  // Takes `n` bytes; false, taking nothing, when fewer are left, or when
  // another reader claims the budget and `inClaim` is not set.
  bool Take(std::size_t n, bool inClaim = true);
  // One reader at a time may claim the budget while it waits for room: no
  // reader that holds nothing yet takes while the claim stands, so that the
  // reads under way drain to the one that waits.
  bool TryClaim() { return !claimed_.exchange(true, std::memory_order_acq_rel); }
  void Unclaim() { claimed_.store(false, std::memory_order_release); }
  bool Claimed() const { return claimed_.load(std::memory_order_acquire); }
  // Gives back what was taken.
  void Give(std::size_t n) { used_.fetch_sub(n, std::memory_order_relaxed); }
  std::size_t Left() const;
  std::size_t Used() const { return used_.load(std::memory_order_relaxed); }
  std::size_t Total() const { return total_.load(std::memory_order_relaxed); }
  // A new total (what is held stays held).
  void SetTotal(std::size_t bytes) { total_.store(bytes, std::memory_order_relaxed); }

 private:
  std::atomic<std::size_t> total_;
  std::atomic<std::size_t> used_{0};
  std::atomic<bool> claimed_{false};
};

// What one reader holds of a budget: taken piece by piece, given back whole
// when the hold ends (or is released). A hold without a budget takes
// anything. Not shared between threads.
class Hold {
 public:
  Hold() = default;
  explicit Hold(Budget& budget) : budget_(&budget) {}
  Hold(Hold&& other) noexcept
      : budget_(other.budget_), held_(other.held_), peak_(other.peak_), spare_(other.spare_) {
    other.held_ = other.spare_ = 0;
  }
  Hold& operator=(Hold&& other) noexcept;
  Hold(const Hold&) = delete;
  Hold& operator=(const Hold&) = delete;
  ~Hold() { Release(); }

  // Takes `n` bytes, drawn first on what the hold keeps spare.
  bool Take(std::size_t n);
  // Gives back part of what is held (at most what is held).
  void Give(std::size_t n);
  // Gives back everything held.
  void Release();
  // Makes sure the hold keeps `n` bytes spare, for a parse to come: a
  // reader that holds room for its parse never finds the budget spent
  // while it parses (ParseHeld draws on them first).
  bool Prepay(std::size_t n);
  // What the hold has taken and not used yet.
  std::size_t Spare() const { return spare_; }
  // Gives back everything held, then waits until the budget has `need`
  // bytes free, claiming it meanwhile (Budget::TryClaim), and keeps them
  // spare for the read to start again. False, holding nothing, when `stop`
  // or `deadline` comes first. A hold without a budget never waits.
  bool WaitForRoom(std::size_t need, const std::stop_token& stop,
                   std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max());
  // Takes over what `other` holds of the same budget.
  void Merge(Hold& other);
  std::size_t Held() const { return held_; }
  // The most it held at once.
  std::size_t Peak() const { return peak_; }
  // What is left of the budget, and spare here (unbounded without one).
  std::size_t Left() const;
  Budget* budget() const { return budget_; }

 private:
  Budget* budget_ = nullptr;
  std::size_t held_ = 0;
  std::size_t peak_ = 0;
  std::size_t spare_ = 0;  // part of held_
};

// Gives the freed memory of large reads back to the system: after a read
// that held `peak` bytes or more (1 MiB), the allocator's free pages of
// every thread are returned (they would stay resident, one thread's pages
// unused by the others).
void GiveBackAfter(std::size_t peak);

// Appends `piece` to `body`, the body's storage taken from `hold` as it
// grows: the new storage while the old is still there, the old given back
// once freed. False, leaving `body` empty and its storage given back, when
// the budget has no room.
bool Append(std::string& body, std::string_view piece, Hold& hold);
// Makes room for `length` bytes in `body` at once (an answer's announced
// length, so that it never grows by steps), taken from `hold` the same way.
bool Reserve(std::string& body, std::size_t length, Hold& hold);

// The value of `text` with its values counted first (no tree is built for
// a text past the count): the values the budget has room for are taken into
// `hold`. A text that is no JSON, nests too deeply, or holds more values
// than the budget has room for is a discarded value; `spent` tells the last
// case, and `never`, when given, whether the text would not fit even when
// nothing but this hold drew on the budget. J is nlohmann::json or
// nlohmann::ordered_json.
template <class J>
J ParseHeld(std::string_view text, Hold& hold, bool& spent, bool* never = nullptr);

}  // namespace veltrane::json
