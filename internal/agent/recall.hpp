#pragma once

// Budgets of what recall adds to the prompt.

#include <chrono>
#include <cstddef>
#include <string>
#include <utility>
#include <vector>

namespace kuvo::agent {

// How long the turn waits for the memory recall before it goes on without it.
inline constexpr auto kMemoryRecallTimeout = std::chrono::seconds(3);

// Walks the texts in order and keeps at most `max_items` non-blank ones, each trimmed and cut to
// `per_item` characters (plus "…" when cut), until `total` characters are used up. Returns the
// index of each kept text with the kept form.
std::vector<std::pair<std::size_t, std::string>> cutToBudget(const std::vector<std::string>& texts,
                                                             std::size_t max_items,
                                                             std::size_t per_item,
                                                             std::size_t total);

}  // namespace kuvo::agent
