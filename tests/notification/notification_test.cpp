// The Notifications resource in process: creation and its refusals, the
// masking of secrets in answers and in PUTs, the file's mode and content,
// and a file that cannot be read back.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <functional>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <thread>

#include "component/base/resource.h"
#include "global/context.h"
#include "global/paths.h"
#include "notification/notification.h"
#include "support/tempdir.h"

namespace veltrane::notification {
namespace {

using Json = nlohmann::json;
// A member's URI is this collection path, its ID and a closing slash, so the tests build their
// targets by appending to it.
constexpr const char* kBase = "/Compute/Devices/D1/Notifications/";

// What one call left in the response writer, held as plain values so that a test can still look at
// it once the request and writer are gone.
struct Answer {
  int status = 0;
  std::string body, location, etag;
  // Parsing with exceptions off gives a discarded value for text that is not JSON, and that is not
  // an object. An empty body, as a successful PUT leaves, therefore yields "" instead of throwing.
  std::string Message() const {
    Json j = Json::parse(body, nullptr, false);
    return j.is_object() && j.contains("Response") ? j["Response"].value("Message", "") : "";
  }
};

// Runs requests through Handler in process, with no socket, against a store in a directory of the
// test's own. The store's path and the admin check are process-wide, so TearDown has to put both
// back for the tests that follow.
class NotificationsResource : public ::testing::Test {
 protected:
  void SetUp() override {
    // Do makes its calls as "admin", so this check has to accept that name.
    component::base::SetAdminCheck([](const std::string& u) { return u == "admin"; });
    saved_ = global::Ctx().paths.notifications;
    global::Ctx().paths.notifications = dir_ / "notifications.json";
    // What start-up leaves: the empty document, 0644.
    std::ofstream(global::Ctx().paths.notifications) << "{}";
    // The mode a new file gets depends on the umask, so it is set outright. The first test relies
    // on it: finding 0600 later shows that a save changed the mode.
    chmod(global::Ctx().paths.notifications.c_str(), 0644);
    // Comes after the path is switched, so that whatever use it makes of the store falls on the
    // temporary file.
    DoInit();
  }
  void TearDown() override {
    // gtest calls TearDown before it destroys the fixture, so the global path stops naming a file
    // in dir_ while dir_ still exists.
    global::Ctx().paths.notifications = saved_;
    component::base::SetAdminCheck(nullptr);
  }

  // Sends one request and gathers the answer. An empty ifMatch means no If-Match header at all,
  // not an empty one; that is how the 428 case is made. A tag is passed with its quotes, just as
  // etag returned it.
  Answer Do(const std::string& method, const std::string& target, const std::string& body = "",
            const std::string& ifMatch = "") {
    auto r = http::Request::Make(method, target, body);
    // The host comes back in the Location header with port 80 added. The prefix that CreateMail
    // and the trap tests strip has to agree with it.
    r.host = "192.0.2.1";
    if (!ifMatch.empty()) r.header.Set("If-Match", ifMatch);
    http::ResponseWriter w;
    component::base::Call c(w, r, "admin");
    Handler(c);
    return {w.Status(), w.Body(), std::string(w.Header().Get("Location")), std::string(w.Header().Get("ETag"))};
  }
  // Reads the store itself and not through Handler, so secrets show here in clear where answers
  // show the mask.
  std::string File() const { return testing::ReadFile(global::Ctx().paths.notifications); }
  // POSTs a mail target; its ID.
  std::string CreateMail(const std::string& name, const std::string& password = "mail-pw-1") {
    // In nlohmann's initializer lists a list of string-and-value pairs becomes an object and other
    // lists become arrays. The extra braces around the distribution therefore make an array
    // holding one object.
    Json b = {{"Name", name},
              {"Type", {{"ID", 1}}},
              {"SMTPSettings",
               {{"Server", "127.0.0.1"}, {"Port", 25}, {"Username", "u"}, {"Password", password}, {"From", "a@b"}}},
              {"Distributions", {{{"Name", "Admin"}, {"Recipients", {"x@y"}}}}}};
    Answer a = Do("POST", kBase, b.dump());
    EXPECT_EQ(a.status, 201) << a.body;
    const std::string prefix = std::string("http://192.0.2.1:80") + kBase;
    // Searching backwards from position 0 can only match at the start, so a result of 0 means that
    // the location begins with the prefix.
    EXPECT_EQ(a.location.rfind(prefix, 0), 0u) << a.location;
    // What follows the prefix is the ID and a slash. The slash is checked and dropped because the
    // bare ID is the key in the file's NotificationMap; callers add it again when they build a
    // URI.
    std::string id = a.location.substr(prefix.size());
    EXPECT_FALSE(id.empty());
    EXPECT_EQ(id.back(), '/');
    id.pop_back();
    return id;
  }

