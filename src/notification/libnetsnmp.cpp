// The functions of net-snmp's library the trap sender calls, opened on
// first use (see platform/dynlib/dynlib.h).
#include <net-snmp/net-snmp-config.h>
#include <net-snmp/net-snmp-includes.h>

#include "platform/dynlib/dynlib.h"

namespace {

// One handle serves all the forwarders below. As a function-local static it is constructed once,
// even when several threads make the first call together.
veltrane::dynlib::Library& NetSNMP() {
  static veltrane::dynlib::Library lib(VELTRANE_SONAME_NETSNMP);
  return lib;
}

}  // namespace

extern "C" {

// The forwarders carry net-snmp's own names and C linkage, so callers use its headers unchanged
// while the call goes through the opened library.
void init_snmp(const char* type) { DYNLIB_CALL(NetSNMP(), init_snmp)(type); }
int netsnmp_ds_set_boolean(int storeid, int which, int value) {
  return DYNLIB_CALL(NetSNMP(), netsnmp_ds_set_boolean)(storeid, which, value);
}
void snmp_disable_log(void) { DYNLIB_CALL(NetSNMP(), snmp_disable_log)(); }
netsnmp_log_handler* netsnmp_register_loghandler(int type, int priority) {
  return DYNLIB_CALL(NetSNMP(), netsnmp_register_loghandler)(type, priority);
}
void snmp_sess_init(netsnmp_session* s) { DYNLIB_CALL(NetSNMP(), snmp_sess_init)(s); }
// Returns an opaque handle, which snmp_sess_send, snmp_sess_close and snmp_sess_error take in
// place of a netsnmp_session.
void* snmp_sess_open(netsnmp_session* s) { return DYNLIB_CALL(NetSNMP(), snmp_sess_open)(s); }
// A successful send hands the PDU to the library; after a return of 0 the caller still owns it and
// must call snmp_free_pdu.
int snmp_sess_send(void* s, netsnmp_pdu* pdu) { return DYNLIB_CALL(NetSNMP(), snmp_sess_send)(s, pdu); }
int snmp_sess_close(void* s) { return DYNLIB_CALL(NetSNMP(), snmp_sess_close)(s); }
// The text is allocated by the library and the caller must free it.
void snmp_sess_error(void* s, int* clib, int* snmpErr, char** text) {
  DYNLIB_CALL(NetSNMP(), snmp_sess_error)(s, clib, snmpErr, text);
}
void snmp_error(netsnmp_session* s, int* clib, int* snmpErr, char** text) {
  DYNLIB_CALL(NetSNMP(), snmp_error)(s, clib, snmpErr, text);
}
netsnmp_pdu* snmp_pdu_create(int type) { return DYNLIB_CALL(NetSNMP(), snmp_pdu_create)(type); }
// nameLength counts the elements of the OID, while len counts the bytes of the value.
netsnmp_variable_list* snmp_pdu_add_variable(netsnmp_pdu* pdu, const oid* name, size_t nameLength, u_char type,
                                             const void* value, size_t len) {
  return DYNLIB_CALL(NetSNMP(), snmp_pdu_add_variable)(pdu, name, nameLength, type, value, len);
}
void snmp_free_pdu(netsnmp_pdu* pdu) { DYNLIB_CALL(NetSNMP(), snmp_free_pdu)(pdu); }
// kulen holds the size of the buffer on entry and the length of the key on return.
int generate_Ku(const oid* hashtype, u_int hashtypeLen, const u_char* p, size_t pplen, u_char* ku, size_t* kulen) {
  return DYNLIB_CALL(NetSNMP(), generate_Ku)(hashtype, hashtypeLen, p, pplen, ku, kulen);
}
int set_enginetime(const u_char* engineID, u_int engineIDLen, u_int boots, u_int time, u_int authenticated) {
  return DYNLIB_CALL(NetSNMP(), set_enginetime)(engineID, engineIDLen, boots, time, authenticated);
}

}  // extern "C"
