// Alert mail and the choice of targets; the traps themselves are in trap.cpp.
#include <ctime>

#include "libs/logx/log.h"
#include "libs/netx/httpx/requestlog.h"
#include "notification/notification.h"
#include "platform/httpclient/httpclient.h"

namespace veltrane::notification {

namespace {

// The enterprise number traps are sent under, replaceable (guarded by mu);
// RFC 5612's example number until a site sets its own.
struct EnterpriseOID {
  std::mutex mu;
  std::string oid = ".1.3.6.1.4.1.32473";
};
// Allocated once on first use and never deleted, so the lock and the string stay usable even while
// static objects are destroyed at exit.
EnterpriseOID& Enterprise() {
  static auto* e = new EnterpriseOID();
  return *e;
}

// Indexed by one nibble at a time: the byte 0xE9 gives kHex[14] and kHex[9], "E9".
constexpr char kHex[] = "0123456789ABCDEF";

// The body as quoted-printable text: lines of at most 76 characters, CRLF
// line ends, "=" and bytes outside printable ASCII encoded, blanks before a
// line end encoded.
std::string QuotedPrintable(std::string_view text) {
  // Example: "a=b " followed by a line feed becomes "a=3Db=20" and CRLF.
  std::string out;
  std::size_t lineLen = 0;
  // Appends one piece that must stay whole, so a soft break never falls inside an "=XX" triple.
  // The limit is 75 because the "=" of a soft break takes the 76th column: at lineLen 73 a
  // three-character escape would reach 76, so the line is broken first.
  auto put = [&](std::string_view piece) {
    if (lineLen + piece.size() > 75) {
      out += "=\r\n";
      lineLen = 0;
    }
    out += piece;
    lineLen += piece.size();
  };
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Unsigned, since a negative char would index kHex out of bounds in the shift below.
    const unsigned char c = static_cast<unsigned char>(text[i]);
    // Only a CR directly before an LF is dropped. A lone CR falls through and is written as "=0D".
    if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;  // the LF ends the line
    if (c == '\n') {
      out += "\r\n";
      lineLen = 0;
      continue;
    }
    // The end of the text counts as a line end too, because sendMail puts CRLF straight after the
    // body.
    const bool atLineEnd = i + 1 == text.size() || text[i + 1] == '\n' || text[i + 1] == '\r';
    const bool plain = (c >= 33 && c <= 126 && c != '=') || ((c == ' ' || c == '\t') && !atLineEnd);
    if (plain) {
      const char ch = static_cast<char>(c);
      put(std::string_view(&ch, 1));
    } else {
      const char enc[3] = {'=', kHex[c >> 4], kHex[c & 15]};
      put(std::string_view(enc, 3));
    }
  }
  return out;
}

// A header value: as it is when it is printable ASCII, else one encoded
// word per run of at most 45 bytes (never splitting a character).
std::string HeaderText(std::string_view v) {
  // Control characters and DEL also count as not plain here, so a tab alone is enough to have the
  // whole value encoded. An empty value is returned empty.
  bool ascii = true;
  for (unsigned char c : v) ascii = ascii && c >= 32 && c < 127;
  if (ascii) return std::string(v);
  std::string out;
  std::size_t i = 0;
  while (i < v.size()) {
    std::size_t end = std::min(v.size(), i + 45);
    while (end < v.size() && (static_cast<unsigned char>(v[end]) & 0xC0) == 0x80) --end;
    // Further words go on a folded line starting with a space. Mail readers drop the white space
    // between adjacent encoded words, so the pieces join without a gap.
    if (!out.empty()) out += "\r\n ";
    out += "=?UTF-8?q?";
    for (std::size_t k = i; k < end; ++k) {
      const unsigned char c = static_cast<unsigned char>(v[k]);
      // In this encoding "_" stands for a space, which is why a literal underscore is escaped
      // below as "=5F". "é x" in UTF-8 becomes "=?UTF-8?q?=C3=A9_x?=".
      if (c == ' ') {
        out += '_';
      } else if (c > 32 && c < 127 && c != '=' && c != '?' && c != '_') {
        out += static_cast<char>(c);
      } else {
        out += '=';
        out += kHex[c >> 4];
        out += kHex[c & 15];
      }
    }
    out += "?=";
    i = end;
  }
  return out;
}

bool HasLineBreak(std::string_view v) { return v.find_first_of("\r\n") != std::string_view::npos; }

// The time is broken down as UTC, which is what makes the fixed "+0000" correct; switching to
// local time would need a computed offset.
std::string DateHeader() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&now, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S +0000", &tm);
  return buf;
}

}  // namespace

