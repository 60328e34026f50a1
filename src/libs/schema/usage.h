// The usage text of a resource (the plain-text part of its OPTIONS answer):
// labelled paragraphs in a 13-column label column, then the example calls.
//
//   schema::RenderUsage({.resource = "Files Collection",
//                        .uri = "/Files/",
//                        .purpose = "The purpose of ...",
//                        .examples = {schema::UsageGet(url)}});
//
// gives
//
//   Resource:    Files Collection
//   URI:         /Files/
//   Description: The Device-level methods and attributes for operations on the Files Collection resource.
//   Usage:       Use allowable HTTP Methods below with the URI along with proper attributes to operate on the ...
//   Purpose:     The purpose of ...
//   Examples:    These examples use the cURL command line commands to give samples of how to use the API as ...
//                GET Request (Retrieve):
//                  curl -i -u admin https://...
//                  Response: 200 OK with ETag and JSON output
//
// A paragraph's further lines (after a "\n" in its text) start under its
// first line.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace veltrane::schema {

// One example call: what it does ("GET Request (Retrieve)"), what follows
// "curl -i -u <user> " on its command line, and the answer it gets; a note
// stands between the command and the answer.
struct UsageExample {
  std::string request;
  std::string call;
  std::string response;
  std::string note = {};
};

// A labelled paragraph ("Note", "NOTE: ..." without a label) after the
// examples.
struct UsageRow {
  std::string_view label;
  std::string text;
};

struct Usage {
  std::string resource;  // "Files Collection", "Telemetry Resource"
  std::string uri;
  // What the standard description and usage sentences name: the resource
  // without a trailing " Resource" when empty.
  std::string operand = {};
  std::string description = {};  // the standard sentence when empty
  std::string usage = {};        // the standard sentence when empty
  std::string purpose = {};      // no row when empty
  std::string_view user = "admin";
  std::vector<UsageExample> examples = {};
  std::vector<UsageRow> after = {};
};

// The standard sentences, for texts that add lines to them.
std::string UsageDescription(std::string_view operand);
std::string UsageSentence(std::string_view operand);

// "The purpose of the <collection> Collection is to provide 0 or more
// <member> entries in the Collection."; with `creates` a second sentence
// says the collection makes new members.
std::string UsageCollectionPurpose(std::string_view collection, std::string_view member, bool creates);

std::string RenderUsage(const Usage& u);

// The common example calls. The If-Match value is a sample tag.
UsageExample UsageGet(std::string_view url, std::string_view response = "200 OK with ETag and JSON output",
                      std::string_view request = "GET Request (Retrieve)");
UsageExample UsagePost(std::string_view url, std::string_view body, std::string_view response);
UsageExample UsagePut(std::string_view url, std::string_view body, std::string_view response = "200 OK and JSON output",
                      std::string_view request = "PUT Request (Update)");
UsageExample UsageDelete(std::string_view url);

// The example URL of a device's resource: "<origin>/<tree>/Devices/<device>/<path>",
// `tree` being the root word the answer is given under ("Compute", ...).
struct UsageDevice {
  std::string_view origin = "https://192.0.2.10:8443";
  std::string_view device = "D1";
};
std::string UsageURL(std::string_view tree, std::string_view path, UsageDevice at = {});

}  // namespace veltrane::schema