  testing::TempDir dir_;
  std::string saved_;
};

// Follows one mail target through POST, GET and PUT, comparing at each stage what the answer shows
// with what the file holds.
TEST_F(NotificationsResource, SecretsAreMaskedInAnswersKeptInTheFileAndByAMaskedPut) {
  const std::string id = CreateMail("mail-1");
  struct stat st{};
  ASSERT_EQ(stat(global::Ctx().paths.notifications.c_str(), &st), 0);
  // The mask 0777 leaves out the file type bits. SetUp left the mode at 0644, so it was the save
  // made by the POST that narrowed it.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  Json file = Json::parse(File());
  EXPECT_EQ(file["NotificationMap"][id]["SMTPSettings"]["Password"], "mail-pw-1");
  // The file keys its records by ID under NotificationMap, while the collection's answer lists
  // them under Members. Neither form may turn up in the other place.
  EXPECT_FALSE(file.contains("Members"));

  Answer get = Do("GET", std::string(kBase) + id + "/");
  ASSERT_EQ(get.status, 200) << get.body;
  Json n = Json::parse(get.body);
  // The mask has seven characters and the password nine, so the answer does not give away the
  // length either.
  EXPECT_EQ(n["SMTPSettings"]["Password"], "*******");
  // The POST gave only ID 1; the type's name is filled in by the resource.
  EXPECT_EQ(n["Type"]["Name"], "SMTPAlert");
  EXPECT_EQ(n["Description"], "");
  EXPECT_EQ(n["SNMPSettings"], Json::object());  // the unused record, stored empty
  // Nothing has changed the record since it was created, so both dates are still the same.
  EXPECT_EQ(n["CreateDate"], n["LastModified"]);
  Json all = Json::parse(Do("GET", kBase).body);
  EXPECT_FALSE(all.contains("NotificationMap"));
  ASSERT_EQ(all["Members"].size(), 1u);
  EXPECT_EQ(all["Members"][0]["SMTPSettings"]["Password"], "*******");

  // PUT needs the tag of the masked answer; the mask keeps the password,
  // and the type never changes.
  EXPECT_EQ(Do("PUT", std::string(kBase) + id + "/", R"({"Name":"x"})").status, 428);
  // Starts from the masked answer, as a client that edits what it has read would, so the password
  // sent back is the mask itself.
  Json put = n;
  put["Name"] = "mail-1b";
  // Asks for another type. The PUT is still answered 200, and the file keeps ID 1: the change is
  // ignored, not refused.
  put["Type"] = {{"ID", 2}};
  Answer changed = Do("PUT", std::string(kBase) + id + "/", put.dump(), get.etag);
  ASSERT_EQ(changed.status, 200) << changed.body;
  EXPECT_TRUE(changed.body.empty());
  file = Json::parse(File());
  EXPECT_EQ(file["NotificationMap"][id]["SMTPSettings"]["Password"], "mail-pw-1");
  EXPECT_EQ(file["NotificationMap"][id]["Name"], "mail-1b");
  EXPECT_EQ(file["NotificationMap"][id]["Type"]["ID"], 1);

  // A record without the password drops it.
  Answer again = Do("GET", std::string(kBase) + id + "/");
  EXPECT_EQ(Do("PUT", std::string(kBase) + id + "/", R"({"SMTPSettings":{"Server":"h"}})", again.etag).status, 200);
  EXPECT_FALSE(Json::parse(File())["NotificationMap"][id]["SMTPSettings"].contains("Password"));
}

// Posts bodies that must each be refused with an exact message, then checks once that the store is
// untouched. The target "taken" is there for the duplicate name case.
TEST_F(NotificationsResource, CreationRefusals) {
  const std::string kBreak = "Invalid Notification; From, Subject and Recipients must not hold a CR or LF.";
  CreateMail("taken");
  const std::string before = File();
  // These two are bare members without outer braces, to be spliced into raw JSON text. The bodies
  // are text and not Json values because one of them is cut short, and because the messages for a
  // missing name and for bad JSON repeat the body as it was sent.
  const std::string smtp = R"("SMTPSettings":{"Server":"h","Port":25})";
  const std::string dist = R"("Distributions":[{"Name":"Admin","Recipients":["a@b"]}])";
  // A body with two faults also pins which check comes first: with neither Type nor settings the
  // Type is named, and with neither Name nor settings the Name is. The lengths sit just past their
  // limits: 65 letters against 64, 257 against 256. The 22 characters of three bytes make 66,
  // which shows that the name is measured in bytes.
  struct Case {
    std::string body;
    int status;
    std::string message;
  } cases[] = {
      {R"({"Name":"n"})", 400, "Type entry is required."},
      {R"({"Name":"n","Type":{"ID":3}})", 400,
       "A valid Type ID entry is required. Supported values are 1 (SMTPAlert) and 2 (SNMPTrap)."},
      {R"({"Name":"n","Type":{}})", 400,
       "A valid Type ID entry is required. Supported values are 1 (SMTPAlert) and 2 (SNMPTrap)."},
      {R"({"Type":{"ID":1}})", 400, "Missing required parameter: 'Name': {\"Type\":{\"ID\":1}}"},
      {R"({"Name":")" + std::string(65, 'n') + R"(","Type":{"ID":1}})", 400,
       "Invalid Name length; must be 1 to 64 characters."},
      // 22 three-byte characters: 66 bytes.
      {R"({"Name":")" + [] { std::string s; for (int i = 0; i < 22; ++i) s += "\xe2\x82\xac"; return s; }() +
           R"(","Type":{"ID":1}})",
       400, "Invalid Name length; must be 1 to 64 characters."},
      {R"({"Name":"n","Type":{"ID":1},"Description":")" + std::string(257, 'd') + "\"}", 400,
       "Invalid Notification Description length; must be 256 characters or less."},
      {R"({"Name":"n","Type":{"ID":1}})", 400, "Invalid Notification; SMTP Settings (Email) entry is required."},
      {R"({"Name":"n","Type":{"ID":2}})", 400, "Invalid Notification; SNMP Settings (SNMP Trap) entry is required."},
      {R"({"Name":"n","Type":{"ID":1},)" + smtp + R"(,"Distributions":[]})", 400,
       "Invalid Notification; at least one distribution entry is required."},
      {R"({"Name":"n","Type":{"ID":1},"SMTPSettings":{"Password":"*******"},)" + dist + "}", 400,
       "Invalid Notification; '*******' is not a valid value."},
      {R"({"Name":"n","Type":{"ID":2},"SNMPSettings":{"PrivacyPassphrase":"*******"}})", 400,
       "Invalid Notification; '*******' is not a valid value."},
      {R"({"Name":"n","Type":{"ID":2},"SNMPSettings":{"Community":"*******"}})", 400,
       "Invalid Notification; '*******' is not a valid value."},
      // Mail header values hold no line break.
      {R"({"Name":"n","Type":{"ID":1},"SMTPSettings":{"From":"a@b\r\nBcc: c@d"},)" + dist + "}", 400, kBreak},
      {R"({"Name":"n","Type":{"ID":1},"SMTPSettings":{"Subject":"s\nx"},)" + dist + "}", 400, kBreak},
      {R"({"Name":"n","Type":{"ID":1},)" + smtp + R"(,"Distributions":[{"Name":"Admin","Recipients":["a@b\r"]}]})",
       400, kBreak},
      {R"({"Name":"taken","Type":{"ID":1},)" + smtp + "," + dist + "}", 409, "Notification Name 'taken' already exists."},
      {R"({"Name":)", 400, "Error calling Unmarshal (invalid JSON) on body for Notification:{\"Name\":"},
  };
  for (const Case& c : cases) {
    Answer a = Do("POST", kBase, c.body);
    EXPECT_EQ(a.status, c.status) << c.body << "\n" << a.body;
    EXPECT_EQ(a.Message(), c.message) << c.body;
  }
  // Compares the bytes once for the whole loop, so a single refused POST that saved anything would
  // show here.
  EXPECT_EQ(File(), before);
  EXPECT_EQ(Do("POST", std::string(kBase) + "x/", "{}").status, 404);  // no such member
  // No If-Match is sent, and the answer is still 405 and not 428: the method is refused before a
  // tag is asked for.
  EXPECT_EQ(Do("PUT", kBase, "{}").status, 405);
}

