// Test helper: an enclosure with fans and power supplies, written as raw
// pages that the sg_ses stand-in serves as /dev/sg9, and requests on its
// Fans and PowerSupplies collections.
//
// Its type headers, as on the enclosures the fan and power-supply LED
// arguments are fixed for: 0 array device slots, 1 the enclosure, 2 power
// supplies, 3 cooling.
//   fans:           FAN_ENCL_1 speed 700, hot swap
//                   FAN_IOM_2  speed 100, hot swap and do-not-remove, ident set
//                   FAN_OTHER  speed 0, critical, no hot swap
//   power supplies: POWER_SUPPLY_A,PA,SA,RA,MA,1600W  no failure
//                   POWER_SUPPLY_B,P1,S1,R1,M1,750W   AC and DC failed
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "libs/enclosure/enclosure.h"
#include "libs/logx/exec.h"
#include "libs/netx/httpx/route.h"
#include "platform/http/http.h"
#include "element/sensor/sesfixture.h"

namespace veltrane::testing {

inline std::vector<SesSensorType> FanPsuEnclosure() {
  const std::string ok = SesBytes({0x01, 0, 0, 0});
  return {
      {0x17, {{"Slots", SesBytes({1, 0, 0, 0})}, {"SLOT_000", ok}}},
      {0x0E, {{"Enclosure", SesBytes({1, 0, 0, 0})}, {"ENCL", ok}}},
      {0x02,
       {{"PSUs", SesBytes({1, 0, 0, 0})},
        {"POWER_SUPPLY_A,PA,SA,RA,MA,1600W", SesBytes({0x01, 0, 0, 0x80})},
        {"POWER_SUPPLY_B,P1,S1,R1,M1,750W", SesBytes({0x02, 0, 0, 0x83})}}},
      {0x03,
       {{"Fans", SesBytes({1, 0, 0, 0})},
        {"FAN_ENCL_1", SesBytes({0x01, 0x02, 0xBC, 0x80})},
        {"FAN_IOM_2", SesBytes({0x01, 0xC0, 100, 0x80})},
        {"FAN_OTHER", SesBytes({0x02, 0, 0, 0})}}},
  };
}

// The enclosure of pages written in the stand-in's directory.
class FanPsuStandIn : public SgSesStandIn {
 public:
  explicit FanPsuStandIn(const std::vector<SesSensorType>& types = FanPsuEnclosure()) {
    WriteSesSensorPages(Dir(), types, false);
    enc_ = std::make_shared<enclosure::SesEnclosure>();
    enc_->SCSIEnclosureDevice = std::make_shared<scsi::Device>();
    enc_->SCSIEnclosureDevice->DeviceHandle = "/dev/sg9";
    enc_->SCSIEnclosureDevice->Pages = Read(runner_);
  }
  const enclosure::SesEnclosure* enc() const { return enc_.get(); }
  const logx::ExecSource* runner() const { return &runner_; }

  static http::Request Request(const std::string& method, const std::string& target,
                               const std::vector<std::pair<std::string, std::string>>& headers = {},
                               const std::string& body = {}) {
    http::Request r = http::Request::Make(method, target, body);
    r.host = "10.0.0.5:8080";
    netx::httpx::AdmissionOf(r).user = "admin";
    for (const auto& [k, v] : headers) r.header.Add(k, v);
    return r;
  }

 private:
  logx::ExecSource runner_;
  std::shared_ptr<enclosure::SesEnclosure> enc_;
};

}  // namespace veltrane::testing
