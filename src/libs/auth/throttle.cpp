#include "libs/auth/throttle.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>
#include <thread>

#include "libs/logx/log.h"
#include "platform/directory/directory.h"
#include "platform/file/file.h"
#include "platform/http/http.h"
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
  int64_t Time = 0;        // seconds since 1970
  bool Directory = false;  // the directory signed the user in
  static constexpr auto JSONFields() {
    return json::Describe(JSON_FIELD(SignInRecord, Source), JSON_FIELD(SignInRecord, User),
                          JSON_FIELD(SignInRecord, Time), JSON_FIELD(SignInRecord, Directory, json::Optional));
  }
};
struct SignInFile {
  std::vector<SignInRecord> SignIns;
  static constexpr auto JSONFields() { return json::Describe(JSON_FIELD(SignInFile, SignIns)); }
};

// The most the file of kMaxEntries sign-ins takes: each one's keys,
// punctuation and stamp, its source, and its user name with every byte
// written as an escape.
constexpr size_t kMaxFileBytes =
    SignInThrottle::kMaxEntries * (128 + SignInThrottle::kMaxSourceBytes + 6 * SignInThrottle::kMaxUserBytes);

// Reads the file of the sign-ins into `text` ("" and `found` false when
// there is none). Only a regular file of at most kMaxFileBytes is read,
// opened without following a link or waiting for a writer; otherwise the
// reason it is not.
std::string ReadSignIns(const std::string& path, std::string& text, bool& found) {
  const file::Bounded got = file::ReadBounded(path, kMaxFileBytes, text);
  found = got.outcome != file::Bounded::Missing;
  switch (got.outcome) {
    case file::Bounded::Read:
    case file::Bounded::Missing: return "";
    case file::Bounded::Link: return "it is a symbolic link";
    case file::Bounded::NotRegular: return "it is not a regular file";
    case file::Bounded::TooLarge: return "it is larger than the sign-ins can be";
    case file::Bounded::System: return std::strerror(got.err);
  }
  return "";
}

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

// The prefix of `ip` that keeps its first `v4` bytes (IPv4, also an IPv4
// address an IPv6 one carries) or `v6` bytes (IPv6), as
// "<address>/<bits>", or the address alone when it keeps all of it; `ip` as
// it is when it is no address. An IPv6 zone ("%eth0") is left out.
std::string Prefix(std::string_view ip, size_t v4, size_t v6) {
  const std::string text(ip.substr(0, ip.find('%')));
  bool six = text.find(':') != std::string::npos;
  unsigned char a[16];
  char out[INET6_ADDRSTRLEN];
  if (inet_pton(six ? AF_INET6 : AF_INET, text.c_str(), a) != 1) return std::string(ip);
  if (unsigned char v4[4]; six && http::CarriedIPv4(a, v4)) {
    std::memcpy(a, v4, 4);
    six = false;
  }
  const size_t keep = six ? v6 : v4;
  std::memset(a + keep, 0, (six ? 16 : 4) - keep);
  if (!inet_ntop(six ? AF_INET6 : AF_INET, a, out, sizeof out)) return std::string(ip);
  if (keep == (six ? 16u : 4u)) return out;
  return std::string(out) + "/" + std::to_string(keep * 8);
}

}  // namespace

SignInThrottle::Time& SignInThrottle::SteadyTime() {
  static Steady time;
  return time;
}

std::string SignInThrottle::SourceOf(std::string_view ip) {
  if (ip.find(':') == std::string_view::npos) return std::string(ip);
  return Prefix(ip, 4, 8);
}

std::string SignInThrottle::NetworkOf(std::string_view ip) { return Prefix(ip, 3, 6); }

std::string SignInThrottle::NameOf(std::string_view user, std::string_view domain) {
  // The directory finds a name with spaces before it (" alice") as the
  // name itself: spaces around a name do not make it another.
  while (!user.empty() && user.front() == ' ') user.remove_prefix(1);
  while (!user.empty() && user.back() == ' ') user.remove_suffix(1);
  std::string name(user);
  for (char& c : name)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  // The directory binds a plain name as "<name>@<domain>", and an e-mail
  // address as it is: "<name>@<domain>" is "<name>".
  const size_t at = name.size() - std::min(name.size(), domain.size() + 1);
  if (!domain.empty() && at > 0 && name[at] == '@' && std::string_view(name).substr(at + 1) == domain &&
      directory::IsEmailAddress(user))
    name.resize(at);
  return name;
}

