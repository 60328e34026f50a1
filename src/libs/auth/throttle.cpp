#include "libs/auth/throttle.h"

#include <algorithm>
#include <thread>

namespace veltrane::auth {

SignInThrottle::Entry& SignInThrottle::Get(Table& t, const std::string& key, Clock::time_point now) {
  auto it = t.find(key);
  if (it != t.end()) return it->second;
  if (t.size() >= kMaxEntries) {
    std::erase_if(t, [&](const auto& e) { return !e.second.checking && e.second.open <= now && !Recent(e.second, now); });
    if (t.size() >= kMaxEntries) {
      // Full of recent failures: the idle entry whose last failure is oldest goes.
      auto oldest = t.end();
      for (auto i = t.begin(); i != t.end(); ++i)
        if (!i->second.checking && (oldest == t.end() || i->second.lastFailure < oldest->second.lastFailure))
          oldest = i;
      if (oldest != t.end()) t.erase(oldest);
    }
  }
  return t[key];
}

SignInThrottle::Attempt::Attempt(SignInThrottle& t, std::string source, std::string user)
    : t_(t), source_(std::move(source)), user_(std::move(user)) {
  constexpr int kSpins = 16;
  int spins = 0;
  std::unique_lock lock(t_.mu_);
  const Clock::time_point deadline = Clock::now() + kCheckWait;
  for (;;) {
    const Clock::time_point now = Clock::now();
    Entry& s = t_.Get(t_.sources_, source_, now);
    // The user name's turn counts for sources that failed lately.
    Entry* u = nullptr;
    if (!user_.empty() && t_.Recent(s, now)) u = &t_.Get(t_.users_, user_, now);
    const Clock::time_point open = u ? std::max(s.open, u->open) : s.open;
    if (open > now) {
      // Rounded up, so that the refusal never arrives just before the opening.
      wait_ = std::max(std::chrono::ceil<std::chrono::milliseconds>(open - now), std::chrono::milliseconds(1));
      return;
    }
    if (!s.checking && !(u && u->checking)) {
      s.checking = true;
      checking_ = true;
      if (u) u->checking = userTurn_ = true;
      return;
    }
    // A check takes microseconds: a few turns of yielding usually see it
    // end, which costs less than sleeping and being woken.
    if (spins < kSpins) {
      ++spins;
      lock.unlock();
      std::this_thread::yield();
      lock.lock();
      continue;
    }
    ++t_.waiting_;
    const std::cv_status slept = t_.done_.wait_until(lock, deadline);
    --t_.waiting_;
    if (slept == std::cv_status::timeout && Clock::now() >= deadline) {
      // Another check of this source takes long (a directory sign-in):
      // come back once it might be over.
      wait_ = kCheckWait;
      return;
    }
  }
}

SignInThrottle::Attempt::~Attempt() { Done(); }

void SignInThrottle::Attempt::Done() {
  if (!checking_) return;
  checking_ = false;
  bool sleepers = false;
  {
    std::lock_guard lock(t_.mu_);
    sleepers = t_.waiting_ > 0;
    const Clock::time_point now = Clock::now();
    if (auto s = t_.sources_.find(source_); s != t_.sources_.end()) {
      s->second.checking = false;
      // A source with nothing against it needs no entry.
      if (s->second.open <= now && !t_.Recent(s->second, now)) t_.sources_.erase(s);
    }
    if (userTurn_)
      if (auto u = t_.users_.find(user_); u != t_.users_.end()) u->second.checking = false;
  }
  if (sleepers) t_.done_.notify_all();
}

std::chrono::milliseconds SignInThrottle::Attempt::Failed() {
  std::lock_guard lock(t_.mu_);
  const Clock::time_point now = Clock::now();
  Entry& s = t_.Get(t_.sources_, source_, now);
  s.lastFailure = now;
  s.open = std::max(s.open, now + t_.period_);
  if (!user_.empty()) {
    Entry& u = t_.Get(t_.users_, user_, now);
    u.lastFailure = now;
    u.open = std::max(u.open, now + t_.period_);
  }
  return t_.period_;
}

void SignInThrottle::Reset() {
  std::lock_guard lock(mu_);
  sources_.clear();
  users_.clear();
}

SignInThrottle& Throttle() {
  static SignInThrottle t;
  return t;
}

}  // namespace veltrane::auth
