// SNMP traps (versions 1, 2c and 3 with SHA and DES) through net-snmp.
#include <arpa/inet.h>
#include <net-snmp/net-snmp-config.h>
#include <net-snmp/net-snmp-includes.h>

#include <charconv>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>

#include "libs/logx/log.h"
#include "notification/notification.h"

namespace veltrane::notification {

namespace {

// What sending keeps for the process: the library keeps global state
// (transports, users, engine times), so one trap at a time; its one-time
// set-up; the protocol identifiers of HMAC-SHA-96 and CBC-DES (RFC 3414),
// which the library takes as writable arrays.
struct Snmp {
  // sendTrap holds this from just before InitOnce until it returns, so building the session,
  // making the keys and sending run as one unit.
  std::mutex mu;
  std::once_flag init;
  oid sha[10] = {1, 3, 6, 1, 6, 3, 10, 1, 1, 3};
  oid des[10] = {1, 3, 6, 1, 6, 3, 10, 1, 2, 2};
};
Snmp& Lib() {
  // Allocated once and not deleted, so the mutex and the once flag stay usable while static
  // objects are being destroyed at exit.
  static auto* l = new Snmp();
  return *l;
}

void InitOnce() {
  std::call_once(Lib().init, [] {
    // No configuration files, no state written to disk, no log on the
    // service's standard error.
    netsnmp_ds_set_boolean(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_DONT_READ_CONFIGS, 1);
    netsnmp_ds_set_boolean(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_DONT_PERSIST_STATE, 1);
    netsnmp_ds_set_boolean(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_DISABLE_PERSISTENT_LOAD, 1);
    netsnmp_ds_set_boolean(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_DISABLE_PERSISTENT_SAVE, 1);
    // A handler that drops everything: without one the library writes to
    // standard error.
    snmp_disable_log();
    netsnmp_register_loghandler(NETSNMP_LOGHANDLER_NONE, LOG_DEBUG);
    // Comes last because init_snmp acts on the flags set above; set after it, they would be too
    // late to keep it from reading configuration files.
    init_snmp("veltrane");
  });
}

// ".1.3.6" -> {1, 3, 6}; false for anything else.
bool ParseOID(std::string_view text, std::vector<oid>& out) {
  // Clearing first lets sendTrap reuse the same vectors for each binding. On failure the numbers
  // read so far stay in `out`, so only a true result makes it usable.
  out.clear();
  if (text.empty() || text.front() != '.') return false;
  std::size_t at = 1;
  // The bound includes text.size() so that a trailing dot is caught: for ".1.3." the last pass
  // starts at 5, the length, finds an empty part and fails. For ".1.3" the part "3" ends at 4,
  // `at` becomes 5 and the loop ends.
  while (at <= text.size()) {
    std::size_t end = text.find('.', at);
    if (end == std::string_view::npos) end = text.size();
    unsigned long v = 0;
    auto [p, ec] = std::from_chars(text.data() + at, text.data() + end, v);
    // A part must be digits to its end: "1x" stops early, a sign or an empty part gives no number,
    // and a value too big for unsigned long reports an error.
    if (ec != std::errc() || p != text.data() + end || end == at) return false;
    out.push_back(static_cast<oid>(v));
    at = end + 1;
  }
  return out.size() >= 2 && out.size() <= MAX_OID_LEN;
}

// Reads the error from the open handle when there is one, else from the session structure, the
// only source after a failed open. The library allocates the text, so it is copied and then freed
// here; freeing null is harmless.
std::string SessionError(netsnmp_session* s, void* sess) {
  int clib = 0, snmpErr = 0;
  char* text = nullptr;
  if (sess)
    snmp_sess_error(sess, &clib, &snmpErr, &text);
  else
    snmp_error(s, &clib, &snmpErr, &text);
  std::string out = text ? text : "unknown error";
  std::free(text);
  return out;
}

}  // namespace

void sendTrap(const TrapValues& df, const notification::SNMPSettings* snmp) {
  // These fields, and for version 3 the ones tested below, are dereferenced further down without
  // another test, so a newly used field needs its check here.
  if (!snmp || !snmp->TargetIP || !snmp->TargetPort || !snmp->Version || !snmp->Community) {
    logx::Error.Print("Error: SNMP settings given incomplete");
    return;
  }
  const std::string& version = *snmp->Version;
  if (version == "Version3" && (!snmp->UserName || !snmp->EngineID || !snmp->AuthenticationProtocol ||
                                !snmp->AuthenticationPassphrase || !snmp->PrivacyProtocol ||
                                !snmp->PrivacyPassphrase)) {
    logx::Error.Print("Error:  Trap version 3 related SNMP settings given incomplete");
    return;
  }
  // No bindings means nothing to report: the function leaves quietly, before a lock is taken or a
  // session opened.
  const std::vector<Binding> bindings = preparePDUs(df);
  if (bindings.empty()) return;
  logx::Info.Printf("Preparing to send trap, Destination IP= %s , Port= %d , Version= %s", *snmp->TargetIP,
                    static_cast<int>(*snmp->TargetPort), version);
  if (version == "Version3" && (*snmp->AuthenticationProtocol != "SHA" || *snmp->PrivacyProtocol != "DES")) {
    logx::Error.Print("Error: trap version 3 mentioned protocol invalid");
    return;
  }
  // From here on, "not v3" can only mean Version1 or Version2c, which the choice of
  // session.version relies on.
  if (version != "Version1" && version != "Version2c" && version != "Version3") {
    logx::Error.Print("Error: trap version invalid");
    return;
  }
  const bool v3 = version == "Version3";
  const std::string enterprise = TrapEnterpriseOID();
  std::vector<oid> enterpriseOID;
  // Parsed ahead of the lock and the session, so a bad OID needs no cleanup. It is checked for all
  // versions, though only the version 1 PDU carries it.
  if (!ParseOID(enterprise, enterpriseOID)) {
    logx::Error.Printf("Error: sendTrap() err:  invalid enterprise OID %s", enterprise);
    return;
  }

  Snmp& lib = Lib();
  std::lock_guard lk(lib.mu);
  InitOnce();
  netsnmp_session session;
  // Fills the structure with defaults, so it must precede the assignments to its fields.
  snmp_sess_init(&session);
  // IPv6 addresses go in brackets so that the port stays apart.
  std::string host = *snmp->TargetIP;
  // front() is reached only after a colon was found, so the host is not empty there. With port
  // 162, a host a:b becomes udp6:[a:b]:162, and a plain host h becomes udp:h:162.
  if (host.find(':') != std::string::npos && host.front() != '[') host = "[" + host + "]";
  std::string peer = "udp:" + host + ":" + std::to_string(*snmp->TargetPort);
  if (host.find(':') != std::string::npos) peer = "udp6:" + host + ":" + std::to_string(*snmp->TargetPort);
  session.peername = peer.data();
  session.retries = 0;
  std::string community = *snmp->Community;
  // Declared outside the branch because the session keeps bare pointers into these strings, which
  // must still be valid when it is opened below.
  std::string user, engineID;
  if (!v3) {
    session.version = version == "Version1" ? SNMP_VERSION_1 : SNMP_VERSION_2c;
    session.community = reinterpret_cast<u_char*>(community.data());
    session.community_len = community.size();
  } else {
    user = *snmp->UserName;
    engineID = *snmp->EngineID;
    session.version = SNMP_VERSION_3;
    // The library counts in microseconds, so this is 30 seconds.
    session.timeout = 30L * 1000 * 1000;
    session.securityName = user.data();
    session.securityNameLen = user.size();
    session.securityLevel = SNMP_SEC_LEVEL_AUTHPRIV;
    session.securityAuthProto = lib.sha;
    session.securityAuthProtoLen = OID_LENGTH(lib.sha);
    // The length goes in as the room in the key buffer and comes back from generate_Ku as the
    // length of the key made.
    session.securityAuthKeyLen = USM_AUTH_KU_LEN;
    const std::string& authPass = *snmp->AuthenticationPassphrase;
    const std::string& privPass = *snmp->PrivacyPassphrase;
    if (generate_Ku(lib.sha, OID_LENGTH(lib.sha), reinterpret_cast<const u_char*>(authPass.data()), authPass.size(),
                    session.securityAuthKey, &session.securityAuthKeyLen) != SNMPERR_SUCCESS) {
      logx::Error.Print("Error: Connect() err:  the authentication pass phrase makes no key (at least 8 characters)");
      return;
    }
    session.securityPrivProto = lib.des;
    session.securityPrivProtoLen = OID_LENGTH(lib.des);
    session.securityPrivKeyLen = USM_PRIV_KU_LEN;
    // The privacy key is made with the SHA identifier too, not the DES one: the user security
    // model derives both keys with the authentication hash.
    if (generate_Ku(lib.sha, OID_LENGTH(lib.sha), reinterpret_cast<const u_char*>(privPass.data()), privPass.size(),
                    session.securityPrivKey, &session.securityPrivKeyLen) != SNMPERR_SUCCESS) {
      logx::Error.Print("Error: Connect() err:  the privacy pass phrase makes no key (at least 8 characters)");
      return;
    }
    // The trap's sender is the authoritative engine: its ID is the one
    // given, its boots 1 and its time the seconds since the epoch.
    session.securityEngineID = reinterpret_cast<u_char*>(engineID.data());
    session.securityEngineIDLen = engineID.size();
    session.contextEngineID = reinterpret_cast<u_char*>(engineID.data());
    session.contextEngineIDLen = engineID.size();
    session.engineBoots = 1;
    session.engineTime = static_cast<u_int>(std::time(nullptr));
    // Also enters boots and time in the library's own engine table, where it looks them up when it
    // builds a version 3 message.
    set_enginetime(session.securityEngineID, session.securityEngineIDLen, session.engineBoots, session.engineTime,
                   1);
  }
  void* sess = snmp_sess_open(&session);
  if (!sess) {
    logx::Error.Printf(v3 ? "Error: Connect() err:  %s" : "Connect() err:  %s", SessionError(&session, nullptr));
    return;
  }

  // Version 1 has a trap PDU of its own, with enterprise, agent address and trap numbers as
  // fields; 2c and 3 share one that carries only variables.
  netsnmp_pdu* pdu = snmp_pdu_create(session.version == SNMP_VERSION_1 ? SNMP_MSG_TRAP : SNMP_MSG_TRAP2);
  if (session.version == SNMP_VERSION_1) {
    // Comes from malloc because the PDU owns it and the library releases it with free when the PDU
    // goes.
    pdu->enterprise = static_cast<oid*>(std::malloc(enterpriseOID.size() * sizeof(oid)));
    std::copy(enterpriseOID.begin(), enterpriseOID.end(), pdu->enterprise);
    pdu->enterprise_length = enterpriseOID.size();
    const in_addr_t agent = inet_addr("127.0.0.1");
    std::memcpy(pdu->agent_addr, &agent, sizeof agent);
    pdu->trap_type = SNMP_TRAP_ENTERPRISESPECIFIC;
    // The specific trap number is the last number of the enterprise OID: one ending in .7 gives 7.
    pdu->specific_type = static_cast<long>(enterpriseOID.back());
    pdu->time = kTrapV1TimeStamp;
  } else {
    // Added ahead of the bindings because the newer trap format wants sysUpTime.0 as its first
    // variable.
    static const oid sysUpTime[] = {1, 3, 6, 1, 2, 1, 1, 3, 0};
    const u_long ticks = static_cast<u_long>(static_cast<uint32_t>(std::time(nullptr)));
    snmp_pdu_add_variable(pdu, sysUpTime, OID_LENGTH(sysUpTime), ASN_TIMETICKS, &ticks, sizeof ticks);
  }
  // Shared by all passes of the loop: snmp_pdu_add_variable copies name and value, so the next
  // binding may overwrite them.
  std::vector<oid> name, value;
  for (const Binding& b : bindings) {
    if (!ParseOID(b.oid, name) || (b.isOID && !ParseOID(b.value, value))) {
      // The PDU has not been sent, so it still belongs to this function and is freed along with
      // the session.
      snmp_free_pdu(pdu);
      snmp_sess_close(sess);
      logx::Error.Printf("Error: sendTrap() err:  invalid OID %s", b.isOID ? b.value : b.oid);
      return;
    }
    // The name's length counts numbers, but the value's length counts bytes: with 8-byte oids, a
    // value of 10 numbers has length 80.
    if (b.isOID)
      snmp_pdu_add_variable(pdu, name.data(), name.size(), ASN_OBJECT_ID, value.data(), value.size() * sizeof(oid));
    else
      snmp_pdu_add_variable(pdu, name.data(), name.size(), ASN_OCTET_STR, b.value.data(), b.value.size());
  }
  // Sent once, as a trap: nothing is awaited.
  if (snmp_sess_send(sess, pdu) == 0) {
    // The message is fetched before the close, since it is read through the handle. After a failed
    // send the PDU is still owned here; after a successful one the library has freed it, so the
    // path below only closes the session.
    const std::string why = SessionError(nullptr, sess);
    snmp_free_pdu(pdu);
    snmp_sess_close(sess);
    logx::Error.Printf("Error: sendTrap() err:  %s", why);
    return;
  }
  snmp_sess_close(sess);
  logx::Info.Print(v3 ? "Trap sent successfully (v3)" : "Trap sent successfully (v1/v2)");
}

}  // namespace veltrane::notification
