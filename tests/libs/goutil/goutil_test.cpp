/*
 * Pins the behaviour of the goutil helpers, which cover list and name handling, JSON conversion,
 * number and byte formatting, digests, HTTP requests, directory listing and tar files. The helpers
 * are called directly with small inputs, and the tables concentrate on edge cases such as empty,
 * duplicate or malformed input. The file tests work inside a TempDir, and Tar output is read back
 * through ReadTar, which uses libarchive so that the archive is judged by an independent reader.
 */
#include "libs/goutil/goutil.h"

#include <gtest/gtest.h>

#include <archive.h>
#include <archive_entry.h>

#include <filesystem>
#include <fstream>

#include "platform/http/http.h"
#include "support/tempdir.h"

namespace veltrane::goutil {
namespace {

TEST(GoutilTest, UniqueStrings) {
  struct Case {
    std::vector<std::string> in, want;
    bool dup;
  };
  // Blank strings first become "_", and repeats then get a number starting at 2 through the
  // format. In the first case "" and " " both become "_", so the second turns into "_" + "_002" =
  // "__002". The flag tells whether any name had to be numbered.
  const Case cases[] = {
      {{"", " ", "x"}, {"_", "__002", "x"}, true},
      {{"disk", "disk", "disk"}, {"disk", "disk_002", "disk_003"}, true},
      {{"a", "a", "a_002"}, {"a", "a_002", "a_002"}, true},
      {{"a", "b"}, {"a", "b"}, false},
  };
  // Copied rather than bound by reference, because UniqueStrings modifies the vector it is given
  // and the table is const.
  for (auto c : cases) {
    auto [out, dup] = UniqueStrings(c.in, "%s_%03d");
    EXPECT_EQ(out, c.want);
    EXPECT_EQ(dup, c.dup);
  }
  std::vector<std::string> in = {" \t", "y"};
  UniqueStrings(in, "%s_%03d");
  EXPECT_EQ(in[0], "_");  // the input is changed too
}

TEST(GoutilTest, EnumsAndListTests) {
  // The two lists come back in ascending order of ID and stay parallel, so names[i] belongs to
  // ids[i] whatever order the pairs were given in.
  auto [ids, names] = EnumsFromMapIntString({{5, "OK"}, {0, "Unknown"}, {10, "Degraded/Warning"}});
  EXPECT_EQ(ids, (std::vector<int64_t>{0, 5, 10}));
  EXPECT_EQ(names, (std::vector<std::string>{"Unknown", "OK", "Degraded/Warning"}));
  auto d = IntSliceRemoveDuplicates({3, 1, 3, 2, 1});
  // Sorted first because the order of the result is not part of what is checked.
  std::sort(d.begin(), d.end());
  EXPECT_EQ(d, (std::vector<int64_t>{1, 2, 3}));
  EXPECT_TRUE(VerifyMapKeysStringString({}, {}));
  EXPECT_FALSE(VerifyMapKeysStringString({"a", "b"}, {{"a", "1"}}));
  std::string x = "x";
  // The pointer variant compares the strings pointed to, not the addresses. The next line shows
  // that matching is case-sensitive.
  EXPECT_TRUE(InStringSlicePtr("x", {&x}));
  EXPECT_FALSE(InStringSlice("X", {"x"}));
}

TEST(GoutilTest, ConvertUnderscoreToCamel) {
  // Known words such as json, http and a trailing nqn become upper case as a whole. A single
  // underscore raises the letter after it, but in "a__b" the b stays small, as it does after the
  // space in "a b_c". The accented cases require working on characters rather than bytes, since é
  // takes two bytes in UTF-8.
  const std::pair<const char*, const char*> cases[] = {
      {"max_queue_depth", "MaxQueueDepth"}, {"_a_b", "AB"},  {"a__b", "Ab"},          {"subnqn", "SubNQN"},
      {"json_rpc", "JSONRpc"},              {"", ""},         {"_", ""},              {"a b_c", "AbC"},
      {"x_http_y", "XHTTPY"},               {"é_ñ", "ÉÑ"},    {"a_é", "AÉ"},
  };
  for (auto [in, want] : cases) EXPECT_EQ(ConvertUnderscoreToCamel(in), want) << in;
}

TEST(GoutilTest, ConvertJSONUnderscoreToCamel) {
  // Keys are converted at each depth, also inside lists, while values are left alone. The result
  // is compact with sorted keys, which moves "List" to the front.
  auto [out, err] = ConvertJSONUnderscoreToCamel(R"({"max_depth":1,"sub":{"trsvcid":"4420"},"list":[{"a_b":1},2]})");
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(out, R"({"List":[{"AB":1},2],"MaxDepth":1,"Sub":{"Trsvcid":"4420"}})");
  // A top-level array is valid JSON but still an error, and the text returned with it is empty.
  auto [bad, err2] = ConvertJSONUnderscoreToCamel("[1]");
  EXPECT_TRUE(err2);
  EXPECT_EQ(bad, "");
  EXPECT_TRUE(ConvertJSONUnderscoreToCamel("{").second);
}

TEST(GoutilTest, PrettyJSON) {
  std::string in =
      "{\n  \"a\": [\n    1,\n    22,\n    3\n  ],  \n  \"b\": \"x\\ny\",\n  \"c\": [\n    \"s\",\n    1.5\n  ]\n}";
  // The list of integers is folded onto one line, while the list holding a string is not. The two
  // characters \n inside "x\ny" become a real line break, so the result no longer parses as JSON.
  EXPECT_EQ(PrettyJSON(in), "{\n  \"a\": [1,22,3],\n  \"b\": \"x\ny\",\n  \"c\": [\n    \"s\",\n1.5]\n}");
}

TEST(GoutilTest, NumbersAndBytes) {
  // The length is given explicitly because the data starts with a zero byte, at which a plain
  // literal would end. The second argument is the number of bytes per line and the third limits
  // the lines, not the bytes: with 2 and 1, two bytes are still printed.
  EXPECT_EQ(ByteSliceToString(std::string("\x00\x1a\xff", 3), 2, 10), "00 1a\nff\n");
  EXPECT_EQ(ByteSliceToString(std::string("\x00\x1a\xff", 3), 2, 1), "00 1a\n");
  EXPECT_EQ(ByteSliceToString("", 2, 1), "");
  // 1.005 has no exact binary form and is stored slightly below, so scaling by 100 stays under
  // 100.5 and gives 1.0. For 2.675 the product rounds to exactly 267.5 and goes up to 2.68. Halves
  // move towards positive infinity, hence 3 for 2.5 but -2 for -2.5.
  EXPECT_EQ(Round(1.005, 2), 1.0);
  EXPECT_EQ(Round(2.675, 2), 2.68);
  EXPECT_EQ(Round(2.5, 0), 3.0);
  EXPECT_EQ(Round(-2.5, 0), -2.0);
  std::map<int64_t, std::string> filter = {{0, "null"}, {10, "line feed"}, {13, "carriage return"}};
  // Values that are keys of the filter are left out before the range is judged, so the 0 does not
  // count here.
  auto [ok1, e1] = IntSliceIsASCII({72, 105, 0}, filter);
  EXPECT_TRUE(ok1);
  EXPECT_FALSE(e1);
  EXPECT_FALSE(IntSliceIsASCII({72, 200}, filter).first);
  // With nothing left after filtering the answer is true and an error is set as well, so the flag
  // alone does not show that anything was examined.
  auto [ok3, e3] = IntSliceIsASCII({0, 10}, filter);
  EXPECT_TRUE(ok3);
  EXPECT_EQ(e3.Message(), "MinMaxIntSlice: all inputs were filtered");
  // Bytes are read as unsigned: 0xff gives 255 and not -1.
  EXPECT_EQ(ByteSliceToIntSlice("\x01\xff"), (std::vector<int64_t>{1, 255}));
}

TEST(GoutilTest, Digests) {
  EXPECT_EQ(HexString(MD5Checksum("")), "d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_EQ(HexString(SHA1Checksum("abc")), "a9993e364706816aba3e25717850c26c9cd0d89d");
  // The base64 form encodes the 20 raw digest bytes and not their hex text, which gives 28
  // characters where the hex text would take 56.
  EXPECT_EQ(SHA1ChecksumBase64("abc"), "qZk+NkcGgWq6PiVxeFDCbJzQ2J0=");
}

TEST(GoutilTest, RequestUsername) {
  const std::pair<const char*, const char*> cases[] = {
      {R"(Digest username="bob", realm="r", nonce="n")", "bob"},
      {"Basic YWxpY2U6", "alice"},                   // "alice:"
      {"Basic YWxpY2U6c2VjcmV0", "alice"},           // "alice:secret"
      {R"(Digest username="a=b", realm="r")", ""},  // "=" in the name
      {"Bearer abc.def", ""},
      {"Basic YWxp!!!", "ali"},  // decoding stops at the bad byte
  };
  for (auto [h, want] : cases) {
    auto r = http::Request::Make("GET", "/");
    r.header.Set("Authorization", h);
    EXPECT_EQ(RequestUsername(r), want) << h;
  }
  // A request without the header gives the same empty name as an unsupported scheme, so a caller
  // cannot tell the two apart.
  auto r = http::Request::Make("GET", "/");
  EXPECT_EQ(RequestUsername(r), "");
}

TEST(GoutilTest, BodyCanBeReadAgain) {
  auto r = http::Request::Make("PUT", "/", "payload");
  auto [b1, e1] = GetBodyFromRequest(r);
  // The second read must return the full payload, so GetBodyFromRequest may not leave the
  // request's body used up for later readers.
  auto [b2, e2] = GetBodyFromRequest(r);
  EXPECT_EQ(b1, "payload");
  EXPECT_EQ(b2, "payload");
  EXPECT_FALSE(e1 || e2);
}

TEST(GoutilTest, DirList) {
  testing::TempDir dir;
  // A count of 0 means no limit, and an empty directory is then a normal, empty result. With a
  // positive count, as in the call further down, having no entry to return is reported as an
  // error.
  auto [none, err] = DirList(dir.path(), 0);
  EXPECT_TRUE(none.empty());
  EXPECT_FALSE(err);
  EXPECT_TRUE(DirList(dir.path(), 1).second);  // nothing left
  // The temporary stream closes at the end of the statement, so the file is complete before it is
  // listed.
  std::ofstream(dir / "a") << "x";
  std::ofstream(dir / "b") << "y";
  EXPECT_EQ(DirList(dir.path(), 0).first.size(), 2u);
  EXPECT_EQ(DirList(dir.path(), 1).first.size(), 1u);
  EXPECT_TRUE(DirList(dir / "missing", 0).second);
}

// Returns name and content pairs in archive order, so entries that share a name stay separate.
// Filter detection lets the same code read plain and gzip archives. A file that cannot be opened
// gives an empty list, which the callers notice through the entry count.
std::vector<std::pair<std::string, std::string>> ReadTar(const std::string& path) {
  std::vector<std::pair<std::string, std::string>> out;
  archive* a = archive_read_new();
  archive_read_support_filter_all(a);
  archive_read_support_format_all(a);
  if (archive_read_open_filename(a, path.c_str(), 10240) != ARCHIVE_OK) return out;
  archive_entry* e;
  // Any status other than ARCHIVE_OK ends the loop, so entries read before a damaged spot are
  // still returned.
  while (archive_read_next_header(a, &e) == ARCHIVE_OK) {
    std::string data(static_cast<std::size_t>(archive_entry_size(e)), '\0');
    archive_read_data(a, data.data(), data.size());
    out.emplace_back(archive_entry_pathname(e), data);
  }
  archive_read_free(a);
  return out;
}

TEST(GoutilTest, Tar) {
  testing::TempDir dir;
  std::filesystem::create_directories(dir / "x");
  std::filesystem::create_directories(dir / "y");
  std::ofstream(dir / "x/log") << "one";
  std::ofstream(dir / "y/log") << "two!";
  for (bool gz : {false, true}) {
    std::string out = dir / (gz ? "b.tgz" : "b.tar");
    // The missing path is skipped without an error. Entries carry just the file name, so x/log and
    // y/log both appear as "log", in the order they were passed.
    ASSERT_FALSE(Tar(out, {dir / "x/log", dir / "missing", dir / "y/log"}, gz));
    auto entries = ReadTar(out);
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0], std::make_pair(std::string("log"), std::string("one")));
    EXPECT_EQ(entries[1], std::make_pair(std::string("log"), std::string("two!")));
  }
  // Unlike a missing path, a directory is an error and stops the run, after x/log has already been
  // added.
  Error err = Tar(dir / "c.tar", {dir / "x/log", dir / "y"}, false);
  ASSERT_TRUE(err);
  // rfind with position 0 matches at the start only, which makes this a prefix check and leaves
  // the rest of the message free.
  EXPECT_EQ(err.Message().rfind("TAR error with filepath: " + (dir / "y"), 0), 0u) << err.Message();
  EXPECT_EQ(ReadTar(dir / "c.tar").size(), 1u);  // what was written stays
}

}  // namespace
}  // namespace veltrane::goutil