// The mask stands for the stored secret only while it goes where it went:
// a new server, port or account (target, port or user for traps) must be
// given the secret again. The trap Community is one of the secrets.
TEST_F(NotificationsResource, AMaskedSecretFollowsNoNewDestination) {
  const std::string mail = CreateMail("mail");
  Answer a = Do("POST", kBase,
                R"({"Name":"trap","Type":{"ID":2},"SNMPSettings":{"TargetIP":"127.0.0.1","TargetPort":162,
                    "Version":"Version2c","Community":"comm-1"}})");
  ASSERT_EQ(a.status, 201) << a.body;
  const std::string prefix = std::string("http://192.0.2.1:80") + kBase;
  // Takes the part between the prefix and the closing slash. If "abc/" follows the prefix, the
  // count is 4 - 1 = 3 and the ID is "abc".
  const std::string trap = a.location.substr(prefix.size(), a.location.size() - prefix.size() - 1);
  const std::string smtpRefused =
      "Invalid Notification; the SMTP Password must be given again when the Server, Port or Username changes.";
  const std::string snmpRefused =
      "Invalid Notification; the SNMP Community and pass phrases must be given again when the TargetIP, TargetPort "
      "or UserName changes.";
  // An empty field means that the masked answer is put back unchanged, and the value is then not
  // used. Value is a Json because ports are numbers and the other fields are strings.
  struct Case {
    std::string name, id, field;
    Json value;
    int status;
    std::string message;
  } cases[] = {
      {"new server", mail, "Server", "192.0.2.9", 400, smtpRefused},
      {"new port", mail, "Port", 2525, 400, smtpRefused},
      {"new user", mail, "Username", "v", 400, smtpRefused},
      {"new target", trap, "TargetIP", "192.0.2.9", 400, snmpRefused},
      {"new target port", trap, "TargetPort", 1162, 400, snmpRefused},
      {"same mail server", mail, "", nullptr, 200, ""},
      {"same trap target", trap, "", nullptr, 200, ""},
  };
  // Each case reads its target again, so it sends the current tag and a refusal cannot come from a
  // stale one.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Answer get = Do("GET", std::string(kBase) + c.id + "/");
    Json n = Json::parse(get.body);
    const char* settings = c.id == mail ? "SMTPSettings" : "SNMPSettings";
    EXPECT_EQ(n[settings][c.id == mail ? "Password" : "Community"], "*******");
    // One destination field changes while the secret stays masked, so that field alone accounts
    // for the refusal.
    if (!c.field.empty()) n[settings][c.field] = c.value;
    const std::string before = File();
    Answer put = Do("PUT", std::string(kBase) + c.id + "/", n.dump(), get.etag);
    EXPECT_EQ(put.status, c.status) << put.body;
    // An accepted PUT has an empty body, for which Message gives "", the text the two 200 cases
    // expect.
    EXPECT_EQ(put.Message(), c.message);
    if (c.status != 200) { EXPECT_EQ(File(), before); }
  }
  // The two accepted PUTs sent the mask back, so finding the real secrets here shows that the mask
  // was not stored in their place.
  Json file = Json::parse(File());
  EXPECT_EQ(file["NotificationMap"][mail]["SMTPSettings"]["Password"], "mail-pw-1");
  EXPECT_EQ(file["NotificationMap"][trap]["SNMPSettings"]["Community"], "comm-1");
  // A new server with its password given is a change like any other; a
  // line break in a header value is refused on PUT as on POST.
  Answer get = Do("GET", std::string(kBase) + mail + "/");
  Json n = Json::parse(get.body);
  n["SMTPSettings"]["Server"] = "192.0.2.9";
  n["SMTPSettings"]["Password"] = "mail-pw-2";
  // Copied after the new server and password are set, so the line break put in next is the only
  // thing wrong with this one.
  Json broken = n;
  broken["SMTPSettings"]["From"] = "a@b\nBcc: c@d";
  // The refused PUT leaves the record's tag valid: the next call sends the same one and must get
  // 200.
  EXPECT_EQ(Do("PUT", std::string(kBase) + mail + "/", broken.dump(), get.etag).status, 400);
  EXPECT_EQ(Do("PUT", std::string(kBase) + mail + "/", n.dump(), get.etag).status, 200);
  EXPECT_EQ(Json::parse(File())["NotificationMap"][mail]["SMTPSettings"]["Password"], "mail-pw-2");
}

