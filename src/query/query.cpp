#include "query/query.h"

#include <exception>
#include <string>
#include <string_view>

#include "global/paths.h"
#include "informationStructure/gate.h"
#include "libs/logx/log.h"
#include "libs/netx/httpx/etag.h"
#include "libs/netx/httpx/route.h"
#include "libs/netx/httpx/writer.h"
#include "libs/schema/document.h"
#include "libs/schema/options.h"
#include "platform/fmt/fmt.h"
#include "platform/http/server.h"
#include "system/query.h"

namespace veltrane::query {

namespace httpx = netx::httpx;
namespace gate = informationStructure::gate;

namespace {

// The first path part after "/Query/" ("" when none).
std::string_view RequestID(std::string_view path) {
  constexpr std::string_view kPrefix = "/query/";
  if (path.size() < kPrefix.size()) return {};
  path.remove_prefix(kPrefix.size());
  return path.substr(0, path.find('/'));
}

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

// The request for the debug log: its plain fields, credentials left out.
std::string Describe(const http::Request& r) {
  std::string out = fmt::Sprintf("{Method:%s URL:%s Host:%s RemoteAddr:%s Header:map[", r.method, r.requestURI,
                                 r.host, r.remoteAddr);
  bool first = true;
  for (const auto& [k, v] : r.header.Fields()) {
    if (EqualFold(k, "Authorization")) continue;
    if (!first) out.push_back(' ');
    first = false;
    out += k + ":[" + v + "]";
  }
  out += "]}";
  return out;
}

void Serve(http::ResponseWriter& w, http::Request& r) {
  const std::string_view requestID = RequestID(r.path);
  logx::Debug.Printf("HTTP Request (Query):%+v", Describe(r));
  global::UpdateLastRequestFile();
  if (gate::FilterClient(w, r)) return;

  if (r.method == "HEAD") {
    httpx::AddHeaders(w, r, {});
    w.Header().Set("Server", "Veltrane API");
    return httpx::Page200HandlerFuncWithBody(w, r, std::nullopt);
  }

  auto q = system::NewQuery(r);
  const std::vector<std::string> allowed = q->HTTPInformationSchema->AllowedMethods();
  httpx::AddHeaders(w, r, allowed);
  if (r.method == "OPTIONS") {
    if (r.header.Get("Documentation").empty()) return httpx::Page200HandlerFuncWithBody(w, r, std::nullopt);
    auto [body, err] =
        schema::OptionsFormat(r, q.get(), q->HTTPInformationSchema->MethodsAndResponseCodes("", "Query", "single"));
    if (err) logx::Error.Printf("%v", err);
    httpx::CheckEtag(w, r, body, allowed);
    return httpx::Page200HandlerFuncWithBody(w, r, body);
  }
  if (r.method == "GET") {
    const std::string body =
        EqualFold(requestID, "DataAndSchema") ? schema::Document(q).DataAndSchema() : schema::Document(q).Data();
    if (httpx::CheckEtag(w, r, body, allowed).statusReturned) return;
    return httpx::Page200HandlerFuncWithBody(w, r, body);
  }
  httpx::Page405HandlerFuncWithMessage(w, r, "", "", allowed);
}

}  // namespace

void queryHandlerFunc(http::ResponseWriter& w, http::Request& r) {
  try {
    if (!gate::Enter(w, r)) Serve(w, r);
  } catch (const std::exception& e) {
    httpx::LogPanic(e.what(), http::CurrentStack());
    // The stack stays in the log; the client learns only that it failed.
    if (!w.WroteHeader()) httpx::Page500HandlerFuncWithMessage(w, r, fmt::Sprintf("Panic: %s", e.what()));
  } catch (...) {
    httpx::LogPanic("unknown failure", http::CurrentStack());
    if (!w.WroteHeader()) httpx::Page500HandlerFuncWithMessage(w, r, "Panic: unknown failure");
  }
  gate::Release();
}

void RegisterRoutes() { httpx::RegisterRoute("Query", queryHandlerFunc, true); }

}  // namespace veltrane::query
