#pragma once
// Status and Result<T>: the one error type. A failure is a text; success has
// none. There are no codes: the caller decides what a failure means where it
// arrives. Layers pass a text up unchanged or behind a fixed prefix.

#include <cassert>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "base/version.h"

namespace chatrpc::base {

class [[nodiscard]] Status {
 public:
  Status() = default;  // success
  static Status Error(std::string text) { return Status(std::move(text)); }
  bool ok() const { return !text_.has_value(); }
  // REQUIRES: !ok()
  const std::string& text() const {
    assert(text_.has_value());
    return *text_;
  }
  // The same failure behind a fixed prefix; success passes through.
  Status Prefixed(std::string_view prefix) const {
    return ok() ? *this : Error(std::string(prefix) + *text_);
  }
  bool operator==(const Status&) const = default;

 private:
  explicit Status(std::string text) : text_(std::move(text)) {}
  std::optional<std::string> text_;
};

// A value or a failure. Built implicitly from either.
template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::move(value)) {}  // NOLINT: implicit by design
  Result(Status failure) : v_(std::move(failure)) {  // NOLINT
    assert(!std::get<Status>(v_).ok());
  }
  bool ok() const { return std::holds_alternative<T>(v_); }
  // Success when ok(); else the failure.
  Status status() const { return ok() ? Status() : std::get<Status>(v_); }
  // REQUIRES: ok()
  T& value() & { return std::get<T>(v_); }
  const T& value() const& { return std::get<T>(v_); }
  T&& value() && { return std::get<T>(std::move(v_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

 private:
  std::variant<T, Status> v_;
};

}  // namespace chatrpc::base
