// Error values: failures inside the service are values, not exceptions.
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace veltrane {

// An error or none. A default-constructed Error is "no error"; it converts
// to true when it holds an error, so `if (err) {...}` reads like the checks
// of the rest of the code base.
class Error {
 public:
  Error() = default;
  explicit Error(std::string message)
      : msg_(std::make_shared<const std::string>(std::move(message))) {}

  explicit operator bool() const { return msg_ != nullptr; }
  bool Ok() const { return msg_ == nullptr; }
  // The message; empty when there is no error.
  const std::string& Message() const {
    static const std::string empty;
    return msg_ ? *msg_ : empty;
  }

 private:
  std::shared_ptr<const std::string> msg_;
};

}  // namespace veltrane
