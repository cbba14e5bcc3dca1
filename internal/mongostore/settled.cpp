#include "internal/mongostore/settled.hpp"

#include <functional>
#include <optional>

#include "internal/storage/readback.hpp"

namespace kuvo::mongostore {

using storage::Doc;
using storage::WriteCounts;

namespace {

// A write's counts once settled: `fate` is its reply's error, or no error when it had its reply;
// a failure that leaves the fate open is read back (`kept` says whether the write shows) until
// the write is found, can no longer land or `settle_by` has passed. `settled` is what the
// counts are when a read-back found it.
Result<WriteCounts> settleCounts(const Context& ctx, Context::Clock::time_point settle_by,
                                 Result<WriteCounts> fate, const WriteCounts& settled,
                                 const std::function<Result<bool>(const Context&)>& kept) {
  if (fate || !errors::Is(fate.error(), storage::ErrUnavailable)) return fate;
  if (Error err = storage::Settle(ctx, settle_by, fate.error(), kept)) return Fail(err);
  return settled;
}

// What reading back a change of one record found.
enum class Found {
  kNothing,  // the record without the change, yet
  kShows,    // the record with the change
  kGone,     // no record: removed meanwhile, it takes no change, whenever this one lands
};

// settleCounts for a change of one record: matched 1 once it shows, none once the record is gone.
Result<WriteCounts> settleChange(const Context& ctx, Context::Clock::time_point settle_by,
                                 Result<WriteCounts> fate,
                                 const std::function<Result<Found>(const Context&)>& read) {
  Found found = Found::kNothing;
  auto settled = settleCounts(ctx, settle_by, std::move(fate), WriteCounts{.matched = 1},
                              [&](const Context& rctx) -> Result<bool> {
                                auto f = read(rctx);
                                if (!f) return Fail(f.error());
                                found = *f;
                                return found != Found::kNothing;
                              });
  if (settled && found == Found::kGone) return WriteCounts{};
  return settled;
}

}  // namespace

Error InsertSettled(const Context& ctx, const storage::Collection& coll, const Doc& doc,
                    const Doc& key) {
  const auto settle_by = storage::SettleBy(coll.Timeout());
  Error inserted = coll.InsertOne(ctx, doc);
  if (!inserted) return {};
  // The database answered that the id is taken: this write is not kept, and the record under the
  // id, whoever's, is another write's.
  if (storage::IsDuplicateKey(inserted)) return inserted;
  // The insert may have been carried out with its reply lost, or still be on its way; under its
  // id and owner it is this write, or the same record sent before.
  return storage::Settle(ctx, settle_by, inserted, [&](const Context& rctx) -> Result<bool> {
    auto n = coll.Count(rctx, key);
    if (!n) return Fail(n.error());
    return *n > 0;
  });
}

Result<WriteCounts> ReplaceSettled(const Context& ctx, const storage::Collection& coll,
                                   const Doc& key, const Doc& doc) {
  const auto settle_by = storage::SettleBy(coll.Timeout());
  return settleChange(ctx, settle_by, coll.ReplaceOne(ctx, key, doc),
                      [&](const Context& rctx) -> Result<Found> {
                        auto back = coll.FindOne(rctx, key);
                        if (!back) return Fail(back.error());
                        if (!*back) return Found::kGone;
                        // The whole record, times included, so an earlier write of other
                        // content is not taken for this one.
                        return bson_equal((*back)->Get(), doc.Get()) ? Found::kShows
                                                                      : Found::kNothing;
                      });
}

Result<WriteCounts> UpdateSettled(const Context& ctx, const storage::Collection& coll,
                                  const Doc& key, const Doc& update, const Doc& applied) {
  const auto settle_by = storage::SettleBy(coll.Timeout());
  return settleChange(ctx, settle_by, coll.UpdateOne(ctx, key, update),
                      [&](const Context& rctx) -> Result<Found> {
                        auto shows = coll.Count(rctx, applied);
                        if (!shows) return Fail(shows.error());
                        if (*shows > 0) return Found::kShows;
                        auto there = coll.Count(rctx, key);
                        if (!there) return Fail(there.error());
                        return *there == 0 ? Found::kGone : Found::kNothing;
                      });
}

}  // namespace kuvo::mongostore
