#pragma once

// Writes that are settled before anyone is told of them: a write whose reply did not come (it
// may have been carried out, or still be on its way) is read back, within the store's time-out
// of its start and ctx's deadline (storage::Settle), until the record shows whether it holds what
// was written. Found, the write is saved; not found, it failed only once it can no longer land;
// otherwise its outcome is unknown (storage::ErrOutcomeUnknown). Only a failure that leaves the
// fate open (storage::ErrUnavailable) is read back: any other is the database's own answer.

#include "internal/storage/storage.hpp"

namespace kuvo::mongostore {

// Inserts doc, a new record under an id the server chose, read back by `key` (its id and
// owner). No error when the record is stored; the insert's error when it is not and can no
// longer be, at once when the database refused the id as taken (storage::IsDuplicateKey).
Error InsertSettled(const Context& ctx, const storage::Collection& coll, const storage::Doc& doc,
                    const storage::Doc& key);

// Replaces the record `key` names with doc, read back by `key`: kept when the stored record is
// doc itself. A record found gone is answered as a replace that matched nothing.
Result<storage::WriteCounts> ReplaceSettled(const Context& ctx, const storage::Collection& coll,
                                            const storage::Doc& key, const storage::Doc& doc);

// Applies `update` to the record `key` names, read back by `applied`, a filter that matches the
// record only once it holds what the update set. A record found gone is answered as an update
// that matched nothing.
Result<storage::WriteCounts> UpdateSettled(const Context& ctx, const storage::Collection& coll,
                                           const storage::Doc& key, const storage::Doc& update,
                                           const storage::Doc& applied);

// Deletes go through storage::Collection::Delete, settled the same way and final once told
// done.

}  // namespace kuvo::mongostore
