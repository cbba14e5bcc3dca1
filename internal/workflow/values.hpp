#pragma once

// The value layer of a run: variables looked up by dotted paths, "{{ path }}" templates, the
// text and list forms of any value, node settings made uniform, condition comparisons and the
// short previews kept in step records. Values are JSON values; null stands for "absent".

#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "pkg/errors/errors.hpp"

namespace kuvo::workflow {

// The variables of one run and the node ids of its workflow (a node that has not run yet reads
// as absent rather than unknown). Owned by one run; never shared between threads.
class scope {
 public:
  std::map<std::string, nlohmann::json> vars;
  std::set<std::string> node_ids;

  // A variable or a member inside one; an unknown first segment is an error.
  Result<nlohmann::json> lookup(std::string_view path) const;
  // The template with every placeholder replaced by the text of its value. On a failed lookup
  // the placeholder renders empty and the first error comes back with the whole text.
  Result<std::string> render(std::string_view tmpl) const;
  // The raw value when the trimmed text is a single placeholder, else the rendered text.
  Result<nlohmann::json> resolveValue(std::string_view text) const;
  // resolveValue applied to every text inside the value; new lists and objects are built.
  Result<nlohmann::json> renderAny(const nlohmann::json& v) const;
  // renderAny of a non-empty object; an empty object for anything else.
  Result<nlohmann::json> renderMap(const nlohmann::json& v) const;
};

// The text form of a value: strings as they are, whole numbers without fraction, containers
// as compact JSON with sorted keys.
std::string stringify(const nlohmann::json& v);
// A value as a list: text splits into its non-empty trimmed lines unless it is a JSON array.
std::vector<nlohmann::json> toList(const nlohmann::json& v);
// Reads one JSON value with every number as a double, as the engine's values hold them.
Result<nlohmann::json> decodeJSON(std::string_view text);
// A copy of the settings with every number as a double; an empty object when there are none.
nlohmann::json normalizeConfig(const nlohmann::json& config);
// Compares the rendered sides by the (trimmed, lower-cased) operator: as numbers when both read
// as numbers, else as texts.
Result<bool> evalCondition(std::string_view op, std::string_view left, std::string_view right);
// The trimmed text, cut to 2000 characters followed by "…".
std::string preview(std::string_view text);
// The first n characters of s followed by "…" when it has more; s unchanged otherwise.
std::string cutRunes(std::string_view s, std::size_t n);

}  // namespace kuvo::workflow
