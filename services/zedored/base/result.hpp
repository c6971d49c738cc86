#pragma once
// Errors travel between modules as values, never as exceptions. A failure carries its kind, which
// is what retry and fallback decide on, and a text that callers may show or log as it is.
#include <cassert>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace zedored {

enum class errorKind : std::uint8_t {
  badRequest,      // the caller's input cannot be used
  transport,       // no usable reply from the provider: connection, timeout, local limits, or a
                   // body that is not the dialect's envelope; also a socket this process cannot
                   // open, such as a listener's port
  providerStatus,  // the provider answered with a status other than 200
  invalidAnswer,   // the model's text is not the plan asked for: a corrective retry may mend it
  cancelled,       // the request's context ended first
  inFlightLimit,   // not sent: the process has as many model calls in flight as it allows
  breakerOpen,     // not sent: the provider failed too often of late (the circuit breaker)
};
inline constexpr std::size_t errorKindCount = 7;
static_assert(static_cast<std::size_t>(errorKind::breakerOpen) + 1 == errorKindCount);

// The kind as logs and metrics name it: "bad_request", "transport", "in_flight_limit", …
constexpr std::string_view kindName(errorKind k) {
  switch (k) {
    case errorKind::badRequest:
      return "bad_request";
    case errorKind::transport:
      return "transport";
    case errorKind::providerStatus:
      return "provider_status";
    case errorKind::invalidAnswer:
      return "invalid_answer";
    case errorKind::cancelled:
      return "cancelled";
    case errorKind::inFlightLimit:
      return "in_flight_limit";
    case errorKind::breakerOpen:
      return "breaker_open";
  }
  return "";
}

class error {
 public:
  // One constructor per kind, so each call site names what the caller will do next.
  static error badRequest(std::string text) { return {errorKind::badRequest, std::move(text)}; }
  static error transport(std::string text) { return {errorKind::transport, std::move(text)}; }
  static error providerStatus(std::string text) {
    return {errorKind::providerStatus, std::move(text)};
  }
  static error invalidAnswer(std::string text) {
    return {errorKind::invalidAnswer, std::move(text)};
  }
  static error cancelled(std::string text) { return {errorKind::cancelled, std::move(text)}; }
  static error inFlightLimit(std::string text) {
    return {errorKind::inFlightLimit, std::move(text)};
  }
  static error breakerOpen(std::string text) { return {errorKind::breakerOpen, std::move(text)}; }
  // For tables of cases where the kind is data.
  static error of(errorKind kind, std::string text) { return {kind, std::move(text)}; }

  errorKind kind() const { return kind_; }
  const std::string& text() const { return text_; }

  // Prefixes the text, the way a wrapping error keeps the inner one readable; the kind stays.
  error wrap(std::string_view prefix) const {
    std::string t(prefix);
    t += text_;
    return error(kind_, std::move(t));
  }
  error as(errorKind kind) const { return error(kind, text_); }

 private:
  error(errorKind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
  errorKind kind_;
  std::string text_;
};

// A value or the error that took its place. No conversion to bool: ok() says which one it holds.
// The two share the room of the larger: results are kept in coroutine frames while thousands of
// calls wait.
template <class T>
class [[nodiscard]] result {
 public:
  // NOLINTNEXTLINE(google-explicit-constructor)
  result(T v) : v_(std::in_place_index<0>, std::move(v)) {}
  // NOLINTNEXTLINE(google-explicit-constructor)
  result(error e) : v_(std::in_place_index<1>, std::move(e)) {}

  bool ok() const { return v_.index() == 0; }
  bool has_value() const { return ok(); }  // NOLINT(readability-identifier-naming): std spelling
  // Precondition of the value's accessors: ok(). Debug and sanitizer builds stop on a breach,
  // where it would otherwise read through a null pointer somewhere far from the mistake.
  T& value() {
    assert(ok() && "result::value() on an error");
    return *std::get_if<0>(&v_);
  }
  const T& value() const {
    assert(ok() && "result::value() on an error");
    return *std::get_if<0>(&v_);
  }
  T& operator*() { return value(); }
  const T& operator*() const { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  // Precondition: !ok().
  const error& err() const {
    assert(!ok() && "result::err() on a value");
    return *std::get_if<1>(&v_);
  }

 private:
  std::variant<T, error> v_;
};

// Success without a value, or an error.
template <>
class [[nodiscard]] result<void> {
 public:
  result() = default;
  result(error e) : err_(std::move(e)) {}  // NOLINT(google-explicit-constructor)

  bool ok() const { return !err_.has_value(); }
  bool has_value() const { return ok(); }  // NOLINT(readability-identifier-naming): std spelling
  // Precondition: !ok().
  const error& err() const {
    assert(!ok() && "result::err() on success");
    return *err_;
  }

 private:
  std::optional<error> err_;
};

}  // namespace zedored
