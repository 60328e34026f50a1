/*
 * Loads kernel files whole and finds an interface's default gateway in the routing tables the
 * kernel prints as text. DefaultGateway picks the table of the address family;
 * DefaultGatewayFromTable walks its lines, splits them into columns and turns the hexadecimal
 * gateway of the first matching route into ordinary address text. An unreadable table, a missing
 * route and a route without a gateway all come back as an empty string, so a caller cannot tell
 * them apart.
 */
#include "libs/osx/kernelfiles.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string_view>
#include <vector>

namespace veltrane::osx {

namespace {

std::vector<std::string_view> Fields(std::string_view line) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    size_t j = i;
    while (j < line.size() && line[j] != ' ' && line[j] != '\t') ++j;
    if (j > i) out.push_back(line.substr(i, j - i));
    i = j;
  }
  return out;
}

// Wants exactly 2 * n digits of either case. A bad digit further on returns false with the bytes
// before it already written, so `bytes` counts only after true.
bool Hex(std::string_view s, uint8_t* bytes, size_t n) {
  if (s.size() != 2 * n) return false;
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  for (size_t i = 0; i < n; ++i) {
    const int hi = nibble(s[2 * i]), lo = nibble(s[2 * i + 1]);
    if (hi < 0 || lo < 0) return false;
    bytes[i] = static_cast<uint8_t>(hi * 16 + lo);
  }
  return true;
}

bool AllZero(std::string_view s) { return s.find_first_not_of('0') == std::string_view::npos; }

}  // namespace

bool ReadKernelFile(const std::string& path, std::string& out) {
  out.clear();
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  // Files under /proc report a size of 0, so the end is found by reading until nothing more comes.
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      ::close(fd);
      out.clear();
      return false;
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return true;
}

std::string DefaultGatewayFromTable(std::string_view table, const std::string& iface, bool v6) {
  constexpr unsigned kReject = 0x0200;
  size_t pos = 0;
  bool header = !v6;  // the IPv4 table starts with a line of column names
  while (pos < table.size()) {
    size_t eol = table.find('\n', pos);
    if (eol == std::string_view::npos) eol = table.size();
    const std::string_view line = table.substr(pos, eol - pos);
    pos = eol + 1;
    if (header) {
      header = false;
      continue;
    }
    const auto f = Fields(line);
    if (v6) {
      // dst dst-len src src-len next-hop metric refs use flags device
      if (f.size() < 10 || f[9] != iface || !AllZero(f[0]) || f[1] != "00") continue;
      unsigned flags = 0;
      for (char c : f[8]) flags = flags * 16 + static_cast<unsigned>(c >= 'a' ? c - 'a' + 10 : c >= 'A' ? c - 'A' + 10 : c - '0');
      if (flags & kReject) continue;
      uint8_t addr[16];
      // The first default route decides: one without a gateway ends the search, and later lines
      // are not tried.
      if (AllZero(f[4]) || !Hex(f[4], addr, 16)) return "";
      char text[INET6_ADDRSTRLEN];
      return inet_ntop(AF_INET6, addr, text, sizeof text) ? std::string(text) : std::string();
    }
    // Iface Destination Gateway Flags RefCnt Use Metric Mask ...
    if (f.size() < 8 || f[0] != iface || !AllZero(f[1]) || !AllZero(f[7])) continue;
    uint8_t raw[4];
    if (AllZero(f[2]) || !Hex(f[2], raw, 4)) return "";
    // The column is the address's 32 bits printed as a number of this
    // machine's byte order.
    uint32_t v = 0;
    for (uint8_t b : raw) v = (v << 8) | b;
    in_addr a{};
    std::memcpy(&a, &v, sizeof v);
    char text[INET_ADDRSTRLEN];
    return inet_ntop(AF_INET, &a, text, sizeof text) ? std::string(text) : std::string();
  }
  return "";
}

std::string DefaultGateway(const std::string& iface, bool v6) {
  std::string table;
  // The tables of the calling thread's network namespace.
  if (!ReadKernelFile(v6 ? "/proc/thread-self/net/ipv6_route" : "/proc/thread-self/net/route", table)) return "";
  return DefaultGatewayFromTable(table, iface, v6);
}

}  // namespace veltrane::osx