bool SignInThrottle::HasControl(std::string_view user) {
  for (size_t i = 0; i < user.size(); ++i) {
    const auto c = static_cast<unsigned char>(user[i]);
    if (c < 0x20 || c == 0x7f) return true;
    // U+0080-U+009F in UTF-8.
    if (c == 0xc2 && i + 1 < user.size() && (static_cast<unsigned char>(user[i + 1]) & 0xe0) == 0x80) return true;
  }
  return false;
}

std::string SignInThrottle::SignInKey(bool directory, std::string_view source, std::string_view user) {
  std::string key;
  key.reserve(2 + source.size() + user.size());
  key.push_back(directory ? 'D' : 'L');
  key.append(source).push_back('\n');
  key.append(user);
  return key;
}

SignInThrottle::Entry* SignInThrottle::Find(Failures& f, const std::string& key) {
  auto it = f.table.find(key);
  return it == f.table.end() ? nullptr : &it->second;
}

void SignInThrottle::Erase(Failures& f, Table::iterator it) {
  if (it->second.lastFailure != Clock::time_point{}) f.order.erase(it->second.byFailure);
  f.table.erase(it);
}

SignInThrottle::Entry& SignInThrottle::Get(Failures& f, const std::string& key, Clock::time_point now) {
  if (auto it = f.table.find(key); it != f.table.end()) return it->second;
  // The failures past the memory are done with: they are at the front.
  while (!f.order.empty()) {
    auto it = f.table.find(*f.order.front());
    if (Recent(it->second, now)) break;
    if (it->second.checking || it->second.open > now) {
      // In use: kept, without the failure.
      f.order.pop_front();
      it->second.lastFailure = {};
    } else {
      Erase(f, it);
    }
  }
  if (f.table.size() >= kMaxEntries) {
    // Full of recent failures: the idle entry whose last failure is oldest
    // goes (those being checked are few: one per check in flight).
    for (const std::string* k : f.order)
      if (auto it = f.table.find(*k); !it->second.checking) {
        Erase(f, it);
        break;
      }
  }
  return f.table[key];
}

SignInThrottle::Entry& SignInThrottle::Fail(Failures& f, const std::string& key, Clock::time_point now) {
  auto it = f.table.find(key);
  if (it == f.table.end()) {
    Get(f, key, now);
    it = f.table.find(key);
  }
  Entry& e = it->second;
  if (e.lastFailure != Clock::time_point{}) f.order.splice(f.order.end(), f.order, e.byFailure);
  else e.byFailure = f.order.insert(f.order.end(), &it->first);
  e.lastFailure = now;
  return e;
}

void SignInThrottle::DropUser(UserList::iterator it) {
  placesHeld_ -= it->places.size();
  userIndex_.erase(it->name);
  users_.erase(it);
}

