// The sub-collections of an enclosure's device document, one row each
// (component/base/part.h): how the document links it, from what the build
// read once for the enclosure, and how a request below the device is
// answered.
#pragma once

#include <string>
#include <vector>

#include "component/base/part.h"
#include "device/device.h"
#include "element/controller/controller.h"
#include "libs/enclosure/enclosure.h"
#include "libs/logx/log.h"
#include "libs/netx/httpx/writer.h"
#include "libs/scsi/ses/pages.h"
#include "platform/http/http.h"
#include "storage/storage.h"

namespace veltrane::storage {

// What the rows build an enclosure's sub-documents from, read once for the
// device before the rows are filled.
struct Build {
  device::Device& dv;
  http::Request& r;
  Context& ctx;
  enclosure::SesEnclosure& enc;
  const scsi::ses::Pages* pages = nullptr;  // read for this request
  const scsi::ses::Page02* p2 = nullptr;    // the status page: the element lists
  const std::string& self;                  // the device's link
  const std::string& model;
  const std::string& manufacturer;
  // The enclosure's modules, read before the rows (null without module
  // elements); `hemModules`: the second of them is a host expansion module.
  std::shared_ptr<element::controller::Controllers> controllers;
  bool hemModules = false;
  bool registerRoutes = false;
};

// The request's context: the tree's document.
inline Context& Ctx(component::base::Call& c) { return c.Document<Context>(); }

// The rows in the order the device document links them; the rows that
// link nothing answer only the requests below the device.
const std::vector<component::base::Part<Build>>& Parts();

}  // namespace veltrane::storage
