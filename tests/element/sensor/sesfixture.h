// Test helper: an enclosure with temperature, voltage and current sensors
// and their thresholds, written as raw pages that the sg_ses stand-in
// serves as /dev/sg9.
#pragma once

#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "libs/logx/exec.h"
#include "libs/scsi/ses/pages.h"
#include "support/paths.h"
#include "support/tempdir.h"

namespace veltrane::testing {

inline std::string SesBytes(std::initializer_list<int> b) {
  std::string s;
  for (int v : b) s.push_back(static_cast<char>(v));
  return s;
}

inline std::string SesPage(int code, const std::string& body) {
  return SesBytes({code, 0, static_cast<int>(body.size() >> 8), static_cast<int>(body.size() & 0xFF)}) + body;
}

// One element type: its code, then per element (overall first) the name,
// the four status bytes and the four threshold bytes.
struct SesSensorElement {
  std::string name;
  std::string status;
  std::string limits = std::string(4, '\0');
};
struct SesSensorType {
  int code;
  std::vector<SesSensorElement> elements;
};

// The sensors of the enclosure "/dev/sg9" (the overall element of each type
// first):
//   temperature: TEMP_PSU_A_AMB 45 raw (25 C) with 80/75/25/20; Temp Zero
//                reading 0, unrecoverable
//   voltage:     VOLT_12V 1205 (12.05 V) with 20/10/10/20; VOLT_AC_12 0xFFFF,
//                not installed, no limits; VOLT_X 1000, critical, ident set,
//                10/10/10/10
//   current:     IOM_B_5V 500 with 1/0/0/0; PSU_A_IN 0, noncritical, none
inline std::vector<SesSensorType> SensorEnclosure() {
  const std::string none(4, '\0');
  return {
      {0x04,
       {{"Temps", SesBytes({1, 0, 0, 0})},
        {"TEMP_PSU_A_AMB", SesBytes({0x01, 0, 45, 0}), SesBytes({80, 75, 25, 20})},
        {"Temp Zero", SesBytes({0x04, 0, 0, 0}), SesBytes({80, 75, 25, 20})}}},
      {0x12,
       {{"Volts", SesBytes({1, 0, 0, 0})},
        {"VOLT_12V", SesBytes({0x01, 0, 0x04, 0xB5}), SesBytes({20, 10, 10, 20})},
        {"VOLT_AC_12", SesBytes({0x05, 0, 0xFF, 0xFF}), none},
        {"VOLT_X", SesBytes({0x02, 0x80, 0x03, 0xE8}), SesBytes({10, 10, 10, 10})}}},
      {0x13,
       {{"Currents", SesBytes({1, 0, 0, 0})},
        {"IOM_B_5V", SesBytes({0x01, 0, 0x01, 0xF4}), SesBytes({1, 0, 0, 0})},
        {"PSU_A_IN", SesBytes({0x03, 0, 0, 0}), none}}},
  };
}

// Writes pages 00, 01, 02, 05 and 07 of `types` as <dir>/sg9/pageNN.bin
// (page 05 neither listed nor written with withThresholds false).
inline void WriteSesSensorPages(const std::string& dir, const std::vector<SesSensorType>& types,
                                bool withThresholds = true) {
  const std::string gen = SesBytes({0, 0, 0, 7});
  std::string cfg = gen + SesBytes({0x11, 0, static_cast<int>(types.size()), 36}) + std::string(8, '\x50') +
                    "VENDOR  " + "PRODUCT         " + "0001";
  std::string status = gen, limits = gen, names = gen;
  for (const auto& t : types) {
    cfg += SesBytes({t.code, static_cast<int>(t.elements.size()) - 1, 0, 0});
    for (const auto& e : t.elements) {
      status += e.status;
      limits += e.limits;
      names += SesBytes({0, 0, 0, static_cast<int>(e.name.size())}) + e.name;
    }
  }
  std::map<int, std::string> pages = {{0x00, SesPage(0x00, withThresholds ? SesBytes({0, 1, 2, 5, 7}) : SesBytes({0, 1, 2, 7}))},
                                      {0x01, SesPage(0x01, cfg)},
                                      {0x02, SesPage(0x02, status)},
                                      {0x07, SesPage(0x07, names)}};
  if (withThresholds) pages[0x05] = SesPage(0x05, limits);
  std::filesystem::create_directories(dir + "/sg9");
  for (const auto& [code, bytes] : pages) {
    char name[32];
    std::snprintf(name, sizeof name, "/sg9/page%02x.bin", code);
    std::ofstream(dir + name, std::ios::binary) << bytes;
  }
}

// The sg_ses stand-in first on PATH, serving the pages of a temporary
// directory and logging its calls there, for the life of the object.
class SgSesStandIn {
 public:
  SgSesStandIn() {
    oldPath_ = getenv("PATH") ? getenv("PATH") : "";
    setenv("PATH", (std::string(VELTRANE_SOURCE_DIR) + "/tests/peers/sgses:" + oldPath_).c_str(), 1);
    setenv("SGSES_FIXTURES", dir_.path().c_str(), 1);
    setenv("SGSES_LOG", (dir_ / "calls").c_str(), 1);
  }
  ~SgSesStandIn() {
    setenv("PATH", oldPath_.c_str(), 1);
    unsetenv("SGSES_FIXTURES");
    unsetenv("SGSES_LOG");
  }
  SgSesStandIn(const SgSesStandIn&) = delete;
  SgSesStandIn& operator=(const SgSesStandIn&) = delete;

  const std::string Dir() const { return dir_.path().string(); }
  std::string Calls() const { return ReadFile(dir_ / "calls"); }
  void ClearCalls() const { std::filesystem::remove(dir_ / "calls"); }
  // The pages of /dev/sg9 as the service reads them.
  std::unique_ptr<scsi::ses::Pages> Read(const logx::ExecSource& runner) const {
    auto p = std::make_unique<scsi::ses::Pages>();
    p->DeviceHandle = "/dev/sg9";
    (void)p->GetSesSupportedPages(&runner, {});
    ClearCalls();
    return p;
  }

 private:
  TempDir dir_;
  std::string oldPath_;
};

}  // namespace veltrane::testing
