/*
 * Helpers for strings, integer lists, JSON, digests, HTTP requests and files, most of them
 * independent of one another. JSON key conversion is a chain: text is parsed, the value is walked
 * recursively, and each key goes through the converter for a single name. The ASCII test rests on
 * the min/max scan, and the checksums on digest methods held in function-local statics. Functions
 * that can fail return an Error beside the result, at times with a partial result, so the error
 * has to be tested first. The archive writer depends on order: open, then a header and its data
 * for each file, then close and free.
 */
#include "libs/goutil/goutil.h"

#include "platform/text/text.h"

#include <archive.h>
#include <archive_entry.h>
#include <dirent.h>
#include <fcntl.h>
#include <locale.h>
#include <openssl/evp.h>
#include <openssl/md5.h>
#include <openssl/sha.h>
#include <re2/re2.h>
#include <sys/stat.h>
#include <unistd.h>
#include <wctype.h>

#include <nlohmann/json.hpp>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>
#include <set>
#include <unordered_map>

#include "platform/fmt/fmt.h"
#include "platform/http/http.h"
#include "platform/json/record.h"

namespace veltrane::goutil {

bool InStringSlice(std::string_view stringToFind, const std::vector<std::string>& list) {
  for (const auto& s : list) {
    if (s == stringToFind) return true;
  }
  return false;
}

// Null entries are skipped, so they match nothing, not even an empty stringToFind.
bool InStringSlicePtr(std::string_view stringToFind, const std::vector<const std::string*>& list) {
  for (const auto* s : list) {
    if (s && *s == stringToFind) return true;
  }
  return false;
}

bool InIntSlice(int64_t intToFind, const std::vector<int64_t>& list) {
  for (auto v : list) {
    if (v == intToFind) return true;
  }
  return false;
}

std::vector<int64_t> IntSliceRemoveDuplicates(const std::vector<int64_t>& in) {
  // The set both drops repeats and sorts, so {3, 1, 3} gives {1, 3}; the header promises no order
  // to callers.
  std::set<int64_t> seen(in.begin(), in.end());
  return {seen.begin(), seen.end()};
}

bool VerifyMapKeysStringString(const std::vector<std::string>& keys,
                               const std::map<std::string, std::string>& testMap) {
  for (const auto& k : keys) {
    if (!testMap.count(k)) return false;
  }
  return true;
}

namespace {
// An empty text counts as blank because the loop never runs. Only the six ASCII white space
// characters are known here; a Unicode space is not blank.
bool Blank(std::string_view s) {
  for (char c : s) {
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r' && c != '\v' && c != '\f') return false;
  }
  return true;
}
}  // namespace

std::pair<std::vector<std::string>, bool> UniqueStrings(std::vector<std::string>& input,
                                                        std::string_view numberFormat) {
  std::vector<std::string> out;
  out.reserve(input.size());
  std::unordered_map<std::string, int64_t> count;
  bool dup = false;
  for (auto& v : input) {
    // Done before counting, so blank values and a literal "_" share one counter: {"", "_"} with
    // "%s_%03d" gives "_" and "_002".
    if (Blank(v)) v = "_";
    int64_t k = ++count[v];
    if (k == 1) {
      out.push_back(v);
    } else {
      // The format must take a string first and an integer second, in that order.
      out.push_back(fmt::Sprintf(numberFormat, v, k));
      dup = true;
    }
  }
  return {std::move(out), dup};
}

std::pair<std::vector<int64_t>, std::vector<std::string>> EnumsFromMapIntString(
    const std::map<int64_t, std::string>& m) {
  std::pair<std::vector<int64_t>, std::vector<std::string>> r;
  r.first.reserve(m.size());
  r.second.reserve(m.size());
  // Both lists are filled in one pass over the map, so index i of one belongs to index i of the
  // other.
  for (const auto& [k, v] : m) {
    r.first.push_back(k);
    r.second.push_back(v);
  }
  return r;
}

namespace {

// Decodes one UTF-8 character at s[i]; invalid bytes stand for themselves.
std::size_t RuneAt(std::string_view s, std::size_t i, char32_t& r) {
  // The returned length is at least 1, so a caller's loop moves on even over broken input. The
  // marker 0xFFFFFFFF lies beyond the last Unicode code point and cannot be mistaken for a decoded
  // character.
  if (std::size_t n = text::DecodeRune(s, i, r)) return n;
  r = 0xFFFFFFFF;
  return 1;
}

using text::AppendRune;

char32_t ToUpper(char32_t r) {
  if (r < 0x80) return r >= 'a' && r <= 'z' ? r - 'a' + 'A' : r;
  // Created once and kept for the life of the process. Passing it explicitly makes the result
  // independent of the process locale; if it cannot be created, characters beyond ASCII stay
  // unchanged.
  static locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  if (!utf8) return r;
  return static_cast<char32_t>(towupper_l(static_cast<wint_t>(r), utf8));
}

// `word` must be upper-case ASCII, since only the text's side is folded for the comparison. The
// replacement has the same length, so positions in `s` stay valid.
void UpperWord(std::string& s, std::string_view word) {
  for (std::size_t i = 0; i + word.size() <= s.size(); ++i) {
    bool eq = true;
    for (std::size_t k = 0; k < word.size() && eq; ++k) {
      char c = s[i + k];
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
      eq = c == word[k];
    }
    if (eq) {
      s.replace(i, word.size(), word);
      i += word.size() - 1;
    }
  }
}

}  // namespace

std::string ConvertUnderscoreToCamel(std::string_view input) {
  std::vector<char32_t> runes;
  std::vector<std::string_view> raw;
  for (std::size_t i = 0; i < input.size();) {
    char32_t r;
    std::size_t n = RuneAt(input, i, r);
    // Spaces are dropped before the neighbour tests below, so "a_ b" converts like "a_b". `raw`
    // runs parallel to `runes` and keeps the source bytes, needed to copy invalid ones through.
    if (r != ' ') {
      runes.push_back(r);
      raw.push_back(input.substr(i, n));
    }
    i += n;
  }
  std::string out;
  out.reserve(input.size());
  for (std::size_t i = 0; i < runes.size(); ++i) {
    char32_t r = runes[i];
    if (r == '_') continue;
    // A character is raised at the start, after one leading underscore, or after a single
    // underscore further on. After a double underscore it keeps its case: "a_b" gives "AB", but
    // "a__b" gives "Ab".
    bool upper = i == 0 || (i == 1 && runes[0] == '_') || (i >= 2 && runes[i - 1] == '_' && runes[i - 2] != '_');
    if (r == 0xFFFFFFFF) {
      out.append(raw[i]);
    } else {
      AppendRune(out, upper ? ToUpper(r) : r);
    }
  }
  // Works on the joined result, so a match may span former word borders: "js_on" becomes "JsOn"
  // and then "JSON".
  for (std::string_view w : {"JSON", "NQN", "HTTP"}) UpperWord(out, w);
  return out;
}

// The recursion is entered only with objects, so the not-an-object error can arise only from the
// outermost call. Keys that convert to the same name overwrite each other, the later in key order
// winning: of "aB" and "a_b", the value of "a_b" stays under "AB".
std::pair<nlohmann::json, Error> ConvertMapUnderscoreToCamel(const nlohmann::json& input) {
  nlohmann::json out = nlohmann::json::object();
  if (!input.is_object()) return {out, Error("ConvertMapUnderscoreToCamel: input is not an object")};
  for (const auto& [k, v] : input.items()) {
    std::string key = ConvertUnderscoreToCamel(k);
    if (v.is_object()) {
      auto [m, err] = ConvertMapUnderscoreToCamel(v);
      if (err) return {out, err};
      out[key] = std::move(m);
    } else if (v.is_array()) {
      nlohmann::json list = nlohmann::json::array();
      for (const auto& e : v) {
        if (e.is_object()) {
          auto [m, err] = ConvertMapUnderscoreToCamel(e);
          if (err) return {out, err};
          list.push_back(std::move(m));
        } else {
          // An array inside an array is copied as it is, so objects within it keep their original
          // keys.
          list.push_back(e);
        }
      }
      out[key] = std::move(list);
    } else {
      out[key] = v;
    }
  }
  return {out, Error()};
}

std::pair<std::string, Error> ConvertJSONUnderscoreToCamel(std::string_view input) {
  nlohmann::json in;
  if (Error err = json::Parse(input, in)) return {"", err};
  if (!in.is_object()) {
    // The map is thrown away; the decode is run only for the error it yields.
    std::map<std::string, nlohmann::json> object;
    return {"", json::FromValue(in, object)};
  }
  auto [m, err] = ConvertMapUnderscoreToCamel(in);
  if (err) return {"", err};
  return {json::Marshal(m), Error()};
}

std::string PrettyJSON(std::string_view text) {
  static const RE2 intLine(R"((?m)^\s*?([0-9]+,?)\s*?\r?\n?)");
  static const RE2 openBracket(R"(\[\s*?\r?\n([0-9]+))");
  static const RE2 closeBracket(R"(([0-9])\s*?])");
  static const RE2 trailing(R"((?m)\s*?$)");
  std::string s(text);
  // The three replacements build on each other. For "[\n  1,\n  2\n]" the first joins the integer
  // lines to "[\n1,2]", the second pulls the first number up to the bracket, giving "[1,2]", and
  // the third removes white space left before a closing bracket.
  RE2::GlobalReplace(&s, intLine, R"(\1)");
  RE2::GlobalReplace(&s, openBracket, R"([\1)");
  RE2::GlobalReplace(&s, closeBracket, R"(\1])");
  std::string t;
  t.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    // Comes after the joining, so the line feeds made here are not seen by those patterns. A text
    // changed here has raw line feeds inside strings and is for display, no longer for parsing.
    if (s[i] == '\\' && i + 1 < s.size() && s[i + 1] == 'n') {
      t.push_back('\n');
      ++i;
    } else {
      t.push_back(s[i]);
    }
  }
  // Last, so that blanks in front of the line feeds just made are removed too.
  RE2::GlobalReplace(&t, trailing, "");
  return t;
}

