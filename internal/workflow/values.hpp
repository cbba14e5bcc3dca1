#pragma once

// The value layer of a run: variables looked up by dotted paths, "{{ path }}" templates, the
// text and list forms of any value, node settings made uniform, condition comparisons and the
// short previews kept in step records. Values are JSON values; null stands for "absent".

#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/workflow/workflow.hpp"
#include "pkg/errors/errors.hpp"

namespace kuvo::workflow {

// The variables of one run and the node ids of its workflow (a node that has not run yet reads
// as absent rather than unknown). Owned by one run; never shared between threads.
//
// Nothing built here grows past kMaxValueBytes: rendering counts its output as it goes and
// stops at the ceiling, so a template that repeats a large value fails before the memory is
// taken. Variables written through set also keep the run's values within kMaxRunValueBytes.
class scope {
 public:
  std::map<std::string, nlohmann::json> vars;
  std::set<std::string> node_ids;

  // A variable or a member inside one; an unknown first segment is an error.
  Result<nlohmann::json> lookup(std::string_view path) const;
  // The template with every placeholder replaced by the text of its value. On a failed lookup
  // the placeholder renders empty and the first error comes back with the whole text.
  // ErrValueTooLarge when the text would pass kMaxValueBytes.
  Result<std::string> render(std::string_view tmpl) const;
  // The raw value when the trimmed text is a single placeholder, else the rendered text.
  Result<nlohmann::json> resolveValue(std::string_view text) const;
  // resolveValue applied to every text inside the value; new lists and objects are built, at
  // most kMaxValueBytes of them together.
  Result<nlohmann::json> renderAny(const nlohmann::json& v) const;
  // renderAny of a non-empty object; an empty object for anything else.
  Result<nlohmann::json> renderMap(const nlohmann::json& v) const;

  // Sets a variable unless the value passes kMaxValueBytes (ErrValueTooLarge) or the run's
  // values would then pass kMaxRunValueBytes (ErrRunValuesTooLarge); on failure nothing changes.
  Error set(const std::string& name, nlohmann::json v);
  // Puts back a value the run held before (an enclosing loop's item), or removes the variable.
  void reset(const std::string& name, std::optional<nlohmann::json> v);

 private:
  // The variable or member a path names; the absent value (null) when there is none.
  Result<const nlohmann::json*> find(std::string_view path) const;
  // render and resolveValue, with `budget` bytes left for what they build.
  Result<std::string> renderWithin(std::string_view tmpl, std::size_t budget) const;
  Result<nlohmann::json> resolveWithin(std::string_view text, std::size_t& budget) const;
  Result<nlohmann::json> renderAnyWithin(const nlohmann::json& v, std::size_t& budget) const;

  // What set counted for each variable, and their sum.
  std::map<std::string, std::size_t> sizes_;
  std::size_t total_ = 0;
};

// Whether the trimmed text is exactly one placeholder, whose value resolveValue gives raw.
bool isPlaceholder(std::string_view text);
// Whether some text inside the value (the value itself, or a member or element at any depth)
// holds a placeholder that a run would fill.
bool holdsPlaceholder(const nlohmann::json& v);
// A finite number as json::ParseFloat reads it ("-2", "0.7", "1e3"); nothing for any other
// text, for Inf and NaN, and for a number beyond the range of a double.
std::optional<double> parseFiniteDecimal(std::string_view s);

// Roughly the bytes a value takes in memory: its texts and keys, plus a fixed cost for each
// value and each object member. What the ceilings of a run are measured in.
std::size_t valueBytes(const nlohmann::json& v);

// The items of a value as a loop walks them: none for null, the members of a list, a text's
// non-empty trimmed lines unless the text is a JSON array, any other value on its own.
// ErrValueTooLarge when that array would pass kMaxValueBytes.
//
// Items are built only when there are at most `most` of them; with more, Items stays empty and
// only Count says how many there are, found without building any of them, so a long text costs
// no more than itself.
struct ItemList {
  std::vector<nlohmann::json> Items;
  std::size_t Count = 0;
};
Result<ItemList> toList(const nlohmann::json& v, std::size_t most);
// Reads one JSON value, its integers kept as the same integers (json::Parse). A text whose value
// would pass kMaxValueBytes is refused with ErrValueTooLarge before it is read.
Result<nlohmann::json> decodeJSON(std::string_view text);
// A copy of the settings as they were saved, integers of every range included, so that a tool
// gets the numbers it was given; an empty object when there are none.
nlohmann::json normalizeConfig(const nlohmann::json& config);
// Compares the rendered sides by the (trimmed, lower-cased) operator: as numbers when both read
// as numbers, else as texts.
Result<bool> evalCondition(std::string_view op, std::string_view left, std::string_view right);
// The trimmed text, cut to 2000 characters followed by "…".
std::string preview(std::string_view text);
// The first n characters of s followed by "…" when it has more; s unchanged otherwise.
std::string cutRunes(std::string_view s, std::size_t n);

}  // namespace kuvo::workflow
