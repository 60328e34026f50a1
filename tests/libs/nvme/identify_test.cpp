/*
 * Checks how Identify Controller data is read through the nvme tool, decoded into fields and
 * written as JSON or text. The fixture loads the vendor name tables once for the suite, and each
 * test has its own NvmeHost, whose IdCtrl prepares the page that NewIdentifyController then reads.
 * ReadAndCompare holds the whole JSON form against a second decoding; the other tests pin single
 * values, odd lengths and a failed command.
 */
#include "libs/nvme/identify.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <re2/re2.h>

#include <fstream>

#include "global/settings.h"
#include "libs/nvme/names.h"
#include "libs/nvme/nvme_fixture.h"
#include "platform/file/file.h"
#include "support/paths.h"

namespace veltrane::nvme {
namespace {

using testing::NvmeHost;

class NvmeIdentify : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Static, so the pointer passed to Init outlives this function. The PCI vendor expression
    // serves as both filters.
    static const RE2 filter(global::PciVendorFilter);
    Init(&filter, &filter, std::string(VELTRANE_SOURCE_DIR) + "/tests/fixtures/nvme");
  }

  // Reads the controller through the stand-in and checks every field the
  // JSON form shows against the generator's own decoding.
  std::shared_ptr<IdentifyController> ReadAndCompare(std::vector<std::string> fields,
                                                     const nlohmann::json& names = nlohmann::json::object()) {
    fields.insert(fields.begin(), {"--expect", host_.Page("nvme0", "expect.json")});
    host_.IdCtrl("nvme0", fields);
    auto id = NewIdentifyController(host_.runner, "/dev/nvme0");
    std::string text;
    EXPECT_FALSE(file::Read(host_.Page("nvme0", "expect.json"), text));
    nlohmann::json want = nlohmann::json::parse(text);
    // The JSON form has no Uint, so it is dropped from the expectation. Arrays pass through
    // untouched, which is why the power state descriptors need a loop of their own below.
    auto strip = [](nlohmann::json& j) {
      if (j.is_object()) j.erase("Uint");
    };
    for (auto& [k, v] : want.items()) strip(v);
    for (auto& psd : want["PowerStateDescriptors"])
      for (auto& [k, v] : psd.items()) strip(v);
    // Names come from the loaded tables, not from the generator; an empty one means that the
    // String key must be missing.
    for (auto& [k, name] : names.items()) {
      if (name.get<std::string>().empty())
        want[k].erase("String");
      else
        want[k]["String"] = name;
    }
    nlohmann::json got = nlohmann::json::parse(json::Marshal(*id));
    // The size must be compared before the loop: got[k] inserts a null for a missing key. The loop
    // walks only the wanted keys, so this check alone catches extra ones.
    EXPECT_EQ(got.size(), want.size());
    for (auto& [k, v] : want.items()) EXPECT_EQ(got[k], v) << k;
    return id;
  }

  NvmeHost host_;
};

TEST_F(NvmeIdentify, EveryFieldDecodesAsTheGeneratorWroteIt) {
  // Hex values are bytes in storage order: VID 961b is looked up as 1b96, IEEE cdab00 as 00abcd.
  auto id = ReadAndCompare({"--seed", "7", "VID=hex:961b", "SSVID=hex:0010", "IEEE=hex:cdab00",
                            "SN=text:AB12 34", "MN=text:Model X", "FR=text:1.0", "OACS=hex:0400",
                            "TNVMCAP=int:0x1000000000000000000000000000001", "PS1.NOPS=int:1", "PS1.MXPS=int:0",
                            "PS3.IPS=int:2", "PS3.APS=int:3", "PS3.APW=int:5", "SUBNQN=text:nqn.2014-08.org:x"},
                           {{"VID", "Zorv Digital, Inc."},
                            {"SSVID", "LSI Logic / Symbios Logic"},
                            {"IEEE", "Pellora Storage Systems"}});
  EXPECT_EQ(host_.Calls(), (std::vector<std::string>{"nvme id-ctrl -b /dev/nvme0"}));
  EXPECT_EQ(id->DeviceHandle, "/dev/nvme0");
  EXPECT_EQ(id->Data.size(), 4096u);
  EXPECT_EQ(id->OACS.Uint64(), 4u);
  EXPECT_TRUE(id->SupportsNvmeMiSendReceive());
  EXPECT_EQ(id->TNVMCAP.BigInt(), "1329227995784915872903807060280344577");
  ASSERT_EQ(id->PowerStateDescriptors.size(), 32u);
  // Descriptors are 32 bytes each from 2048, and NOPS lies in byte 3: 2048 + 32 + 3.
  EXPECT_EQ(id->PowerStateDescriptors[1].NOPS.Offset, 2083);
  EXPECT_EQ(id->PowerStateDescriptors[1].NOPS.Uint64(), 1u);
  EXPECT_EQ(id->PowerStateDescriptors[1].MXPS.Uint64(), 0u);
  EXPECT_EQ(id->PowerStateDescriptors[3].IPS.Uint64(), 2u);
  // APS and APW share a byte, APS in the top two bits and APW in the low three, so 3 and 5 must be
  // masked apart.
  EXPECT_EQ(id->PowerStateDescriptors[3].APS.Uint64(), 3u);
  EXPECT_EQ(id->PowerStateDescriptors[3].APW.Uint64(), 5u);
  EXPECT_EQ(id->VendorSpecific.Value().size(), 1024u);
}