// One mail target and one trap share the store, so deleting the first shows whether the second
// survives the save with its secret in clear.
TEST_F(NotificationsResource, TrapTargetDropsMailPartsAndDeleteKeepsOtherSecrets) {
  const std::string mail = CreateMail("mail");
  // Mail parts in a trap target are not refused; the checks below find them dropped. The
  // distribution without recipients does not matter either.
  Answer a = Do("POST", kBase,
                R"({"Name":"trap","Type":{"ID":2},"SMTPSettings":{"Server":"h"},"Distributions":[{"Name":"Admin"}],
                    "SNMPSettings":{"TargetIP":"127.0.0.1","TargetPort":162,"Version":"Version3","Community":"c",
                                    "PrivacyPassphrase":"priv-secret"}})");
  ASSERT_EQ(a.status, 201) << a.body;
  const std::string prefix = std::string("http://192.0.2.1:80") + kBase;
  const std::string trap = a.location.substr(prefix.size(), a.location.size() - prefix.size() - 1);
  Json t = Json::parse(Do("GET", std::string(kBase) + trap + "/").body);
  // The two mail parts go in different ways: SMTPSettings stays as an empty object, while
  // Distributions is gone altogether.
  EXPECT_EQ(t["SMTPSettings"], Json::object());
  EXPECT_FALSE(t.contains("Distributions"));
  EXPECT_EQ(t["SNMPSettings"]["PrivacyPassphrase"], "*******");
  // A secret that was not given does not appear as a mask, so a client can tell an absent one from
  // a hidden one.
  EXPECT_FALSE(t["SNMPSettings"].contains("AuthenticationPassphrase"));

  Answer get = Do("GET", std::string(kBase) + mail + "/");
  // A tag that does not match must leave the record in place, since the next DELETE, with the real
  // tag, still has to find it and answer 204.
  EXPECT_EQ(Do("DELETE", std::string(kBase) + mail + "/", "", "\"stale\"").status, 412);
  EXPECT_EQ(Do("DELETE", std::string(kBase) + mail + "/", "", get.etag).status, 204);
  Json file = Json::parse(File());
  EXPECT_FALSE(file["NotificationMap"].contains(mail));
  // Both records live in one document, so the DELETE saved this one again as well. It must be
  // written from the stored secret and not from the masked form.
  EXPECT_EQ(file["NotificationMap"][trap]["SNMPSettings"]["PrivacyPassphrase"], "priv-secret");
  EXPECT_EQ(Do("GET", std::string(kBase) + mail + "/").status, 404);
  // The member exists, so this 404 is about the part of the path after its ID, as the message
  // says.
  Answer other = Do("GET", std::string(kBase) + trap + "/Other/");
  EXPECT_EQ(other.status, 404);
  EXPECT_EQ(other.Message(), "Notifications default route, no valid ID or component found in URI.");
  EXPECT_EQ(Do("GET", std::string(kBase) + trap + "/Full/").body, Do("GET", std::string(kBase) + trap + "/").body);
}

