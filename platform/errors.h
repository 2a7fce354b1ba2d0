#pragma once
// Exception types of the run-time layer. Messages are Windows-1251 texts.

#include <stdexcept>
#include <string>

namespace orv {

// A text that is not a number where a number is required.
class EConvertError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A file that cannot be opened, read or written; ErrorCode is the errno behind it, 0 if none.
class EInOutError : public std::runtime_error {
 public:
  explicit EInOutError(const std::string& what, int code = 0)
      : std::runtime_error(what), ErrorCode(code) {}
  int ErrorCode = 0;
};

}  // namespace orv
