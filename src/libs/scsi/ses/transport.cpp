// Page reads and control-page writes, through sg_ses or the enclosure
// manager's socket.
#include <sys/stat.h>

#include <map>
#include <mutex>

#include "libs/goutil/goutil.h"
#include "libs/logx/log.h"
#include "libs/netx/socket/socket.h"
#include "libs/scsi/ses/internal.h"
#include "platform/fmt/fmt.h"

namespace veltrane::scsi::ses {

std::atomic<ImplementationN> Implementation{SgUtils};

namespace {

// The make-up pages of one device as one runner read them.
struct Kept {
  std::string generation;  // of the configuration page; "" before it was kept
  std::map<int, std::string> pages;
};

// What the transport keeps for the process: the exchange with the enclosure
// manager and the make-up pages kept per device.
struct TransportState {
  // Held for the whole of each exchange with the enclosure manager.
  std::mutex socketMutex;
  // The ID of the last request sent, not of the next one.
  uint16_t socketMessageID = 0;                         // guarded by socketMutex
  std::string managerAddress{enclosureManagerSocket};  // guarded by socketMutex

  // Separate from socketMutex, so looking up a kept page does not wait for a running socket
  // exchange.
  std::mutex keptMu;
  std::map<std::string, Kept> keptPages;  // guarded by keptMu
};
// Made on first use and never destroyed, so it stays usable while other static objects are torn
// down at exit.
TransportState& Transport() {
  static auto* t = new TransportState();
  return *t;
}

constexpr char kHex[] = "0123456789abcdef";

// The standard-input form of a control page: its bytes behind the 4-byte
// header, 16 a line as blank-separated lower-case hex, every line ended.
std::string ControlText(std::string_view body) {
  std::string out;
  // Three characters per byte: two digits and the blank or line end after them.
  out.reserve(body.size() * 3 + 1);
  for (std::size_t i = 0; i < body.size(); ++i) {
    const auto b = static_cast<uint8_t>(body[i]);
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 15]);
    // For 20 bytes the line ends fall after byte 15 and byte 19, giving lines of 16 and 4 bytes
    // with no trailing blanks.
    out.push_back(i % 16 == 15 || i + 1 == body.size() ? '\n' : ' ');
  }
  return out;
}

}  // namespace

logx::CmdError internal::Refused(std::string text) {
  // The text goes in as an argument because it can quote a device handle, whose percent signs must
  // not be read as format verbs.
  logx::Warning.Printf("%s", text);
  return {std::move(text), 1};
}

// nullopt means the control page may go out. Over the socket neither the handle nor the runner is
// used, so neither is checked.
std::optional<logx::CmdError> internal::CheckSendable(const std::string& deviceHandle,
                                                     const logx::ExecSource* execSource) {
  if (Implementation.load() != SgUtils) return std::nullopt;
  if (!ValidDeviceHandle(deviceHandle))
    return Refused(fmt::Sprintf("SES control refused: device handle %q is not a device path", deviceHandle));
  if (execSource == nullptr) return Refused("SES control needs a command runner");
  return std::nullopt;
}

using internal::Refused;

Error SendToEnclosureManager(uint8_t sourceEntity, std::vector<uint8_t> data, std::vector<uint8_t>& reply) {
  reply.clear();
  // MessageLength has 16 bits: without this check a request of 65537 bytes would announce a length
  // of 1.
  if (data.size() > 0xFFFF)
    return fmt::Errorf("enclosure manager request of %d data bytes is longer than a message carries", data.size());
  netx::socket::Message msg;
  msg.ProtocolVersion = protocolVersion;
  msg.SourceEntityType = sourceEntity;
  msg.Status = 0;
  // Taken before the move below, which leaves data without its bytes.
  msg.MessageLength = static_cast<uint16_t>(data.size());
  msg.MessageData = std::move(data);
  // Held until SendMessage returns, so IDs go out in order, exchanges do not overlap and the
  // address cannot change midway.
  std::lock_guard lock(Transport().socketMutex);
  // Incremented before use: after SetMessageIDCounter(7) the next request carries 8. After 65535
  // the counter wraps to 0.
  msg.MessageID = ++Transport().socketMessageID;
  return netx::socket::SendMessage(msg, Transport().managerAddress, bistMaxMessageSize, bmcConnectionTimeoutMs,
                                   bmcSocketTimeout, reply);
}

// Waits for a running exchange to end; the new address applies from the next one.
void SetEnclosureManagerAddress(std::string address) {
  std::lock_guard lock(Transport().socketMutex);
  Transport().managerAddress = std::move(address);
}

void SetMessageIDCounter(uint16_t id) {
  std::lock_guard lock(Transport().socketMutex);
  Transport().socketMessageID = id;
}

