#include "global/uri.h"

#include <vector>

#include "global/settings.h"
#include "libs/logx/log.h"
#include "libs/netx/httpx/call.h"
#include "libs/netx/httpx/uri.h"

namespace veltrane::global {

namespace {

using netx::httpx::JoinURIs;

URIComponents Done(URIComponents c) {
  logx::Debug.Printf(
      "URIComponentInfo isRelativeURIRequest:%+v, reqID:%+v, full:%+v, nextRoute:%+v, needsRedirect:%+v, "
      "nextRouteID:%+v",
      c.isRelativeURIRequest, c.reqID, c.full, c.nextRoute, c.needsRedirect, c.nextRouteID);
  return c;
}

}  // namespace

size_t FindRelativeURI(std::string_view text, std::string_view part) {
  const size_t exact = text.find(part);
  if (exact != std::string_view::npos) return exact;
  for (size_t i = 0; i + part.size() <= text.size(); ++i)
    if (http::EqualFold(text.substr(i, part.size()), part)) return i;
  return std::string_view::npos;
}

URIComponents URIComponentInfo(http::Request& r, std::string_view relativeURI) {
  const std::string& uri = r.requestURI;
  logx::Debug.Printf("URIComponentInfo processing RequestURI:%s, RelativeURI:%s", uri, relativeURI);
  std::string relN = JoinURIs({relativeURI});
  std::string joined = JoinURIs({uri});
  if (FindRelativeURI(joined, relN) == std::string::npos) return Done({});
  // The tree word follows the target naming "IPAddress" anywhere.
  netx::httpx::Call& call = netx::httpx::CallOf(r);
  call.treeMark = call.targetNamesAddress;

  std::string_view rawPath = std::string_view(uri).substr(0, uri.find('?'));
  std::string_view uriNoQuery = std::string_view(joined).substr(0, joined.find('?'));
  size_t at = FindRelativeURI(uriNoQuery, relN);
  // The relative URI only inside the query: no path part behind it.
  if (at == std::string_view::npos) return Done({});
  std::string_view after = uriNoQuery.substr(at + relN.size());
  after = after.substr(0, FindRelativeURI(after, relN));
  std::vector<std::string_view> parts;
  for (size_t pos = 0;;) {
    size_t slash = after.find('/', pos);
    parts.push_back(after.substr(pos, slash - pos));
    if (slash == std::string_view::npos) break;
    pos = slash + 1;
  }
  logx::Debug.Printf("uriNoQuery:%+v, splitURL[1]:%+v, urisAfterRelative:%+v", uriNoQuery, after, parts.size());

  URIComponents c;
  bool hasQuery = uri.find('?') != std::string::npos;
  if (parts[0].empty() && !hasQuery && !rawPath.empty() && rawPath.back() != '/') {
    c.needsRedirect = true;
    return Done(std::move(c));
  }
  if (parts[0].empty() && !collectionQueryRequestCheck(uri)) {
    logx::Debug.Printf("URIComponentInfo processing relativeURI:%+v", relativeURI);
    c.isRelativeURIRequest = true;
    return Done(std::move(c));
  }
  c.reqID = parts[0];
  logx::Debug.Printf("URIComponentInfo reqID:%+v", c.reqID);
  if (parts.size() > 1) {
    std::string_view p1 = parts[1];
    if (p1.size() == 4 && (p1[0] | 32) == 'f' && (p1[1] | 32) == 'u' && (p1[2] | 32) == 'l' && (p1[3] | 32) == 'l') {
      logx::Debug.Printf("URIComponentInfo: %s request.", "Full");
      c.full = true;
      return Done(std::move(c));
    }
    c.nextRoute = p1;
    if (parts.size() > 2) c.nextRouteID = parts[2];
    if (!c.nextRoute.empty()) logx::Debug.Printf("URIComponentInfo found nextRoute:%s", c.nextRoute);
  } else {
    logx::Debug.Printf("URIComponentInfo is for relativeURI:%+v, and found reqID in URL:%+s", relativeURI, c.reqID);
    c.nextRouteID = c.reqID;
  }
  return Done(std::move(c));
}

std::string URIReqDeviceID(http::Request& r, std::string_view relativeURI) {
  return URIComponentInfo(r, relativeURI).reqID;
}

std::string UpdateRedfishSelfEntry(const http::Request& r, std::string_view self) {
  std::string url = netx::httpx::CallerURL(r, {"Full"});
  std::string piece;
  size_t q = url.find('?');
  if (q != std::string::npos) {
    size_t q2 = url.find('?', q + 1);
    piece = url.substr(q + 1, q2 == std::string::npos ? std::string::npos : q2 - q - 1);
  }
  std::erase(piece, '/');
  std::string out(self);
  for (std::string_view rm : {"/Full", "/full"}) {
    std::string kept;
    size_t pos = 0;
    for (size_t hit; (hit = out.find(rm, pos)) != std::string::npos; pos = hit + rm.size()) kept.append(out, pos, hit - pos);
    kept.append(out, pos, std::string::npos);
    out = std::move(kept);
  }
  return out + "?" + piece;
}

}  // namespace veltrane::global
