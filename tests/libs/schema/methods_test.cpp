/*
 * Checks how the response codes given for each HTTP method decide which methods are allowed, and
 * how the usage text follows from that. NewHTTPInformationSchema takes a pair of lists per method,
 * codes and then required properties, and the tests vary those lists. AllowedMethods and
 * ResponseCodesAsString are checked directly; MethodsAndResponseCodes is checked through the
 * start, the end and the paragraph order of its text.
 */
#include "libs/schema/methods.h"

#include <gtest/gtest.h>

namespace veltrane::schema {
namespace {

// Only GET and OPTIONS carry codes here; the others decide the case.
std::shared_ptr<HTTPInformationSchema> WithCodes(const Codes& put) {
  // The varied list is the eleventh argument, the codes of PUT. DELETE, HEAD and POST get only
  // 403, 405 or 429 here, so they are not allowed.
  return NewHTTPInformationSchema({403, 405, 429}, {}, {200, 304}, {}, {403}, {}, {200}, {}, {405}, {}, put, {});
}

TEST(SchemaMethods, AllowedCodeRange) {
  // A method is allowed when at least one code lies in 200 to 226, both ends included. The
  // position does not matter: {429, 204} passes on its second code.
  const std::pair<Codes, bool> cases[] = {
      {{199}, false}, {{200}, true}, {{226}, true}, {{227}, false}, {{403, 405, 429}, false}, {{429, 204}, true},
  };
  for (const auto& [codes, allowed] : cases) {
    auto h = WithCodes(codes);
    bool put = false;
    for (const auto& m : h->AllowedMethods()) put = put || m == "PUT";
    EXPECT_EQ(put, allowed) << codes.front();
  }
}

TEST(SchemaMethods, AllowedOrderAndAbsentRecords) {
  // Constructor order is DELETE, GET, HEAD, OPTIONS, POST, PUT; the list is
  // GET, POST, PUT, DELETE, HEAD, OPTIONS.
  auto h = NewHTTPInformationSchema({200}, {}, {200}, {}, {200}, {}, {200}, {}, {201}, {}, {200}, {});
  EXPECT_EQ(h->AllowedMethods(), (std::vector<std::string>{"GET", "POST", "PUT", "DELETE", "HEAD", "OPTIONS"}));

  // A method whose two lists are both empty gets no record, so its pointer is null; callers must
  // test it before use.
  auto sparse = NewHTTPInformationSchema({}, {}, {200}, {}, {}, {}, {}, {"Name"}, {}, {}, {}, {});
  EXPECT_EQ(sparse->DeleteSchema, nullptr);
  ASSERT_NE(sparse->OptionsSchema, nullptr);  // required properties alone make a record
  EXPECT_EQ(sparse->OptionsSchema->RequiredPropertiesSchema->SchemaEnum, (std::vector<EnumValue>{"Name"}));
  // OPTIONS has a record but no codes, so it is not listed.
  EXPECT_EQ(sparse->AllowedMethods(), (std::vector<std::string>{"GET"}));
  auto codes = sparse->ResponseCodesAsString();
  // There is one entry per method even where the record is null, as for DELETE, whose list is then
  // empty.
  EXPECT_EQ(codes.size(), 6u);
  EXPECT_EQ(codes["GET"], (std::vector<std::string>{"200"}));
  EXPECT_TRUE(codes["DELETE"].empty());

  auto bad = NewHTTPInformationSchema({}, {}, {200}, {}, {}, {}, {}, {}, {}, {}, {}, {});
  // The enumeration can hold text as well as integers. A text entry comes out as an empty string
  // but keeps its place in the list.
  bad->GetSchema->ResponseCodesSchema->SchemaEnum.emplace_back(std::string("x"));
  EXPECT_EQ(bad->ResponseCodesAsString()["GET"], (std::vector<std::string>{"200", ""}));
}

TEST(SchemaMethods, UsageTextHasTheParagraphsOfAllowedMethodsOnly) {
  auto h = NewHTTPInformationSchema({403, 405, 429}, {}, {200, 304, 403, 429}, {}, {200, 403, 429}, {},
                                    {200, 403, 429}, {}, {403, 405, 429}, {}, {403, 405, 429}, {});
  std::string text = h->MethodsAndResponseCodes("Fans", "Fan", "instance");
  // rfind with position 0 can match only at the start, so a result of 0 means that the text begins
  // with this string.
  EXPECT_EQ(text.rfind("\n\nALLOWED METHODS: GET, HEAD, OPTIONS\n\n\nMETHOD DESCRIPTIONS:\n"
                       "\nGET - Retrieve a specific Fan instance\nTo Retrieve a specific Fan, use GET /Fans/{ID}/.\n",
                       0),
            0u);
  auto get = text.find("\nGET - ");
  auto head = text.find("\nHEAD - Ping a specific Fan\n");
  auto options = text.find("\nOPTIONS - Allowable Methods and Documentation Info/Schema for a Fan instance\n");
  EXPECT_LT(get, head);
  EXPECT_LT(head, options);
  EXPECT_EQ(text.find("\nPUT - "), std::string::npos);
  EXPECT_EQ(text.find("\nPOST - "), std::string::npos);
  EXPECT_EQ(text.find("\nDELETE - "), std::string::npos);
  EXPECT_EQ(text.substr(text.size() - 3), "\n\n\n");

  // The third argument picks the wording: "collection" speaks of all Fans, while "instance" speaks
  // of one Fan and its {ID}.
  std::string collection = h->MethodsAndResponseCodes("Fans", "Fan", "collection");
  EXPECT_NE(collection.find("\nGET - Retrieve all Fans\n"), std::string::npos);
  std::string single = h->MethodsAndResponseCodes("", "Location", "single");
  EXPECT_NE(single.find("Use HTTP OPTIONS /Location/ with"), std::string::npos);
}

TEST(SchemaMethods, QueryUsageEndsWithTheGeneralInformation) {
  auto h = NewHTTPInformationSchema({}, {}, {200}, {}, {}, {}, {}, {}, {}, {}, {}, {});
  std::string query = h->MethodsAndResponseCodes("", "Query", "single");
  // Must hold before the next line: with a shorter text the unsigned subtraction would wrap and
  // substr would throw.
  ASSERT_GT(query.size(), GeneralAPIInformation.size());
  EXPECT_EQ(query.substr(query.size() - GeneralAPIInformation.size()), GeneralAPIInformation);
  // The placeholders %d and %s are expected literally, as part of the printed text.
  EXPECT_NE(query.find(R"({"Response": { "HTTPStatusCode": %d, "HTTPStatusDescription":"%s")"), std::string::npos);
  // The name is compared with case: "Query" brings the general information, "query" does not.
  EXPECT_EQ(h->MethodsAndResponseCodes("", "query", "single").find("URI Patterns"), std::string::npos);
}

}  // namespace
}  // namespace veltrane::schema
