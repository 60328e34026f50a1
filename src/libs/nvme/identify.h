// Identify Controller data of one NVMe controller: the 4096 bytes the tool
// returns, laid out as byte fields (little-endian), with the PCI vendor and
// IEEE organisation names looked up for the vendor IDs and the OUI.
//
//   auto id = nvme::NewIdentifyController(runner, "/dev/nvme0");
//   std::string_view serial = id->SN.String();
//   bool endpoint = id->SupportsNvmeMiSendReceive();
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "libs/abd/item.h"
#include "libs/logx/exec.h"
#include "platform/json/record.h"

namespace veltrane::nvme {

inline constexpr int PowerStateDescriptorCount = 32;

// One power state descriptor (32 bytes at 2048 + 32 * i). Bit fields are
// one byte under a mask; their numbers are shifted down to the mask.
struct PowerStateDescriptor {
  abd::Item MP;
  abd::Item Reserved00230016;
  abd::Item MXPS;
  abd::Item NOPS;
  abd::Item Reserved00310026;
  abd::Item ENLAT;
  abd::Item EXLAT;
  abd::Item RRT;
  abd::Item Reserved01030101;
  abd::Item RRL;
  abd::Item Reserved01110109;
  abd::Item RWT;
  abd::Item Reserved01190117;
  abd::Item RWL;
  abd::Item Reserved01270125;
  abd::Item IDLP;
  abd::Item Reserved01490144;
  abd::Item IPS;
  abd::Item Reserved01590152;
  abd::Item ACTP;
  abd::Item APW;
  abd::Item Reserved01810179;
  abd::Item APS;
  abd::Item Reserved02550184;

  static constexpr auto JSONFields() {
    using R = PowerStateDescriptor;
    return json::Describe(
        JSON_FIELD(R, MP),
        JSON_FIELD(R, Reserved00230016),
        JSON_FIELD(R, MXPS),
        JSON_FIELD(R, NOPS),
        JSON_INTERNAL(R, Reserved00310026),
        JSON_FIELD(R, ENLAT),
        JSON_FIELD(R, EXLAT),
        JSON_FIELD(R, RRT),
        JSON_INTERNAL(R, Reserved01030101),
        JSON_FIELD(R, RRL),
        JSON_INTERNAL(R, Reserved01110109),
        JSON_FIELD(R, RWT),
        JSON_INTERNAL(R, Reserved01190117),
        JSON_FIELD(R, RWL),
        JSON_INTERNAL(R, Reserved01270125),
        JSON_FIELD(R, IDLP),
        JSON_INTERNAL(R, Reserved01490144),
        JSON_FIELD(R, IPS),
        JSON_INTERNAL(R, Reserved01590152),
        JSON_FIELD(R, ACTP),
        JSON_FIELD(R, APW),
        JSON_INTERNAL(R, Reserved01810179),
        JSON_FIELD(R, APS),
        JSON_INTERNAL(R, Reserved02550184));
  }
  JSON_RECORD(PowerStateDescriptor);
};

struct IdentifyController {
  std::string DeviceHandle;
  // The command's output, every byte.
  std::string Data;

  abd::Item VID;
  abd::Item SSVID;
  abd::Item SN;
  abd::Item MN;
  abd::Item FR;
  abd::Item RAB;
  abd::Item IEEE;
  abd::Item CMIC;
  abd::Item MDTS;
  abd::Item CNTLID;
  abd::Item VER;
  abd::Item RTD3R;
  abd::Item RTD3E;
  abd::Item OAES;
  abd::Item CTRATT;
  abd::Item Reserved01110100;
  abd::Item FGUID;
  abd::Item Reserved02390128;
  abd::Item NvmemiReserved;
  abd::Item NvmemiMec;
  abd::Item OACS;
  abd::Item ACL;
  abd::Item AERL;
  abd::Item FRMW;
  abd::Item LPA;
  abd::Item ELPE;
  abd::Item NPSS;
  abd::Item AVSCC;
  abd::Item APSTA;
  abd::Item WCTEMP;
  abd::Item CCTEMP;
  abd::Item MTFA;
  abd::Item HMPRE;
  abd::Item HMMIN;
  abd::Item TNVMCAP;
  abd::Item UNVMCAP;
  abd::Item RPMBS;
  abd::Item EDSTT;
  abd::Item DSTO;
  abd::Item FWUG;
  abd::Item KAS;
  abd::Item HCMTA;
  abd::Item MNTMT;
  abd::Item MXTMT;
  abd::Item SANICAP;
  abd::Item TMFVMaj;
  abd::Item TMFVMin;
  abd::Item Reserved05110332;
  abd::Item SQES;
  abd::Item CQES;
  abd::Item MAXCMD;
  abd::Item NN;
  abd::Item ONCS;
  abd::Item FUSES;
  abd::Item FNA;
  abd::Item VWC;
  abd::Item AWUN;
  abd::Item AWUPF;
  abd::Item NVSCC;
  abd::Item Reserved0531;
  abd::Item ACWU;
  abd::Item Reserved05350534;
  abd::Item SGLS;
  abd::Item Reserved07670540;
  abd::Item SUBNQN;
  abd::Item Reserved17911024;
  abd::Item IOCCSZ;
  abd::Item IORCSZ;
  abd::Item ICDOFF;
  abd::Item CTRATTR;
  abd::Item MSDBD;
  abd::Item Reserved20471804;
  std::vector<PowerStateDescriptor> PowerStateDescriptors;
  abd::Item VendorSpecific;

