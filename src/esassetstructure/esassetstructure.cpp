/*
 * Expands JSON_RECORD_DEFINE for the records that the header declares with JSON_RECORD.
 */
#include "esassetstructure/esassetstructure.h"

namespace veltrane::es::esassetstructure {

// A record added to the header needs its line here too, inside this namespace, because the macro
// is given the unqualified type name.
JSON_RECORD_DEFINE(Member)
JSON_RECORD_DEFINE(Source)
JSON_RECORD_DEFINE(InnerInnerMember)
JSON_RECORD_DEFINE(InnerDevice)
JSON_RECORD_DEFINE(InnerSource)
JSON_RECORD_DEFINE(InnerHit)
JSON_RECORD_DEFINE(InnerHitList)
JSON_RECORD_DEFINE(InnerMember)
JSON_RECORD_DEFINE(InnerHits)
JSON_RECORD_DEFINE(Hit)
JSON_RECORD_DEFINE(SearchHits)
JSON_RECORD_DEFINE(SystemQueryNested)
JSON_RECORD_DEFINE(BucketNestedHits)
JSON_RECORD_DEFINE(BucketHits)
JSON_RECORD_DEFINE(BucketLatestHit)
JSON_RECORD_DEFINE(AggrBucket)
JSON_RECORD_DEFINE(AggrLatestRecord)
JSON_RECORD_DEFINE(Aggregation)
JSON_RECORD_DEFINE(SystemQueryaggr)

}  // namespace veltrane::es::esassetstructure