std::string ByteSliceToString(std::string_view in, int bytesPerLine, int maxLines) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  if (bytesPerLine <= 0) return out;
  std::size_t per = static_cast<std::size_t>(bytesPerLine);
  int lines = 0;
  // The last line may be short: 5 bytes at 4 per line give a line of four and a line of one. A
  // maxLines of 0 or less gives "".
  for (std::size_t i = 0; i < in.size() && lines < maxLines; i += per, ++lines) {
    for (std::size_t k = i; k < i + per && k < in.size(); ++k) {
      if (k != i) out.push_back(' ');
      auto c = static_cast<unsigned char>(in[k]);
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
    out.push_back('\n');
  }
  return out;
}

double Round(double x, int digits) {
  double p = std::pow(10.0, digits);
  // Halves go towards positive infinity, not away from zero: with 0 digits, 2.5 gives 3 and -2.5
  // gives -2.
  return std::floor(x * p + 0.5) / p;
}

std::vector<int64_t> ByteSliceToIntSlice(std::string_view bytes) {
  std::vector<int64_t> out;
  out.reserve(bytes.size());
  // The cast keeps bytes in 0..255; where char is signed, 0xFF would otherwise become -1.
  for (char c : bytes) out.push_back(static_cast<unsigned char>(c));
  return out;
}

