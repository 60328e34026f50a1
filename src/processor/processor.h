// The Processors collection of a compute device: one read-only member per
// processor socket of the host, read afresh (dmidecode, lscpu, mpstat) on
// every request.
//
//   processor::DoInit(&runner);                 // start-up, by the compute root
//   auto cpus = processor::New(r, true);        // from the device root: registers .../Processors/
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "component/base/base.h"
#include "component/base/call.h"
#include "libs/cim/records.h"
#include "libs/logx/exec.h"
#include "libs/schema/methods.h"
#include "libs/schema/schema.h"
#include "platform/http/http.h"
#include "platform/json/record.h"

namespace veltrane::processor {

struct Speed {
  schema::SchemaPtr Schema;  // embedded
  SCHEMA_DOC(BaseUnits, std::optional<std::string>);
  SCHEMA_DOC(CurrentClockSpeed, std::optional<int64_t>);
  SCHEMA_DOC(MaxClockSpeed, std::optional<int64_t>);

  static constexpr auto JSONFields() {
    using json::Optional;
    return json::Describe(
        json::Own("Processor speed object.", "Processor Speed Object", "object"), JSON_EMBED(Speed, Schema),
        JSON_DOC(Speed, BaseUnits, "Processor base unit of speed, typically in \"MHz\". ", "BaseUnits", Optional),
        JSON_DOC(Speed, CurrentClockSpeed,
                 "Processor current clock speed. Model correspondence:{ DMTF | CIM v2.50 | "
                 "LogicalDevice.Processor.CurrentClockSpeed }",
                 "CurrentClockSpeed", Optional),
        JSON_DOC(Speed, MaxClockSpeed,
                 "Processor maximum supported clock speed. Model correspondence:{ DMTF | CIM v2.50 | "
                 "LogicalDevice.Processor.MaxClockSpeed }",
                 "MaxClockSpeed", Optional));
  }
};

// One socket. Its head (link and condition) comes from the collection; its
// "ID" and "Name" are the socket designation as the host reports it, while
// the link uses the designation's ID form.
struct Processor : schema::OptionsDocumentation {
  std::shared_ptr<component::base::Base> head;
  schema::SchemaPtr Schema;  // embedded
  std::shared_ptr<schema::HTTPInformationSchema> HTTPInformationSchema;
  SCHEMA_DOC(Self, std::optional<std::string>);
  std::shared_ptr<cim::Status> Status;
  SCHEMA_DOC(Architecture, std::optional<std::string>);
  SCHEMA_DOC(Cores, std::optional<int64_t>);
  SCHEMA_DOC(DataWidth, std::optional<std::string>);
  SCHEMA_DOC(ProcessorDescription, std::optional<std::string>);
  SCHEMA_DOC(Family, std::optional<int64_t>);
  SCHEMA_DOC(ID, std::optional<std::string>);
  SCHEMA_DOC(LogicalProcessors, std::optional<int64_t>);
  SCHEMA_DOC(Manufacturer, std::optional<std::string>);
  SCHEMA_DOC(Model, std::optional<int64_t>);
  SCHEMA_DOC(Name, std::optional<std::string>);
  SCHEMA_DOC(ProcessorID, std::optional<std::string>);
  std::shared_ptr<processor::Speed> Speed;
  SCHEMA_DOC(Stepping, std::optional<int64_t>);
  SCHEMA_DOC(Revision, std::optional<std::string>);
  SCHEMA_DOC(LoadPercentage, std::optional<double>);
  SCHEMA_DOC(Role, std::optional<std::string>);

