/*
 * Checks the helpers that move files in and out over HTTP: storing an uploaded form part, reading
 * a body, deleting a file, and packing files for download. Small forms are built by hand and
 * passed to ProcessPost directly, while the large upload and the downloads go through a running
 * server with curl. Throughout, the tests look at the returned error, the response and the disk
 * together, since a caller must know whether an answer was already written and whether the old
 * file survived.
 */
#include "libs/netx/httpx/transfer.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "platform/http/server.h"
#include "support/rawhttp.h"
#include "support/tempdir.h"

namespace veltrane::netx::httpx {
namespace transfer_test {
namespace {

using http::Request;
using http::ResponseWriter;
using veltrane::testing::TempDir;

std::string ReadFile(const std::string& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// The temporary stream closes at the end of the statement, so the data is on disk before the next
// read.
void WriteFile(const std::string& p, const std::string& data) { std::ofstream(p, std::ios::binary) << data; }

// An empty filename makes the part a plain form value instead of a file, and an empty cte leaves
// the transfer encoding header out.
struct Part {
  std::string name, filename, cte, content;
};

// Builds a multipart body with the boundary XyZ, starting with a preamble that the parser has to
// skip. With closed set to false the final boundary is missing, as in an upload that was cut off.
std::string Form(const std::vector<Part>& parts, bool closed = true) {
  std::string out = "preamble\r\n";
  for (const auto& p : parts) {
    out += "--XyZ\r\nContent-Disposition: form-data; name=\"" + p.name + "\"";
    if (!p.filename.empty()) out += "; filename=\"" + p.filename + "\"";
    out += "\r\n";
    if (!p.cte.empty()) out += "Content-Transfer-Encoding: " + p.cte + "\r\n";
    // The line break after the content belongs to the next boundary, so it must not turn up in the
    // stored file.
    out += "\r\n" + p.content + "\r\n";
  }
  if (closed) out += "--XyZ--\r\n";
  return out;
}

// The default type names the boundary that Form writes; the two must be changed together.
Request Post(std::string body, std::string ctype = "multipart/form-data; boundary=XyZ") {
  Request r = Request::Make("POST", "/up/", std::move(body));
  r.header.Set("Content-Type", ctype);
  return r;
}

// "hello, world" in Base64 lines of 76 characters (a long text).
std::string LongText() {
  std::string s;
  for (int i = 0; i < 40; ++i) s += "line " + std::to_string(i) + " of the firmware image\n";
  return s;
}
std::string Base64Lines(const std::string& in) {
  static const char* tbl = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string enc;
  size_t i = 0;
  // Takes whole groups of three bytes, 24 bits, and emits four indexes of six bits from the top
  // down. "Man" gives 19, 22, 5 and 46, which is "TWFu".
  for (; i + 2 < in.size(); i += 3) {
    // The casts keep bytes above 127 from being sign-extended into the bits of their neighbours.
    uint32_t x = uint8_t(in[i]) << 16 | uint8_t(in[i + 1]) << 8 | uint8_t(in[i + 2]);
    for (int k = 3; k >= 0; --k) enc.push_back(tbl[(x >> (6 * k)) & 63]);
  }
  // One or two bytes are left: the missing bits count as zero and padding fills the group to four.
  // "hi" becomes "aGk=", and "h" alone becomes "aA==".
  if (i < in.size()) {
    uint32_t x = uint8_t(in[i]) << 16 | (i + 1 < in.size() ? uint8_t(in[i + 1]) << 8 : 0);
    enc.push_back(tbl[(x >> 18) & 63]);
    enc.push_back(tbl[(x >> 12) & 63]);
    enc.push_back(i + 1 < in.size() ? tbl[(x >> 6) & 63] : '=');
    enc.push_back('=');
  }
  std::string out;
  // The last line may be shorter but ends in a line break too. The 1190 bytes of LongText become
  // 1588 characters, which is 20 full lines and one of 68.
  for (size_t p = 0; p < enc.size(); p += 76) out += enc.substr(p, 76) + "\r\n";
  return out;
}

TEST(ProcessPost, FormsTable) {
  TempDir dir;
  // Longer than the ten-byte upload, so a file that was overwritten in place without being cut
  // would show its old tail.
  const std::string old(1000, 'o');
  const std::string text = LongText();
  // Refused or broken uploads must leave the old content untouched. The transfer encoding is
  // matched with case: "base64" is decoded, while a part marked "Base64" is stored as it came.
  struct Case {
    std::string what;
    std::string body, ctype;
    std::string dest;
    int status;  // 0: success, nothing answered
    std::string stored;
  } cases[] = {
      {"plain part replaces", Form({{"note", "", "", "x"}, {"FirmwareFile", "fw.bin", "", "0123456789"}}), "", "f", 0,
       "0123456789"},
      {"base64 part decoded", Form({{"FirmwareFile", "fw.bin", "base64", Base64Lines(text)}}), "", "f", 0, text},
      {"Base64 in other case kept", Form({{"FirmwareFile", "fw.bin", "Base64", "aGk="}}), "", "f", 0, "aGk="},
      {"empty part", Form({{"FirmwareFile", "fw.bin", "", ""}}), "", "f", 0, ""},
      {"boundary text inside", Form({{"FirmwareFile", "a.bin", "", "--XyZ not at line start\r\n-\r\n"}}), "", "f", 0,
       "--XyZ not at line start\r\n-\r\n"},
      {"first of two parts", Form({{"FirmwareFile", "a", "", "one"}, {"FirmwareFile", "b", "", "two"}}), "", "f", 0,
       "one"},
      {"other name", Form({{"ZoneSetsFile", "z.bin", "", "zz"}}), "", "f", 400, old},
      {"value, not a file", Form({{"FirmwareFile", "", "", "zz"}}), "", "f", 400, old},
      {"not a form", "abc", "application/json", "f", 400, old},
      {"cut before closing", Form({{"FirmwareFile", "fw.bin", "", "0123456789"}}, false), "", "f", 400, old},
      {"bad base64", Form({{"FirmwareFile", "fw.bin", "base64", "!!!!"}}), "", "f", 500, old},
      {"directory missing", Form({{"FirmwareFile", "fw.bin", "", "x"}}), "", "nodir/f", 403, ""},
  };
  for (const auto& c : cases) {
    std::string dest = dir / c.dest;
    // The 403 row points into a directory that does not exist, so there is no old file to prepare
    // or compare.
    if (c.status != 403) WriteFile(dest, old);
    Request r = c.ctype.empty() ? Post(c.body) : Post(c.body, c.ctype);
    ResponseWriter w;
    Error err = ProcessPost(w, r, dest, 16 << 20, "FirmwareFile");
    // An error is returned exactly when an answer was written, so a caller that gets one must not
    // answer again.
    EXPECT_EQ(bool(err), c.status != 0) << c.what;
    EXPECT_EQ(w.WroteHeader() ? w.Status() : 0, c.status) << c.what;
    if (c.status == 400) {
      EXPECT_EQ(nlohmann::json::parse(w.Body())["Response"]["Message"], "Error POSTing file") << c.what;
    }
    if (c.status != 403) { EXPECT_EQ(ReadFile(dest), c.stored) << c.what; }
  }
  // Nothing but the destinations is left behind.
  size_t entries = 0;
  // Counts whatever is not f, so a leftover temporary file or a newly created nodir would both
  // show.
  for (auto& e : std::filesystem::directory_iterator(dir.path())) entries += e.path().filename() == "f" ? 0 : 1;
  EXPECT_EQ(entries, 0u);
}

TEST(ProcessPost, NewFileModeAndKeptMode) {
  TempDir dir;
  ResponseWriter w;
  Request a = Post(Form({{"K", "k.pem", "", "secret"}}));
  ASSERT_FALSE(ProcessPost(w, a, dir / "key.pem", 1 << 20, "K", 0600));
  struct stat st;
  ASSERT_EQ(stat((dir / "key.pem").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  Request b = Post(Form({{"K", "k.pem", "", "again"}}));
  // No mode is passed this time: the replacement has to take over the 0600 of the existing file,
  // or a key would become readable to others.
  ASSERT_FALSE(ProcessPost(w, b, dir / "key.pem", 1 << 20, "K"));
  ASSERT_EQ(stat((dir / "key.pem").c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(ReadFile(dir / "key.pem"), "again");
}

TEST(ProcessPost, LargeUploadThroughTheServerAndCutOffUpload) {
  TempDir dir, spool;
  std::atomic<int> handled{0};
  std::string dest = dir / "image.bin";
  http::ServerOptions o;
  o.spoolDir = spool.path().string();
  http::Server s(o, [&](ResponseWriter& w, Request& r) {
    ++handled;
    // On an error ProcessPost has answered already, so the handler only leaves.
    if (ProcessPost(w, r, dest, 16 << 20, "FirmwareFile")) return;
    // The status carries an inner fact to the client: 201 means that the body went through a spool
    // file, 200 that it stayed in memory.
    w.WriteHeader(r.body.Spilled() ? 201 : 200);
  });
  ASSERT_FALSE(s.Start());

  // 20,000,000 bytes are more than the 16 << 20 (16,777,216) given to ProcessPost, and the file is
  // still stored whole, so that argument is no cap on the upload.
  std::string image(20 * 1000 * 1000, '\0');
  // Neighbouring bytes differ, so content shifted by one would not compare equal.
  for (size_t i = 0; i < image.size(); ++i) image[i] = char((i * 7919) >> 3);
  WriteFile(dir / "src.bin", image);
  auto r = veltrane::testing::Curl({"-o", "/dev/null", "-w", "%{http_code}", "-F",
                                    "FirmwareFile=@" + (dir / "src.bin"),
                                    "http://127.0.0.1:" + std::to_string(s.Port()) + "/"});
  EXPECT_EQ(r.out, "201") << r.err;  // stored, the body went through the spool file
  // Compared inside EXPECT_TRUE so that a mismatch does not print both images.
  EXPECT_TRUE(ReadFile(dest) == image);
  EXPECT_TRUE(std::filesystem::is_empty(spool.path()));

  // A client that stops halfway: the handler never runs, the file stays.
  int before = handled;
  std::string form = Form({{"FirmwareFile", "fw.bin", "", std::string(2 << 20, 'n')}});
  int fd = veltrane::testing::DialLocal(s.Port());
  ASSERT_GE(fd, 0);
  std::string head = "POST / HTTP/1.1\r\nHost: x\r\nContent-Type: multipart/form-data; boundary=XyZ\r\n"
                     "Content-Length: " + std::to_string(form.size()) + "\r\n\r\n";
  // The head announces the full length but only half of the form follows.
  veltrane::testing::SendAll(fd, head + form.substr(0, form.size() / 2));
  close(fd);
  // A later request is served, so the cut one has been dealt with.
  veltrane::testing::Exchange(s.Port(), "GET / HTTP/1.0\r\n\r\n");
  // The one extra call is the GET above. It carries no form, so ProcessPost refuses it and the
  // image stays in place.
  EXPECT_EQ(handled, before + 1);
  EXPECT_TRUE(ReadFile(dest) == image);
}

TEST(GetBodyFromRequest, ReadsAgain) {
  // The seven-byte body lies under the first limit and over the second, so reading it twice is
  // tried both in memory and spilled.
  for (uint64_t limit : {uint64_t(1) << 20, uint64_t(4)}) {
    Request r = Request::Make("PUT", "/x/");
    r.body.SetSpool(limit, "");
    ASSERT_FALSE(r.body.Append("{\"a\":1}", 7));
    ResponseWriter w;
    std::string first, second;
    ASSERT_FALSE(GetBodyFromRequest(w, r, first));
    ASSERT_FALSE(GetBodyFromRequest(w, r, second));
    EXPECT_EQ(first, "{\"a\":1}");
    EXPECT_EQ(second, first);
    EXPECT_FALSE(w.WroteHeader());
  }
}

TEST(ProcessDeleteFile, MissingAndPresent) {
  TempDir dir;
  Request r = Request::Make("DELETE", "/f/");
  ResponseWriter w;
  // A missing file returns an error but writes no answer, unlike the failed removal below, which
  // answers 500. The caller has to ask WroteHeader to tell them apart.
  EXPECT_TRUE(ProcessDeleteFile(w, r, dir / "none"));
  EXPECT_FALSE(w.WroteHeader());
  WriteFile(dir / "f", "x");
  EXPECT_FALSE(ProcessDeleteFile(w, r, dir / "f"));
  EXPECT_FALSE(w.WroteHeader());
  EXPECT_FALSE(std::filesystem::exists(dir / "f"));
  // A removal that fails says what failed, not where.
  std::filesystem::create_directory(dir / "d");
  ResponseWriter failed;
  // Even an empty directory is not removed, and the message names only its last path element.
  EXPECT_TRUE(ProcessDeleteFile(failed, r, dir / "d"));
  EXPECT_EQ(failed.Status(), 500);
  EXPECT_EQ(nlohmann::json::parse(failed.Body())["Response"]["Message"],
            "Error deleting the file, error: remove d: Is a directory");
}

TEST(TarAndDownload, ArchiveRangesAndFailures) {
  TempDir dir;
  std::filesystem::create_directories(dir / "a");
  std::filesystem::create_directories(dir / "b");
  WriteFile(dir / "a/log.txt", "first");
  WriteFile(dir / "b/log.txt", "second");
  WriteFile(dir / "other.txt", std::string(5000, 'z'));
  // Two files share the name log.txt and one path does not exist. The missing one is skipped
  // without an error, and the other three must all be in the archive.
  std::vector<std::string> files = {dir / "a/log.txt", dir / "missing", dir / "b/log.txt", dir / "other.txt"};
  http::Server s({}, [&](ResponseWriter& w, Request& r) {
    bool compress = r.path != "/plain/";
    // No successful download answers 599, so a packing failure would be visible to the client.
    if (TarAndDownload(w, r, files, "logs.tar.gz", dir.path().string(), compress, true)) w.WriteHeader(599);
  });
  ASSERT_FALSE(s.Start());
  std::string base = "http://127.0.0.1:" + std::to_string(s.Port());
  // curl prints the headers to its output and writes the body to a file, so head.out holds headers
  // only.
  auto head = veltrane::testing::Curl({"-s", "-D", "-", "-o", dir / "got.tar.gz", base + "/gz/"});
  EXPECT_NE(head.out.find("Content-Type: application/x-gzip\r\n"), std::string::npos) << head.out;
  EXPECT_NE(head.out.find("Content-Disposition: attachment; filename=logs.tar.gz\r\n"), std::string::npos);
  auto list = veltrane::testing::RunProgram({"/usr/bin/tar", "tzvf", dir / "got.tar.gz"});
  EXPECT_EQ(list.exitCode, 0) << list.err;
  EXPECT_EQ(std::count(list.out.begin(), list.out.end(), '\n'), 3) << list.out;
  EXPECT_EQ(list.out.find("missing"), std::string::npos);
  EXPECT_TRUE(std::filesystem::exists(dir / "logs.tar.gz"));  // kept after the download

  // The archive is served with range support: asking for the first ten bytes gives a partial
  // answer.
  auto part = veltrane::testing::Curl({"-s", "-D", "-", "-r", "0-9", "-o", "/dev/null", base + "/gz/"});
  EXPECT_NE(part.out.find("HTTP/1.1 206"), std::string::npos) << part.out;
  auto plain = veltrane::testing::Curl({"-s", "-D", "-", "-o", dir / "plain.tar", base + "/plain/"});
  EXPECT_NE(plain.out.find("Content-Type: application/x-gzip\r\n"), std::string::npos);
  EXPECT_EQ(veltrane::testing::RunProgram({"/usr/bin/tar", "tf", dir / "plain.tar"}).exitCode, 0);

  // A directory among the files: the packing fails, the archive is removed,
  // nothing is answered.
  Request r = Request::Make("GET", "/gz/");
  ResponseWriter w;
  // Called without a server so that the writer can be examined. The good file comes first, so the
  // archive has already been started when the directory makes it fail.
  Error err = TarAndDownload(w, r, {dir / "other.txt", dir / "a"}, "bad.tar.gz", dir.path().string(), true, true);
  ASSERT_TRUE(err);
  EXPECT_NE(err.Message().find("TAR error with filepath: " + (dir / "a")), std::string::npos) << err.Message();
  EXPECT_FALSE(w.WroteHeader());
  EXPECT_FALSE(std::filesystem::exists(dir / "bad.tar.gz"));
}

}  // namespace
}  // namespace transfer_test
}  // namespace veltrane::netx::httpx