// Judges the text only, not whether the node exists. The bare "/dev/" is too short, and 128
// characters is the longest accepted. The fixed start also means that sg_ses cannot take a handle
// for an option.
bool ValidDeviceHandle(std::string_view h) {
  if (h.size() <= 5 || h.size() > 128 || !h.starts_with("/dev/")) return false;
  // Refused anywhere in the text, so a path such as /dev/../etc/x cannot lead out of /dev.
  if (h.find("..") != std::string_view::npos) return false;
  for (char c : h) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                    c == '-' || c == '.' || c == ':' || c == '/';
    if (!ok) return false;
  }
  return true;
}

// The layout arguments go unused, as the value is a single string. Base64 has no character that
// JSON must escape, so the text is quoted as it is.
void PageBytes::AppendJSON(std::string& out, bool, int) const {
  out.push_back('"');
  abd::AppendBase64(out, std::span(reinterpret_cast<const uint8_t*>(data()), size()));
  out.push_back('"');
}

namespace {

// The caller must hold keptMu for as long as it uses the map or anything in it.
std::map<std::string, Kept>& KeptPages() { return Transport().keptPages; }

// Only these three pages are kept; status and the others are read from the device each time.
// Remote runners are left out because KeptKey looks at the local node, which tells nothing about a
// device on another host.
bool Keepable(int pageNumber, const logx::ExecSource& execSource) {
  return (pageNumber == 0x00 || pageNumber == 0x01 || pageNumber == 0x07) && execSource.ExecLogFile.empty() &&
         !execSource.Remote();
}

// The device and the node that stands for it: a node made anew (a device
// that went and came, another one under the same name) is another key. ""
// when there is no node to tell them apart: nothing is kept then.
std::string KeptKey(const std::string& handle, const logx::ExecSource& execSource) {
  struct stat st {};
  if (::stat(handle.c_str(), &st) != 0) return {};
  // The handle comes first with a zero byte behind it because DropKeptPages finds entries by that
  // prefix. The change time also moves when the node's mode or owner changes, so that too leads to
  // a fresh read. Entries under an older key stay until DropKeptPages removes them.
  return handle + '\0' + execSource.UserName + '\0' + execSource.HostName + '\0' +
         fmt::Sprintf("%d:%d:%d.%d", st.st_rdev, st.st_ino, st.st_ctim.tv_sec, st.st_ctim.tv_nsec);
}

// The generation code of a page that carries one (bytes 4-7).
std::string_view Generation(std::string_view page) { return page.size() >= 8 ? page.substr(4, 4) : ""; }

// Stores a page that was read successfully. The configuration page sets the generation of the
// entry, and the other pages live under it.
void Keep(const std::string& key, int pageNumber, const std::string& bytes) {
  std::lock_guard lock(Transport().keptMu);
  Kept& k = KeptPages()[key];
  if (pageNumber == 0x01) {
    const std::string_view g = Generation(bytes);
    // A configuration page under 8 bytes has no generation code and is not kept.
    if (g.empty()) return;
    if (k.generation != g) {
      // A new generation makes the pages kept under the old one void. On the first configuration
      // page there is nothing to void: only page 0x00 can be there already, and it stays.
      if (!k.generation.empty()) k.pages.clear();
      k.generation = std::string(g);
    }
  } else if (pageNumber == 0x07 && (k.generation.empty() || Generation(bytes) != k.generation)) {
    return;  // names are kept only beside the configuration they belong to
  }
  k.pages[pageNumber] = bytes;
}

}  // namespace

namespace internal {

// Compares the generation code in a freshly read page with that of the configuration in pages. On
// a difference it drops the kept pages, so the next read goes to the device, and returns true;
// pages.Page01 itself is left as it was for the caller to renew. Takes keptMu through
// DropKeptPages, so the caller must not hold it.
bool StaleConfiguration(const Pages& pages, std::string_view bytes, const logx::ExecSource* execSource) {
  if (execSource == nullptr || !execSource->ExecLogFile.empty() || !pages.Page01 || !pages.Page01->Data) return false;
  const std::string_view fresh = Generation(bytes), read = Generation(*pages.Page01->Data);
  // A page too short to carry a code on either side does not count as a change.
  if (fresh.empty() || read.empty() || fresh == read) return false;
  logx::Info.Printf("SES configuration of %v changed; read again", pages.DeviceHandle);
  DropKeptPages(pages.DeviceHandle);
  return true;
}

void DropKeptPages(const std::string& deviceHandle) {
  std::lock_guard lock(Transport().keptMu);
  auto& m = KeptPages();
  // The zero byte keeps /dev/sg1 from matching the keys of /dev/sg10.
  const std::string prefix = deviceHandle + '\0';
  // Keys are sorted, so those of one device lie together, whatever their user, host or node. erase
  // returns the next entry, which keeps the loop's iterator valid.
  for (auto it = m.lower_bound(prefix); it != m.end() && it->first.starts_with(prefix);) it = m.erase(it);
}

}  // namespace internal