void SetTrapEnterpriseOID(std::string oid) {
  std::lock_guard lk(Enterprise().mu);
  Enterprise().oid = std::move(oid);
}

// The copy is made while the lock is held, so a caller never sees a string that
// SetTrapEnterpriseOID is replacing.
std::string TrapEnterpriseOID() {
  std::lock_guard lk(Enterprise().mu);
  return Enterprise().oid;
}

void sendMail(const std::string& fact, const std::string& rulename, const std::string& to,
              const notification::SMTPSettings& smtp) {
  // Subject is the one setting that may be absent; it is then left empty in the subject line.
  if (!smtp.From || !smtp.Server || !smtp.Port || !smtp.Username || !smtp.Password) {
    logx::Error.Print("Error: SMTP settings given incomplete");
    return;
  }
  const std::string subject =
      "[ALERT EMAIL: Quorvane TIRN] Sub: " + smtp.Subject.value_or("") + " Rule: " + rulename;
  // A line break in a header value would start a header of its own.
  for (std::string_view v : {std::string_view(*smtp.From), std::string_view(to), std::string_view(subject)}) {
    if (HasLineBreak(v)) {
      logx::Error.Print(
          "Error received while sending mail, Error: a header value holds a line break; nothing was sent");
      return;
    }
  }
  std::string message;
  message += "Mime-Version: 1.0\r\n";
  message += "Date: " + DateHeader() + "\r\n";
  message += "From: " + HeaderText(*smtp.From) + "\r\n";
  message += "To: " + HeaderText(to) + "\r\n";
  message += "Subject: " + HeaderText(subject) + "\r\n";
  message += "Content-Type: text/plain; charset=UTF-8\r\n";
  message += "Content-Transfer-Encoding: quoted-printable\r\n";
  // The empty line ends the headers; a header added after it would become part of the body.
  message += "\r\n";
  message += QuotedPrintable(fact);
  message += "\r\n";

  httpclient::Mail m;
  m.server = *smtp.Server;
  m.port = static_cast<int>(*smtp.Port);
  m.username = *smtp.Username;
  m.password = *smtp.Password;
  // The addresses are handed over as stored, not in the HeaderText form used inside the message.
  m.from = *smtp.From;
  m.to = to;
  m.message = std::move(message);
  if (Error err = httpclient::SendMail(m)) {
    logx::Error.Printf("Error received while sending mail, Error:  %s", err.Message());
    return;
  }
  logx::Info.Printf("Mail Sent successfully for rulename:  %s", rulename);
}

void SendNotification(const std::string& notiType, const std::string& fact, const std::string& rulename,
                      const std::string& policyType, const std::optional<TrapValues>& df) {
  logx::Info.Printf("Sending notification type =  %s", notiType);
  // Unmasked, because the mail password is used as it is; a masked copy would log in with kMask.
  // load takes notificationsMutex itself, so a caller must not already hold it.
  NotificationsPtr all = load(false);
  if (all->Members.empty()) return;
  logx::Info.Printf("notification enty found, Count =  %d", static_cast<int>(all->Members.size()));
  for (const NotificationPtr& n : all->Members) {
    // A member without a type or type number counts as 0, which matches neither kind of target and
    // is passed over.
    const NotificationTypeN type = n->Type && n->Type->ID ? *n->Type->ID : 0;
    if (notiType != "mail" && notiType != "trap") {
      logx::Error.Print("Error: notification type not recognized");
      continue;
    }
    if (notiType == "mail") {
      if (type != kSMTPAlert) continue;
      if (n->Name)
        logx::Info.Printf("SMTPAlert notification enty found, Name =  %s", *n->Name);
      else
        logx::Error.Print("SMTPAlert notification enty found, Name is nil");
      if (!n->SMTPSettings) {
        logx::Error.Print("Error: SMTPSettings not provided");
        continue;
      }
      if (!n->Distributions) {
        logx::Error.Print("Error: Distributions not provided");
        continue;
      }
      // List names are compared exactly, including case. For "user" both Admin and Operator get
      // the mail, for "system" only Admin; an unknown policy type sends nothing and is logged per
      // list.
      for (const DistributionPtr& d : *n->Distributions) {
        if (!d || !d->Name || !d->Recipients) {
          logx::Error.Print("Distribution list is incomplete");
          continue;
        }
        bool receives = false;
        if (policyType == "system") {
          receives = *d->Name == "Admin";
        } else if (policyType == "user") {
          receives = *d->Name == "Admin" || *d->Name == "Operator";
        } else {
          logx::Error.Printf("unknown policy type =  %s", policyType);
          continue;
        }
        if (!receives) {
          logx::Debug.Printf("skipping list of  %s", *d->Name);
          continue;
        }
        for (const std::string& to : *d->Recipients) {
          logx::Debug.Printf("Send mail to:  %s", to);
          // One message per recipient. sendMail logs its own failure and returns nothing, so one
          // bad address does not stop the rest.
          sendMail(fact, rulename, to, *n->SMTPSettings);
        }
      }
      continue;
    }
    if (type != kSNMPTrap) continue;
    if (n->Name)
      logx::Info.Printf("SNMPTrap notification enty found, Name=  %s", *n->Name);
    else
      logx::Error.Print("SNMPTrap notification enty found, Name is nil");
    // An absent df becomes an empty map, for which preparePDUs yields no bindings. The settings
    // pointer is null when the target has no SNMPSettings.
    sendTrap(df.value_or(TrapValues{}), n->SNMPSettings.get());
  }
}

