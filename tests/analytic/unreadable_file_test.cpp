// The collections kept in files when no search engine is set up (analytics,
// policies): a file that is there but cannot be read whole is never saved
// over; a change answers 503 naming why, until the file reads again.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>

#include "analytic/analytic.h"
#include "component/base/resource.h"
#include "global/context.h"
#include "global/escredentials.h"
#include "policy/resource.h"
#include "support/tempdir.h"

namespace veltrane::unreadable_file_test {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using HandlerFunc = void (*)(component::base::Call&);

// Points both stores at files in a temporary directory and puts the previous paths back
// afterwards, since the context is shared by the whole process.
class UnreadableFile : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_[0] = global::Ctx().paths.analytics;
    saved_[1] = global::Ctx().paths.policies;
    global::Ctx().paths.analytics = dir_ / "analytics.json";
    global::Ctx().paths.policies = dir_ / "policies.json";
    component::base::SetAdminCheck([](const std::string& u) { return u == "admin"; });
    // With no search engine connection both collections are kept in files, which is the case under
    // test.
    global::Elastic.reset();
    analytic::DoInit({});
    policy::DoInit();
  }
  void TearDown() override {
    global::Ctx().paths.analytics = saved_[0];
    global::Ctx().paths.policies = saved_[1];
    component::base::SetAdminCheck(nullptr);
  }
  // Calls the handler directly as "admin", the one user the check in SetUp accepts, and returns
  // the status and the message. The parser is told not to throw, so a body that is not JSON gives
  // an empty message.
  static std::pair<int, std::string> Post(HandlerFunc handler, const std::string& path, const std::string& body) {
    http::Request r = http::Request::Make("POST", "/Compute/Devices/D1/" + path, body);
    r.host = "127.0.0.1:8080";
    r.header.Set("Host", r.host);
    http::ResponseWriter w;
    component::base::Call c(w, r, "admin");
    handler(c);
    Json j = Json::parse(w.Body(), nullptr, false);
    return {w.Status(), j.is_object() && j.contains("Response") ? j["Response"].value("Message", "") : ""};
  }

  testing::TempDir dir_;
  std::string saved_[2];
};

TEST_F(UnreadableFile, AChangeOverItAnswers503AndWritesNothing) {
  // The paths are read from the context after SetUp has run, so they name the temporary files.
  const struct {
    const char* path;
    HandlerFunc handler;
    std::string file, body;
  } stores[] = {
      {"Analytics/", analytic::Handler, global::Ctx().paths.analytics,
       R"({"Name":"n","AnalyticAttributes":{"TargetEnclosureID":"E1","TargetComponent":"Enclosure",)"
       R"("TargetAttribute":"Health"}})"},
      {"Policies/", policy::Handler, global::Ctx().paths.policies, R"({"Name":"n","Rules":[]})"},
  };
  for (const auto& s : stores) {
    const std::string name = fs::path(s.file).filename();
    // A first one, stored whole.
    auto made = Post(s.handler, s.path, s.body);
    ASSERT_EQ(made.first, 201) << s.path << made.second;
    const std::string good = testing::ReadFile(s.file);
    const std::string elsewhere = dir_ / ("elsewhere-" + name);
    std::ofstream(elsewhere) << good;
    // Each entry damages the file in one way and names the reason expected. The oversized file is
    // the good text padded with spaces to 16777217 bytes, one over the bound; it is still valid
    // JSON, so only its size can be at fault. The link leads to a good copy, so only its being a
    // link can be.
    const struct {
      const char* what;
      std::function<void()> make;
      std::string why;
    } damages[] = {
        {"larger than its bound",
         [&] { std::ofstream(s.file, std::ios::trunc) << good << std::string((16 << 20) + 1 - good.size(), ' '); },
         name + " is larger than 16777216 bytes"},
        {"a symbolic link", [&] { fs::remove(s.file); fs::create_symlink(elsewhere, s.file); },
         name + " is a symbolic link"},
        {"a FIFO", [&] { fs::remove(s.file); ASSERT_EQ(mkfifo(s.file.c_str(), 0600), 0); },
         name + " is not a regular file"},
        {"does not decode", [&] { std::ofstream(s.file, std::ios::trunc) << good.substr(0, good.size() / 2); },
         "json: line 1, column "},
    };
    for (const auto& d : damages) {
      SCOPED_TRACE(std::string(s.path) + d.what);
      d.make();
      // symlink_status looks at the link itself, so a link replaced by a regular file would be
      // noticed.
      const fs::file_type type = fs::symlink_status(s.file).type();
      // Only a regular file is read back, because opening a FIFO that has no writer would block
      // the test.
      const std::string held = type == fs::file_type::regular ? testing::ReadFile(s.file) : "";
      auto a = Post(s.handler, s.path, s.body);
      EXPECT_EQ(a.first, 503) << a.second;
      EXPECT_NE(a.second.find(d.why), std::string::npos) << a.second;
      EXPECT_EQ(fs::symlink_status(s.file).type(), type);
      if (type == fs::file_type::regular) EXPECT_EQ(testing::ReadFile(s.file), held);
      // The damaged file is removed before the good one is written. Writing through the link would
      // change the copy elsewhere, and opening the FIFO for writing would wait for a reader.
      fs::remove(s.file);
      std::ofstream(s.file) << good;
    }
    // The replaced text, "Name":"n" with its quotes, is 10 characters long. A new name keeps the
    // last post from clashing with the analytic or policy already stored.
    std::string again = s.body;
    again.replace(again.find(R"("Name":"n")"), 10, R"("Name":"again")");
    EXPECT_EQ(Post(s.handler, s.path, again).first, 201);
    // The copy the link pointed to is unchanged, so nothing was written through the link.
    EXPECT_EQ(testing::ReadFile(elsewhere), good);
  }
}

}  // namespace
}  // namespace veltrane::unreadable_file_test