TEST_F(NvmeIdentify, NumbersAndNames) {
  struct Case {
    std::vector<std::string> fields;
    uint64_t oacs;
    bool endpoint;
    std::string vid, ieee;
  };
  // The endpoint test compares the whole OACS value: 5 and 6 also contain the bit of 4 but are
  // drives.
  const Case cases[] = {
      {{"OACS=hex:0400", "VID=hex:961b", "IEEE=hex:cdab00"}, 4, true, "Zorv Digital, Inc.", "Pellora Storage Systems"},
      {{"OACS=hex:0004", "VID=hex:cdab", "IEEE=hex:c51900"}, 1024, false, "Pellora Inc.", "Dell Inc."},
      {{"OACS=hex:0600", "VID=hex:1410", "IEEE=hex:5a0008"}, 6, false, "", ""},  // IBM alone: filtered out
      {{"OACS=hex:0500", "VID=hex:c10a"}, 5, false, "", ""},
  };
  for (const auto& c : cases) {
    host_.IdCtrl("nvme0", c.fields);
    auto id = NewIdentifyController(host_.runner, "/dev/nvme0");
    EXPECT_EQ(id->OACS.Uint64(), c.oacs);
    EXPECT_EQ(id->SupportsNvmeMiSendReceive(), c.endpoint);
    EXPECT_EQ(id->VID.String(), c.vid);
    EXPECT_EQ(id->IEEE.String(), c.ieee);
    EXPECT_EQ(id->VID.Value().size(), 2u);  // read even when it has no name
  }
}

TEST_F(NvmeIdentify, ShortAndPaddedOutputs) {
  // Line feeds at the end are data: raw reads keep them.
  host_.IdCtrl("nvme0", {});
  // Replaces the generated page: 4093 zeros and three line feeds make 4096 bytes. The temporary
  // stream closes at the end of the statement, so the data is on disk before the read.
  std::ofstream(host_.Page("nvme0", "idctrl.bin"), std::ios::binary) << std::string(4093, '\0') << "\n\n\n";
  auto id = NewIdentifyController(host_.runner, "/dev/nvme0");
  EXPECT_EQ(id->Data.size(), 4096u);
  ASSERT_EQ(id->VendorSpecific.Value().size(), 1024u);
  EXPECT_EQ(id->VendorSpecific.Value().back(), '\n');

  host_.IdCtrl("nvme0", {"--size", "4100"});
  id = NewIdentifyController(host_.runner, "/dev/nvme0");
  EXPECT_EQ(id->Data.size(), 4100u);  // too long: logged, kept whole

  // Cut inside UNVMCAP: it holds the 4 bytes there, later fields nothing.
  ReadAndCompare({"--size", "300", "--seed", "5"}, {{"VID", ""}, {"SSVID", ""}, {"IEEE", ""}});

  // A failed command: every field empty, every descriptor still there.
  std::filesystem::remove(host_.Page("nvme0", "idctrl.bin"));
  id = NewIdentifyController(host_.runner, "/dev/nvme0");
  EXPECT_TRUE(id->Data.empty());
  EXPECT_FALSE(id->SN.HasValue());
  // An empty field reads as 0, which is not 4, so a failed read never yields an endpoint.
  EXPECT_EQ(id->OACS.Uint64(), 0u);
  EXPECT_FALSE(id->SupportsNvmeMiSendReceive());
  nlohmann::json j = nlohmann::json::parse(json::Marshal(*id));
  EXPECT_EQ(j["PowerStateDescriptors"].size(), 32u);
  EXPECT_TRUE(j["SN"]["Value"].is_null());
}

TEST_F(NvmeIdentify, TextFormPutsEachFieldOnOneLine) {
  auto id = DecodeIdentifyController("/dev/nvme0", std::string(4096, 'A'));
  const std::string s = id->String();
  // Two blanks of indent for a field, with its nested object kept on the same line.
  EXPECT_NE(s.find("\n  \"SN\": {\"Value\":"), std::string::npos) << s.substr(0, 300);
  EXPECT_NE(s.find("\"StringBytes\": \"41 41"), std::string::npos) << s.substr(0, 300);
}

}  // namespace
}  // namespace veltrane::nvme