std::vector<Binding> preparePDUs(const TrapValues& df) {
  auto parent = df.find("parentType");
  if (parent == df.end()) {
    logx::Error.Print("preparePDUs() Err: parentType not found");
    return {};
  }
  auto type = df.find("type");
  if (type == df.end()) {
    logx::Error.Print("preparePDUs() Err: deviceType not found");
    return {};
  }
  const std::string& p = parent->second;
  const std::string& t = type->second;
  // Both come from the device's inventory: quoted and cut in the log.
  logx::Info.Printf("Parent Type=  %s", netx::httpx::LoggedEcho(p));
  logx::Info.Printf("Device Type=  %s", netx::httpx::LoggedEcho(t));
  static const std::map<std::string, std::string> chassis = {
      {"Sensor", ".7"}, {"powersupplies", ".8"}, {"Port", ".9"}, {"slot", ".10"}};
  static const std::map<std::string, std::string> storage = {
      {"Sensor", ".7"},   {"powersupplies", ".8"}, {"Port", ".9"},          {"volume", ".10"},
      {"pools", ".11"},   {"Media", ".12"},        {"coolingdevices", ".13"}};
  // Read once, so all bindings share one prefix even if the OID is replaced meanwhile.
  const std::string enterprise = TrapEnterpriseOID();
  std::string trapOID;
  if (p == "Self") {
    if (t == "Chassis") {
      trapOID = enterprise + ".1.1";
    } else if (t == "Storage") {
      trapOID = enterprise + ".1.2";
    } else {
      logx::Error.Printf("preparePDUs() Err: Incorrect deviceType given, deviceType =  %s", netx::httpx::LoggedEcho(t));
      return {};
    }
  } else if (p == "Chassis" || p == "Storage") {
    // The same suffix can mean different parts: ".10" is a slot under Chassis but a volume under
    // Storage.
    const auto& table = p == "Chassis" ? chassis : storage;
    auto it = table.find(t);
    if (it == table.end()) {
      logx::Error.Printf("preparePDUs() Err: deviceType not yet supported, deviceType =  %s",
                         netx::httpx::LoggedEcho(t));
      return {};
    }
    // With the initial enterprise OID, a Sensor in a Chassis gives ".1.3.6.1.4.1.32473.1.1.7".
    trapOID = enterprise + (p == "Chassis" ? ".1.1" : ".1.2") + it->second;
  } else {
    logx::Error.Printf("preparePDUs() Err: Incorrect parentType given, parentType =  %s", netx::httpx::LoggedEcho(p));
    return {};
  }
  // A missing key becomes "default". An empty value does so only where emptyIsDefault is set,
  // which is the name; an empty id stays empty.
  auto value = [&](const char* key, bool emptyIsDefault) {
    auto it = df.find(key);
    if (it == df.end() || (emptyIsDefault && it->second.empty())) return std::string("default");
    return it->second;
  };
  // The first binding is snmpTrapOID.0, which tells the receiver which trap this is. The other six
  // sit under that trap's own OID, so their numbers .1 to .6 fix what each value means.
  return {
      {".1.3.6.1.6.3.1.1.4.1.0", true, trapOID},
      {trapOID + ".1", false, t},
      {trapOID + ".2", false, value("name", true)},
      {trapOID + ".3", false, value("id", false)},
      {trapOID + ".4", false, value("paramId", false)},
      {trapOID + ".5", false, value("paramName", false)},
      {trapOID + ".6", false, value("self", false)},
  };
}

}  // namespace veltrane::notification