std::pair<std::string, logx::CmdError> Pages::getSesPageData(int pageNumber,
                                                             const logx::ExecSource* execSource) const {
  switch (Implementation.load()) {
    case SgUtils: {
      if (!ValidDeviceHandle(DeviceHandle))
        return {{}, Refused(fmt::Sprintf("SES page read refused: device handle %q is not a device path", DeviceHandle))};
      if (execSource == nullptr) return {{}, Refused("SES page read needs a command runner")};
      // An empty key stands for a page that may not be kept, or a device without a node; both the
      // lookup and the storing are then skipped.
      std::string key = Keepable(pageNumber, *execSource) ? KeptKey(DeviceHandle, *execSource) : std::string();
      const bool keepable = !key.empty();
      if (keepable) {
        // Released before the command runs, so a slow device does not hold up other lookups. Two
        // tasks may then both read the same page, and the later one's bytes stay.
        std::lock_guard lock(Transport().keptMu);
        auto it = KeptPages().find(key);
        if (it != KeptPages().end()) {
          auto page = it->second.pages.find(pageNumber);
          if (page != it->second.pages.end()) return {page->second, {}};
        }
      }
      // Given twice, -r makes sg_ses write the page as binary instead of hex text.
      auto res = execSource->LoggedExec({"sudo", "sg_ses", "-p", std::to_string(pageNumber), "-rr", DeviceHandle},
                                        {.raw = true});
      // Failed or empty reads are not kept, or they would be served again in place of a new try.
      if (keepable && res.Err.ReturnCode == 0 && !res.Output.empty()) Keep(key, pageNumber, res.Output);
      return {std::move(res.Output), std::move(res.Err)};
    }
    case Socket: {
      std::vector<uint8_t> reply;
      Error err = SendToEnclosureManager(sourceEntityType, {pelmarSesGet, static_cast<uint8_t>(pageNumber)}, reply);
      std::string page(reinterpret_cast<const char*>(reply.data()), reply.size());
      if (logx::Debug.Enabled()) logx::Debug.Printf("SES bytes:\n%s", goutil::ByteSliceToString(page, 16, 50));
      // Bytes that came before the error are returned with it, and Fetch stores them all the same.
      if (err) return {std::move(page), {err.Message(), 1}};
      return {std::move(page), {}};
    }
    default:
      logx::Error.Print("Implementation was set to invalid value");
      return {{}, {"", 1}};
  }
}

logx::CmdError Pages::PutPage(int pageNumber, const std::string& deviceHandle,
                              const logx::ExecSource* execSource) const {
  // Loaded once, so the check here and the choice of path below see the same transport.
  const ImplementationN impl = Implementation.load();
  if (impl != SgUtils && impl != Socket) {
    logx::Error.Print("Implementation was set to invalid value");
    return {"", 1};
  }
  const PageBytes* data = nullptr;
  if (pageNumber == 2) {
    if (Page02 && Page02->Data) data = &*Page02->Data;
  } else if (pageNumber == 5) {
    if (Page05 && Page05->Data) data = &*Page05->Data;
  } else {
    return {fmt::Sprintf("SES PutPage requested for unsupported page: %+v.", pageNumber), 1};
  }
  // A page without its 4-byte header is no page; nothing is sent.
  if (data == nullptr || data->size() < 4)
    return Refused(fmt::Sprintf("SES PutPage for page %d: the page holds %d bytes, less than its header",
                                pageNumber, data ? data->size() : 0));

  if (impl == SgUtils) {
    if (!ValidDeviceHandle(deviceHandle))
      return Refused(fmt::Sprintf("SES PutPage refused: device handle %q is not a device path", deviceHandle));
    if (execSource == nullptr) return Refused("SES PutPage needs a command runner");
    // The whole page goes, however long.
    const std::string text = ControlText(std::string_view(*data).substr(4));
    // --data=- makes sg_ses read the hex text from standard input. The text starts behind the
    // header because sg_ses builds the header itself: a 12-byte page goes in as 8 bytes.
    auto res = execSource->LoggedExec(
        {"sudo", "sg_ses", "-p", std::to_string(pageNumber), "--control", "--data=-", deviceHandle},
        {.stdinData = text, .hasStdin = true});
    // Done even when the command failed, since the device may have acted on the page by then.
    internal::DropKeptPages(deviceHandle);
    return res.Err;
  }

  std::vector<uint8_t> msg;
  msg.reserve(data->size() + 1);
  msg.push_back(pelmarSesSet);
  // Unlike sg_ses, the enclosure manager gets the header too: a 12-byte page makes a 13-byte
  // request, the request code first.
  msg.insert(msg.end(), data->begin(), data->end());
  if (logx::Debug.Enabled())
    logx::Debug.Printf("Sending page data over socket:\n%+v",
                       goutil::ByteSliceToString(std::string_view(reinterpret_cast<const char*>(msg.data()), msg.size()),
                                                 16, 50));
  std::vector<uint8_t> reply;
  // Only the error counts; the reply's data is not looked at.
  if (Error err = SendToEnclosureManager(sourceEntityType, std::move(msg), reply)) return {err.Message(), 1};
  return {};
}

}  // namespace veltrane::scsi::ses
