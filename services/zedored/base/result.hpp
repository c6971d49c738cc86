#pragma once
// Errors travel between modules as values: an empty error means success.
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace zedored {

class [[nodiscard]] error {
 public:
  error() = default;
  static error of(std::string text) { return error(std::move(text)); }

  explicit operator bool() const { return failed_; }
  const std::string& text() const { return text_; }

  // Prefixes the text, the way a wrapping error keeps the inner one readable.
  error wrap(std::string_view prefix) const {
    std::string t(prefix);
    t += text_;
    return error(std::move(t));
  }

 private:
  explicit error(std::string text) : text_(std::move(text)), failed_(true) {}
  std::string text_;
  bool failed_ = false;
};

// A value or an error; the error is set only when the value is absent.
template <class T>
class [[nodiscard]] result {
 public:
  result(T v) : value_(std::move(v)) {}  // NOLINT(implicit)
  result(error e) : err_(std::move(e)) {}  // NOLINT(implicit)

  bool ok() const { return value_.has_value(); }
  explicit operator bool() const { return ok(); }
  T& value() { return *value_; }
  const T& value() const { return *value_; }
  T& operator*() { return *value_; }
  T* operator->() { return &*value_; }
  const error& err() const { return err_; }

 private:
  std::optional<T> value_;
  error err_;
};

}  // namespace zedored
