// Parsing text into the generic value (nlohmann::json), compiled once here:
// every file that instantiated the value's parser paid seconds of compile
// time for it. Outside text (request bodies, peers' answers, tools' output)
// goes through ParseOrDiscarded, which also bounds its nesting.
//
//   nlohmann::json j = json::ParseOrDiscarded(body);
//   if (j.is_discarded()) ... answer 400
#pragma once

#include <cstddef>
#include <iosfwd>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "platform/error/error.h"

NLOHMANN_JSON_NAMESPACE_BEGIN
template <typename BasicJsonType>
struct json_sax;
NLOHMANN_JSON_NAMESPACE_END

namespace veltrane::json {

// Arrays and objects nested deeper than this are refused: copying, comparing
// and writing a value recurse once per level.
inline constexpr int kMaxNesting = 512;

// Whether arrays and objects in `text` nest deeper than kMaxNesting. Text
// inside strings does not count; malformed text is left to the parser.
bool NestsTooDeep(std::string_view text);

// The values of a text: every object, array, string (member names too),
// number, true, false and null. A parsed value costs tens of bytes however
// short its text ("{}," is three), so a peer's or client's text is bounded
// by its count as well as by its length.
inline constexpr std::size_t kNoValueLimit = std::numeric_limits<std::size_t>::max();

// The values of `text` (as below), counted up to most + 1, and whether it
// nests deeper than kMaxNesting (the count then stops there).
struct TextShape {
  bool tooDeep = false;
  std::size_t values = 0;
};
TextShape ShapeOf(std::string_view text, std::size_t most);
// The most values a JSON file the service keeps (the accounts, a job's
// file) may hold: parsed, a value takes some 80 to 120 bytes however short
// its text ("{}," is three), so the count, not the length, bounds what
// reading such a file costs (some 60 MB at most). No file the service
// writes comes near it.
inline constexpr std::size_t kStoredFileValues = std::size_t{1} << 19;
// An error naming `name` ("accounts.json holds more than 524288 JSON
// values") when `text` holds more than `most` values or nests deeper than
// kMaxNesting; none otherwise. Counted without parsing.
Error TooManyValues(std::string_view text, std::string_view name, std::size_t most = kStoredFileValues);

// The value of a text whose shape was taken and found within its bounds:
// ParseOrDiscarded without its counting pass.
template <class J = nlohmann::json>
J ParseShaped(std::string_view text);

// The value of `text`, or a discarded value when it is no JSON, nests
// deeper than kMaxNesting or holds more than `maxValues` values (counted
// before anything is parsed). `values`, when given, receives the count,
// which stops at maxValues + 1. J is nlohmann::json or
// nlohmann::ordered_json (both compiled in parse.cpp).
template <class J = nlohmann::json>
J ParseOrDiscarded(std::string_view text, std::size_t maxValues = kNoValueLimit, std::size_t* values = nullptr);

// J::parse(text): the value of `text`, nested as deep as it is; throws the
// parser's nlohmann::json::parse_error when it is no JSON. For text this
// service wrote or one whose error message is wanted.
template <class J = nlohmann::json>
J ParseOrThrow(std::string_view text);

// Empties `v` from its leaves up without taking memory (nlohmann::json or
// nlohmann::ordered_json). A value's own destructor first gathers the
// members of an array or object into a new list, which cannot be had when
// memory has run out: that failure would escape the destructor and end the
// process. Every parse here calls it on what a failed parse had built; call
// it on a parsed value held where a failure may pass (see ReadText).
template <class J = nlohmann::json>
void Dismantle(J& v) noexcept;
// Dismantles the value it names when it goes, however the scope is left:
//   nlohmann::json j;
//   json::DismantledOnExit release{j};
template <class J>
struct DismantledOnExit {
  J& value;
  ~DismantledOnExit() { Dismantle(value); }
};

// Whether `text` is one JSON value (nlohmann::json::accept).
bool Valid(std::string_view text);

// nlohmann::json::sax_parse(text, sax): the parser's events go to `sax`;
// false when it stopped early.
bool SaxParse(std::string_view text, nlohmann::json_sax<nlohmann::json>* sax);

// in >> v: reads the next JSON value from `in` (the text after it stays);
// throws the parser's nlohmann::json::parse_error.
void Read(std::istream& in, nlohmann::json& v);

}  // namespace veltrane::json
