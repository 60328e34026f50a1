/*
 * Reads the transceiver entries of the state database and serves them as a table. New dumps the
 * keys, Parse turns the text into rows, and table::Build sorts them and makes the collection;
 * Handler then answers the request from that collection through table::Serve. Nothing is kept
 * between requests, so each call of New reads the switch again.
 */
#include "network/transceiver/transceiver.h"

#include <nlohmann/json.hpp>

#include "component/base/element_impl.h"
#include "libs/cim/tables.h"
#include "libs/goutil/goutil.h"
#include "libs/netx/httpx/uri.h"
#include "libs/osx/statedb.h"

namespace veltrane::component::base {
// The one instantiation that the extern template in the header refers to; without it users of the
// header would fail to link.
template struct ElementCollection<network::transceiver::Transceiver>;
}
JSON_FIELD_TYPE_DEFINE(std::shared_ptr<veltrane::network::transceiver::Transceivers>)

namespace veltrane::network::transceiver {

namespace httpx = netx::httpx;

JSON_RECORD_DEFINE(Transceiver)

const table::Kind kTransceivers{
    .element = {.collection = "Transceivers", .instance = "Transceiver", .refuseWithCollectionMethods = true},
    .word = "transceiver",
    .member = "Transceiver"};

namespace {

std::string Trimmed(const nlohmann::json& f, std::string_view name) {
  const std::string text = osx::StateField(f, name);
  const auto first = text.find_first_not_of(" \t\r\n\v\f");
  if (first == std::string::npos) return {};
  // The last search cannot fail, since a non-blank was found above. For " SN1 " first is 1 and
  // last is 3, so 3 - 1 + 1 = 3 characters are kept.
  return text.substr(first, text.find_last_not_of(" \t\r\n\v\f") - first + 1);
}

}  // namespace

std::vector<table::Row<Transceiver>> Parse(std::string_view dump) {
  std::vector<table::Row<Transceiver>> rows;
  osx::ForEachStateEntry(dump, '|', 2, [&](const std::vector<std::string_view>& parts, const nlohmann::json& f) {
    auto t = std::make_shared<Transceiver>();
    // The part after the bar: the key TRANSCEIVER_INFO|Ethernet0 gives Ethernet0.
    const std::string port(parts[1]);
    t->AdapterName = port;
    t->SerialNumber = Trimmed(f, "serial");
    t->Manufacturer = Trimmed(f, "manufacturer");
    t->ManufactureDate = Trimmed(f, "vendor_date");
    t->Model = Trimmed(f, "model");
    t->Type = Trimmed(f, "type");
    t->CableType = Trimmed(f, "cable_type");
    t->CableLength = Trimmed(f, "cable_length");
    t->Connector = Trimmed(f, "connector");
    t->Encoding = Trimmed(f, "encoding");
    t->Revision = Trimmed(f, "vendor_rev");
    t->ExtendedIdentifier = Trimmed(f, "ext_identifier");
    // Only the exact text "True" counts; "true" or an empty field gives not applicable.
    t->RemovalConditions = cim::NewRemovalConditions(Trimmed(f, "is_replaceable") == "True"
                                                         ? cim::RemovalConditionsRemovableWhenOnOrOffN
                                                         : cim::RemovalConditionsNotApplicableN);
    // Copied out before the push, because t is moved first in the braces and would be null by
    // then. The serial becomes the raw ID and the port the sort key, compared as text: Ethernet10
    // comes before Ethernet2.
    std::string serial = *t->SerialNumber;
    rows.push_back({std::move(t), std::move(serial), port, {"Adapters", {httpx::MakeID(port)}}});
  });
  return rows;
}

std::shared_ptr<Transceivers> New(http::Request& r) {
  std::vector<table::Row<Transceiver>> rows;
  // A failed dump leaves rows empty, so the client gets an empty collection rather than an error.
  if (auto out = table::Dump(kTransceivers, {"-d", "6", "-k", "TRANSCEIVER_INFO*"})) rows = Parse(*out);
  return table::Build(r, kTransceivers, std::move(rows));
}

void Handler(const std::shared_ptr<Transceivers>& c, base::Call& call) {
  table::Serve(c, kTransceivers, call);
}

}  // namespace veltrane::network::transceiver