// A file that is there but cannot be read whole is never saved over: each
// change answers 503 naming it and leaves it as it is, until it reads again.
TEST_F(NotificationsResource, AFileThatCannotBeReadIsNeverSavedOver) {
  namespace fs = std::filesystem;
  const std::string path = global::Ctx().paths.notifications;
  const std::string id = CreateMail("kept");
  const std::string good = File();
  // Holds the same valid content as the store, so in the link case only the link itself can be the
  // reason for refusal. It is compared again at the end to show that nothing was written through
  // the link.
  const std::string elsewhere = dir_ / "elsewhere.json";
  std::ofstream(elsewhere) << good;
  // Each make puts the path into one unreadable state. The oversized file is padded with spaces to
  // 16 MiB + 1 = 16777217 bytes, one past the bound; spaces after a document are still valid JSON,
  // so size is all that is wrong with it.
  const struct {
    const char* what;
    std::function<void()> make;
    const char* why;
  } cases[] = {
      {"does not decode", [&] { std::ofstream(path, std::ios::trunc) << good.substr(0, good.size() / 2); },
       "notifications.json does not decode: json: line 1"},
      {"larger than its bound",
       [&] { std::ofstream(path, std::ios::trunc) << good << std::string((16 << 20) + 1 - good.size(), ' '); },
       "notifications.json is larger than 16777216 bytes"},
      {"a symbolic link", [&] { fs::remove(path); fs::create_symlink(elsewhere, path); },
       "notifications.json is a symbolic link"},
      {"a FIFO", [&] { fs::remove(path); ASSERT_EQ(mkfifo(path.c_str(), 0600), 0); },
       "notifications.json is not a regular file"},
  };
  const std::string post = R"({"Name":"new","Type":{"ID":2},"SNMPSettings":{"TargetIP":"127.0.0.1"}})";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    c.make();
    // Looks at the path without following a link; a plain status call would report the regular
    // file that the link leads to.
    const fs::file_status before = fs::symlink_status(path);
    // A FIFO is not opened here, because a read would block with no writer at the other end.
    const std::string held = fs::is_regular_file(before) ? File() : "";
    // Both calls are made, in this order, before the first is checked. The DELETE names an ID that
    // was in the good file, and the answer is still 503, not 404.
    for (const Answer& a : {Do("POST", kBase, post), Do("DELETE", std::string(kBase) + id + "/")}) {
      EXPECT_EQ(a.status, 503) << a.body;
      EXPECT_NE(a.Message().find(std::string("Error reading the notifications file (") + c.why), std::string::npos)
          << a.Message();
      EXPECT_NE(a.Message().find("nothing was changed"), std::string::npos) << a.Message();
    }
    // A save that put a new file in place of the link or the FIFO would change the type found
    // here.
    EXPECT_EQ(fs::symlink_status(path).type(), before.type());
    if (fs::is_regular_file(before)) EXPECT_EQ(File(), held);
    // Readable again: changes go on.
    fs::remove(path);
    // Comes after the remove, so this makes a new regular file. Without the remove it would write
    // through the link into elsewhere.json, or block on the FIFO.
    std::ofstream(path) << good;
  }
  // No second DoInit was needed: once the file reads again, the next change goes through.
  EXPECT_EQ(Do("POST", kBase, post).status, 201);
  EXPECT_EQ(testing::ReadFile(elsewhere), good);
}

