/*
 * Joins matching Items onto one line before PrettyJSON tidies the whole text.
 */
#include "libs/abd/record.h"

#include "libs/abd/item.h"
#include "libs/goutil/goutil.h"

namespace veltrane::abd {

std::string RecordText(std::string_view indentedJSON) { return goutil::PrettyJSON(ItemJSONFormat(indentedJSON)); }

}  // namespace veltrane::abd