MinMax MinMaxIntSlice(const std::vector<int64_t>& in, const std::map<int64_t, std::string>& filter) {
  // The limits start reversed so that the first value kept replaces both. They are returned
  // unchanged, with the error, when nothing is kept, which includes an empty input.
  MinMax r{std::numeric_limits<int64_t>::max(), std::numeric_limits<int64_t>::min(), Error()};
  bool any = false;
  for (auto v : in) {
    if (filter.count(v)) continue;
    any = true;
    r.min = std::min(r.min, v);
    r.max = std::max(r.max, v);
  }
  if (!any) r.err = Error("MinMaxIntSlice: all inputs were filtered");
  return r;
}

std::pair<bool, Error> IntSliceIsASCII(const std::vector<int64_t>& in, const std::map<int64_t, std::string>& filter) {
  MinMax m = MinMaxIntSlice(in, filter);
  if (m.err) return {true, m.err};
  // Testing the two extremes covers all values between them. {72, 105, 10} fails because of 10;
  // with 10 as a filter key the range is 72..105 and passes.
  return {m.min >= 32 && m.max <= 126, Error()};
}

const EVP_MD* SHA1Method() {
  // The static's initialiser runs once even with concurrent first callers, and the fetched method
  // is never freed. If the fetch finds nothing, the built-in method stands in.
  static const EVP_MD* const md = [] {
    const EVP_MD* m = EVP_MD_fetch(nullptr, "SHA1", nullptr);
    return m ? m : EVP_sha1();
  }();
  return md;
}

