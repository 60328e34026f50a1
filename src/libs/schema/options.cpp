/*
 * Produces the body of an OPTIONS answer from a type-erased document. OptionsFormat first finds
 * out whether the request is for a proxied device; if not, it documents the record and reduces it
 * to its schema in place, then picks the usage text, the indented or the compact form by the
 * "Documentation" header. For proxied requests the indented form comes from a support file and the
 * record is left unreduced.
 */
#include "libs/schema/options.h"

#include <re2/re2.h>

#include <algorithm>
#include <vector>

#include "libs/goutil/goutil.h"
#include "libs/logx/log.h"
#include "libs/netx/httpx/route.h"
#include "libs/netx/httpx/uri.h"
#include "platform/file/file.h"

namespace veltrane::schema {

namespace {

// "SchemaDescription": -> "Description": (every key that begins with
// "Schema"; companion keys such as "IDSchema" stay).
void RenameSchemaKeys(std::string& text) {
  // The quote directly before "Schema" keeps "IDSchema" out, and \w+ needs one more character, so
  // a bare "Schema" key stays too.
  static const RE2 kSchemaKey("\"Schema(\\w+)\":");
  RE2::GlobalReplace(&text, kSchemaKey, "\"\\1\":");
}

// The schema file answered for a proxied device, chosen by what the request
// addresses.
const char* ProxiedSchemaFile(const http::Request& r) {
  std::string_view target = r.requestURI;
  // Tested first, so a target holding both words gets the accounts file.
  if (target.find("Accounts") != std::string_view::npos) return "./supportfiles/accountsSchema.txt";
  if (target.find("Ports") == std::string_view::npos) return "./supportfiles/deviceSchema.txt";
  return "./supportfiles/portsSchema.txt";
}

}  // namespace

void OptionsDocument::Write(std::string& out, bool indent) const {
  // Also covers a typed null pointer, for which write_ is set but must not be called.
  if (!obj_) {
    out += "null";
    return;
  }
  write_(out, obj_, indent);
}

bool ProxiedRequest(const http::Request& r) {
  if (netx::httpx::QueryAddress(r).empty()) return false;

  std::string uri = netx::httpx::JoinURIs({r.requestURI});
  // Without a '?' find gives npos, and min then leaves the text at its full length.
  uri.resize(std::min(uri.find('?'), uri.size()));
  constexpr std::string_view kDevices = "/Storage/Devices/";
  std::size_t at = uri.find(kDevices);
  if (at == std::string::npos) return false;
  std::string_view rest = std::string_view(uri).substr(at + kDevices.size());

  // The device itself ("ID/"), or its Accounts or Ports and below.
  std::vector<std::string_view> parts;
  for (std::size_t start = 0;;) {
    std::size_t slash = rest.find('/', start);
    parts.push_back(rest.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  // "7/" splits into "7" and "", two parts, and matches; "7" alone is one part and does not.
  // "7/Ports/1/" matches by its second part, while "7/Fans/" has three parts and fails.
  return parts.size() == 2 || (parts.size() >= 3 && (parts[1] == "Accounts" || parts[1] == "Ports"));
}

std::pair<std::string, Error> OptionsFormat(const http::Request& r, OptionsDocument obj,
                                            std::string_view additionalInfo) {
  bool proxied = ProxiedRequest(r);
  if (!proxied && obj.View().Valid()) {
    // Fill must come first: Only clears values that have no schema record, and Fill is what
    // creates the missing ones.
    Fill(obj.View());
    Only(obj.View());
  }

  bool options = r.method == "OPTIONS";
  std::string_view documentation = r.header.Get("Documentation");
  if (options && documentation == "Info") {
    std::string body = obj.Info(r);
    if (!proxied) body += additionalInfo;
    return {std::move(body), Error()};
  }
  if (options && documentation == "Schema") {
    std::string body;
    if (proxied) {
      // An unreadable file answers an empty body.
      if (file::Read(ProxiedSchemaFile(r), body)) body.clear();
      return {std::move(body), Error()};
    }
    obj.Write(body, true);
    body = goutil::PrettyJSON(body);
    RenameSchemaKeys(body);
    return {std::move(body), Error()};
  }
  // An unknown value is only logged; the request still gets the compact form below.
  if (options && !documentation.empty()) {
    logx::Warning.Printf("Invalid header, key: %+v, value: %+v", "Documentation", documentation);
  }
  std::string body;
  obj.Write(body, false);
  RenameSchemaKeys(body);
  return {std::move(body), Error()};
}

}  // namespace veltrane::schema
