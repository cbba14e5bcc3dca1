/*
 * Covers persona profiles on three levels: the cleaning and validation that New applies to an
 * input, the Service that stores profiles and finds them by user, and the in-memory repository and
 * JSON form beneath it. Tests of the service build a Fixture, whose fake clock starts at at(0), so
 * timestamps can be compared exactly. Small builders supply input that passes validation, leaving
 * a test to vary just what it is about. Messages and JSON are compared as literal text, so
 * rewording them in the tested code fails these tests.
 */
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "internal/persona/persona.hpp"

namespace kuvo::persona {
namespace {

using std::chrono::seconds;

// Times are offsets in seconds from one fixed moment, so at(60) is exactly a minute after at(0).
timefmt::Time at(int secs) { return timefmt::Time{} + seconds(1'700'000'000 + secs); }

// Repeats whole units, not bytes: 80 times "ş" is 80 letters but 160 bytes in UTF-8, which the
// limit tests depend on.
std::string repeat(std::string_view unit, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += unit;
  return out;
}

// The ids u0 to u(n-1) are distinct, so removing duplicates cannot shrink the list below n.
std::vector<std::string> users(std::size_t n) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < n; ++i) out.push_back("u" + std::to_string(i));
  return out;
}

// Now stays unset here, which makes the service take the time from its clock.
ProfileInput valid(std::string name = "Muhasebe", std::vector<std::string> ids = {}) {
  return {.Name = std::move(name), .Instructions = "Kısa yaz.", .AssignedUserIDs = std::move(ids)};
}

// Keeps the order of the list, so comparing the result also checks sorting.
std::vector<std::string> names(const std::vector<Profile>& list) {
  std::vector<std::string> out;
  for (const Profile& p : list) out.push_back(p.Name);
  return out;
}

// Members are initialised in the order they are declared, and svc is built from repo, logger and
// clock, so it has to come after them.
struct Fixture {
  std::shared_ptr<timefmt::FakeClock> clock = std::make_shared<timefmt::FakeClock>(at(0));
  std::shared_ptr<MemoryRepository> repo = NewMemoryRepository();
  std::vector<std::string> lines;
  // The callback holds this Fixture's address; a copied Fixture would go on logging into the first
  // one's lines.
  std::shared_ptr<log::Logger> logger = std::make_shared<log::Logger>(
      [this](std::string_view line) { lines.emplace_back(line); });
  std::shared_ptr<Service> svc = *NewService(repo, logger, clock);
  Context ctx = Context::Background();
};

// Three spaces count as no name because the name is trimmed first. Both problems are collected in
// one error, while its message quotes just the first of them.
TEST(ValidateTest, BlankNameAndNoInstructions) {
  Result<Profile> p = New({.Name = "   ", .Instructions = ""});
  ASSERT_FALSE(p.has_value());
  const ValidationError* v = errors::As<ValidationError>(p.error());
  ASSERT_NE(v, nullptr);
  ASSERT_EQ(v->Errors.size(), 2u);
  EXPECT_EQ(v->Errors[0].Field, "name");
  EXPECT_EQ(v->Errors[0].Message, "profil adı zorunludur");
  EXPECT_EQ(v->Errors[1].Field, "instructions");
  EXPECT_EQ(v->Errors[1].Message, "davranış talimatı zorunludur");
  EXPECT_EQ(p.error().Message(), "persona: geçersiz (name: profil adı zorunludur)");
  EXPECT_TRUE(IsValidation(p.error()));
  // A caller may add context to an error before classifying it, so the check has to see through
  // the wrapper.
  EXPECT_TRUE(IsValidation(errors::Wrap(p.error(), "kaydedilemedi")));
  EXPECT_FALSE(IsValidation(ErrNotFound));
  // With no field errors to quote, the part in parentheses is left out.
  EXPECT_EQ(Invalid({}).Message(), "persona: geçersiz");
}

// Limits are tried at the last accepted value and one above it. The multi-byte letters prove the
// unit: a name of 80 "ş" takes 160 bytes and must pass, which a byte count would refuse.
TEST(ValidateTest, Limits) {
  struct Case {
    std::string name;
    ProfileInput in;
    std::string field, message;  // empty: accepted
  } cases[] = {
      {"name 80", {.Name = repeat("ş", 80), .Instructions = "x"}, "", ""},
      {"name 81", {.Name = repeat("ş", 81), .Instructions = "x"}, "name", "profil adı çok uzun"},
      {"role 200", {.Name = "n", .Role = repeat("ğ", 200), .Instructions = "x"}, "", ""},
      {"role 201", {.Name = "n", .Role = repeat("ğ", 201), .Instructions = "x"}, "role",
       "rol tanımı çok uzun"},
      {"instructions 4000", {.Name = "n", .Instructions = repeat("ı", 4000)}, "", ""},
      {"instructions 4001", {.Name = "n", .Instructions = repeat("ı", 4001)}, "instructions",
       "davranış talimatı çok uzun"},
      {"notes 1000", {.Name = "n", .Instructions = "x", .Notes = repeat("ü", 1000)}, "", ""},
      {"notes 1001", {.Name = "n", .Instructions = "x", .Notes = repeat("ü", 1001)}, "notes",
       "not çok uzun"},
      {"trimmed before counting", {.Name = "  " + repeat("a", 80) + "\n", .Instructions = "x"},
       "", ""},
      {"500 users", {.Name = "n", .Instructions = "x", .AssignedUserIDs = users(500)}, "", ""},
      {"501 users", {.Name = "n", .Instructions = "x", .AssignedUserIDs = users(501)},
       "assignedUserIds", "çok fazla kullanıcı atanmış"},
  };
  for (const Case& c : cases) {
    // Puts the row's name into failure messages, since the whole table shares the assertions
    // below.
    SCOPED_TRACE(c.name);
    Result<Profile> p = New(c.in);
    if (c.field.empty()) {
      // GoogleTest evaluates the streamed text only on failure, so error() is not called on a
      // Result that holds a value.
      EXPECT_TRUE(p.has_value()) << p.error().Message();
      continue;
    }
    ASSERT_FALSE(p.has_value());
    const ValidationError* v = errors::As<ValidationError>(p.error());
    ASSERT_NE(v, nullptr);
    // Exactly one error is expected, so breaking one limit must not bring in complaints about
    // other fields.
    ASSERT_EQ(v->Errors.size(), 1u);
    EXPECT_EQ(v->Errors[0].Field, c.field);
    EXPECT_EQ(v->Errors[0].Message, c.message);
  }
}

// Validate runs on a hand-built Profile, without New's trimming. The order of the errors matters
// because the error message quotes the first one.
TEST(ValidateTest, EveryBrokenRuleIsListedInOrder) {
  Profile p{.Name = repeat("a", 81), .Role = repeat("a", 201), .Instructions = "",
            .Notes = repeat("a", 1001), .AssignedUserIDs = users(501)};
  Error err = p.Validate();
  const ValidationError* v = errors::As<ValidationError>(err);
  ASSERT_NE(v, nullptr);
  std::vector<std::string> fields;
  for (const FieldError& f : v->Errors) fields.push_back(f.Field);
  EXPECT_EQ(fields, (std::vector<std::string>{"name", "role", "instructions", "notes",
                                              "assignedUserIds"}));
}

// Ids are trimmed, blanks dropped, and the first occurrence fixes the position: " b " and the
// later "b" become a single entry at the front, and "a\t" folds into "a".
TEST(NormalizeTest, UserIds) {
  EXPECT_EQ(NormalizeIDs({" b ", "a", "", "  ", "b", "a\t", "c"}),
            (std::vector<std::string>{"b", "a", "c"}));
  // 501 raw entries that reduce to 500 distinct ids are accepted.
  std::vector<std::string> raw = users(500);
  // Equals u7 once trimmed, which the list already holds, so the limit must be applied after
  // cleaning.
  raw.push_back(" u7 ");
  Result<Profile> p = New({.Name = "n", .Instructions = "x", .AssignedUserIDs = raw});
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(p->AssignedUserIDs.size(), 500u);
}

// The given Now becomes both timestamps, so a new profile starts with equal CreatedAt and
// UpdatedAt.
TEST(ProfileTest, NewTrimsAndStamps) {
  Result<Profile> p = New({.Name = " Ad ", .Role = " Rol ", .Instructions = "\nTalimat\n",
                           .Notes = " Not ", .AssignedUserIDs = {" u1 "}, .Now = at(9)});
  ASSERT_TRUE(p.has_value());
  // Just the prefix is checked; the test fixes nothing about the rest of the generated id.
  EXPECT_TRUE(p->ID.starts_with("per_"));
  EXPECT_EQ(p->Name, "Ad");
  EXPECT_EQ(p->Role, "Rol");
  EXPECT_EQ(p->Instructions, "Talimat");
  EXPECT_EQ(p->Notes, "Not");
  EXPECT_EQ(p->AssignedUserIDs, std::vector<std::string>{"u1"});
  EXPECT_EQ(p->CreatedAt, at(9));
  EXPECT_EQ(p->UpdatedAt, at(9));
}

TEST(ServiceTest, CreateUsesTheClockWhenNoTimeGiven) {
  Fixture f;
  Result<Profile> p = f.svc->Create(f.ctx, valid());
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(p->CreatedAt, at(0));
  Result<Profile> given = f.svc->Create(f.ctx, {.Name = "n", .Instructions = "x", .Now = at(50)});
  EXPECT_EQ(given->CreatedAt, at(50));
  // A validation error stores nothing.
  EXPECT_TRUE(IsValidation(f.svc->Create(f.ctx, {.Name = "n"}).error()));
  EXPECT_EQ(f.svc->List(f.ctx)->size(), 2u);
}

// Update replaces the content but keeps ID and CreatedAt, and the lookup by user has to follow the
// new assignment. bob is no longer assigned, so his list becomes empty, while alice still sees
// both profiles.
TEST(ServiceTest, UpdateKeepsIdentityAndReindexes) {
  Fixture f;
  Profile p = *f.svc->Create(f.ctx, valid("Satış", {"alice", "bob"}));
  // alice also has this profile, so the checks can tell the removal of one profile from the loss
  // of her whole entry.
  Profile other = *f.svc->Create(f.ctx, valid("Destek", {"alice"}));

  // Without this step UpdatedAt would equal CreatedAt, and the check could not tell whether Update
  // had set it.
  f.clock->Advance(seconds(60));
  Result<Profile> up = f.svc->Update(f.ctx, p.ID, valid("Satış 2", {"alice"}));
  ASSERT_TRUE(up.has_value());
  EXPECT_EQ(up->ID, p.ID);
  EXPECT_EQ(up->CreatedAt, at(0));
  EXPECT_EQ(up->UpdatedAt, at(60));
  EXPECT_TRUE(f.svc->ByUser(f.ctx, "bob")->empty());
  EXPECT_EQ(names(*f.svc->ByUser(f.ctx, "alice")), (std::vector<std::string>{"Destek", "Satış 2"}));

  ProfileInput timed = valid("Satış 3", {"carol"});
  // An explicit time wins over the clock, which stands at at(60) here.
  timed.Now = at(500);
  EXPECT_EQ(f.svc->Update(f.ctx, p.ID, timed)->UpdatedAt, at(500));
  EXPECT_EQ(names(*f.svc->ByUser(f.ctx, "carol")), std::vector<std::string>{"Satış 3"});
  EXPECT_EQ(names(*f.svc->ByUser(f.ctx, "alice")), std::vector<std::string>{"Destek"});

  // An invalid change stores nothing.
  EXPECT_TRUE(IsValidation(f.svc->Update(f.ctx, other.ID, {.Name = ""}).error()));
  EXPECT_EQ(f.repo->Get(f.ctx, other.ID)->Name, "Destek");

  EXPECT_TRUE(errors::Is(f.svc->Update(f.ctx, "per_yok", valid()).error(), ErrNotFound));
  // The missing profile is reported before the input is looked at.
  EXPECT_TRUE(errors::Is(f.svc->Update(f.ctx, "per_yok", {}).error(), ErrNotFound));
}

// Delete returns an Error that converts to false on success, hence ASSERT_FALSE. Repeating it for
// the same ID gives ErrNotFound instead of passing quietly.
TEST(ServiceTest, DeleteDropsTheProfileFromItsUsers) {
  Fixture f;
  Profile p = *f.svc->Create(f.ctx, valid("A", {"alice"}));
  ASSERT_FALSE(f.svc->Delete(f.ctx, p.ID));
  EXPECT_TRUE(f.svc->ByUser(f.ctx, "alice")->empty());
  EXPECT_TRUE(errors::Is(f.svc->Delete(f.ctx, p.ID), ErrNotFound));
  EXPECT_TRUE(errors::Is(f.repo->Get(f.ctx, p.ID).error(), ErrNotFound));
}

// Names are ordered by byte value, so capitals come before small letters: "a", "B", "A" comes back
// as "A", "B", "a".
TEST(ServiceTest, ListOrder) {
  Fixture f;
  for (const char* n : {"a", "B", "A"}) f.svc->Create(f.ctx, valid(n, {"u"}));
  EXPECT_EQ(names(*f.svc->List(f.ctx)), (std::vector<std::string>{"A", "B", "a"}));
  EXPECT_EQ(names(*f.svc->ByUser(f.ctx, "u")), (std::vector<std::string>{"A", "B", "a"}));

  // Equal names come in id order from the in-memory store.
  MemoryRepository repo;
  // Goes straight to a repository because the service generates ids itself. Adding them as c, a, b
  // rules out insertion order as the tie-break.
  for (const char* id : {"per_c", "per_a", "per_b"}) {
    ASSERT_TRUE(repo.Create(f.ctx, {.ID = id, .Name = "Aynı"}).has_value());
  }
  std::vector<Profile> listed = *repo.List(f.ctx);
  std::vector<std::string> ids;
  for (const Profile& p : listed) ids.push_back(p.ID);
  EXPECT_EQ(ids, (std::vector<std::string>{"per_a", "per_b", "per_c"}));
}

// A refused duplicate must leave the first record, named "x", untouched. An unknown user gives an
// empty list, whereas an unknown profile id is an error.
TEST(MemoryRepositoryTest, DuplicateIdAndMissing) {
  MemoryRepository repo;
  Context ctx = Context::Background();
  ASSERT_TRUE(repo.Create(ctx, {.ID = "per_1", .Name = "x"}).has_value());
  Result<Profile> dup = repo.Create(ctx, {.ID = "per_1", .Name = "y"});
  ASSERT_FALSE(dup.has_value());
  EXPECT_EQ(dup.error().Message(), "persona: kimlik zaten var");
  EXPECT_EQ(repo.Get(ctx, "per_1")->Name, "x");
  EXPECT_TRUE(errors::Is(repo.Update(ctx, {.ID = "per_2"}).error(), ErrNotFound));
  EXPECT_TRUE(repo.GetByUser(ctx, "")->empty());
  EXPECT_TRUE(repo.GetByUser(ctx, "kimse")->empty());
}

// Changes made to the argument after Create, or to results of Get and List, must not reach the
// store. Shared records would let a caller alter data without Update and leave the lookup by user
// out of step.
TEST(MemoryRepositoryTest, RecordsAreCopiedInAndOut) {
  MemoryRepository repo;
  Context ctx = Context::Background();
  Profile p{.ID = "per_1", .Name = "x", .AssignedUserIDs = {"alice"}};
  ASSERT_TRUE(repo.Create(ctx, p).has_value());
  p.AssignedUserIDs.push_back("bob");
  p.Name = "oynandı";

  Profile got = *repo.Get(ctx, "per_1");
  got.AssignedUserIDs[0] = "mallory";
  got.Name = "oynandı";
  std::vector<Profile> listed = *repo.List(ctx);
  listed[0].AssignedUserIDs.clear();

  Profile again = *repo.Get(ctx, "per_1");
  EXPECT_EQ(again.Name, "x");
  EXPECT_EQ(again.AssignedUserIDs, std::vector<std::string>{"alice"});
  EXPECT_TRUE(repo.GetByUser(ctx, "bob")->empty());
  EXPECT_EQ(repo.GetByUser(ctx, "alice")->size(), 1u);
}

// A store that counts calls and can be made to fail.
class FakeRepo : public MemoryRepository {
 public:
  std::atomic<int> by_user_calls{0};
  // Empty means no failure; once set, later GetByUser calls fail with it while the other
  // operations keep working.
  Error fail;
  Result<std::vector<Profile>> GetByUser(const Context& ctx, const std::string& user) override {
    // Counted before the failure check, so failed calls count as well.
    ++by_user_calls;
    if (fail) return Fail(fail);
    // The qualified name runs the base version; an unqualified call would enter this override
    // again without end.
    return MemoryRepository::GetByUser(ctx, user);
  }
};

// Active gives a plain list, so a store failure shows up as an empty list plus one warning, and
// the chat can go on without profiles.
TEST(ServiceTest, Active) {
  Fixture f;
  auto repo = std::make_shared<FakeRepo>();
  Service svc(repo, f.logger, f.clock);
  ASSERT_TRUE(svc.Create(f.ctx, valid("A", {"alice"})).has_value());

  EXPECT_EQ(names(svc.Active(f.ctx, "alice")), std::vector<std::string>{"A"});
  EXPECT_EQ(repo->by_user_calls.load(), 1);
  EXPECT_TRUE(svc.Active(f.ctx, "  \t").empty());
  EXPECT_EQ(repo->by_user_calls.load(), 1);  // blank ids never reach the store
  // The id goes to the store as passed, so a padded id matches nothing.
  EXPECT_TRUE(svc.Active(f.ctx, " alice").empty());
  // Finding no profile is not a failure, so nothing has been logged so far.
  EXPECT_TRUE(f.lines.empty());

  repo->fail = errors::New("depo kapalı");
  EXPECT_TRUE(svc.Active(f.ctx, "alice").empty());
  // One failure gives one line; ASSERT also protects the f.lines[0] lookups below.
  ASSERT_EQ(f.lines.size(), 1u);
  EXPECT_NE(f.lines[0].find("level=WARN"), std::string::npos) << f.lines[0];
  EXPECT_NE(f.lines[0].find("msg=\"kullanıcı profili okunamadı (sohbet profil kuralları "
                            "olmadan devam ediyor)\""),
            std::string::npos)
      << f.lines[0];
  EXPECT_NE(f.lines[0].find("kullanıcı=alice err=\"depo kapalı\""), std::string::npos)
      << f.lines[0];

  // Without a logger the failure is silent; without a repository there is nothing.
  Service quiet(repo, nullptr);
  // repo is still set to fail, so this takes the error path with a null logger.
  EXPECT_TRUE(quiet.Active(f.ctx, "alice").empty());
  EXPECT_TRUE(Service().Active(f.ctx, "alice").empty());
}

// NewService refuses a null repository at once, while a default-constructed Service reports the
// lack on each of these calls, with a different message.
TEST(ServiceTest, MissingRepository) {
  Result<std::shared_ptr<Service>> made = NewService(nullptr, nullptr);
  ASSERT_FALSE(made.has_value());
  EXPECT_EQ(made.error().Message(), "persona: depo zorunludur");

  Service none;
  Context ctx = Context::Background();
  const std::string want = "persona: depo yapılandırılmamış";
  EXPECT_EQ(none.List(ctx).error().Message(), want);
  EXPECT_EQ(none.Create(ctx, valid()).error().Message(), want);
  EXPECT_EQ(none.Update(ctx, "per_1", valid()).error().Message(), want);
  EXPECT_EQ(none.Delete(ctx, "per_1").Message(), want);
  EXPECT_EQ(none.ByUser(ctx, "alice").error().Message(), want);
}

// ordered_json keeps insertion order, where plain json would sort the keys. An empty user list is
// written as null, empty strings stay, and times carry no trailing zeros: 2500 ms gives "02.5Z"
// and 1 s has no fraction.
TEST(JsonTest, Profile) {
  Profile p{.ID = "per_1", .Name = "Ad", .Role = "", .Instructions = "Kısa <yaz>",
            .Notes = "", .CreatedAt = timefmt::Time{} + seconds(1),
            .UpdatedAt = timefmt::Time{} + std::chrono::milliseconds(2500)};
  EXPECT_EQ(nlohmann::ordered_json(p).dump(),
            R"({"id":"per_1","name":"Ad","role":"","instructions":"Kısa <yaz>","notes":"",)"
            R"("assignedUserIds":null,"createdAt":"1970-01-01T00:00:01Z",)"
            R"("updatedAt":"1970-01-01T00:00:02.5Z"})");
  p.AssignedUserIDs = {"a", "b"};
  EXPECT_NE(nlohmann::ordered_json(p).dump().find(R"("assignedUserIds":["a","b"])"),
            std::string::npos);
  EXPECT_EQ(nlohmann::ordered_json(FieldError{"name", "x"}).dump(),
            R"({"field":"name","message":"x"})");

  // A profile created with no user ids comes back with the list absent.
  Fixture f;
  Profile stored = *f.svc->Create(f.ctx, valid());
  EXPECT_EQ(nlohmann::ordered_json(*f.repo->Get(f.ctx, stored.ID))["assignedUserIds"],
            nlohmann::ordered_json(nullptr));
}

// Threads change only profiles they created, so the final counts are exact. A profile starts under
// me and shared, Update leaves it under me alone, and the 20 even rounds of 40 delete theirs. That
// leaves 20 for each thread's user, 160 in total and none for shared.
TEST(MemoryRepositoryTest, ConcurrentUse) {
  Fixture f;
  constexpr int kThreads = 8;
  constexpr int kRounds = 40;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop changes it while threads run; f may be captured by
    // reference since the threads are joined before it goes away.
    threads.emplace_back([&, t] {
      const std::string me = "user" + std::to_string(t);
      for (int i = 0; i < kRounds; ++i) {
        Result<Profile> p = f.svc->Create(f.ctx, valid("P" + std::to_string(i), {me, "shared"}));
        if (!p) continue;
        f.svc->Active(f.ctx, "shared");
        f.svc->Update(f.ctx, p->ID, valid("Q" + std::to_string(i), {me}));
        f.svc->List(f.ctx);
        if (i % 2 == 0) f.svc->Delete(f.ctx, p->ID);
      }
    });
  }
  // The counts are final only after the joins, and destroying a std::thread that is still joinable
  // ends the program.
  for (std::thread& th : threads) th.join();

  EXPECT_TRUE(f.svc->Active(f.ctx, "shared").empty());
  for (int t = 0; t < kThreads; ++t) {
    EXPECT_EQ(f.svc->Active(f.ctx, "user" + std::to_string(t)).size(),
              static_cast<std::size_t>(kRounds / 2));
  }
  EXPECT_EQ(f.svc->List(f.ctx)->size(), static_cast<std::size_t>(kThreads * kRounds / 2));
}

}  // namespace
}  // namespace kuvo::persona
