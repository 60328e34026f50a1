/*
 * Reads systemd-networkd .network files into flat records and writes records back. Reading ignores
 * sections: BytesToInterface takes key=value lines wherever they stand, a later value replacing an
 * earlier one. CreateOrUpdate validates a record, uses KeepUnmodeled to save the old file's
 * settings that the record lacks, renders both together, writes the file and then deletes other
 * files for the same interface name. Writing does not restart the service; ServiceRestart is a
 * separate call.
 */
#include "libs/netx/networkd/networkd.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>

#include <re2/re2.h>

#include "libs/logx/log.h"
#include "platform/error/oserror.h"
#include "platform/file/file.h"
#include "platform/fmt/fmt.h"

namespace veltrane::netx::networkd {

std::string NetworkdFileDirectory = "/etc/systemd/network";

namespace {

// Held by CreateOrUpdate from reading the old file to removing duplicates. It is not recursive,
// and NewInterfaces runs while it is held, so NewInterfaces must not take it.
std::mutex ifaceMutex;

using Member = std::optional<std::string> Interface::*;

// Ties a file key to the record field that holds it, for reading and validation. A new field also
// needs its place in Render, ModeledIn and ValidValue.
struct Key {
  std::string_view name;
  Member member;
};

// The keys the record models, in field order.
constexpr std::array<Key, 8> kKeys{{
    {"UseDomains", &Interface::UseDomains},
    {"Name", &Interface::Name},
    {"DHCP", &Interface::DHCP},
    {"DNS", &Interface::DNS},
    {"Domains", &Interface::Domains},
    {"Address", &Interface::Address},
    {"Gateway", &Interface::Gateway},
    {"MTUBytes", &Interface::MTUBytes},
}};

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// The modeled key a line's key names (exact spelling first, then any letter
// case), or nullptr.
const Key* FindKey(std::string_view key) {
  for (const Key& k : kKeys)
    if (k.name == key) return &k;
  for (const Key& k : kKeys)
    if (EqualFold(k.name, key)) return &k;
  return nullptr;
}

// Bytes that a key or value of a file may not hold: they would end a line,
// or be taken for quoting or escaping by whoever reads the file next.
bool BadByte(char c) {
  // Without the cast, bytes from 0x80 up would be negative where char is signed and would count as
  // control bytes, refusing UTF-8 text.
  const auto u = static_cast<unsigned char>(c);
  return u < 0x20 || c == '"' || c == '\\';
}

bool HasBadByte(std::string_view s) {
  for (char c : s)
    if (BadByte(c)) return true;
  return false;
}

// The views point into b, which must outlive them. Text ending in a newline gives a last empty
// line: two terminated lines become three entries.
std::vector<std::string_view> SplitLines(std::string_view b) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (;;) {
    const size_t nl = b.find('\n', start);
    out.push_back(b.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start));
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return out;
}

std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// "[Name]" -> "Name"; empty for a line that is no section header.
std::string_view SectionName(std::string_view line) {
  line = TrimBlanks(line);
  if (line.size() < 2 || line.front() != '[' || line.back() != ']') return {};
  return line.substr(1, line.size() - 2);
}

// ---------------------------------------------------------------------------
// Writing

// The sections of a file written from a record, with the lines of the file
// it replaces that the record does not model.
struct Kept {
  std::vector<std::string> preamble;  // comments before the first section
  std::vector<std::string> match, dhcp, network, link;
  // Whole sections the record has no place for, in file order, each with
  // its header line first.
  std::vector<std::vector<std::string>> others;
};

void AppendSection(std::string& out, std::string_view header, const std::vector<std::string>& own,
                   const std::vector<std::string>& kept, bool first = false) {
  if (!first) out += '\n';
  out.append("[").append(header).append("]\n");
  for (const auto& l : own) out.append(l).append("\n");
  for (const auto& l : kept) out.append(l).append("\n");
}

// Joins record and kept lines into one file. [Match] and [Network] are written even when empty,
// the other sections when they have content. A record with Name eth0 and DHCP yes gives "[Match]",
// "Name=eth0", a blank line, "[Network]" and "DHCP=yes".
std::string Render(const Interface& r, const Kept& k) {
  std::string out;
  for (const auto& l : k.preamble) out.append(l).append("\n");

  std::vector<std::string> own;
  if (r.Name) own.push_back("Name=" + *r.Name);
  AppendSection(out, "Match", own, k.match, true);

  own.clear();
  // Any value but "true" is left out, which ValidateInterface relies on when it skips checking
  // such a value.
  if (r.UseDomains && *r.UseDomains == "true") own.push_back("UseDomains=" + *r.UseDomains);
  if (!own.empty() || !k.dhcp.empty()) AppendSection(out, "DHCP", own, k.dhcp);

  own.clear();
  if (r.DHCP) own.push_back("DHCP=" + *r.DHCP);
  if (r.DNS && !r.DNS->empty()) own.push_back("DNS=" + *r.DNS);
  if (r.Domains && !r.Domains->empty()) own.push_back("Domains=" + *r.Domains);
  AppendSection(out, "Network", own, k.network);

  // Sections kept whole stand before the record's own addresses and routes,
  // so that a reader taking the last value of a key reads the record's.
  for (const auto& section : k.others) {
    out += '\n';
    for (const auto& l : section) out.append(l).append("\n");
  }

  static const std::vector<std::string> none;
  // An address read from [Network] moves to its own section here; ModeledIn lists Address and
  // Gateway under [Network] as well, so the old line there is dropped.
  if (r.Address && !r.Address->empty()) AppendSection(out, "Address", {"Address=" + *r.Address}, none);
  if (r.Gateway && !r.Gateway->empty()) AppendSection(out, "Route", {"Gateway=" + *r.Gateway}, none);

  own.clear();
  if (r.MTUBytes && !r.MTUBytes->empty()) own.push_back("MTUBytes=" + *r.MTUBytes);
  if (!own.empty() || !k.link.empty()) AppendSection(out, "Link", own, k.link);
  return out;
}

// Whether `key` (a modeled key) has, in section `section`, the meaning the
// record gives it; such a line is replaced by the record's value.
bool ModeledIn(const Key& key, std::string_view section) {
  // The section decides: Name in [Match] is the record's, while Name in a section such as [Link]
  // is a foreign setting and is kept. Section names compare with exact case.
  const std::string_view k = key.name;
  if (section == "Match") return k == "Name";
  if (section == "DHCP") return k == "UseDomains";
  if (section == "Network") return k == "DHCP" || k == "DNS" || k == "Domains" || k == "Address" || k == "Gateway";
  if (section == "Address") return k == "Address";
  if (section == "Route") return k == "Gateway";
  if (section == "Link") return k == "MTUBytes";
  return false;
}

// A line the reader could not take (two "=", quotes, escapes, control
// bytes): not carried into the new file.
bool Unreadable(std::string_view line) {
  // Lines without "=" pass whatever they hold, since BytesToInterface skips them too. A line with
  // two would make BytesToInterface refuse the whole file when it is next read.
  const size_t eq = line.find('=');
  if (eq == std::string_view::npos) return false;
  return line.find('=', eq + 1) != std::string_view::npos || HasBadByte(line);
}

// Sorts the lines of the file being replaced into what the record does not
// model. An [Address] or [Route] section with keys of its own (a static
// route, a peer address) is another object than the record's and is kept
// whole; elsewhere a line is dropped when its key means there what the
// record's field means (Name in [Match], DHCP in [Network], ...).
Kept KeepUnmodeled(std::string_view old, const std::string& filename) {
  Kept k;
  struct Section {
    std::string name;
    std::vector<std::string> lines;  // the header line first, when there is one
  };
  // The first entry has no name and collects the lines before the first header, so sections.back()
  // is valid from the start.
  std::vector<Section> sections(1);
  for (std::string_view raw : SplitLines(old)) {
    if (!raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
    if (TrimBlanks(raw).empty()) continue;
    if (Unreadable(raw)) {
      logx::Warning.Printf("Dropping unreadable line of interface file %s:%q", filename, std::string(raw));
      continue;
    }
    std::string_view name = SectionName(raw);
    if (!name.empty()) {
      sections.push_back({std::string(name), {std::string(raw)}});
      continue;
    }
    sections.back().lines.emplace_back(raw);
  }

  for (size_t i = 0; i < sections.size(); ++i) {
    const Section& s = sections[i];
    const size_t body = i == 0 ? 0 : 1;  // skip the header line
    if (s.name == "Address" || s.name == "Route") {
      // A [Route] with Gateway and Destination is kept whole, Gateway line included, because
      // FindKey does not know Destination. One with Gateway alone is dropped, since Render writes
      // the record's gateway as its own section.
      bool ownKeys = false;
      for (size_t j = body; j < s.lines.size(); ++j) {
        const std::string& l = s.lines[j];
        const size_t eq = l.find('=');
        if (eq == std::string::npos) continue;
        const Key* key = FindKey(std::string_view(l).substr(0, eq));
        if (key == nullptr || !ModeledIn(*key, s.name)) ownKeys = true;
      }
      if (ownKeys) k.others.push_back(s.lines);
      continue;
    }
    std::vector<std::string> lines;
    for (size_t j = body; j < s.lines.size(); ++j) {
      const std::string& l = s.lines[j];
      const size_t eq = l.find('=');
      // For the lines before the first header the section name is empty, so ModeledIn is false and
      // they stay.
      if (eq != std::string::npos) {
        const Key* key = FindKey(std::string_view(l).substr(0, eq));
        if (key != nullptr && ModeledIn(*key, s.name)) continue;
      }
      lines.push_back(l);
    }
    if (i == 0) {
      k.preamble = std::move(lines);
    } else if (s.name == "Match") {
      k.match.insert(k.match.end(), lines.begin(), lines.end());
    } else if (s.name == "DHCP") {
      k.dhcp.insert(k.dhcp.end(), lines.begin(), lines.end());
    } else if (s.name == "Network") {
      k.network.insert(k.network.end(), lines.begin(), lines.end());
    } else if (s.name == "Link") {
      k.link.insert(k.link.end(), lines.begin(), lines.end());
    } else if (!lines.empty()) {
      // The header was skipped above and goes back in front. A section of this kind with nothing
      // under its header is dropped.
      lines.insert(lines.begin(), s.lines[0]);
      k.others.push_back(std::move(lines));
    }
  }
  return k;
}

bool IsIP(std::string_view s, int& bits) {
  const std::string t(s);
  unsigned char buf[16];
  if (inet_pton(AF_INET, t.c_str(), buf) == 1) {
    bits = 32;
    return true;
  }
  if (inet_pton(AF_INET6, t.c_str(), buf) == 1) {
    bits = 128;
    return true;
  }
  return false;
}

bool IsDigits(std::string_view s, size_t maxLen) {
  if (s.empty() || s.size() > maxLen) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// Blank-separated words; two blanks in a row or a blank at an end give an
// empty word.
std::vector<std::string_view> Words(std::string_view s) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (;;) {
    const size_t sp = s.find(' ', start);
    out.push_back(s.substr(start, sp == std::string_view::npos ? std::string_view::npos : sp - start));
    if (sp == std::string_view::npos) break;
    start = sp + 1;
  }
  return out;
}

bool ValidAddress(std::string_view v) {
  const size_t slash = v.find('/');
  int bits = 0;
  if (!IsIP(v.substr(0, slash), bits)) return false;
  if (slash == std::string_view::npos) return true;
  const std::string_view prefix = v.substr(slash + 1);
  // IsDigits must come first: std::stoi throws on text that does not start with a number, and
  // three digits cannot overflow it.
  return IsDigits(prefix, 3) && std::stoi(std::string(prefix)) <= bits;
}

bool ValidValue(std::string_view field, std::string_view v) {
  // One character plus up to 14 gives at most 15, the longest interface name Linux takes. Static,
  // so the patterns compile once.
  static const RE2 name("[A-Za-z0-9][A-Za-z0-9_.@-]{0,14}");
  static const RE2 token("[A-Za-z0-9]+");
  static const RE2 domain("~?[A-Za-z0-9_.-]+|~\\.");
  if (v.empty()) return true;
  // Stricter than BadByte: a "=" inside a value would give a line with two, which BytesToInterface
  // refuses.
  for (char c : v)
    if (BadByte(c) || c == '\'' || c == '=' || c == 0x7f) return false;
  int bits = 0;
  if (field == "Name") return RE2::FullMatch(v, name);
  if (field == "DHCP") return RE2::FullMatch(v, token);
  if (field == "Address") return ValidAddress(v);
  if (field == "Gateway") return IsIP(v, bits);
  if (field == "MTUBytes") return IsDigits(v, 9);
  if (field == "DNS") {
    // Words yields an empty word for a doubled or trailing blank, and IsIP refuses it, so
    // addresses must be separated by exactly one blank.
    for (std::string_view w : Words(v))
      if (!IsIP(w, bits)) return false;
    return true;
  }
  if (field == "Domains") {
    for (std::string_view w : Words(v))
      if (!RE2::FullMatch(w, domain)) return false;
    return true;
  }
  return true;  // UseDomains: written only as "true"
}

// The directory part of `name`, cleaned: "." when there is none.
bool HasDirectory(const std::string& name) {
  return name.find('/') != std::string::npos || name == "." || name == "..";
}

}  // namespace

// ---------------------------------------------------------------------------

std::string Interface::String() const { return Render(*this, Kept{}); }

std::string Interface::ID() const { return Address.value_or(""); }

// Checks the file name for bad bytes alone; CreateOrUpdate checks it for a directory. Unset fields
// are skipped, and the first bad value ends the check.
Error ValidateInterface(const Interface& iface) {
  if (HasBadByte(iface.Filename)) return fmt::Errorf("Invalid interface file name:%q", iface.Filename);
  for (const Key& k : kKeys) {
    const auto& v = iface.*(k.member);
    if (!v) continue;
    if (k.name == "UseDomains" && *v != "true") continue;
    if (!ValidValue(k.name, *v))
      return fmt::Errorf("Invalid %s value for interface file %s:%q", k.name, iface.Filename, *v);
  }
  return {};
}

std::pair<std::shared_ptr<Interface>, Error> BytesToInterface(std::string_view b) {
  std::vector<std::pair<std::string_view, std::string_view>> pairs;
  bool bad = false;
  for (std::string_view line : SplitLines(b)) {
    const size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    if (line.find('=', eq + 1) != std::string_view::npos) {
      Error err = fmt::Errorf("Error parsing interface key/value pair:%s", line);
      logx::Error.Printf("%v", err);
      return {nullptr, err};
    }
    pairs.emplace_back(line.substr(0, eq), line.substr(eq + 1));
    bad = bad || HasBadByte(pairs.back().first) || HasBadByte(pairs.back().second);
  }
  if (bad) {
    // The pairs as the object text they stand for, for the message.
    std::string text = "{";
    for (size_t i = 0; i < pairs.size(); ++i) {
      if (i > 0) text += ',';
      text.append("\"").append(pairs[i].first).append("\":\"").append(pairs[i].second).append("\"");
    }
    text += '}';
    Error err = fmt::Errorf("Error calling Unmarshal for interface key/value pairs:%s", text);
    logx::Error.Printf("%v", err);
    return {nullptr, err};
  }
  auto iface = std::make_shared<Interface>();
  for (const auto& [key, value] : pairs)
    if (const Key* k = FindKey(key)) (*iface).*(k->member) = std::string(value);
  return {iface, {}};
}

std::pair<Interfaces, Error> NewInterfaces() {
  const std::string& dirPath = NetworkdFileDirectory;
  DIR* dir = opendir(dirPath.c_str());
  if (dir == nullptr) {
    Error err = PathError("open", dirPath, errno);
    logx::Warning.Printf("Could not access networkd file path, err:%v", err);
    return {{}, err};
  }
  std::vector<std::string> names;
  // readdir returns null at the end and on failure alike; errno, cleared before each call, tells
  // them apart.
  errno = 0;
  while (dirent* e = readdir(dir)) {
    const std::string_view n = e->d_name;
    if (n == "." || n == "..") continue;
    names.emplace_back(n);
    errno = 0;
  }
  // Saved before closedir, which may change errno.
  const int listErr = errno;
  closedir(dir);
  if (listErr != 0) {
    Error err = PathError("readdirent", dirPath, listErr);
    logx::Warning.Printf("Could not get directory listing of network files, err:%v", err);
    return {{}, err};
  }

  Interfaces out;
  for (const std::string& name : names) {
    const std::string path = dirPath + "/" + name;
    struct stat st {};
    const bool isDir = lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    const size_t dot = name.rfind('.');
    // The extension includes its dot and starts at the last one: "10-lan.network" gives
    // ".network", "10-lan.network.bak" gives ".bak" and is skipped.
    const std::string ext = dot == std::string::npos ? "" : name.substr(dot);
    if (isDir || ext != ".network") {
      logx::Debug.Printf("Skipping non-network file %s, %s", name, ext);
      continue;
    }
    std::string data;
    if (Error err = file::Read(path, data)) {
      // One unreadable file does not hide the others.
      logx::Warning.Printf("Error reading network interfaces file:%s, err:%v", name, err);
      continue;
    }
    auto [iface, err] = BytesToInterface(data);
    // Unlike an unreadable file, one that does not parse fails the whole listing, and the records
    // found so far are discarded.
    if (err) {
      logx::Error.Printf("Error creating or updating interface:\n%v, err:%v", data, err);
      return {{}, err};
    }
    iface->Filename = name;
    logx::Debug.Printf("NewInterfaces found interface:\n%v", iface->String());
    out.push_back(std::move(iface));
  }
  return {std::move(out), {}};
}

Error Interface::CreateOrUpdate(const logx::ExecSource& /*execSource*/) const {
  if (Filename.empty()) {
    Error err("CreateOrUpdate interface requested, but filename was empty");
    logx::Error.Printf("%v", err);
    return err;
  }
  if (HasDirectory(Filename)) {
    Error err = fmt::Errorf("New interface requested, but directory was included, filename:%s", Filename);
    logx::Error.Printf("%v", err);
    return err;
  }
  if (Error err = ValidateInterface(*this)) {
    logx::Error.Printf("%v", err);
    return err;
  }

  // Taken before the old file is read: two calls merging from the same old text would otherwise
  // lose one of the changes.
  std::lock_guard lock(ifaceMutex);
  const std::string path = NetworkdFileDirectory + "/" + Filename;
  Kept kept;
  std::string old;
  // A file that does not exist yet is the normal create case and gives no warning. One that exists
  // but cannot be read is replaced by the record alone.
  if (Error err = file::Read(path, old)) {
    if (file::Exists(path)) logx::Warning.Printf("Could not read interface file %s to keep its other settings, err:%v", Filename, err);
  } else {
    kept = KeepUnmodeled(old, Filename);
  }
  const std::string text = Render(*this, kept);
  logx::Debug.Printf("Writing interface file %s with:\n%s", Filename, text);
  if (Error err = file::WriteAtomic(path, text, 0644)) {
    logx::Error.Printf("Error writing network interfaces file:%v", err);
    return err;
  }

  // Listed after the write, so the new file is in the list too; the Filename comparison below
  // keeps it from being removed. A failed listing leaves duplicates in place but does not undo or
  // fail the write.
  auto [list, listErr] = NewInterfaces();
  if (listErr || !Name) return {};
  for (const auto& other : list) {
    // Writing 10-lan.network for eth0 removes a 20-old.network whose Name is also eth0. Files
    // without a Name stay.
    if (!other->Name || *other->Name != *Name || other->Filename == Filename) continue;
    unlink((NetworkdFileDirectory + "/" + other->Filename).c_str());
    logx::Info.Printf("Removing interface file:%s", other->Filename);
  }
  return {};
}

// Restarts the service as a whole, not just this interface. The return code decides success; the
// command's error output becomes the error text.
Error Interface::ServiceRestart(const logx::ExecSource& execSource) const {
  auto res = execSource.LoggedShell("sudo systemctl restart systemd-networkd.service");
  if (res.Err.ReturnCode == 0) return {};
  Error err(res.Err.Stderr);
  logx::Error.Printf("Error restarting network for interface:%v\n, error:%v", Name.value_or(""), err);
  return err;
}

// Records without a Name are left out. When two share a Name, the later in the list wins.
std::map<std::string, std::string> NameToFileMap(const Interfaces& list) {
  std::map<std::string, std::string> m;
  for (const auto& i : list) {
    if (!i->Name) continue;
    m[*i->Name] = i->Filename;
    logx::Debug.Printf("Adding to interface/filename map, %+v:%+v", *i->Name, i->Filename);
  }
  return m;
}

// Takes the part of the file name between a dash and ".network": "10-lan.network" gives "lan". The
// match is not anchored, so "10-my-lan.network" also gives "lan". An unknown interface and a file
// name of another form give an empty string, with a warning.
std::string AliasFromInterfaceName(const Interfaces& list, const std::string& ifaceName) {
  static const RE2 alias("[0-9]*-([a-zA-Z0-9]*)\\.network");
  const auto m = NameToFileMap(list);
  const auto it = m.find(ifaceName);
  if (it == m.end()) {
    logx::Warning.Printf("Skipping interface not found in networkd interface/alias map, interface:%s", ifaceName);
    return "";
  }
  std::string group;
  if (!RE2::PartialMatch(it->second, alias, &group)) {
    logx::Warning.Printf(
        "Skipping interface filename not proper format for SupportsNetworkdInterfaceAlias, filename::%s",
        it->second);
    return "";
  }
  return group;
}

}  // namespace veltrane::netx::networkd
