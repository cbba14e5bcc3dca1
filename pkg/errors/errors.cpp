#include "pkg/errors/errors.hpp"

namespace kuvo {

const std::string& Error::Message() const {
  static const std::string kNone;
  return rep_ ? rep_->message : kNone;
}

Error Error::Make(std::string message, Error cause, std::any payload) {
  Error e;
  e.rep_ = std::make_shared<const Rep>(Rep{std::move(message), std::move(cause), std::move(payload)});
  return e;
}

}  // namespace kuvo
