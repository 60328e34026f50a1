// The page set: the reading recipe every page reader follows, and the walk
// over the pages a device supports.
#include "libs/scsi/ses/internal.h"
#include "platform/fmt/fmt.h"

namespace veltrane::scsi::ses {

namespace internal {

// Reads page code through getSesPageData and stores the bytes in page.Data whether or not the read
// failed, so Data is set for the parsing that follows, though it may be empty. Returns the failure
// text, "" on success.
std::string Fetch(const Pages& pages, PageHeader& page, int code, const logx::ExecSource* execSource) {
  auto [bytes, cerr] = pages.getSesPageData(code, execSource);
  std::string failure;
  if (cerr.ReturnCode != 0) {
    failure = fmt::Sprintf("getSesPageData returned an error; deviceHandle:%v, error:%s", pages.DeviceHandle,
                           cerr.Stderr);
    logx::Warning.Print(failure);
  }
  // The runner reads into a large buffer; the record keeps only the page.
  if (bytes.capacity() > bytes.size() + 64) bytes.shrink_to_fit();
  page.Data.emplace(std::move(bytes));
  return failure;
}

// Fills in the pages that another page's layout depends on. A record already present counts as
// read, even when its read failed, so it is not tried again here; only errors met in this call are
// returned.
std::string ReadNeeded(Pages& pages, Needs needs, const logx::ExecSource* execSource) {
  std::string errText;
  if (needs == Needs::Nothing) return errText;
  if (!pages.Page01) {
    pages.Page01 = std::make_unique<ses::Page01>();
    if (Error err = pages.GetPage01(execSource)) errText = err.Message();
  }
  if (needs == Needs::ConfigurationAndNames && !pages.Page07) {
    pages.Page07 = std::make_unique<ses::Page07>();
    if (Error err = pages.GetPage07(execSource)) errText += err.Message();
  }
  return errText;
}

// page.Data must be set, as Fetch leaves it. reserved01 is null for a record without that member,
// such as Page01.
void LoadHeader(PageHeader& page, ItemRef* reserved01) {
  const std::string_view d = *page.Data;
  Load(page.PageCode, 0, 1, d);
  if (reserved01) Load(*reserved01, 1, 1, d);
  Load(page.PageLength, 2, 2, d);
}

}  // namespace internal

using namespace internal;

Error Pages::GetSesSupportedPages(const logx::ExecSource* execSource, const std::vector<uint8_t>& pageList) {
  std::string errText;
  auto note = [&](const Error& err) {
    if (err) errText += err.Message();
  };
  if (!Page00) {
    Page00 = std::make_unique<ses::Page00>();
    note(GetPage00(execSource));
  }
  std::vector<uint8_t> codes = pageList;
  // An empty request falls back to the list from page 0x00. When that page gave no list either,
  // codes stays empty and the loop does nothing.
  if (codes.empty() && Page00->SupportedPageList) {
    auto v = Page00->SupportedPageList->Value();
    codes.assign(v.begin(), v.end());
  }
  for (uint8_t code : codes) {
    switch (code) {
      case 0x00: break;
      // The null checks skip duplicates and pages read as prerequisites: for codes 0x02, 0x01,
      // 0x07 the first case brings in the other two, whose cases then do nothing.
      case 0x01: if (!Page01) { Page01 = std::make_unique<ses::Page01>(); note(GetPage01(execSource)); } break;
      case 0x02: if (!Page02) { Page02 = std::make_unique<ses::Page02>(); note(GetPage02(execSource)); } break;
      case 0x03: if (!Page03) { Page03 = std::make_unique<ses::Page03>(); note(GetPage03(execSource)); } break;
      case 0x04: if (!Page04) { Page04 = std::make_unique<ses::Page04>(); note(GetPage04(execSource)); } break;
      case 0x05: if (!Page05) { Page05 = std::make_unique<ses::Page05>(); note(GetPage05(execSource)); } break;
      case 0x07: if (!Page07) { Page07 = std::make_unique<ses::Page07>(); note(GetPage07(execSource)); } break;
      case 0x0A: if (!Page0A) { Page0A = std::make_unique<ses::Page0A>(); note(GetPage0A(execSource)); } break;
      // An unknown code is logged and does not make the call fail.
      default:
        logx::Warning.Printf("Ses page supported by device, no code support; device:%v, page:0x%x", DeviceHandle,
                             code);
    }
  }
  if (errText.empty()) return {};
  return Error(std::move(errText));
}

}  // namespace veltrane::scsi::ses
