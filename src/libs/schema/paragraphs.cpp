// The per-method paragraphs of the OPTIONS usage text. "%[1]v" stands for the
// collection name and "%[2]v" for the instance name.
#include "libs/schema/methods.h"

namespace veltrane::schema {

namespace {

// One row of the table: a method and its usage text in three forms, of which AppendMethodParagraph
// picks one. The views point at string literals, so they stay valid for the whole run.
struct Paragraphs {
  // Compared exactly, including case. It must be unique in the table, because the search stops at
  // the first row that matches.
  std::string_view method;
  // For a member of a collection. Its paths have the shape "/%[1]v/{ID}/", so it needs both names;
  // "{ID}" is not a placeholder and reaches the reader as it stands.
  std::string_view instance;
  // For the collection itself, with paths of the shape "/%[1]v/". Only the POST text also uses the
  // instance name, to say what is being added.
  std::string_view collection;
  // For a resource outside a collection, with paths of the shape "/%[2]v/". These texts never use
  // the collection name, so its value has no effect on this form.
  std::string_view single;
};

// Each row is filled by position: method, instance, collection, single. All four have the same
// type, so swapping two texts still compiles and shows up only in the answers. The order of the
// rows does not reach the output, since the caller asks for one method at a time in its own order.
// A method listed in kDocumentedOrder needs a row with the same spelling here, or its paragraph is
// silently left out.
constexpr Paragraphs kParagraphs[] = {
    {"GET",
     "\nGET - Retrieve a specific %[2]v instance\nTo Retrieve a specific %[2]v, use GET /%[1]v/{ID}/.\nThe \"ETag\" "
     "returned in the Response Header can be used for the HTTP Conditional \"If-None-Match\" on GET to lower network "
     "traffic returning a 304 Not Modified with no response body. \nNOTE: If methods PUT and/or DELETE are allowed, use "
     "the \"ETag\" returned in the Response Header for the HTTP Conditional \"If-Match\" to successfully meet "
     "precondition requirements.\n",
     "\nGET - Retrieve all %[1]v\nTo Retrieve the detailed %[1]v Collection information, use GET /%[1]v/.  \nThe "
     "\"ETag\" returned in the Response Header can be used for the HTTP Conditional \"If-None-Match\" on GET to lower "
     "network traffic returning a 304 Not Modified with no response body. \n",
     "\nGET - Retrieve the %[2]v resource\nTo Retrieve the %[2]v, use GET /%[2]v/.\nThe \"ETag\" returned in the "
     "Response Header can be used for the HTTP Conditional \"If-None-Match\" on GET to lower network traffic returning "
     "a 304 Not Modified with no response body. \nNOTE: If methods PUT and/or DELETE are allowed, use the \"ETag\" "
     "returned in the Response Header for the HTTP Conditional \"If-Match\" to successfully meet precondition "
     "requirements.\n"},
    {"POST",
     "\nPOST - Create or Add a %[1]v property\nTo Create or Add a new property to an existing %[2]v instance, use POST "
     "/%[1]v/{ID}/ along with the proper properties in the JSON Body of the request.\nNOTE: Use HTTP OPTIONS "
     "/%[1]v/{ID}/ with HTTP Request Header: \"Documentation: Schema\" to get the JSON-based Response Body that "
     "indicates which properties ReadOnly=false to create a new resource.\n",
     "\nPOST - Create or Add a new %[2]v\nTo Create or Add a new %[2]v into the Collection, use POST /%[1]v/ along "
     "with the proper properties in the JSON Body of the request.\nNOTE: Use HTTP OPTIONS /%[1]v/ with HTTP Request "
     "Header: \"Documentation: Schema\" to get the JSON-based Response Body that indicates which properties are "
     "ReadOnly=false and Mandatory to create a new resource.\n",
     "\nPOST - Create or Add a %[2]v property\nTo Create or Add a new property to the %[2]v instance, use POST /%[2]v/ "
     "along with the proper properties in the JSON Body of the request.\nNOTE: Use HTTP OPTIONS /%[2]v/ with HTTP "
     "Request Header: \"Documentation: Schema\" to get the JSON-based Response Body that indicates which properties "
     "ReadOnly=false to create a new resource.\n"},
    {"PUT",
     "\nPUT - Modify or Update specific %[2]v properties\nTo Modify an existing %[2]v, use PUT /%[1]v/{ID}/ along with "
     "the property(ies) and the UUID to change in the JSON Body of the request.\nTo successfully complete the "
     "operation, include the \"If-Match\" HTTP Conditional with the current \"ETag\" value in the Request Header.\nTo "
     "get the \"ETag\", request a GET /%[1]v/{ID}/ and use the \"ETag\" value returned in the GET request.\nNOTE: Use "
     "HTTP OPTIONS /%[1]v/{ID}/ with HTTP Request Header: \"Documentation: Schema\" to get the JSON-based Response Body "
     "that indicates which properties ReadOnly=false to change the resource.\n",
     "\nPUT - Modify or Update %[1]v Collection properties\nTo Modify or Update a Collection global property, use PUT "
     "/%[1]v/ along with the property(ies) to change in the JSON Body of the request.\nTo successfully complete the "
     "operation, include the \"If-Match\" HTTP Conditional with the current \"ETag\" value in the Request Header.\nTo "
     "get the \"ETag\", request a GET /%[1]v/ and use the \"ETag\" value returned in the GET request.\nNOTE: Use HTTP "
     "OPTIONS /%[1]v/ with HTTP Request Header: \"Documentation: Schema\" to get the JSON-based Response Body that "
     "indicates which properties ReadOnly=false to change the resource.\n",
     "\nPUT - Modify or Update the %[2]v properties\nTo Modify the %[2]v, use PUT /%[2]v/ along with the property(ies) "
     "to change in the JSON Body of the request.\nTo successfully complete the operation, include the \"If-Match\" "
     "HTTP Conditional with the current \"ETag\" value in the Request Header.\nTo get the \"ETag\", request a GET "
     "/%[2]v/ and use the \"ETag\" value returned in the GET request.\nNOTE: Use HTTP OPTIONS /%[2]v/ with HTTP Request "
     "Header: \"Documentation: Schema\" to get the JSON-based Response Body that indicates which properties "
     "ReadOnly=false to change the resource.\n"},
    {"DELETE",
     "\nDELETE - Delete or Remove a specific %[2]v\nTo Delete or Remove an existing %[2]v, use DELETE /%[1]v/{ID}/.\nThe "
     "HTTP Conditional \"If-Match\" with the current \"ETag\" in the Request Header is required to successfully "
     "complete the operation. \nTo get the \"ETag\", request a GET /%[1]v/{ID}/ and use the \"ETag\" value returned in "
     "the GET request.\n",
     "\nDELETE - Delete or Remove a %[1]v Collection property\nTo Delete or Remove a global property or existing "
     "entity, use DELETE /%[1]v/.\nThe HTTP Conditional \"If-Match\" with the current \"ETag\" in the Request Header "
     "is required to successfully complete the operation. \nTo get the \"ETag\", request a GET /%[1]v/ and use the "
     "\"ETag\" value returned in the GET request.\n",
     "\nDELETE - Delete or Remove properties of the %[2]v\nTo Delete or Remove properties of the %[2]v, use DELETE "
     "/%[2]v/.\nThe HTTP Conditional \"If-Match\" with the current \"ETag\" in the Request Header is required to "
     "successfully complete the operation. \nTo get the \"ETag\", request a GET /%[2]v/ and use the \"ETag\" value "
     "returned in the GET request.\n"},
    {"HEAD",
     "\nHEAD - Ping a specific %[2]v\nTo quickly determine if the specific %[2]v instance exists, simply send a HEAD "
     "/%[1]v/{ID}/.  If a 200 OK is returned, then the %[2]v exists, otherwise a 404 Not Found is returned.\n",
     "\nHEAD - Ping the Collection of %[1]v\nTo quickly determine if the specific %[1]v Collection exists, simply send "
     "a HEAD /%[1]v/.  If a 200 OK is returned, then the Collection exists, otherwise a 404 Not Found is returned.\n",
     "\nHEAD - Ping the %[2]v\nTo quickly determine if the %[2]v resource exists, simply send a HEAD /%[2]v/.  If a "
     "200 OK is returned, then the %[2]v exists, otherwise a 404 Not Found is returned.\n"},
    {"OPTIONS",
     "\nOPTIONS - Allowable Methods and Documentation Info/Schema for a %[2]v instance\nTo request allowable methods, "
     "use HTTP OPTIONS /%[1]v/{ID}/ to return the \"Allow\" header with the list of allowable methods for this "
     "resource.\n\nUse HTTP OPTIONS /%[1]v/{ID}/ with HTTP Request Header \"Documentation: Schema\" to get the schema "
     "documentation for this resource.\nSchema will include all possible members for a resource, even if a particular "
     "resource does not support all members.\n\nUse HTTP OPTIONS /%[1]v/{ID}/ with HTTP Request Header "
     "\"Documentation: Info\" to get this textual output.\n",
     "\nOPTIONS - Allowable Methods and Documentation Info/Schema for the %[1]v Collection\nTo request allowable "
     "methods, use HTTP OPTIONS /%[1]v/ to return the \"Allow\" header with the list of allowable methods for this "
     "resource.\n\nUse HTTP OPTIONS /%[1]v/ with HTTP Request Header: \"Documentation: Schema\" to get the schema "
     "documentation for this resource.\nSchema will include all possible members for a resource, even if a particular "
     "resource does not support all members.\n\nUse HTTP OPTIONS /%[1]v/ with HTTP Request Header: \"Documentation: "
     "Info\" to get this textual output.\n",
     "\nOPTIONS - Allowable Methods and Documentation Info/Schema for a %[2]v resource\nTo request allowable methods, "
     "use HTTP OPTIONS /%[2]v/ to return the \"Allow\" header with the list of allowable methods for this "
     "resource.\n\nUse HTTP OPTIONS /%[2]v/ with HTTP Request Header \"Documentation: Schema\" to get the schema "
     "documentation for this resource.\nSchema will include all possible members for a resource, even if a particular "
     "resource does not support all members.\n\nUse HTTP OPTIONS /%[2]v/ with HTTP Request Header \"Documentation: "
     "Info\" to get this textual output.\n"},
};

}  // namespace

// Finds the row for the method, picks one of its texts and copies it to the end of `out`, putting
// in the names on the way. What `out` already holds is kept, which lets MethodsAndResponseCodes
// call this once per allowed method on the same string. The names must not be views into `out`, as
// appending can move its buffer.
void AppendMethodParagraph(std::string& out, std::string_view method, std::string_view whatType,
                           std::string_view collection, std::string_view instance) {
  for (const Paragraphs& p : kParagraphs) {
    // With no matching row, as for "PATCH" or "get", the loop runs out and nothing is appended.
    if (p.method != method) continue;
    // Both words are matched exactly; every other value, including an empty one or "Instance",
    // ends in the single-resource form.
    std::string_view text = whatType == "instance" ? p.instance : whatType == "collection" ? p.collection : p.single;
    // Substitute the two indexed placeholders; every other character stands.
    std::size_t i = 0;
    // Everything before `i` has been dealt with, and each round moves `i` forward, so the loop
    // ends for every text.
    while (i < text.size()) {
      std::size_t at = text.find("%[", i);
      // The order of these tests matters. npos has to be ruled out first, because npos + 5 wraps
      // round to 4 and could pass the length test. The length test then guarantees the five
      // characters of a placeholder, so substr and the index at + 2 stay in range. Only the digits
      // 1 and 2 are accepted: "%[3]v" is copied as ordinary text.
      if (at == std::string_view::npos || at + 5 > text.size() || text.substr(at + 3, 2) != "]v" ||
          (text[at + 2] != '1' && text[at + 2] != '2')) {
        // With no "%[" left, the rest of the text is taken. Otherwise the copy goes just past the
        // '%', so that a real placeholder right behind a false start is still found: with
        // collection "Fans", "%[%[1]v" becomes "%[Fans".
        std::size_t stop = at == std::string_view::npos ? text.size() : at + 1;
        out.append(text.substr(i, stop - i));
        i = stop;
        continue;
      }
      // The plain text in front of the placeholder, which is empty when two placeholders touch.
      out.append(text.substr(i, at - i));
      // The search runs over the template and not over `out`, so a name that itself contains
      // "%[1]v" is inserted literally and not expanded again.
      out.append(text[at + 2] == '1' ? collection : instance);
      // Skips the five characters of the placeholder. For "/%[1]v/{ID}/" and "Fans", `at` is 1,
      // "/" and "Fans" are appended, and copying resumes at 6 with "/{ID}/", giving "/Fans/{ID}/".
      i = at + 5;
    }
    // Ends the search after one row, so a call appends at most one paragraph.
    return;
  }
}

}  // namespace veltrane::schema
