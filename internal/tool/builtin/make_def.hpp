#pragma once

// One way to build a built-in definition from its fixed parts, so every family writes only
// what differs.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/tool/builtin/builtin.hpp"

namespace kuvo::tool::builtin {

// The fixed parts of one definition; an empty UI is normalised to "auto" at registration.
struct DefParts {
  std::string Name;
  std::string Title;
  std::string Description;
  std::string UI;
  std::string_view Risk;
  std::int64_t TimeoutMs = 0;
  std::vector<std::string> Permissions;
  std::vector<std::string> Tags;
  nlohmann::json Input;
  nlohmann::json Output;
};

// An enabled definition of the parts and the handler.
inline Def makeDef(DefParts p, tool::Handler handler) {
  Def d;
  d.Tool.Name = std::move(p.Name);
  d.Tool.Title = std::move(p.Title);
  d.Tool.Description = std::move(p.Description);
  d.Tool.UI = std::move(p.UI);
  d.Tool.Risk = std::string(p.Risk);
  d.Tool.TimeoutMs = p.TimeoutMs;
  d.Tool.Permissions = std::move(p.Permissions);
  d.Tool.Tags = std::move(p.Tags);
  d.Tool.InputSchema = std::move(p.Input);
  d.Tool.OutputSchema = std::move(p.Output);
  d.Handler = std::move(handler);
  d.Enabled = true;
  return d;
}

// The parts of a low-risk computation: permission "execute", 5 seconds, one tag.
inline DefParts computeParts(std::string name, std::string title, std::string description,
                             std::string ui, std::string tag, nlohmann::json input,
                             nlohmann::json output) {
  return {.Name = std::move(name),
          .Title = std::move(title),
          .Description = std::move(description),
          .UI = std::move(ui),
          .Risk = tool::kRiskLow,
          .TimeoutMs = 5000,
          .Permissions = {"execute"},
          .Tags = {std::move(tag)},
          .Input = std::move(input),
          .Output = std::move(output)};
}

}  // namespace kuvo::tool::builtin
