// Results instead of exceptions across module lines.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace shell {

struct Error {
  std::string message;
};

// Holds either the value (variant index 0) or an Error (index 1); ok() tests which one is held.
template <class T>
class [[nodiscard]] Result {
 public:
  // Implicit, so a function can return a plain T or another result's error() directly.
  Result(T value) : v_(std::move(value)) {}          // NOLINT: implicit by design
  Result(Error error) : v_(std::move(error)) {}      // NOLINT
  static Result fail(std::string message) { return Result(Error{std::move(message)}); }

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  // Called on an rvalue, as std::move(r).value(), it moves the value out.
  T&& value() && { return std::get<0>(std::move(v_)); }
  // On a success, std::get throws std::bad_variant_access.
  const Error& error() const { return std::get<1>(v_); }

 private:
  std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error error) : error_(std::move(error)) {}  // NOLINT
  static Result fail(std::string message) { return Result(Error{std::move(message)}); }

  // A default-constructed Status holds no error and is therefore a success.
  bool ok() const { return !error_; }
  explicit operator bool() const { return ok(); }
  // Only meaningful after ok() has returned false.
  const Error& error() const { return *error_; }

 private:
  std::optional<Error> error_;
};

using Status = Result<void>;

}  // namespace shell