  // The record as indented JSON with every field on one line (log lines).
  std::string String() const;
  void DebugPrint() const;
  // True when the optional admin commands are exactly firmware download and
  // commit (OACS 4): the controller is an enclosure management endpoint.
  bool SupportsNvmeMiSendReceive() const;

  static constexpr auto JSONFields() {
    using R = IdentifyController;
    return json::Describe(
        JSON_INTERNAL(R, DeviceHandle),
        JSON_INTERNAL(R, Data),
        JSON_FIELD(R, VID),
        JSON_FIELD(R, SSVID),
        JSON_FIELD(R, SN),
        JSON_FIELD(R, MN),
        JSON_FIELD(R, FR),
        JSON_FIELD(R, RAB),
        JSON_FIELD(R, IEEE),
        JSON_FIELD(R, CMIC),
        JSON_FIELD(R, MDTS),
        JSON_FIELD(R, CNTLID),
        JSON_FIELD(R, VER),
        JSON_FIELD(R, RTD3R),
        JSON_FIELD(R, RTD3E),
        JSON_FIELD(R, OAES),
        JSON_FIELD(R, CTRATT),
        JSON_INTERNAL(R, Reserved01110100),
        JSON_FIELD(R, FGUID),
        JSON_INTERNAL(R, Reserved02390128),
        JSON_INTERNAL(R, NvmemiReserved),
        JSON_FIELD(R, NvmemiMec),
        JSON_FIELD(R, OACS),
        JSON_FIELD(R, ACL),
        JSON_FIELD(R, AERL),
        JSON_FIELD(R, FRMW),
        JSON_FIELD(R, LPA),
        JSON_FIELD(R, ELPE),
        JSON_FIELD(R, NPSS),
        JSON_FIELD(R, AVSCC),
        JSON_FIELD(R, APSTA),
        JSON_FIELD(R, WCTEMP),
        JSON_FIELD(R, CCTEMP),
        JSON_FIELD(R, MTFA),
        JSON_FIELD(R, HMPRE),
        JSON_FIELD(R, HMMIN),
        JSON_FIELD(R, TNVMCAP),
        JSON_FIELD(R, UNVMCAP),
        JSON_FIELD(R, RPMBS),
        JSON_FIELD(R, EDSTT),
        JSON_FIELD(R, DSTO),
        JSON_FIELD(R, FWUG),
        JSON_FIELD(R, KAS),
        JSON_FIELD(R, HCMTA),
        JSON_FIELD(R, MNTMT),
        JSON_FIELD(R, MXTMT),
        JSON_FIELD(R, SANICAP),
        JSON_FIELD(R, TMFVMaj),
        JSON_FIELD(R, TMFVMin),
        JSON_INTERNAL(R, Reserved05110332),
        JSON_FIELD(R, SQES),
        JSON_FIELD(R, CQES),
        JSON_FIELD(R, MAXCMD),
        JSON_FIELD(R, NN),
        JSON_FIELD(R, ONCS),
        JSON_FIELD(R, FUSES),
        JSON_FIELD(R, FNA),
        JSON_FIELD(R, VWC),
        JSON_FIELD(R, AWUN),
        JSON_FIELD(R, AWUPF),
        JSON_FIELD(R, NVSCC),
        JSON_INTERNAL(R, Reserved0531),
        JSON_FIELD(R, ACWU),
        JSON_INTERNAL(R, Reserved05350534),
        JSON_FIELD(R, SGLS),
        JSON_INTERNAL(R, Reserved07670540),
        JSON_FIELD(R, SUBNQN),
        JSON_INTERNAL(R, Reserved17911024),
        JSON_FIELD(R, IOCCSZ),
        JSON_FIELD(R, IORCSZ),
        JSON_FIELD(R, ICDOFF),
        JSON_FIELD(R, CTRATTR),
        JSON_FIELD(R, MSDBD),
        JSON_INTERNAL(R, Reserved20471804),
        JSON_FIELD(R, PowerStateDescriptors),
        JSON_INTERNAL(R, VendorSpecific));
  }
  JSON_RECORD(IdentifyController);
};

// Reads the Identify Controller data of the controller at `deviceHandle`
// ("nvme id-ctrl -b") and lays it out. Never null: a failed read (logged)
// gives a record of whatever output came back, usually none. A handle that
// is not an NVMe device path is not handed to the tool.
std::shared_ptr<IdentifyController> NewIdentifyController(const logx::ExecSource& execSource,
                                                          const std::string& deviceHandle);

// Lays out raw Identify Controller data (the part of NewIdentifyController
// after the command).
std::shared_ptr<IdentifyController> DecodeIdentifyController(std::string deviceHandle, std::string data);

}  // namespace veltrane::nvme
