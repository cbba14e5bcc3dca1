#include "pkg/oserr/oserr.hpp"

#include <string.h>

namespace kuvo::oserr {

std::string ErrnoText(int errnum) {
  char buf[256];
  // The GNU variant returns a pointer that may or may not be buf.
  const char* text = strerror_r(errnum, buf, sizeof buf);
  std::string out(text == nullptr ? "unknown error" : text);
  if (!out.empty() && out[0] >= 'A' && out[0] <= 'Z') {
    out[0] = static_cast<char>(out[0] - 'A' + 'a');
  }
  return out;
}

Error PathError(std::string_view op, std::string_view path, int errnum) {
  std::string msg(op);
  msg.append(" ").append(path).append(": ").append(ErrnoText(errnum));
  return errors::New(std::move(msg));
}

}  // namespace kuvo::oserr