SignInThrottle::UserEntry* SignInThrottle::GetUser(const std::string& user, bool failedLately, Clock::time_point now) {
  if (auto f = userIndex_.find(user); f != userIndex_.end()) {
    users_.splice(users_.end(), users_, f->second);
    return &*f->second;
  }
  // Names nobody asked for within a period and nobody waits for (no place
  // taken or kept within two periods) are done with: a few go with each
  // new name, least lately asked first.
  auto idle = [&](const UserEntry& u) {
    return now - u.window >= period_ && (u.places.empty() || now - u.placed > 2 * period_);
  };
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

int SignInThrottle::Waiting(UserEntry& u, Net& n, const std::string* stop, int most, Clock::time_point now) {
  int waiting = 0;
  for (auto it = n.sources.begin(); it != n.sources.end() && waiting < most;) {
    if (stop && it->second.source == *stop) break;
    if (now - it->second.asked > 2 * period_) {
      // Not back in time: the place is given up.
      u.places.erase(it->second.source);
      it = n.sources.erase(it);
      --placesHeld_;
      continue;
    }
    ++waiting;
    ++it;
  }
  return waiting;
}

void SignInThrottle::DropNet(UserEntry& u, const std::string& network) {
  auto n = u.nets.find(network);
  if (n == u.nets.end()) return;
  (n->second.failed ? u.failed : u.clean).erase(n->second.ticket);
  u.nets.erase(n);
}

void SignInThrottle::ToFailedLine(UserEntry& u, Net& n) {
  if (n.failed) return;
  // In its turn among the failed (its place keeps its number).
  u.failed.insert(u.clean.extract(n.ticket));
  n.failed = true;
}

int SignInThrottle::Before(UserEntry& u, const std::string& source, const std::string& network, bool failed,
                           int most, Clock::time_point now) {
  // The earlier sources of its own network: one for each round before its own.
  int own = 0;
  Net* mine = nullptr;
  if (auto n = u.nets.find(network); n != u.nets.end()) {
    own = Waiting(u, n->second, &source, most, now);
    if (n->second.sources.empty()) DropNet(u, network);  // every place of it lapsed
    else mine = &n->second;
  }
  if (own >= most) return own;
  // Every other network gives one source for each of those rounds it has
  // one for, and one more in its own source's round when it is ahead.
  int before = own;
  bool behind = false;  // past the place of `network`
  const bool line = mine ? mine->failed : failed;
  for (Line* l : {&u.clean, &u.failed}) {
    for (auto it = l->begin(); it != l->end() && before < most;) {
      if (mine && it->first == mine->ticket && l == (mine->failed ? &u.failed : &u.clean)) {
        if (own == 0) return before;
        behind = true;
        ++it;
        continue;
      }
      const std::string* key = it->second;
      Net& n = u.nets.at(*key);
      const int waiting = Waiting(u, n, nullptr, own + 1, now);
      if (waiting == 0) {
        it = std::next(it);
        DropNet(u, *key);
        continue;
      }
      before += std::min(waiting, own) + (!behind && waiting > own ? 1 : 0);
      ++it;
    }
    // A network with no place would take one at the back of its line.
    if (!mine && l == (line ? &u.failed : &u.clean)) {
      if (own == 0) return before;
      behind = true;
    }
    if (before >= most) break;
  }
  return before;
}

bool SignInThrottle::ItsTurn(UserEntry& u, const std::string& source, const std::string& network, bool failed,
                             Clock::time_point now) {
  const int left = kUserChecks - u.checks;
  if (left <= 0) return false;
  // A network that failed since it took its place waits among the failed.
  if (auto n = u.nets.find(network); failed && n != u.nets.end()) ToFailedLine(u, n->second);
  return Before(u, source, network, failed, left, now) < left;
}

void SignInThrottle::TakePlace(UserEntry& u, const std::string& source, const std::string& network, bool failed,
                               Clock::time_point now) {
  u.placed = now;
  auto n = u.nets.find(network);
  if (n != u.nets.end() && failed) ToFailedLine(u, n->second);
  if (auto p = u.places.find(source); p != u.places.end()) {
    u.nets.at(*p->second.network).sources.at(p->second.ticket).asked = now;
    return;
  }
  // Past the bound the source is refused without a place (it gets one when
  // it asks again and there is room).
  if (placesHeld_ >= kMaxWaiting) return;
  if (n == u.nets.end()) {
    n = u.nets.try_emplace(network).first;
    n->second.ticket = u.tickets++;
    n->second.failed = failed;
    (failed ? u.failed : u.clean).emplace(n->second.ticket, &n->first);
  }
  const uint64_t place = u.tickets++;
  n->second.sources.emplace(place, Waiter{source, now});
  u.places.emplace(source, Place{&n->first, place});
  ++placesHeld_;
}

void SignInThrottle::LeaveLine(UserEntry& u, const std::string& source, const std::string& network) {
  if (auto p = u.places.find(source); p != u.places.end()) {
    u.nets.at(*p->second.network).sources.erase(p->second.ticket);
    u.places.erase(p);
    --placesHeld_;
  }
  auto n = u.nets.find(network);
  if (n == u.nets.end()) return;
  if (n->second.sources.empty()) return DropNet(u, network);
  // Its turn is taken: the network goes round to the back of its line.
  Line& line = n->second.failed ? u.failed : u.clean;
  line.erase(n->second.ticket);
  n->second.ticket = u.tickets++;
  line.emplace(n->second.ticket, &n->first);
}

bool SignInThrottle::Trusted(const std::string& key, Clock::time_point now) {
  auto it = signedIn_.find(key);
  return it != signedIn_.end() && now - it->second.last < trust_;
}

bool SignInThrottle::Rank::operator<(const Rank& o) const {
  if (Before(o)) return true;
  if (o.Before(*this)) return false;
  return std::less<const UserSignIns*>()(of, o.of);
}

void SignInThrottle::ReRank(SignInUsers& users, UserSignIns& u, bool fresh) {
  if (!fresh) users.ranks.erase(u.rank);
  u.rank = users.ranks.insert(Rank{u.order.size(), signedIn_.at(*u.order.front()).last, &u}).first;
}

void SignInThrottle::AddSignIn(std::string key, const std::string& user, bool directory, Clock::time_point last,
                               Clock::time_point saved, bool oldest) {
  auto it = signedIn_.try_emplace(std::move(key), SignedIn{last, saved, directory, {}, {}}).first;
  SignInUsers& users = UsersOf(directory);
  auto [u, fresh] = users.users.try_emplace(user);
  Order& order = u->second.order;
  it->second.at = order.insert(oldest ? order.begin() : order.end(), &it->first);
  it->second.all = allSignIns_.insert(oldest ? allSignIns_.begin() : allSignIns_.end(), &it->first);
  ReRank(users, u->second, fresh);
}

void SignInThrottle::DropSignIn(SignIns::iterator it) {
  SignInUsers& users = UsersOf(it->second.directory);
  if (auto u = users.users.find(std::string(KeyUser(it->first))); u != users.users.end()) {
    u->second.order.erase(it->second.at);
    if (u->second.order.empty()) {
      users.ranks.erase(u->second.rank);
      users.users.erase(u);
    } else {
      ReRank(users, u->second, false);
    }
  }
  allSignIns_.erase(it->second.all);
  signedIn_.erase(it);
}

bool SignInThrottle::MakeRoom(bool directory, Clock::time_point now) {
  // Sign-ins past the trust go first: they are at the front.
  while (!allSignIns_.empty()) {
    auto it = signedIn_.find(*allSignIns_.front());
    if (now - it->second.last < trust_) break;
    DropSignIn(it);
  }
  if (signedIn_.size() < kMaxEntries) return true;
  // Then the least lately used of the user name holding the most; for a
  // directory sign-in, of the directory's names only (any spelling of a
  // name is a name of its own there).
  const Rank* most = directoryUsers_.ranks.empty() ? nullptr : &*directoryUsers_.ranks.begin();
  if (!directory && !localUsers_.ranks.empty() && (!most || localUsers_.ranks.begin()->Before(*most)))
    most = &*localUsers_.ranks.begin();
  if (!most) return false;
  DropSignIn(signedIn_.find(*most->of->order.front()));
  return true;
}

bool SignInThrottle::Trust(const std::string& source, const std::string& user, bool directory, Clock::time_point now) {
  // Longer than any source or user name the file keeps: not kept.
  if (source.size() > kMaxSourceBytes || user.size() > kMaxUserBytes) return false;
  std::string key = SignInKey(directory, source, user);
  if (auto it = signedIn_.find(key); it != signedIn_.end()) {
    it->second.last = now;
    SignInUsers& users = UsersOf(directory);
    UserSignIns& u = users.users.at(user);
    u.order.splice(u.order.end(), u.order, it->second.at);
    allSignIns_.splice(allSignIns_.end(), allSignIns_, it->second.all);
    ReRank(users, u, false);
    return now - it->second.saved >= kSaveAfter;
  }
  SignInUsers& users = UsersOf(directory);
  if (auto u = users.users.find(user); u != users.users.end() && u->second.order.size() >= kMaxSignInsPerUser) {
    // The user name's own least lately used goes, nobody else's.
    DropSignIn(signedIn_.find(*u->second.order.front()));
  } else if (signedIn_.size() >= kMaxEntries && !MakeRoom(directory, now)) {
    return false;
  }
  AddSignIn(std::move(key), user, directory, now, now, false);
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

void SignInThrottle::Keep(std::string path, std::chrono::milliseconds every) {
  SignInFile doc;
  {
    std::string text;
    bool found = false;
    std::string why = ReadSignIns(path, text, found);
    // Told by line and column: the parser's own message would quote the text.
    if (why.empty() && found)
      if (Error err = json::UnmarshalKeepingSecrets(text, doc)) why = "it does not decode: " + err.Message();
    if (!why.empty()) {
      logx::Error.Printf("The sign-ins in %s are not read (%s); they are written anew", path, why);
      doc.SignIns.clear();
    }
  }
  const int64_t wall = Seconds(std::chrono::system_clock::now());
  const int64_t oldest = wall - std::chrono::duration_cast<std::chrono::seconds>(trust_).count();
  // What no sign-in can be, and what is past the trust, is dropped.
  std::erase_if(doc.SignIns, [&](const SignInRecord& s) {
    return s.Time <= oldest || s.Source.empty() || s.User.empty() || s.Source.size() > kMaxSourceBytes ||
           s.User.size() > kMaxUserBytes || HasControl(s.Source) || HasControl(s.User);
  });
  // The latest first, so that the bounds keep them.
  std::sort(doc.SignIns.begin(), doc.SignIns.end(), [](const auto& a, const auto& b) { return a.Time > b.Time; });
  {
    std::lock_guard lock(mu_);
    path_ = std::move(path);
    const Clock::time_point now = time_.Now();
    for (const SignInRecord& s : doc.SignIns) {
      if (signedIn_.size() >= kMaxEntries) break;
      const SignInUsers& users = UsersOf(s.Directory);
      if (auto u = users.users.find(s.User); u != users.users.end() && u->second.order.size() >= kMaxSignInsPerUser)
        continue;
      std::string key = SignInKey(s.Directory, s.Source, s.User);
      if (signedIn_.contains(key)) continue;
      // Within the trust (s.Time > oldest): no overflow; the future counts
      // as now. Each is older than those before it: first in the orders
      // (read at the start, before any sign-in).
      const auto age = std::chrono::seconds(std::max<int64_t>(wall - s.Time, 0));
      const Clock::time_point at = now - std::chrono::duration_cast<Clock::duration>(age);
      AddSignIn(std::move(key), s.User, s.Directory, at, at, true);
    }
  }
  std::lock_guard lock(writerMu_);
  if (!writer_.joinable()) writer_ = std::thread([this, every] { Write(every); });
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
      doc.SignIns.push_back(
          {std::string(KeySource(key)), std::string(KeyUser(key)),
           Seconds(wall - std::chrono::duration_cast<std::chrono::system_clock::duration>(now - s.last)),
           s.directory});
    }
  }
  if (Error err = file::WriteAtomic(path, json::Marshal(doc), 0600)) {
    logx::Error.Printf("The sign-ins cannot be kept in %s: %s", path, err.Message());
    std::lock_guard lock(mu_);
    unsaved_ = true;
  }
}

