/*
 * Builds the immutable node that copies of an Error share, each node holding its cause as another
 * Error, and writes FieldError out as JSON or text.
 */
#include "pkg/errors/errors.hpp"

#include <nlohmann/json.hpp>
#include <ostream>

namespace kuvo {

const std::string& Error::Message() const {
  // Static because a reference is returned: without an error there is no node whose string it
  // could refer to.
  static const std::string kNone;
  return rep_ ? rep_->message : kNone;
}

Error Error::Make(std::string message, Error cause, std::any payload) {
  Error e;
  e.rep_ = std::make_shared<const Rep>(Rep{std::move(message), std::move(cause), std::move(payload)});
  return e;
}

namespace errors {

namespace {
// One body for both JSON types; the ordered one keeps field ahead of message.
template <class J>
void fieldErrorJSON(J& j, const FieldError& e) {
  j = J::object();
  j["field"] = e.Field;
  j["message"] = e.Message;
}
}  // namespace

void to_json(nlohmann::ordered_json& j, const FieldError& e) { fieldErrorJSON(j, e); }
void to_json(nlohmann::json& j, const FieldError& e) { fieldErrorJSON(j, e); }

std::ostream& operator<<(std::ostream& os, const FieldError& e) {
  return os << e.Field << ": " << e.Message;
}

}  // namespace errors
}  // namespace kuvo
