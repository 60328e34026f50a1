/*
 * Checks the plain-text help page that RenderUsage makes from a Usage record by comparing complete
 * strings, so blanks, line breaks and row order count as much as the words. One test sends a full
 * record with GET, POST, PUT and DELETE examples, another a table of records that drop or replace
 * the standard sentences, and the last passes the text of UsageCollectionPurpose in as the
 * purpose. The tests share no state and need no order.
 */
#include "libs/schema/usage.h"

#include <gtest/gtest.h>

namespace veltrane::schema {
namespace usage_test {
namespace {

// Values start 13 characters in: the longest standard label, "Description:", takes 12 and one
// blank follows. A line feed inside a value continues at that column, and so does a row with an
// empty label, as "NOTE: three." shows. Commands and responses sit two blanks deeper than the
// title of their example.
TEST(RenderUsage, LabelColumnContinuedLinesExamplesAndRowsAfter) {
  const std::string url = "https://192.0.2.10:8443/Compute/Devices/D1/Widgets/";
  // GET, PUT and DELETE are given no response here, so their defaults show in the result. The last
  // example is filled in by hand as title, curl arguments, response and note; the note is printed
  // before the response although it comes after it here.
  const std::string text =
      RenderUsage({.resource = "Widgets Collection",
                   .uri = "/Widgets/",
                   .purpose = "The first line\nand the second.",
                   .examples = {UsageGet(url),
                                UsagePost(url, "{\"Name\":\"W\"}", "201 Created"),
                                UsagePut(url + "1/", "{}"),
                                UsageDelete(url + "1/"),
                                {"POST Request (Operation)", "-X POST " + url, "202 Accepted", "A note."}},
                   .after = {{"Note", "One.\nTwo."}, {"", "NOTE: three."}}});
  // With no user set, the commands log in as admin. A body stands in single quotes so that a shell
  // passes its double quotes on unchanged.
  EXPECT_EQ(text,
            "Resource:    Widgets Collection\n"
            "URI:         /Widgets/\n"
            "Description: The Device-level methods and attributes for operations on the Widgets Collection resource.\n"
            "Usage:       Use allowable HTTP Methods below with the URI along with proper attributes to operate on the "
            "Widgets Collection resource.\n"
            "Purpose:     The first line\n"
            "             and the second.\n"
            "Examples:    These examples use the cURL command line commands to give samples of how to use the API as "
            "a web client communicating with the Device.\n"
            "             GET Request (Retrieve):\n"
            "               curl -i -u admin https://192.0.2.10:8443/Compute/Devices/D1/Widgets/\n"
            "               Response: 200 OK with ETag and JSON output\n"
            "             POST Request (Create):\n"
            "               curl -i -u admin -X POST https://192.0.2.10:8443/Compute/Devices/D1/Widgets/ "
            "-d '{\"Name\":\"W\"}'\n"
            "               Response: 201 Created\n"
            "             PUT Request (Update):\n"
            "               curl -i -u admin -X PUT -H \"If-Match: 0123456789abcdef0123456789abcdef\" "
            "https://192.0.2.10:8443/Compute/Devices/D1/Widgets/1/ -d '{}'\n"
            "               Response: 200 OK and JSON output\n"
            "             DELETE Request (Delete):\n"
            "               curl -i -u admin -X DELETE -H \"If-Match: 0123456789abcdef0123456789abcdef\" "
            "https://192.0.2.10:8443/Compute/Devices/D1/Widgets/1/\n"
            "               Response: 204 No Content\n"
            "             POST Request (Operation):\n"
            "               curl -i -u admin -X POST https://192.0.2.10:8443/Compute/Devices/D1/Widgets/\n"
            "               A note.\n"
            "               Response: 202 Accepted\n"
            "Note:        One.\n"
            "             Two.\n"
            "             NOTE: three.\n");
}

// A "... Resource" names itself without the word in the standard
// sentences; an operand or given sentences replace them; no purpose and no
// examples leave their rows out.
TEST(RenderUsage, StandardSentencesAndTheirReplacements) {
  // In the second case the operand Widget stands in the sentences while the Resource row keeps
  // Widget Instance, and the given user, response and title replace the defaults. The third shows
  // that a line feed in a given usage text is indented too.
  struct {
    Usage usage;
    std::string want;
  } cases[] = {
      {{.resource = "Widget Resource", .uri = "/Widget/"},
       "Resource:    Widget Resource\n"
       "URI:         /Widget/\n"
       "Description: The Device-level methods and attributes for operations on the Widget resource.\n"
       "Usage:       Use allowable HTTP Methods below with the URI along with proper attributes to operate on the "
       "Widget resource.\n"},
      {{.resource = "Widget Instance",
        .uri = "/Widgets/{ID}/",
        .operand = "Widget",
        .user = "<user>:<password>",
        .examples = {UsageGet("u", "200 OK", "GET Request (Retrieve one)")}},
       "Resource:    Widget Instance\n"
       "URI:         /Widgets/{ID}/\n"
       "Description: The Device-level methods and attributes for operations on the Widget resource.\n"
       "Usage:       Use allowable HTTP Methods below with the URI along with proper attributes to operate on the "
       "Widget resource.\n"
       "Examples:    These examples use the cURL command line commands to give samples of how to use the API as "
       "a web client communicating with the Device.\n"
       "             GET Request (Retrieve one):\n"
       "               curl -i -u <user>:<password> u\n"
       "               Response: 200 OK\n"},
      {{.resource = "Widget", .uri = "/Widget/", .description = "Issues widgets.", .usage = "POST a form.\nOr a body."},
       "Resource:    Widget\n"
       "URI:         /Widget/\n"
       "Description: Issues widgets.\n"
       "Usage:       POST a form.\n"
       "             Or a body.\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(RenderUsage(c.usage), c.want);
}

TEST(RenderUsage, CollectionPurposeWithAndWithoutCreating) {
  EXPECT_EQ(UsageCollectionPurpose("Widgets", "Widget", false),
            "The purpose of the Widgets Collection is to provide 0 or more Widget entries in the Collection.");
  const std::string text = RenderUsage({.resource = "Widgets Collection",
                                        .uri = "/Widgets/",
                                        .purpose = UsageCollectionPurpose("Widgets", "Widget", true)});
  // Cutting at the label keeps the text to its end, so this also shows that no row follows the
  // purpose. Were the label missing, find would give npos and substr would throw, which fails the
  // test.
  EXPECT_EQ(text.substr(text.find("Purpose:")),
            "Purpose:     The purpose of the Widgets Collection is to provide 0 or more Widget entries in the "
            "Collection.  The Widgets Collection\n"
            "             also provides the mechanism to create new Widget instances that are added to the "
            "Collection.\n");
}

}  // namespace
}  // namespace usage_test
}  // namespace veltrane::schema
