#include "libs/auth/throttle.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>
#include <thread>

namespace veltrane::auth {

namespace {

// Rounded up, so that a refusal never arrives just before the opening.
std::chrono::milliseconds Until(SignInThrottle::Clock::time_point open, SignInThrottle::Clock::time_point now) {
  return std::max(std::chrono::ceil<std::chrono::milliseconds>(open - now), std::chrono::milliseconds(1));
}

}  // namespace

std::string SignInThrottle::SourceOf(std::string_view ip) {
  if (ip.find(':') == std::string_view::npos) return std::string(ip);
  const std::string text(ip.substr(0, ip.find('%')));
  unsigned char a[16];
  if (inet_pton(AF_INET6, text.c_str(), a) != 1) return std::string(ip);
  std::memset(a + 8, 0, 8);
  char out[INET6_ADDRSTRLEN];
  if (!inet_ntop(AF_INET6, a, out, sizeof out)) return std::string(ip);
  return std::string(out) + "/64";
}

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

SignInThrottle::UserEntry* SignInThrottle::GetUser(const std::string& user, Clock::time_point now) {
  auto it = users_.find(user);
  if (it == users_.end()) {
    if (users_.size() >= kMaxEntries) {
      std::erase_if(users_, [&](const auto& e) { return now - e.second.window >= period_; });
      // Every user name of the table is being guessed this period: a new
      // one is not let in before the next (forgetting one would give its
      // guessers their turns back).
      if (users_.size() >= kMaxEntries) return nullptr;
    }
    it = users_.emplace(user, UserEntry{now, 0}).first;
  }
  UserEntry& u = it->second;
  if (now - u.window >= period_) u = UserEntry{now, 0};
  return &u;
}

bool SignInThrottle::Trusted(const std::string& source, const std::string& user, Clock::time_point now) {
  auto it = signedIn_.find(source + '\n' + user);
  return it != signedIn_.end() && now - it->second < trust_;
}

void SignInThrottle::Trust(const std::string& source, const std::string& user, Clock::time_point now) {
  std::string key = source + '\n' + user;
  if (auto it = signedIn_.find(key); it != signedIn_.end()) {
    it->second = now;
    return;
  }
  if (signedIn_.size() >= kMaxEntries) {
    std::erase_if(signedIn_, [&](const auto& e) { return now - e.second >= trust_; });
    if (signedIn_.size() >= kMaxEntries)
      signedIn_.erase(std::min_element(signedIn_.begin(), signedIn_.end(),
                                       [](const auto& a, const auto& b) { return a.second < b.second; }));
  }
  signedIn_.emplace(std::move(key), now);
}

SignInThrottle::Attempt::Attempt(SignInThrottle& t, std::string_view source, std::string user)
    : t_(t), source_(SourceOf(source)), user_(std::move(user)) {
  constexpr int kSpins = 16;
  int spins = 0;
  std::unique_lock lock(t_.mu_);
  const Clock::time_point deadline = Clock::now() + kCheckWait;
  // A source that signed in as the user before takes no turn of the user name.
  const bool byName = !user_.empty() && !t_.Trusted(source_, user_, Clock::now());
  for (;;) {
    const Clock::time_point now = Clock::now();
    Entry& s = t_.Get(t_.sources_, source_, now);
    if (s.open > now) {
      wait_ = Until(s.open, now);
      return;
    }
    UserEntry* u = nullptr;
    if (byName) {
      u = t_.GetUser(user_, now);
      if (!u) {
        wait_ = t_.period_;
        return;
      }
      if (u->checks >= kUserChecks) {
        wait_ = Until(u->window + t_.period_, now);
        return;
      }
    }
    if (!s.checking) {
      s.checking = true;
      checking_ = true;
      if (u) {
        ++u->checks;
        userCounted_ = true;
        userWindow_ = u->window;
      }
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
    if (t_.waiting_ >= kMaxSleepers) {
      // Enough attempts wait already (each holds a thread): come back later.
      wait_ = kCheckWait;
      return;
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
  }
  if (sleepers) t_.done_.notify_all();
}

void SignInThrottle::Attempt::Succeeded() {
  if (checking_) {
    std::lock_guard lock(t_.mu_);
    const Clock::time_point now = Clock::now();
    if (!user_.empty()) t_.Trust(source_, user_, now);
    // Right credentials are no guess: the user name's check is given back.
    if (userCounted_)
      if (auto u = t_.users_.find(user_); u != t_.users_.end() && u->second.window == userWindow_ && u->second.checks)
        --u->second.checks;
    userCounted_ = false;
  }
  Done();
}

std::chrono::milliseconds SignInThrottle::Attempt::Failed() {
  std::lock_guard lock(t_.mu_);
  const Clock::time_point now = Clock::now();
  Entry& s = t_.Get(t_.sources_, source_, now);
  s.lastFailure = now;
  s.open = std::max(s.open, now + t_.period_);
  return t_.period_;
}

void SignInThrottle::Reset() {
  std::lock_guard lock(mu_);
  sources_.clear();
  users_.clear();
  signedIn_.clear();
}

SignInThrottle& Throttle() {
  static SignInThrottle t;
  return t;
}

}  // namespace veltrane::auth
