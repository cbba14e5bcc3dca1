#pragma once

#include <any>
#include <expected>
#include <iosfwd>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json_fwd.hpp>

namespace kuvo {

// An error value: a message, an optional cause and an optional typed payload. A
// default-constructed Error means "no error", so functions that can only fail return Error
// and callers test it with `if (err)`. Copies are cheap (one shared pointer) and immutable.
class Error {
 public:
  Error() = default;

  explicit operator bool() const { return rep_ != nullptr; }

  // The full text, causes included, as the user or the log sees it.
  const std::string& Message() const;
  // The wrapped error, or no error.
  Error Cause() const;
  // The payload of this link of the chain only; errors::As walks the chain.
  const std::any* Payload() const;
  // True when both are the same error object (sentinels compare this way).
  bool SameAs(const Error& other) const { return rep_ == other.rep_; }

  static Error Make(std::string message, Error cause = {}, std::any payload = {});

 private:
  struct Rep;
  std::shared_ptr<const Rep> rep_;
};

struct Error::Rep {
  std::string message;
  Error cause;
  std::any payload;
};

inline Error Error::Cause() const { return rep_ ? rep_->cause : Error(); }
inline const std::any* Error::Payload() const { return rep_ ? &rep_->payload : nullptr; }

template <class T>
using Result = std::expected<T, Error>;

// Makes an unexpected value from an error, for `return Fail(err);` in functions returning Result.
inline std::unexpected<Error> Fail(Error err) { return std::unexpected<Error>(std::move(err)); }

namespace errors {

// A new error with the message; sentinels are `inline const Error kX = errors::New("...")`.
inline Error New(std::string message) { return Error::Make(std::move(message)); }

// "context: cause" with the cause kept, like fmt.Errorf("context: %w", cause).
inline Error Wrap(const Error& cause, std::string_view context) {
  if (!cause) return Error::Make(std::string(context));
  std::string msg;
  msg.reserve(context.size() + 2 + cause.Message().size());
  msg.append(context).append(": ").append(cause.Message());
  return Error::Make(std::move(msg), cause);
}

// An error whose full message the caller composed, keeping the cause for Is/As.
inline Error WithCause(std::string message, Error cause) {
  return Error::Make(std::move(message), std::move(cause));
}

// An error that carries a typed value (ValidationError, ProviderError, ...), found with As<T>.
template <class T>
Error Typed(T value, std::string message, Error cause = {}) {
  return Error::Make(std::move(message), std::move(cause), std::any(std::move(value)));
}

// True when target occurs anywhere along err's chain (identity, not text).
inline bool Is(const Error& err, const Error& target) {
  if (!target) return !err;
  for (Error e = err; e; e = e.Cause()) {
    if (e.SameAs(target)) return true;
  }
  return false;
}

// The first payload of type T along err's chain, or nullptr.
template <class T>
const T* As(const Error& err) {
  for (Error e = err; e; e = e.Cause()) {
    if (const std::any* p = e.Payload(); p && p->has_value()) {
      if (const T* v = std::any_cast<T>(p)) return v;
    }
  }
  return nullptr;
}

// The innermost error of the chain.
inline Error Root(const Error& err) {
  Error e = err;
  while (e.Cause()) e = e.Cause();
  return e;
}

// One broken rule of a validated record: where (a path such as "name" or "nodes[2].id") and
// what is wrong there. Every domain's validation error lists these.
struct FieldError {
  std::string Field{};
  std::string Message{};

  // "field: message".
  std::string Error() const { return Field + ": " + Message; }
  friend bool operator==(const FieldError&, const FieldError&) = default;
};
// {"field":...,"message":...}
void to_json(nlohmann::ordered_json& j, const FieldError& e);
void to_json(nlohmann::json& j, const FieldError& e);
// For test failure messages: field: message.
std::ostream& operator<<(std::ostream& os, const FieldError& e);

// The text of a validation error: prefix, then "field: message" of each entry (any record with
// Field and Message members) joined with "; ".
template <class Fields>
std::string JoinFields(std::string prefix, const Fields& fields) {
  bool first = true;
  for (const auto& f : fields) {
    if (!first) prefix += "; ";
    first = false;
    prefix += f.Field;
    prefix += ": ";
    prefix += f.Message;
  }
  return prefix;
}

}  // namespace errors
}  // namespace kuvo
