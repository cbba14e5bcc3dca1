#include "internal/storage/unknown_creates.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <map>

namespace kuvo::storage {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

struct made {
  std::string id;
  friend bool operator==(const made&, const made&) = default;
};

// A store of records by id, whose next inserts fail as a test says.
struct record {
  std::string id;
  std::string body;
};
const Error kTaken = errors::New("depo: bu kimlik zaten var");

struct fakeStore {
  std::map<std::string, record> kept;
  std::deque<Error> failures;  // the next inserts' errors; an empty error lets one through
  Error read_failure;
  int made_ids = 0;

  CreateSteps<record, made> steps(const std::string& body) {
    return {.make = [this, body](const made* again) {
              return record{again ? again->id : "id" + std::to_string(++made_ids), body};
            },
            .chosen = [](const record& r) { return made{r.id}; },
            .insert = [this](const record& r) -> Error {
              if (!failures.empty()) {
                Error e = failures.front();
                failures.pop_front();
                if (e) return e;
              }
              if (kept.contains(r.id)) return errors::Wrap(kTaken, "eklenemedi");
              kept[r.id] = r;
              return {};
            },
            .taken = kTaken,
            .stored = [this, body](const record& r) -> Result<std::optional<record>> {
              if (read_failure) return Fail(read_failure);
              auto it = kept.find(r.id);
              if (it == kept.end() || it->second.body != body) return std::nullopt;
              return it->second;
            }};
  }
};

const Error kUnknown = errors::WithCause("kayıt eklenemedi (bilinmiyor)", ErrOutcomeUnknown);
const Error kNotSent = errors::Wrap(ErrNotSent, "kayıt eklenemedi");

// A create answered unknown is remembered; the same one sent again is stored under the same id
// whatever became of the first, answered as found when the first landed, and told unknown while
// it is still on its way; only then is it forgotten.
TEST(UnknownCreates, TheSameCreateSentAgainIsStoredUnderTheSameId) {
  struct step {
    const char* name;
    Error failure;           // what the second send's insert meets first, if anything
    bool first_landed;       // the first is stored before the second is sent
    bool read_fails;         // the read-back of a taken id fails
    const char* answer;      // the id answered, or null for a failure
    bool unknown;            // the failure is told unknown
    std::size_t remembered;  // entries left
  };
  const step steps[] = {
      {"the first never landed", {}, false, false, "id1", false, 0},
      {"the first landed: found", {}, true, false, "id1", false, 0},
      {"the first landed, the read-back fails", {}, true, true, nullptr, true, 1},
      {"sent again and not sent", kNotSent, false, false, nullptr, true, 1},
      {"sent again and unknown again", kUnknown, false, false, nullptr, true, 1},
  };
  for (const step& s : steps) {
    SCOPED_TRACE(s.name);
    UnknownCreates<made> creates;
    fakeStore store;
    store.failures = {kUnknown};
    auto first = creates.Create("ayşe", "fp", store.steps("gövde"));
    ASSERT_FALSE(first);
    EXPECT_TRUE(errors::Is(first.error(), ErrOutcomeUnknown));
    ASSERT_EQ(creates.Find("ayşe", "fp"), made{"id1"});
    EXPECT_EQ(creates.Find("ayşe", "fp2"), std::nullopt) << "another body";
    EXPECT_EQ(creates.Find("bora", "fp"), std::nullopt) << "another account";

    if (s.first_landed) store.kept["id1"] = {"id1", "gövde"};
    if (s.read_fails) store.read_failure = errors::Wrap(ErrUnavailable, "okunamadı");
    if (s.failure) store.failures = {s.failure};
    auto again = creates.Create("ayşe", "fp", store.steps("gövde"));
    if (s.answer) {
      ASSERT_TRUE(again) << again.error().Message();
      EXPECT_EQ(again->id, s.answer);
    } else {
      ASSERT_FALSE(again);
      EXPECT_EQ(errors::Is(again.error(), ErrOutcomeUnknown), s.unknown) << again.error().Message();
    }
    EXPECT_EQ(store.kept.size(), s.first_landed || s.answer ? 1u : 0u);
    EXPECT_EQ(creates.Size(), s.remembered);
  }
}

// The id remembered holds another record (not the account's, or not what was asked for): the
// create is made anew under a new id.
TEST(UnknownCreates, AnIdHoldingAnotherRecordIsNotTheCreates) {
  UnknownCreates<made> creates;
  fakeStore store;
  store.failures = {kUnknown};
  ASSERT_FALSE(creates.Create("ayşe", "fp", store.steps("gövde")));
  store.kept["id1"] = {"id1", "başka"};
  auto again = creates.Create("ayşe", "fp", store.steps("gövde"));
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_EQ(again->id, "id2");
  EXPECT_EQ(store.kept["id1"].body, "başka");
  EXPECT_EQ(creates.Size(), 0u);
}

// An entry is kept for its time from the last unknown answer; forgetting it takes the entry that
// holds the same choices only; the per-account and total bounds make the oldest of the account
// holding the most give way.
TEST(UnknownCreates, EntriesEndWithTheirTimeAndWithinTheirBounds) {
  Clock::time_point now = Clock::now();
  UnknownCreates<made> creates([&] { return now; }, 10min, 2, 3);
  creates.Remember("a", "1", {"a1"});
  now += 6min;
  creates.Remember("a", "2", {"a2"});
  creates.Forget("a", "2", {"başka"});
  EXPECT_EQ(creates.Find("a", "2"), made{"a2"});
  now += 4min;
  EXPECT_EQ(creates.Find("a", "1"), std::nullopt) << "ten minutes old";
  EXPECT_EQ(creates.Find("a", "2"), made{"a2"});
  creates.Remember("a", "2", {"a2"});  // unknown again: kept ten minutes from now
  now += 9min;
  EXPECT_EQ(creates.Find("a", "2"), made{"a2"});

  creates.Remember("a", "3", {"a3"});
  creates.Remember("a", "4", {"a4"});
  EXPECT_EQ(creates.Find("a", "2"), std::nullopt) << "the account's oldest gave way";
  creates.Remember("b", "1", {"b1"});
  creates.Remember("c", "1", {"c1"});
  EXPECT_EQ(creates.Size(), 3u);
  EXPECT_EQ(creates.Find("a", "3"), std::nullopt) << "the oldest of the account holding the most";
  EXPECT_EQ(creates.Find("a", "4"), made{"a4"});
  EXPECT_EQ(creates.Find("b", "1"), made{"b1"});
}

}  // namespace
}  // namespace kuvo::storage
