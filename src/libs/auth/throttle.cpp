#include "libs/auth/throttle.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>
#include <thread>

#include "libs/logx/log.h"
#include "platform/file/file.h"
#include "platform/json/record.h"

namespace veltrane::auth {

namespace {

// Rounded up, so that a refusal never arrives just before the opening.
std::chrono::milliseconds Until(SignInThrottle::Clock::time_point open, SignInThrottle::Clock::time_point now) {
  return std::max(std::chrono::ceil<std::chrono::milliseconds>(open - now), std::chrono::milliseconds(1));
}

// The file of who signed in from where.
struct SignInRecord {
  std::string Source;
  std::string User;
  int64_t Time = 0;  // seconds since 1970
  static constexpr auto JSONFields() {
    return json::Describe(JSON_FIELD(SignInRecord, Source), JSON_FIELD(SignInRecord, User),
                          JSON_FIELD(SignInRecord, Time));
  }
};
struct SignInFile {
  std::vector<SignInRecord> SignIns;
  static constexpr auto JSONFields() { return json::Describe(JSON_FIELD(SignInFile, SignIns)); }
};

int64_t Seconds(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

class Steady final : public SignInThrottle::Time {
 public:
  SignInThrottle::Clock::time_point Now() override { return SignInThrottle::Clock::now(); }
  std::cv_status SleepUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                            SignInThrottle::Clock::time_point until) override {
    return cv.wait_until(lock, until);
  }
};

}  // namespace

SignInThrottle::Time& SignInThrottle::SteadyTime() {
  static Steady time;
  return time;
}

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

void SignInThrottle::DropUser(UserList::iterator it) {
  placesHeld_ -= it->line.size();
  userIndex_.erase(it->name);
  users_.erase(it);
}

SignInThrottle::UserEntry* SignInThrottle::GetUser(const std::string& user, bool failedLately, Clock::time_point now) {
  if (auto f = userIndex_.find(user); f != userIndex_.end()) {
    users_.splice(users_.end(), users_, f->second);
    return &*f->second;
  }
  // Names nobody asked for within a period and nobody waits for are done
  // with: a few go with each new name, least lately asked first.
  auto idle = [&](const UserEntry& u) { return now - u.window >= period_ && u.line.empty(); };
  for (int i = 0; i < 2 && !users_.empty() && idle(users_.front()); ++i) DropUser(users_.begin());
  if (userIndex_.size() >= kMaxUserNames) {
    // Full of names being checked: a source that failed lately gets no new
    // one; any other pushes out the name asked for least lately (whose
    // guessers may get this period's checks again).
    if (failedLately) return nullptr;
    DropUser(users_.begin());
  }
  users_.push_back(UserEntry{.name = user, .window = now});
  auto it = std::prev(users_.end());
  userIndex_.emplace(it->name, it);
  return &*it;
}

bool SignInThrottle::ItsTurn(UserEntry& u, const std::string& source, Clock::time_point now) {
  const int left = kUserChecks - u.checks;
  if (left <= 0) return false;
  int before = 0;
  for (auto it = u.line.begin(); it != u.line.end();) {
    if (it->second.source == source) return true;
    if (now - it->second.asked > 2 * period_) {
      // Not back in time: the place is given up.
      u.places.erase(it->second.source);
      it = u.line.erase(it);
      --placesHeld_;
      continue;
    }
    if (++before >= left) return false;
    ++it;
  }
  return true;
}

void SignInThrottle::TakePlace(UserEntry& u, const std::string& source, Clock::time_point now) {
  if (auto p = u.places.find(source); p != u.places.end()) {
    u.line[p->second].asked = now;
    return;
  }
  // Past the bound the source is refused without a place (it gets one when
  // it asks again and there is room).
  if (placesHeld_ >= kMaxWaiting) return;
  const uint64_t place = u.tickets++;
  u.line.emplace(place, Waiter{source, now});
  u.places.emplace(source, place);
  ++placesHeld_;
}

void SignInThrottle::LeaveLine(UserEntry& u, const std::string& source) {
  auto p = u.places.find(source);
  if (p == u.places.end()) return;
  u.line.erase(p->second);
  u.places.erase(p);
  --placesHeld_;
}

bool SignInThrottle::Trusted(const std::string& source, const std::string& user, Clock::time_point now) {
  auto it = signedIn_.find(source + '\n' + user);
  return it != signedIn_.end() && now - it->second.last < trust_;
}

bool SignInThrottle::Trust(const std::string& source, const std::string& user, Clock::time_point now) {
  std::string key = source + '\n' + user;
  if (auto it = signedIn_.find(key); it != signedIn_.end()) {
    it->second.last = now;
    return now - it->second.saved >= kSaveAfter;
  }
  if (signedIn_.size() >= kMaxEntries) {
    std::erase_if(signedIn_, [&](const auto& e) { return now - e.second.last >= trust_; });
    if (signedIn_.size() >= kMaxEntries)
      signedIn_.erase(std::min_element(signedIn_.begin(), signedIn_.end(), [](const auto& a, const auto& b) {
        return a.second.last < b.second.last;
      }));
  }
  signedIn_.emplace(std::move(key), SignedIn{now, now});
  return true;
}

bool SignInThrottle::HostAddress(std::string_view ip) {
  if (ip == "127.0.0.1" || ip == "::1") return true;
  std::function<std::vector<std::string>()> read;
  std::shared_ptr<const std::unordered_set<std::string>> hosts;
  {
    std::lock_guard lock(hostMu_);
    const Clock::time_point now = time_.Now();
    if (hostAddresses_ && (!hosts_ || now - hostsRead_ >= kHostRefresh)) {
      hostsRead_ = now;  // one reader; the others use what there is
      read = hostAddresses_;
    }
    hosts = hosts_;
  }
  if (read) {
    std::vector<std::string> list = read();
    hosts = std::make_shared<const std::unordered_set<std::string>>(list.begin(), list.end());
    std::lock_guard lock(hostMu_);
    hosts_ = hosts;
  }
  return hosts && hosts->contains(std::string(ip));
}

void SignInThrottle::SetHostAddresses(std::function<std::vector<std::string>()> f) {
  std::lock_guard lock(hostMu_);
  hostAddresses_ = std::move(f);
  hosts_.reset();
}

void SignInThrottle::Keep(std::string path) {
  SignInFile doc;
  if (file::Exists(path)) {
    std::string text;
    Error err = file::Read(path, text);
    if (!err) err = json::Unmarshal(text, doc);
    if (err) {
      logx::Error.Printf("The sign-ins in %s cannot be read (%s); they are written anew", path, err.Message());
      doc.SignIns.clear();
    }
  }
  // The latest first, so that the bound keeps them.
  std::sort(doc.SignIns.begin(), doc.SignIns.end(), [](const auto& a, const auto& b) { return a.Time > b.Time; });
  std::lock_guard lock(mu_);
  path_ = std::move(path);
  const Clock::time_point now = time_.Now();
  const int64_t wall = Seconds(std::chrono::system_clock::now());
  for (const SignInRecord& s : doc.SignIns) {
    if (signedIn_.size() >= kMaxEntries) break;
    if (s.Source.empty() || s.User.empty() || s.Source.find('\n') != std::string::npos) continue;
    const auto age = std::chrono::seconds(std::max<int64_t>(wall - s.Time, 0));
    if (age >= trust_) continue;
    const Clock::time_point at = now - std::chrono::duration_cast<Clock::duration>(age);
    signedIn_.try_emplace(s.Source + '\n' + s.User, SignedIn{at, at});
  }
}

void SignInThrottle::Save() {
  std::lock_guard save(saveMu_);
  std::string path;
  SignInFile doc;
  {
    std::lock_guard lock(mu_);
    if (path_.empty() || !unsaved_) return;
    unsaved_ = false;
    path = path_;
    const Clock::time_point now = time_.Now();
    const auto wall = std::chrono::system_clock::now();
    doc.SignIns.reserve(signedIn_.size());
    for (auto& [key, s] : signedIn_) {
      if (now - s.last >= trust_) continue;
      s.saved = s.last;
      const size_t nl = key.find('\n');
      doc.SignIns.push_back(
          {key.substr(0, nl), key.substr(nl + 1),
           Seconds(wall - std::chrono::duration_cast<std::chrono::system_clock::duration>(now - s.last))});
    }
  }
  if (Error err = file::WriteAtomic(path, json::Marshal(doc), 0600)) {
    logx::Error.Printf("The sign-ins cannot be kept in %s: %s", path, err.Message());
    std::lock_guard lock(mu_);
    unsaved_ = true;
  }
}

SignInThrottle::Attempt::Attempt(SignInThrottle& t, std::string_view address, std::string user)
    : t_(t), source_(SourceOf(address)), user_(std::move(user)) {
  constexpr int kSpins = 16;
  int spins = 0;
  // The host's own addresses take no turn of a user name.
  const bool host = !user_.empty() && t_.HostAddress(address);
  std::unique_lock lock(t_.mu_);
  Clock::time_point now = t_.time_.Now();
  const Clock::time_point deadline = now + kCheckWait;
  // Nor does a source that signed in as the user before.
  const bool byName = !user_.empty() && !host && !t_.Trusted(source_, user_, now);
  for (;; now = t_.time_.Now()) {
    Entry& s = t_.Get(t_.sources_, source_, now);
    if (s.open > now) {
      wait_ = Until(s.open, now);
      return;
    }
    UserEntry* u = nullptr;
    if (byName) {
      u = t_.GetUser(user_, t_.Recent(s, now), now);
      if (!u) {
        wait_ = t_.period_;
        return;
      }
      if (now - u->window >= t_.period_) {
        u->window = now;
        u->checks = 0;
      }
      if (!t_.ItsTurn(*u, source_, now)) {
        // Back when the name's checks come round again.
        t_.TakePlace(*u, source_, now);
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
        t_.LeaveLine(*u, source_);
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
    const std::cv_status slept = t_.time_.SleepUntil(t_.done_, lock, deadline);
    --t_.waiting_;
    if (slept == std::cv_status::timeout && t_.time_.Now() >= deadline) {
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
    const Clock::time_point now = t_.time_.Now();
    if (auto s = t_.sources_.find(source_); s != t_.sources_.end()) {
      s->second.checking = false;
      // A source with nothing against it needs no entry.
      if (s->second.open <= now && !t_.Recent(s->second, now)) t_.sources_.erase(s);
    }
  }
  if (sleepers) t_.done_.notify_all();
}

void SignInThrottle::Attempt::Succeeded() {
  bool save = false;
  if (checking_) {
    std::lock_guard lock(t_.mu_);
    const Clock::time_point now = t_.time_.Now();
    if (!user_.empty() && t_.Trust(source_, user_, now) && !t_.path_.empty()) save = t_.unsaved_ = true;
    // Right credentials are no guess: the user name's check is given back.
    if (userCounted_)
      if (auto u = t_.userIndex_.find(user_);
          u != t_.userIndex_.end() && u->second->window == userWindow_ && u->second->checks)
        --u->second->checks;
    userCounted_ = false;
  }
  Done();
  // Outside the lock: the next attempts go on meanwhile.
  if (save) t_.Save();
}

std::chrono::milliseconds SignInThrottle::Attempt::Failed() {
  std::lock_guard lock(t_.mu_);
  const Clock::time_point now = t_.time_.Now();
  Entry& s = t_.Get(t_.sources_, source_, now);
  s.lastFailure = now;
  s.open = std::max(s.open, now + t_.period_);
  return t_.period_;
}

void SignInThrottle::Reset() {
  std::lock_guard lock(mu_);
  sources_.clear();
  userIndex_.clear();
  users_.clear();
  placesHeld_ = 0;
  signedIn_.clear();
  path_.clear();
  unsaved_ = false;
}

SignInThrottle& Throttle() {
  static SignInThrottle t;
  return t;
}

}  // namespace veltrane::auth
