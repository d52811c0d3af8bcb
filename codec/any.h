#pragma once
// Dynamically typed values: Any, and the registry of the names such values
// travel under. Included by codec/codec.h.

#include <memory>
#include <string>
#include <string_view>
#include <type_traits>

#include "base/status.h"
#include "codec/local_type.h"

namespace chatrpc::codec {

using base::Status;

// Any: a value whose type travels with it, or nil. The value is shared and
// never changed once held, so an Any copies cheaply. A type travels inside an
// Any only once registered by name (RegisterInterfaceType below), at both
// ends under the same name; writing an Any of an unregistered type fails, and
// reading a name this process has not registered fails.
class Any {
 public:
  Any() = default;  // nil
  template <class T>
  requires(!std::is_same_v<std::decay_t<T>, Any>) explicit Any(T value)
      : type_(&TypeOf<T>::Get()),
        value_(std::make_shared<const T>(std::move(value))) {}
  // For the decoder: a value of `type` at `value`.
  Any(const LocalType* type, std::shared_ptr<const void> value)
      : type_(type), value_(std::move(value)) {}

  bool IsNil() const { return value_ == nullptr; }
  // The value when it is a T; nullptr when nil or of another type.
  template <class T>
  const T* Get() const {
    return type_ == &TypeOf<T>::Get() ? static_cast<const T*>(value_.get())
                                      : nullptr;
  }
  const LocalType* type() const { return type_; }  // nullptr when nil
  const void* ptr() const { return value_.get(); }

 private:
  const LocalType* type_ = nullptr;
  std::shared_ptr<const void> value_;
};

template <>
struct TypeOf<Any> {
  static const LocalType& Get();
};

namespace internal {
struct InterfaceType {
  std::string name;
  const LocalType* type;
  std::shared_ptr<void> (*make)();  // a default value of `type`
};
Status RegisterInterface(std::string_view name, const LocalType& type,
                         std::shared_ptr<void> (*make)());
// Registered entries, never removed: nullptr when there is none.
const InterfaceType* InterfaceByName(std::string_view name);
const InterfaceType* InterfaceByType(const LocalType* type);
}  // namespace internal

// Lets values of T travel inside an Any under `name`, the name the peer knows
// the type by. Any thread, any time before such values are written or read;
// registering the same pair again does nothing. Fails with kPrefix and
// InterfaceNameTakenText or InterfaceTypeNamedText when the name or the type is
// already registered with another, and for an empty name.
template <class T>
Status RegisterInterfaceType(std::string_view name) {
  return internal::RegisterInterface(
      name, TypeOf<T>::Get(),
      []() -> std::shared_ptr<void> { return std::make_shared<T>(); });
}

}  // namespace chatrpc::codec
