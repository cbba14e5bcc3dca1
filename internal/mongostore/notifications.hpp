#pragma once

// Notifications in the "notifications" collection: one document per message, question or
// answer, seen by both parties. Expiry is judged here against the clock, never left to the
// database's expiry index, which removes expired questions only about once a minute.

#include <optional>

#include "internal/notify/notify.hpp"
#include "internal/storage/storage.hpp"
#include "pkg/timefmt/timefmt.hpp"

namespace kuvo::mongostore {

class NotifyRepo final : public notify::Repository,
                         public notify::UnreadCounter,
                         public notify::PendingLister {
 public:
  // The clock judges expiry; the system clock when none is given.
  explicit NotifyRepo(storage::Collection coll, const timefmt::Clock* clock = nullptr);

  // The insert is settled (InsertSettled): one whose reply is lost is read back by the id and
  // sender, within the store's time-out and ctx's deadline; an id taken already is refused with
  // notify::ErrDuplicateID; one that cannot be told in time is of unknown outcome.
  Result<notify::Message> Create(const Context& ctx, const notify::Message& m) override;
  Result<notify::Message> Get(const Context& ctx, const std::string& id) override;
  // At most Limit messages, 50 when Limit is 0 or less.
  Result<notify::Page> List(const Context& ctx, const std::string& user_id,
                            const notify::Filter& f) override;
  // Sets readAt at every call, so a second read moves the time. A mark whose reply is lost is
  // read back within the store's time-out and ctx's deadline: the message is read once it shows
  // a read time no later than `at` (this mark's or an earlier one's), and is answered as read
  // back; found gone, the mark matched nothing; one that cannot be told in time is of unknown
  // outcome (storage::ErrOutcomeUnknown).
  Result<notify::Message> MarkRead(const Context& ctx, const std::string& user_id,
                                   const std::string& id, timefmt::Time at) override;
  // The claim is one find-and-modify, then the answer is inserted under an id that comes from
  // the question's, so a question never gets a second answer. An insert that reports a failure
  // is settled by reading the answer back: found, it counts as stored; known to be missing, the
  // claim is undone; unknown, the claim stays, and the next answer to the question settles it.
  // A claim that reports a failure is settled by reading the question back the same way, so a
  // claim that landed gets its answer. A question claimed without an answer takes the next one,
  // whose claim is settled the same way; an answer that loses that claim to another, or finds the
  // claim taken back, looks again, so the same answer sent while another's write is on its way
  // is never refused: it gets the kept answer, or is of unknown outcome once its time is up.
  // An answer repeated with the stored text gets the stored one, not Stored; an answer whose
  // insert reply was lost is Stored once the answer read back is its own (it carries its time).
  // Everything, read-backs included, ends by ctx's deadline and within the store's time-out.
  Result<notify::Answered> Answer(const Context& ctx, const std::string& user_id,
                                  const std::string& question_id, std::string_view answer,
                                  std::string_view answerer_name, timefmt::Time at) override;
  Result<int> CountPending(const Context& ctx, const std::string& user_id) override;
  Result<int> CountSentWindow(const Context& ctx, const std::string& user_id,
                              timefmt::Time start) override;
  // Settled (storage::Collection::Delete): a delete whose reply is lost is done once the
  // message is found gone.
  Error Delete(const Context& ctx, const std::string& user_id, const std::string& id) override;
  // These two end by ctx's deadline or after 3 seconds, whichever comes first.
  int UnreadCount(const Context& ctx, const std::string& user_id) override;
  std::vector<notify::Message> PendingQuestions(const Context& ctx,
                                                const std::string& user_id) override;

 private:
  // The answer to an open question the caller has claimed (before: the question as it was).
  // An insert that reports a failure is settled by `until`, whether or not the caller waits.
  Result<notify::Answered> storeAnswer(const Context& ctx, const notify::Message& before,
                                       const std::string& text, std::string_view answerer_name,
                                       timefmt::Time at, Context::Clock::time_point until);
  // An answer whose claim failed with `failed`: the claim is read back until `until`. Claimed by
  // this answer, the answer is stored; claimed by another or no longer open, the answer goes on
  // as one whose claim matched nothing; still open, it fails once the claim can no longer land,
  // and is unknown before.
  std::optional<Result<notify::Answered>> settleClaim(const Context& ctx,
                                                      const std::string& user_id,
                                                      const std::string& question_id,
                                                      const std::string& text,
                                                      std::string_view answerer_name,
                                                      timefmt::Time at,
                                                      Context::Clock::time_point until,
                                                      const Error& failed);
  // An answer whose claim matched nothing: the refusal, or the outcome of an earlier answer
  // to the question that was cut off before its caller heard of it. None when the question's
  // claim moved on while this answer looked (another answer took it over, or it was taken back)
  // and nothing is stored yet: the answer then goes round again.
  std::optional<Result<notify::Answered>> answerUnclaimed(const Context& ctx,
                                                          const std::string& user_id,
                                                          const std::string& question_id,
                                                          const std::string& text,
                                                          std::string_view answerer_name,
                                                          timefmt::Time at,
                                                          Context::Clock::time_point until);
  // For a write that matched nothing: ErrNotFound when the id is unknown (or the lookup
  // fails), ErrNotOwner when the message exists.
  Error missingOrForeign(const Context& ctx, const std::string& id) const;

  storage::Collection coll_;
  const timefmt::Clock* clock_;
};

}  // namespace kuvo::mongostore
