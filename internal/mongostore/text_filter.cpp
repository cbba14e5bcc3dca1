#include "internal/mongostore/text_filter.hpp"

#include "pkg/unicode/unicode.hpp"

namespace kuvo::mongostore {

void AddTextQuery(storage::Doc& filter, std::string_view query,
                  std::initializer_list<std::string_view> fields) {
  const std::string q = unicode::TrimSpace(query);
  if (!q.empty()) filter.AnyContainsIgnoringCase(fields, q);
}

}  // namespace kuvo::mongostore