const EVP_MD* MD5Method() {
  static const EVP_MD* const md = [] {
    const EVP_MD* m = EVP_MD_fetch(nullptr, "MD5", nullptr);
    return m ? m : EVP_md5();
  }();
  return md;
}

std::string SHA1Checksum(std::string_view input) {
  unsigned char d[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(input.data(), input.size(), d, &n, SHA1Method(), nullptr);
  return std::string(reinterpret_cast<char*>(d), n);
}

std::string SHA1ChecksumBase64(std::string_view input) {
  std::string d = SHA1Checksum(input);
  // 20 digest bytes encode to 28 characters, and EVP_EncodeBlock adds a terminating NUL that `n`
  // does not count, so 29 bytes must fit.
  unsigned char out[32];
  int n = EVP_EncodeBlock(out, reinterpret_cast<const unsigned char*>(d.data()), static_cast<int>(d.size()));
  return std::string(reinterpret_cast<char*>(out), static_cast<std::size_t>(n));
}

std::string MD5Checksum(std::string_view input) {
  unsigned char d[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(input.data(), input.size(), d, &n, MD5Method(), nullptr);
  return std::string(reinterpret_cast<char*>(d), n);
}

std::string HexString(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (char c : bytes) {
    // Without the unsigned cast a byte from 0x80 up could be negative, and the shift would index
    // in front of the table.
    auto u = static_cast<unsigned char>(c);
    out.push_back(kHex[u >> 4]);
    out.push_back(kHex[u & 15]);
  }
  return out;
}

std::pair<std::string, Error> GetBodyFromRequest(http::Request& r) {
  std::string bytes;
  if (Error err = r.body.ReadAll(bytes)) return {"", err};
  r.body.Rewind();
  return {std::move(bytes), Error()};
}

namespace {
// Standard Base64; stops at the first byte that is not part of the alphabet
// and keeps what was decoded before it.
std::string DecodeBase64Prefix(std::string_view s) {
  constexpr auto val = text::Base64Value;
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  for (char c : s) {
    int v = val(c);
    if (v < 0) break;
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    // At most 6 bits wait between rounds, so the count never passes 12. "TWE=" gives "Ma": 6 bits,
    // then 12 (one byte out, 4 left), then 10 (one out, 2 left); "=" ends the loop and the 2 bits
    // are dropped.
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  return out;
}

// Empty pieces are kept, so the count is separators plus one, which the size tests of
// RequestUsername rely on. The pieces are views into `s` and must not outlive it.
std::vector<std::string_view> Split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    std::size_t p = s.find(sep, start);
    if (p == std::string_view::npos) {
      parts.push_back(s.substr(start));
      return parts;
    }
    parts.push_back(s.substr(start, p - start));
    start = p + 1;
  }
}
}  // namespace

std::string RequestUsername(const http::Request& r) {
  for (std::string_view value : r.header.Values("Authorization")) {
    // The first piece that mentions a user name or Basic credentials decides the result, even when
    // that result is "". `Digest username="bob", realm="x"` is cut at the comma, then at "=", and
    // the quotes are removed, leaving bob.
    for (std::string_view piece : Split(value, ',')) {
      if (piece.find("username") != std::string_view::npos) {
        auto kv = Split(piece, '=');
        if (kv.size() != 2) return "";
        std::string name;
        for (char c : kv[1]) {
          if (c != '"') name.push_back(c);
        }
        return name;
      }
      if (piece.find("Basic ") != std::string_view::npos) {
        auto kv = Split(piece, ' ');
        if (kv.size() != 2) return "";
        std::string decoded = DecodeBase64Prefix(kv[1]);
        // "Basic dTpw" decodes to "u:p" and gives "u". Without a colon, find returns npos and the
        // whole decoded text is the name.
        return decoded.substr(0, decoded.find(':'));
      }
    }
  }
  return "";
}

std::pair<std::vector<std::string>, Error> DirList(const std::string& path, int n) {
  std::vector<std::string> names;
  DIR* d = opendir(path.c_str());
  if (!d) return {names, fmt::Errorf("open %s: %s", path, std::strerror(errno))};
  Error err;
  for (;;) {
    if (n > 0 && names.size() >= static_cast<std::size_t>(n)) break;
    // readdir returns null both at the end and on failure, and only errno tells them apart, so it
    // is cleared before each call.
    errno = 0;
    dirent* e = readdir(d);
    if (!e) {
      if (errno != 0) err = fmt::Errorf("readdirent %s: %s", path, std::strerror(errno));
      break;
    }
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    names.emplace_back(name);
  }
  closedir(d);
  // Only a limited listing reports an empty directory as an error; with n <= 0 it is an empty list
  // and no error. After a read error the names found so far are returned with it.
  if (!err && n > 0 && names.empty()) err = Error("EOF");
  return {std::move(names), err};
}

// An existing file at tarFilePath is truncated at once. The first error ends the run but still
// passes through the clean-up at the end; what was written by then stays on disk.
Error Tar(const std::string& tarFilePath, const std::vector<std::string>& filePaths, bool compress) {
  int fd = ::open(tarFilePath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return fmt::Errorf("open %s: %s", tarFilePath, std::strerror(errno));
  archive* a = archive_write_new();
  archive_write_set_format_pax_restricted(a);
  if (compress) archive_write_add_filter_gzip(a);
  Error result;
  if (archive_write_open_fd(a, fd) != ARCHIVE_OK) {
    result = fmt::Errorf("TAR error with filepath: %s, error: %+v", tarFilePath, archive_error_string(a));
  }
  for (const auto& p : filePaths) {
    if (result) break;
    struct stat st;
    if (::stat(p.c_str(), &st) != 0) continue;
    auto fail = [&](std::string_view why) { result = fmt::Errorf("TAR error with filepath: %s, error: %+v", p, why); };
    archive_entry* e = archive_entry_new();
    archive_entry_copy_stat(e, &st);
    // The text after the last slash: "/var/log/a.txt" is stored as "a.txt". Files from different
    // directories with one base name therefore become entries of the same name.
    std::string base = p.substr(p.find_last_of('/') == std::string::npos ? 0 : p.find_last_of('/') + 1);
    archive_entry_set_pathname(e, base.c_str());
    if (S_ISDIR(st.st_mode)) {
      // A directory cannot be copied as file content.
      archive_entry_free(e);
      fail(fmt::Sprintf("read %s: is a directory", p));
      break;
    }
    if (archive_write_header(a, e) != ARCHIVE_OK) {
      fail(archive_error_string(a) ? archive_error_string(a) : "header");
      archive_entry_free(e);
      break;
    }
    archive_entry_free(e);
    int in = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) {
      fail(fmt::Sprintf("open %s: %s", p, std::strerror(errno)));
      break;
    }
    char buf[65536];
    // The header already announced st_size bytes, so exactly that many are copied: a file that
    // grew meanwhile is cut at the old size, one that shrank ends in the "EOF" error.
    int64_t left = st.st_size;
    while (left > 0) {
      ssize_t n = ::read(in, buf, static_cast<std::size_t>(std::min<int64_t>(left, sizeof buf)));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        fail(n == 0 ? std::string("EOF") : fmt::Sprintf("read %s: %s", p, std::strerror(errno)));
        // Leaves only the copy loop, so that `in` is closed; the check at the top of the outer
        // loop then stops the run.
        break;
      }
      if (archive_write_data(a, buf, static_cast<std::size_t>(n)) != n) {
        fail(archive_error_string(a) ? archive_error_string(a) : "write");
        break;
      }
      left -= n;
    }
    ::close(in);
  }
  // Closing writes the end of the archive and flushes the compressor through `fd`, so it must
  // precede the close of the descriptor, which libarchive leaves to the caller here.
  archive_write_close(a);
  archive_write_free(a);
  ::close(fd);
  return result;
}

}  // namespace veltrane::goutil
