#include "alert/alert.h"

#include "component/base/members.h"

#include "libs/goutil/goutil.h"

namespace veltrane::alert {

JSON_RECORD_DEFINE(AlertType)
JSON_RECORD_DEFINE(Alert)
JSON_RECORD_DEFINE(Alerts)

const std::map<int64_t, std::string>& alertTypeMap() {
  static const std::map<int64_t, std::string> m = {{0, "Unknown"}, {1, "Debug"}, {2, "Info"},
                                                   {3, "Warning"}, {4, "Error"}, {5, "Fatal"}};
  return m;
}

std::string Alert::String() const { return component::base::CommonString(*this); }

}  // namespace veltrane::alert
