#pragma once

// Records stored under another (a conversation's messages, a document's chunks, a workflow's
// runs) whose parent is gone. A delete takes the children first, and a child's insert that lands
// after its parent's delete is taken out while the server runs (storage::LateWrites); what a
// restart cut short of either, or an earlier version's delete left, is swept at the next start.

#include <cstdint>
#include <string>

#include "internal/storage/storage.hpp"

namespace kuvo::mongostore {

// Removes every record of `children` whose `field` names no record of `parents`; how many it
// removed. The parents a child names are read before the parents themselves: a child is stored
// only after its parent, so each of them that is still stored is among those read.
// Failures are told in words naming the two kinds: `children_words` and `parents_words` are
// their plurals ("mesajlar", "konuşmalar").
struct Orphans {
  storage::Collection children;
  std::string field;
  storage::Collection parents;
  std::string children_words;
  std::string parents_words;
};
Result<std::int64_t> RemoveOrphans(const Context& ctx, const Orphans& o);

}  // namespace kuvo::mongostore
