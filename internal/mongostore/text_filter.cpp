#include "internal/mongostore/text_filter.hpp"

#include "pkg/unicode/unicode.hpp"

namespace kuvo::mongostore {

bool AddTextQuery(storage::Doc& filter, std::string_view query,
                  std::initializer_list<std::string_view> fields) {
  const std::string q = unicode::TrimSpace(query);
  if (q.empty()) return false;
  filter.AnyContainsIgnoringCase(fields, q);
  return true;
}

}  // namespace kuvo::mongostore
