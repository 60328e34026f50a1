// Small general functions shared by every package: list and set tests,
// unique IDs, enumeration lists, JSON key conversion, text forms, digests,
// request facts and two file functions. Stateless; callable from any task.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "platform/error/error.h"

struct evp_md_st;  // the library's digest method (EVP_MD)

namespace veltrane::http {
class Request;
}

namespace veltrane::goutil {

// Lists and sets.
bool InStringSlice(std::string_view stringToFind, const std::vector<std::string>& list);
bool InStringSlicePtr(std::string_view stringToFind, const std::vector<const std::string*>& list);
bool InIntSlice(int64_t intToFind, const std::vector<int64_t>& list);
// The distinct values, each once, in no particular order.
std::vector<int64_t> IntSliceRemoveDuplicates(const std::vector<int64_t>& in);
// True when every one of `keys` is a key of `testMap` (true for no keys).
bool VerifyMapKeysStringString(const std::vector<std::string>& keys,
                               const std::map<std::string, std::string>& testMap);

// Makes the values unique: empty or blank values become "_" (in `input` too);
// the k-th occurrence (k >= 2) of a value becomes numberFormat applied to the
// value and k ("%s_%03d": disk, disk_002, disk_003). Generated texts are not
// checked against the other values. The flag tells whether there were
// duplicates.
std::pair<std::vector<std::string>, bool> UniqueStrings(std::vector<std::string>& input,
                                                        std::string_view numberFormat);

// The codes of a table in ascending order and their names in the same order.
std::pair<std::vector<int64_t>, std::vector<std::string>> EnumsFromMapIntString(
    const std::map<int64_t, std::string>& m);

// JSON keys from underscore style to CamelCase: max_queue_depth ->
// MaxQueueDepth, subnqn -> SubNQN, json_rpc -> JSONRpc.
std::string ConvertUnderscoreToCamel(std::string_view input);
// Every key of an object converted, recursively (lists: each element that is
// an object). Returns the converted object, or what was built and an error.
std::pair<nlohmann::json, Error> ConvertMapUnderscoreToCamel(const nlohmann::json& input);
// The same on JSON text of an object; the result is compact JSON. Text that
// is not an object gives "" and the decoder's error.
std::pair<std::string, Error> ConvertJSONUnderscoreToCamel(std::string_view input);

// Tidies indented JSON for people: integer arrays on one line, escaped line
// feeds inside strings as real ones, no trailing white space on a line.
std::string PrettyJSON(std::string_view json);
// Hex dump: bytesPerLine two-digit lower-case hex numbers per line, blank
// separated, each line ending in "\n", at most maxLines lines.
std::string ByteSliceToString(std::string_view in, int bytesPerLine, int maxLines);

// Numbers and bytes.
// floor(x * 10^digits + 0.5) / 10^digits.
double Round(double x, int digits);
std::vector<int64_t> ByteSliceToIntSlice(std::string_view bytes);
struct MinMax {
  int64_t min;
  int64_t max;
  Error err;  // set when every value was filtered out
};
// The smallest and largest value that is not a key of `filter`.
MinMax MinMaxIntSlice(const std::vector<int64_t>& in, const std::map<int64_t, std::string>& filter);
// Whether the unfiltered values are printable ASCII (32..126), with the error
// of MinMaxIntSlice (all filtered: true and the error).
std::pair<bool, Error> IntSliceIsASCII(const std::vector<int64_t>& in, const std::map<int64_t, std::string>& filter);

// Digests, as raw bytes.
std::string SHA1Checksum(std::string_view input);
// Standard Base64 of the SHA-1 digest (28 characters).
std::string SHA1ChecksumBase64(std::string_view input);
std::string MD5Checksum(std::string_view input);
// The library's SHA-1 and MD5 implementations, looked up once: a digest
// named on each use is looked up again each time, under the library's
// locks.
const ::evp_md_st* SHA1Method();
const ::evp_md_st* MD5Method();
// Lower-case hex of bytes.
std::string HexString(std::string_view bytes);

// Requests.
// The whole body; the body stays readable for the next reader.
std::pair<std::string, Error> GetBodyFromRequest(http::Request& r);
// The user name of the Authorization header: Digest "username" (quotes
// removed) or the part before ":" of decoded Basic credentials; else "".
std::string RequestUsername(const http::Request& r);

// Files.
// Entry names of a directory in directory order ("." and ".." left out): all
// when n <= 0, else at most n (an error when nothing is left).
std::pair<std::vector<std::string>, Error> DirList(const std::string& path, int n);
// Writes a tar archive (gzip-compressed with `compress`) of the given files,
// each under its base name; paths that cannot be examined are skipped.
Error Tar(const std::string& tarFilePath, const std::vector<std::string>& filePaths, bool compress);

}  // namespace veltrane::goutil