void SignInThrottle::Write(std::chrono::milliseconds every) {
  std::unique_lock lock(writerMu_);
  for (;;) {
    writerCv_.wait(lock, [&] { return stop_ || changed_; });
    // What changes meanwhile goes in the same write.
    if (writerCv_.wait_for(lock, every, [&] { return stop_; })) return;
    changed_ = false;
    lock.unlock();
    Save();
    lock.lock();
  }
}

void SignInThrottle::Changed() {
  {
    std::lock_guard lock(writerMu_);
    changed_ = true;
  }
  writerCv_.notify_one();
}

void SignInThrottle::Flush() { Save(); }

SignInThrottle::~SignInThrottle() {
  {
    std::lock_guard lock(writerMu_);
    stop_ = true;
  }
  writerCv_.notify_one();
  if (writer_.joinable()) writer_.join();
  Save();
}

SignInThrottle::Attempt::Attempt(SignInThrottle& t, std::string_view address, std::string user)
    : t_(t), source_(SourceOf(address)), network_(NetworkOf(address)), user_(std::move(user)) {
  constexpr int kSpins = 16;
  int spins = 0;
  // No account or directory user has a name this long or with a control
  // character: it takes no place in any table, and the check is its
  // source's alone.
  if (user_.size() > kMaxUserBytes || HasControl(user_)) {
    hopeless_ = true;
    std::string().swap(user_);
  }
  if (!user_.empty()) name_ = NameOf(user_, t_.domain_ ? t_.domain_() : std::string());
  // The host's own addresses take no turn of a user name.
  const bool host = !user_.empty() && t_.HostAddress(address);
  // A directory sign-in stands for no local account.
  const bool local = !user_.empty() && !host && t_.localAccounts_ && t_.localAccounts_(user_);
  std::unique_lock lock(t_.mu_);
  Clock::time_point now = t_.time_.Now();
  const Clock::time_point deadline = now + kCheckWait;
  // Nor does a source that signed in as the user before.
  trusted_ = !user_.empty() && (host || t_.Trusted(SignInKey(false, source_, user_), now) ||
                                (!local && t_.Trusted(SignInKey(true, source_, name_), now)));
  const bool byName = !user_.empty() && !trusted_;
  for (;; now = t_.time_.Now()) {
    Entry* s = t_.Find(t_.sources_, source_);
    if (s && s->open > now) {
      wait_ = Until(s->open, now);
      return;
    }
    UserEntry* u = nullptr;
    if (byName) {
      const bool failedLately = s && t_.Recent(*s, now);
      u = t_.GetUser(name_, failedLately, now);
      if (!u) {
        wait_ = t_.period_;
        return;
      }
      if (now - u->window >= t_.period_) {
        u->window = now;
        u->checks = 0;
      }
      const Entry* net = t_.Find(t_.networks_, network_);
      auto n = u->nets.find(network_);
      const bool failed =
          failedLately || (net && t_.Recent(*net, now)) || (n != u->nets.end() && n->second.failed);
      if (!t_.ItsTurn(*u, source_, network_, failed, now)) {
        // Back when the name's checks come round again.
        t_.TakePlace(*u, source_, network_, failed, now);
        wait_ = Until(u->window + t_.period_, now);
        return;
      }
    }
    if (!s) s = &t_.Get(t_.sources_, source_, now);
    if (!s->checking) {
      s->checking = true;
      checking_ = true;
      if (u) {
        ++u->checks;
        userCounted_ = true;
        userWindow_ = u->window;
        t_.LeaveLine(*u, source_, network_);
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
    if (auto s = t_.sources_.table.find(source_); s != t_.sources_.table.end()) {
      s->second.checking = false;
      // A source with nothing against it needs no entry.
      if (s->second.open <= now && !t_.Recent(s->second, now)) t_.Erase(t_.sources_, s);
    }
  }
  if (sleepers) t_.done_.notify_all();
}

void SignInThrottle::Attempt::Succeeded(bool directory) {
  bool save = false;
  if (checking_) {
    std::lock_guard lock(t_.mu_);
    const Clock::time_point now = t_.time_.Now();
    if (!user_.empty() && t_.Trust(source_, directory ? name_ : user_, directory, now) && !t_.path_.empty())
      save = t_.unsaved_ = true;
    // Right credentials are no guess: the user name's check is given back.
    if (userCounted_)
      if (auto u = t_.userIndex_.find(name_);
          u != t_.userIndex_.end() && u->second->window == userWindow_ && u->second->checks)
        --u->second->checks;
    userCounted_ = false;
  }
  Done();
  // The file is written from the writing task, never on this thread.
  if (save) t_.Changed();
}

std::chrono::milliseconds SignInThrottle::Attempt::Failed() {
  std::lock_guard lock(t_.mu_);
  const Clock::time_point now = t_.time_.Now();
  Entry& s = t_.Fail(t_.sources_, source_, now);
  s.open = std::max(s.open, now + t_.period_);
  t_.Fail(t_.networks_, network_, now);
  // A guess of the name: the source's network waits behind those that did not fail.
  if (userCounted_)
    if (auto u = t_.userIndex_.find(name_); u != t_.userIndex_.end())
      t_.TakePlace(*u->second, source_, network_, true, now);
  return t_.period_;
}

void SignInThrottle::Reset() {
  std::lock_guard save(saveMu_);  // a write under way ends first
  std::lock_guard lock(mu_);
  sources_ = {};
  networks_ = {};
  userIndex_.clear();
  users_.clear();
  placesHeld_ = 0;
  signedIn_.clear();
  allSignIns_.clear();
  localUsers_ = {};
  directoryUsers_ = {};
  path_.clear();
  unsaved_ = false;
}

SignInThrottle& Throttle() {
  static SignInThrottle t;
  return t;
}

}  // namespace veltrane::auth
