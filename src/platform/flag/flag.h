// A command-line parser with the rules operators of this service know:
// "-name value", "-name=value", two dashes accepted, a switch given bare is
// true and takes a value only as "-name=value", parsing stops at the first
// word that is not a flag (or after "--"), integers in decimal, 0x, 0o, 0b
// or leading-0 octal, the last repeat of a flag wins.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <variant>
#include <vector>

#include "platform/error/error.h"

namespace veltrane::flag {

// The message of the error Parse returns for -h / -help (when no flag of that
// name is defined).
inline constexpr const char* kErrHelp = "flag: help requested";

class FlagSet {
 public:
  explicit FlagSet(std::string programName) : program_(std::move(programName)) {}
  FlagSet(const FlagSet&) = delete;
  FlagSet& operator=(const FlagSet&) = delete;

  // Each returns a pointer to the value, valid as long as the set lives.
  std::string* String(const std::string& name, const std::string& def, const std::string& usage);
  int64_t* Int(const std::string& name, int64_t def, const std::string& usage);
  uint64_t* Uint(const std::string& name, uint64_t def, const std::string& usage);
  bool* Bool(const std::string& name, bool def, const std::string& usage);

  // Parses the arguments behind the program name. On -h/-help returns an
  // error with the message kErrHelp.
  Error Parse(const std::vector<std::string>& args);

  // The words left after the flags.
  const std::vector<std::string>& Args() const { return rest_; }
  // Whether the flag was given on the command line.
  bool IsSet(const std::string& name) const;

  // The usage text: "Usage of <program>:" and every flag in name order.
  std::string Usage() const;

 private:
  using Value = std::variant<std::string, int64_t, uint64_t, bool>;
  struct Flag {
    std::string usage;
    Value value;
    Value def;
    bool set = false;
  };
  Flag& Define(const std::string& name, Value def, const std::string& usage);
  Error Set(const std::string& name, Flag& f, const std::string& text);

  std::string program_;
  std::map<std::string, Flag> flags_;
  std::vector<std::string> rest_;
};

// Integer parsing with base prefixes ("0x", "0o", "0b", leading "0").
// The error detail is "parse error" or "value out of range".
Error ParseInt(const std::string& text, int64_t& out);
Error ParseUint(const std::string& text, uint64_t& out);
// Accepts 1, t, T, TRUE, true, True, 0, f, F, FALSE, false, False.
Error ParseBool(const std::string& text, bool& out);

}  // namespace veltrane::flag
