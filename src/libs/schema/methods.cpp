/*
 * Builds the per-method documentation records of a resource and reads them back as allowed
 * methods, code lists and usage text. NewHTTPInformationSchema turns its twelve lists into a text
 * key and looks it up in a process-wide table before building anything, so callers with equal
 * arguments normally share one record and must not change it. The readers walk one fixed table of
 * method names and member pointers. A method counts as allowed purely by its response codes, and
 * the usage text has paragraphs for allowed methods only.
 */
#include "libs/schema/methods.h"

#include <array>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>
#include <utility>

#include "libs/logx/log.h"

namespace veltrane::schema {

JSON_RECORD_DEFINE(HTTPMethodSpecificSchema)
JSON_RECORD_DEFINE(HTTPInformationSchema)

namespace {

using MethodField = std::shared_ptr<HTTPMethodSpecificSchema> HTTPInformationSchema::*;

// The order in which allowed methods are listed and documented.
constexpr std::array<std::pair<std::string_view, MethodField>, 6> kDocumentedOrder = {{
    {"GET", &HTTPInformationSchema::GetSchema},
    {"POST", &HTTPInformationSchema::PostSchema},
    {"PUT", &HTTPInformationSchema::PutSchema},
    {"DELETE", &HTTPInformationSchema::DeleteSchema},
    {"HEAD", &HTTPInformationSchema::HeadSchema},
    {"OPTIONS", &HTTPInformationSchema::OptionsSchema},
}};

std::shared_ptr<HTTPMethodSpecificSchema> NewMethod(const Codes& codes, const Properties& required) {
  // The null result is what the readers below take as a method that allows nothing.
  if (codes.empty() && required.empty()) return nullptr;
  auto m = std::make_shared<HTTPMethodSpecificSchema>();
  m->Schema = NewSchema("Information specific to this method.", true, "Information specific to this method.", "object");
  m->ResponseCodesSchema = NewSchema("Possible response codes.", true, "Possible response codes.", "[]int");
  // The codes are stored as int64_t values, the type MethodAllowed and ResponseCodesAsString look
  // for; order and duplicates are kept.
  m->ResponseCodesSchema->SchemaEnum.assign(codes.begin(), codes.end());
  m->RequiredPropertiesSchema =
      NewSchema("Required properties for this method.", true, "Required properties for this method.", "[]string");
  m->RequiredPropertiesSchema->SchemaEnum.assign(required.begin(), required.end());
  return m;
}

}  // namespace

bool HTTPMethodSpecificSchema::MethodAllowed() const {
  if (!ResponseCodesSchema) return false;
  for (const EnumValue& v : ResponseCodesSchema->SchemaEnum) {
    const int64_t* code = std::get_if<int64_t>(&v);
    // One success code is enough: {200, 304, 403} allows the method, {403, 405, 429} does not.
    // Values that are not integers are passed over.
    if (code && *code >= 200 && *code <= 226) return true;
  }
  return false;
}

namespace {

// The records made so far, by their arguments: resources ask for the same
// few on every request. The arguments come from the code, so the table stays
// small; it is capped anyway.
struct Made {
  // Guards byKey: lookups hold it shared, insertion holds it exclusively.
  std::shared_mutex mu;
  std::unordered_map<std::string, std::shared_ptr<HTTPInformationSchema>> byKey;
};
Made made;
constexpr size_t kMaxMade = 4096;

// Codes {200, 403} with the property "ID" give "200,403,;2:ID|". The order of the values counts,
// so the same codes in another order make another key.
void AppendKey(std::string& key, const Codes& codes, const Properties& required) {
  for (int64_t c : codes) key.append(std::to_string(c)).push_back(',');
  key.push_back(';');
  for (const std::string& p : required) {
    // The length prefix keeps names from running together: {"a", "b"} gives "1:a1:b" and {"ab"}
    // gives "2:ab", even if a name holds a separator.
    key.append(std::to_string(p.size())).push_back(':');
    key.append(p);
  }
  key.push_back('|');
}

}  // namespace

std::shared_ptr<HTTPInformationSchema> NewHTTPInformationSchema(
    const Codes& delRc, const Properties& delReq, const Codes& getRc, const Properties& getReq, const Codes& headRc,
    const Properties& headReq, const Codes& optionsRc, const Properties& optionsReq, const Codes& postRc,
    const Properties& postReq, const Codes& putRc, const Properties& putReq) {
  std::string key;
  key.reserve(160);
  // The twelve lists go in by a fixed order, with empty ones still leaving ";|", so equal lists
  // given to different methods yield different keys.
  AppendKey(key, delRc, delReq);
  AppendKey(key, getRc, getReq);
  AppendKey(key, headRc, headReq);
  AppendKey(key, optionsRc, optionsReq);
  AppendKey(key, postRc, postReq);
  AppendKey(key, putRc, putReq);
  {
    std::shared_lock lock(made.mu);
    if (auto it = made.byKey.find(key); it != made.byKey.end()) return it->second;
  }
  // Built with no lock held, so two threads that both missed may build the same record at once;
  // the insertion below settles which one is kept.
  auto h = std::make_shared<HTTPInformationSchema>();
  h->Schema = NewSchema("HTTP method specific information.", true, "HTTP method specific information.", "object");
  h->DeleteSchema = NewMethod(delRc, delReq);
  h->GetSchema = NewMethod(getRc, getReq);
  h->HeadSchema = NewMethod(headRc, headReq);
  h->OptionsSchema = NewMethod(optionsRc, optionsReq);
  h->PostSchema = NewMethod(postRc, postReq);
  h->PutSchema = NewMethod(putRc, putReq);
  std::unique_lock lock(made.mu);
  // Nothing is ever evicted: with 4096 entries in the table, a combination not found above gets a
  // fresh, unshared record on each call.
  if (made.byKey.size() >= kMaxMade) return h;
  // If another thread filed the key first, emplace leaves that entry alone and its record is
  // returned. The result is read from the table because h may have been moved from.
  return made.byKey.emplace(std::move(key), std::move(h)).first->second;
}

std::vector<std::string> HTTPInformationSchema::AllowedMethods() const {
  std::vector<std::string> allowed;
  allowed.reserve(std::size(kDocumentedOrder));
  for (const auto& [name, field] : kDocumentedOrder) {
    const auto& m = this->*field;
    if (m && m->MethodAllowed()) allowed.emplace_back(name);
  }
  return allowed;
}

std::string HTTPInformationSchema::MethodsAndResponseCodes(std::string_view collection, std::string_view instance,
                                                           std::string_view whatType) const {
  std::vector<std::string> allowed = AllowedMethods();
  std::string text = "\n\nALLOWED METHODS: ";
  for (std::size_t i = 0; i < allowed.size(); ++i) {
    if (i) text += ", ";
    text += allowed[i];
  }
  text += "\n\n\nMETHOD DESCRIPTIONS:\n";
  for (const std::string& method : allowed) AppendMethodParagraph(text, method, whatType, collection, instance);
  text += "\n\n";
  if (instance == "Query") text += GeneralAPIInformation;
  return text;
}

std::map<std::string, std::vector<std::string>> HTTPInformationSchema::ResponseCodesAsString() const {
  std::map<std::string, std::vector<std::string>> out;
  for (const auto& [name, field] : kDocumentedOrder) {
    // Indexing creates the entry, so all six names appear even without a record. The map sorts by
    // name: iteration starts with DELETE, then GET.
    std::vector<std::string>& codes = out[std::string(name)];
    const auto& m = this->*field;
    if (!m || !m->ResponseCodesSchema) continue;
    for (const EnumValue& v : m->ResponseCodesSchema->SchemaEnum) {
      if (const int64_t* code = std::get_if<int64_t>(&v)) {
        codes.push_back(std::to_string(*code));
      } else {
        logx::Error.Printf("Input value was not was not integer: %+v", std::get<std::string>(v));
        // The empty text keeps the positions in step with SchemaEnum.
        codes.emplace_back();
      }
    }
  }
  return out;
}

}  // namespace veltrane::schema

JSON_FIELD_TYPE_DEFINE(std::shared_ptr<veltrane::schema::HTTPInformationSchema>)