  std::string Info() override;
  static constexpr auto JSONFields() {
    using json::Optional;
    using P = Processor;
    return json::Describe(
        json::Own("Processor instance", "Processor", "object"), JSON_INTERNAL(P, head), JSON_EMBED(P, Schema),
        JSON_NEVER(P, HTTPInformationSchema), JSON_DOC(P, Self, component::base::kSelfDescription, "Self", Optional),
        JSON_FIELD(P, Status, Optional),
        JSON_DOC(P, Architecture,
                 "Processor architecture. Model correspondence:{ DMTF | CIM v2.50 | Application.Check.ArchitectureType "
                 "} ",
                 "Architecture", Optional),
        JSON_DOC(P, Cores,
                 "Number of processor cores. Model correspondence:{ DMTF | CIM v2.50 | "
                 "LogicalDevice.Processor.NumberOfEnabledCores }",
                 "Cores", Optional),
        JSON_DOC(P, DataWidth,
                 "Processor data width. Model correspondence:{ DMTF | CIM v2.50 | LogicalDevice.Processor.DataWidth }",
                 "DataWidth", Optional),
        JSON_DOC(P, ProcessorDescription,
                 "Processor description. Model correspondence:{ DMTF | CIM v2.50 | ManagedElement.Description }",
                 "ProcessorDescription", Optional),
        JSON_DOC(P, Family,
                 "Processor family type. Model correspondence:{ DMTF | CIM v2.50 | LogicalDevice.Processor.Family }",
                 "Family", Optional),
        JSON_DOC(P, ID, "Processor identifier. Model correspondence:{ DMTF | CIM v2.50 | LogicalElement.DeviceID }",
                 "ID", Optional),
        JSON_DOC(P, LogicalProcessors, "Number of logical processors.", "LogicalProcessors", Optional),
        JSON_DOC(P, Manufacturer,
                 "Processor manufacturer. Model correspondence:{ DMTF | CIM v2.50 | "
                 "ManagedSystemElement.Manufacturer }",
                 "Manufacturer", Optional),
        JSON_DOC(P, Model, "Processor model. Model correspondence:{ DMTF | CIM v2.50 | ManagedSystemElement.Model }",
                 "Model", Optional),
        JSON_DOC(P, Name, "Processor name. Model correspondence:{ DMTF | CIM v2.50 | ManagedSystemElement.Name }",
                 "Name", Optional),
        JSON_DOC(P, ProcessorID,
                 "Processor id. Model correspondence:{ DMTF | CIM v2.50 | LogicalDevice.Processor.UniqueID }",
                 "ProcessorID", Optional),
        JSON_FIELD(P, Speed, Optional),
        JSON_DOC(P, Stepping,
                 "Processor revision level within the processor family. Model correspondence:{ DMTF | CIM v2.50 | "
                 "LogicalDevice.Processor.Stepping }",
                 "Stepping", Optional),
        JSON_DOC(P, Revision, "Processor revision. Model correspondence:{ DMTF | CIM v2.50 | Application.Check.Version }",
                 "Revision", Optional),
        JSON_DOC(P, LoadPercentage,
                 "Processor busy percent value. Model correspondence:{ DMTF | CIM v2.50 | "
                 "LogicalDevice.Processor.LoadPercentage }",
                 "LoadPercentage", Optional),
        JSON_DOC(P, Role, "Processor role type. Model correspondence:{ DMTF | CIM v2.50 | LogicalDevice.Processor.Role }",
                 "Role", Optional));
  }
  JSON_RECORD(Processor);
};

struct Processors : schema::OptionsDocumentation {
  std::shared_ptr<component::base::Bases> Bases;  // embedded
  std::vector<std::shared_ptr<Processor>> Members;

  std::string Info() override;
  // The links-only form: the members go, the link stays.
  void LinksOnly() { Members.clear(); }

  static constexpr auto JSONFields() {
    return json::Describe(json::Own("Processors instance", "Processors", "[]object"), JSON_EMBED(Processors, Bases),
                          JSON_FIELD(Processors, Members, json::Optional));
  }
  JSON_RECORD(Processors);
};

// The runner the host's processors are read with (start-up, by the compute
// root). Without one the collection is empty.
void DoInit(const logx::ExecSource* exs);

// The collection for request `r`: every socket, or the one the request
// names. With registerRoutes the collection's route under the request's
// device is registered.
std::shared_ptr<Processors> New(http::Request& r, bool registerRoutes);

// Serves a request below a device's Processors/ that has passed the gate.
void Handler(component::base::Call& c);
// The same behind the gate: the collection's route.
http::Handler RouteHandler();

}  // namespace veltrane::processor

JSON_FIELD_TYPE(std::shared_ptr<veltrane::processor::Processors>);
