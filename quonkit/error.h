// Errors as values: every operation that can fail returns an Error beside its result, so a
// caller can keep a partial result (a speaker read that decoded half a document) and decide
// where to log. An empty Error means success.
#pragma once

#include <string>
#include <utility>

namespace quonkit {

class Error {
 public:
  Error() = default;
  explicit Error(std::string text) : failed_(true), text_(std::move(text)) {}

  // True when the operation failed.
  explicit operator bool() const { return failed_; }
  const std::string& Text() const { return text_; }

  friend bool operator==(const Error&, const Error&) = default;

 private:
  bool failed_ = false;
  std::string text_;
};

// A result and the error of the operation that produced it. Use with structured bindings:
// `auto [players, err] = client.GetInfo(ip, port);`
template <typename T>
struct Result {
  T value{};
  Error err;
};

}  // namespace quonkit
