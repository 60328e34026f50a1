/*
 * Expands JSON_RECORD_DEFINE for the search-answer records of the header, among them TotalHits,
 * which esassetstructure uses as well.
 */
#include "esstructure/esstructure.h"

namespace veltrane::es::esstructure {

JSON_RECORD_DEFINE(TotalHits)
JSON_RECORD_DEFINE(Member)
JSON_RECORD_DEFINE(Source)
JSON_RECORD_DEFINE(Hit)
JSON_RECORD_DEFINE(SearchHits)
JSON_RECORD_DEFINE(SystemQuery)
JSON_RECORD_DEFINE(DeviceHit)
JSON_RECORD_DEFINE(DeviceHits)
JSON_RECORD_DEFINE(FullDeviceData)

}  // namespace veltrane::es::esstructure
