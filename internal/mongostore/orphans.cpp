/*
 * Gathers the distinct parent ids that the children carry, strikes off each id a stored parent
 * has, and deletes the children filed under what remains. The candidate ids are held in memory, so
 * the cost grows with the number of distinct parents named, not with the number of children.
 * Nothing is deleted until both reads have succeeded.
 */
#include "internal/mongostore/orphans.hpp"

#include <algorithm>
#include <unordered_set>
#include <vector>

namespace kuvo::mongostore {

using storage::Doc;
using storage::View;

Result<std::int64_t> RemoveOrphans(const Context& ctx, const Orphans& o) {
  const storage::Collection& children = o.children;
  const std::string& field = o.field;
  Doc pipeline = Doc::Array();
  pipeline.Push(Doc().Sub("$group", Doc().Str("_id", "$" + field)));
  auto grouped = children.Aggregate(ctx, pipeline);
  if (!grouped) {
    return Fail(errors::Wrap(grouped.error(), "mongostore: " + o.children_words + " okunamadı"));
  }
  std::unordered_set<std::string> orphaned;
  for (const Doc& g : *grouped) {
    // A record that names no parent is not one of these.
    if (std::string id = g.Read().Str("_id"); !id.empty()) orphaned.insert(std::move(id));
  }
  if (orphaned.empty()) return 0;
  storage::FindOpts opts;
  opts.projection = std::move(Doc().Int32("_id", 1));
  auto read = o.parents.FindEach(ctx, Doc(), opts, [&](const View& v) {
    orphaned.erase(v.Str("_id"));
    return true;
  });
  // A read of the parents that broke off must end here: the ids it had not reached are still in
  // the set, and their children would be deleted as orphans.
  if (!read) {
    return Fail(errors::Wrap(read.error().err, read.error().reading
                                                   ? "mongostore: sonuçlar okunamadı"
                                                   : "mongostore: " + o.parents_words +
                                                         " listelenemedi"));
  }
  // A thousand ids a command keeps each one far below the server's size limit.
  constexpr std::size_t kIdsPerDelete = 1000;
  const std::vector<std::string> ids(orphaned.begin(), orphaned.end());
  std::int64_t removed = 0;
  // With 2500 ids the ranges are 0 to 1000, 1000 to 2000 and 2000 to 2500; the min keeps the last
  // end inside the vector.
  for (std::size_t at = 0; at < ids.size(); at += kIdsPerDelete) {
    const std::vector<std::string> part(
        ids.begin() + static_cast<std::ptrdiff_t>(at),
        ids.begin() + static_cast<std::ptrdiff_t>(std::min(ids.size(), at + kIdsPerDelete)));
    auto r = children.DeleteMany(ctx, Doc().Sub(field, Doc().Strs("$in", part)));
    if (!r) {
      // Batches already deleted stay deleted and their count is not reported; a later run groups
      // afresh and finds what is left.
      return Fail(errors::Wrap(r.error(), "mongostore: " + o.children_words + " silinemedi"));
    }
    removed += r->deleted;
  }
  return removed;
}

}  // namespace kuvo::mongostore
