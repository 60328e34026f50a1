/*
 * Answers conditional requests by comparing the client's tag with one computed from the resource's
 * current JSON. CheckEtag runs etagGeneratorAndTester, which hashes the document through MakeEtag
 * and itself sends the 412 or 428 for a refused PUT or DELETE. For GET and HEAD, CheckEtag then
 * adds the Etag header and may send a 304. The statusReturned flag tells the caller that an answer
 * has gone out, so it must be tested before more is written.
 */
#include "libs/netx/httpx/etag.h"

#include <openssl/evp.h>

#include <algorithm>

#include "libs/goutil/goutil.h"
#include "libs/logx/log.h"
#include "libs/netx/httpx/writer.h"

namespace veltrane::netx::httpx {

std::string MakeEtag(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  // One digest context per thread, reset for each tag: no allocation per
  // request.
  struct Ctx {
    EVP_MD_CTX* p = EVP_MD_CTX_new();
    ~Ctx() { EVP_MD_CTX_free(p); }
  };
  thread_local Ctx ctx;
  if (!ctx.p || EVP_DigestInit_ex2(ctx.p, goutil::MD5Method(), nullptr) != 1 ||
      EVP_DigestUpdate(ctx.p, bytes.data(), bytes.size()) != 1 || EVP_DigestFinal_ex(ctx.p, digest, &n) != 1) {
    // The one-shot digest makes its own context, so it can still work when this thread's context
    // could not be created.
    n = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &n, goutil::MD5Method(), nullptr);
  }
  return goutil::HexString({reinterpret_cast<const char*>(digest), n});
}

EtagTest etagGeneratorAndTester(http::ResponseWriter& w, const http::Request& r,
                                std::string_view resourceCurrentJSONState) {
  EtagTest t;
  t.newEtag = MakeEtag(resourceCurrentJSONState);
  bool change = r.method == "PUT" || r.method == "DELETE";
  std::string_view client = r.header.Get(change ? "If-Match" : "If-None-Match");
  if (client == t.newEtag) {
    t.etagsMatch = true;
    return t;
  }
  if (!change) return t;
  if (!client.empty()) {
    logx::Warning.Printf(
        "Etags did not match on DELETE or PUT\nresourceCurrentJSONState:%s\nnewEtag:%+v\netagFromClient:%+v",
        resourceCurrentJSONState, t.newEtag, client);
    Page412HandlerFuncWithMessage(w, r);
  } else {
    Page428HandlerFuncWithMessage(w, r);
  }
  t.statusReturned = true;
  return t;
}

EtagCheck CheckEtag(http::ResponseWriter& w, const http::Request& r, std::string_view objectJSON,
                    const std::vector<std::string>& allowedMethods) {
  if (std::find(allowedMethods.begin(), allowedMethods.end(), r.method) == allowedMethods.end()) {
    logx::Warning.Printf("Method: %s not in allowedMethods: %+v", r.method, allowedMethods);
  }
  EtagTest t = etagGeneratorAndTester(w, r, objectJSON);
  logx::Debug.Printf("Setting etag to: %+v", t.newEtag);
  if (r.method != "GET" && r.method != "HEAD") return {t.etagsMatch, t.statusReturned};
  // Set before the match is tested, so that a full answer and a 304 both carry the tag.
  w.Header().Set("Etag", t.newEtag);
  if (!t.etagsMatch) return {false, false};
  // A match on a URL with a query, such as ?x=1, yields {true, false}: the caller still has to
  // answer.
  if (!r.Query().empty()) {
    logx::Debug.Print("Etag header matches current resource hash, non-nil URL.Query, no status returned.");
    return {true, false};
  }
  logx::Debug.Print("Etag header matches current resource hash, no body returned.");
  w.Header().Del("Content-Type");
  GenericHandlerFunc(w, r, 304, std::nullopt);
  return {true, true};
}

}  // namespace veltrane::netx::httpx
