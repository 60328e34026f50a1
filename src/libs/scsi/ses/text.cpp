// Text forms of the page records.
#include "libs/abd/record.h"
#include "libs/scsi/ses/internal.h"

namespace veltrane::scsi::ses::internal {

template <class R>
std::string TextOf(const R& r) {
  return {};  // STUB until the record writer takes Items
}

template std::string TextOf(const Page00&);
template std::string TextOf(const Page01&);
template std::string TextOf(const Page02&);
template std::string TextOf(const Page03&);
template std::string TextOf(const Page04&);
template std::string TextOf(const Page05&);
template std::string TextOf(const Page07&);
template std::string TextOf(const Page0A&);

}  // namespace veltrane::scsi::ses::internal