// The file holds what its route accepts up to the bound its reader keeps
// (16 MiB): mail notifications of 160,000 recipients each (bodies of 3.7 MB,
// under the 4 MiB body limit) are all kept and read back until the next
// would pass the bound; that one answers 507 naming the file and the bound
// and changes nothing.
TEST_F(NotificationsResource, TheLargestStoreItsRouteAcceptsReadsBack) {
  std::string recipients;
  // Counting from 1000000 keeps each number at seven digits, so an address with its quotes takes
  // 21 bytes and a comma makes it 22. The whole list is 160000 * 22 - 1 = 3519999 bytes.
  for (int i = 0; i < 160000; ++i) recipients += (i ? ",\"" : "\"") + std::to_string(1000000 + i) + "@example.com\"";
  // Only the name differs from one body to the next, because a repeated name would be answered
  // 409.
  auto body = [&](int n) {
    return R"({"Name":"big)" + std::to_string(n) +
           R"(","Type":{"ID":1},"SMTPSettings":{"Server":"127.0.0.1","Port":25,"From":"a@b"},)"
           R"("Distributions":[{"Name":"All","Recipients":[)" +
           recipients + "]}]}";
  };
  // A body over 4 MiB could be refused for its own size, and the test would then say nothing about
  // the store's bound.
  ASSERT_LT(body(0).size(), 4u << 20);
  int kept = 0;
  Answer last;
  // Four lists need about 14.1 million bytes and a fifth would bring them to 17.6 million, past
  // 16777216. The loop therefore ends at the break well before its eighth round, with the refusal
  // in last.
  for (int n = 0; n < 8; ++n) {
    const std::string before = File();
    last = Do("POST", kBase, body(n));
    if (last.status != 201) {
      EXPECT_EQ(File(), before);
      break;
    }
    ++kept;
  }
  EXPECT_EQ(last.status, 507) << last.body;
  EXPECT_EQ(last.Message(), "Error persisting notification data:notifications.json would be larger than 16777216 bytes; "
                            "nothing was changed");
  EXPECT_GE(kept, 4);
  EXPECT_LE(File().size(), 16u << 20);
  // Each one kept reads back whole.
  Json all = Json::parse(Do("GET", kBase).body);
  // The message is cut to 300 characters because the whole document runs to many megabytes.
  ASSERT_EQ(all["Members"].size(), static_cast<size_t>(kept)) << all.dump().substr(0, 300);
  for (const auto& m : all["Members"]) EXPECT_EQ(m["Distributions"][0]["Recipients"].size(), 160000u);
}

// A creation reads the store, adds a record and saves it whole. Overlapping calls could overwrite
// each other's record unless that runs as one step, and a lost one would leave fewer than eight.
TEST_F(NotificationsResource, ConcurrentCreationsAreAllKept) {
  std::vector<std::thread> ts;
  for (int i = 0; i < 8; ++i)
    ts.emplace_back([this, i] {
      // Names t0 to t7 differ, so none is refused as a duplicate. The status is not looked at
      // here; a failed call shows in the count below. The index is captured by value because the
      // loop goes on changing its own.
      Do("POST", kBase, R"({"Name":"t)" + std::to_string(i) + R"(","Type":{"ID":2},"SNMPSettings":{}})");
    });
  // The threads use the fixture and the global path, so they must end before the file is read and
  // before TearDown switches the path back.
  for (auto& t : ts) t.join();
  EXPECT_EQ(Json::parse(File())["NotificationMap"].size(), 8u);
}

}  // namespace
}  // namespace veltrane::notification
