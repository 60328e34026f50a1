// The functions of libldap (and of liblber, which it brings) the directory
// client calls, opened on first use (see platform/dynlib/dynlib.h).
#include <ldap.h>

#include "platform/dynlib/dynlib.h"

namespace {

// One library object for the process, made on the first call in a way that is safe between
// threads. Making it does not yet load anything: Library::Symbol opens the library once, and
// aborts the process if the library or a symbol cannot be found.
veltrane::dynlib::Library& Ldap() {
  static veltrane::dynlib::Library lib(VELTRANE_SONAME_LDAP);
  return lib;
}

}  // namespace

extern "C" {

int ldap_initialize(LDAP** ldp, const char* url) { return DYNLIB_CALL(Ldap(), ldap_initialize)(ldp, url); }
int ldap_connect(LDAP* ld) { return DYNLIB_CALL(Ldap(), ldap_connect)(ld); }
int ldap_get_option(LDAP* ld, int option, void* outvalue) {
  return DYNLIB_CALL(Ldap(), ldap_get_option)(ld, option, outvalue);
}
// What `invalue` points to depends on the option: an int for the protocol version, the characters
// themselves for a file name. It is passed on as it is.
int ldap_set_option(LDAP* ld, int option, const void* invalue) {
  return DYNLIB_CALL(Ldap(), ldap_set_option)(ld, option, invalue);
}
int ldap_start_tls_s(LDAP* ld, LDAPControl** serverctrls, LDAPControl** clientctrls) {
  return DYNLIB_CALL(Ldap(), ldap_start_tls_s)(ld, serverctrls, clientctrls);
}
int ldap_sasl_bind_s(LDAP* ld, const char* dn, const char* mechanism, struct berval* cred,
                     LDAPControl** serverctrls, LDAPControl** clientctrls, struct berval** servercredp) {
  return DYNLIB_CALL(Ldap(), ldap_sasl_bind_s)(ld, dn, mechanism, cred, serverctrls, clientctrls, servercredp);
}
// The caller frees `*res` with ldap_msgfree, also after a failure that left a partial result.
int ldap_search_ext_s(LDAP* ld, const char* base, int scope, const char* filter, char** attrs, int attrsonly,
                      LDAPControl** serverctrls, LDAPControl** clientctrls, struct timeval* timeout,
                      int sizelimit, LDAPMessage** res) {
  return DYNLIB_CALL(Ldap(), ldap_search_ext_s)(ld, base, scope, filter, attrs, attrsonly, serverctrls,
                                                clientctrls, timeout, sizelimit, res);
}
int ldap_unbind_ext_s(LDAP* ld, LDAPControl** serverctrls, LDAPControl** clientctrls) {
  return DYNLIB_CALL(Ldap(), ldap_unbind_ext_s)(ld, serverctrls, clientctrls);
}
// The text belongs to the library and must not be freed.
char* ldap_err2string(int err) { return DYNLIB_CALL(Ldap(), ldap_err2string)(err); }
LDAPMessage* ldap_first_entry(LDAP* ld, LDAPMessage* chain) {
  return DYNLIB_CALL(Ldap(), ldap_first_entry)(ld, chain);
}
LDAPMessage* ldap_next_entry(LDAP* ld, LDAPMessage* entry) {
  return DYNLIB_CALL(Ldap(), ldap_next_entry)(ld, entry);
}
// The returned text is the caller's, to be freed with ldap_memfree.
char* ldap_get_dn(LDAP* ld, LDAPMessage* entry) { return DYNLIB_CALL(Ldap(), ldap_get_dn)(ld, entry); }
struct berval** ldap_get_values_len(LDAP* ld, LDAPMessage* entry, const char* target) {
  return DYNLIB_CALL(Ldap(), ldap_get_values_len)(ld, entry, target);
}
void ldap_value_free_len(struct berval** vals) { DYNLIB_CALL(Ldap(), ldap_value_free_len)(vals); }
int ldap_msgfree(LDAPMessage* lm) { return DYNLIB_CALL(Ldap(), ldap_msgfree)(lm); }
void ldap_memfree(void* p) { DYNLIB_CALL(Ldap(), ldap_memfree)(p); }
int ldap_str2dn(const char* str, LDAPDN* dn, unsigned flags) { return DYNLIB_CALL(Ldap(), ldap_str2dn)(str, dn, flags); }
int ldap_dn2str(LDAPDN dn, char** str, unsigned flags) { return DYNLIB_CALL(Ldap(), ldap_dn2str)(dn, str, flags); }
void ldap_dnfree(LDAPDN dn) { DYNLIB_CALL(Ldap(), ldap_dnfree)(dn); }
// This one lives in liblber. dlsym on the libldap handle also searches the libraries it depends
// on, so no second handle is needed.
int ber_sockbuf_ctrl(Sockbuf* sb, int opt, void* arg) { return DYNLIB_CALL(Ldap(), ber_sockbuf_ctrl)(sb, opt, arg); }

}  // extern "C"
