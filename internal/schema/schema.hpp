#pragma once

// A small validator for the subset of JSON Schema that tool input schemas use: "type", "enum",
// "minimum", "maximum", "minLength", "maxLength", "pattern", "properties", "required",
// "additionalProperties", "items", "minItems", "maxItems", and "default" for ApplyDefaults.
// It never fails: a keyword it does not know, or one whose value has the wrong form, is simply
// not applied. A schema that is not a JSON object (null included) counts as absent and checks
// nothing.

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace kuvo::schema {

// One problem of a value: where it is (empty for the top-level value, "address.city",
// "rows[0].amount") and a Turkish message.
struct Violation {
  std::string Path;
  std::string Message;

  friend bool operator==(const Violation&, const Violation&) = default;
};

// {"path": ..., "message": ...}; the path is left out when empty.
void to_json(nlohmann::ordered_json& j, const Violation& v);
void to_json(nlohmann::json& j, const Violation& v);

// Every violation of value against schema, in a fixed order (keys ascending, list elements in
// order), empty when the value conforms.
std::vector<Violation> Validate(const nlohmann::json& schema, const nlohmann::json& value);

// A deep copy of value with absent or null properties filled from the schema's "default"
// values, recursing into nested objects that are present. Lists are not entered, and a nested
// object that is absent is not created. A value that is not an object is returned as it is.
nlohmann::json ApplyDefaults(const nlohmann::json& schema, const nlohmann::json& value);

}  // namespace kuvo::schema
