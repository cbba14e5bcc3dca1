/*
 * Runs the service against an in-memory repository, a recording bus, a fake embedder and a fake
 * clock, so that stored skills, events, embedder calls and times can be compared exactly. Each
 * test builds its own Fixture, and so shares no skills or cache entries with the others. Some
 * tests write to the repository directly to reach states the service itself would refuse. Vectors
 * serve as markers: {1, 0} comes from the Fixture's setting and another value shows that the
 * embedder was asked again.
 */
#include "internal/skill/service.hpp"

#include <gtest/gtest.h>

#include "internal/event/recording_bus.hpp"
#include "internal/skill/memory_repo.hpp"
#include "internal/skill/test_fakes.hpp"

namespace kuvo::skill {
namespace {

using nlohmann::json;
using testing::FakeChecker;
using testing::FakeEmbedder;

const Context bg = Context::Background();

// The least that passes validation, plus a tag. Its capital letter lets a test see that the skill
// was normalized, as it is stored as "rapor".
Skill input(std::string name = "report") {
  Skill s;
  s.Name = std::move(name);
  s.Description = "Aylık raporu hazırlar";
  s.Tags = {"Rapor"};
  return s;
}

struct Fixture {
  std::shared_ptr<MemoryRepo> repo = NewMemoryRepo();
  std::shared_ptr<event::testing::RecordingBus> bus =
      std::make_shared<event::testing::RecordingBus>();
  std::shared_ptr<timefmt::FakeClock> clock = std::make_shared<timefmt::FakeClock>();
  log::Capture log = log::NewCaptureLogger();
  std::shared_ptr<FakeEmbedder> embedder = std::make_shared<FakeEmbedder>();
  // Must stay below the members it is built from: they are initialized in the order declared, and
  // higher up it would be handed pointers not yet set.
  Service svc{repo, bus, log.logger, clock};

  explicit Fixture(bool with_embedder = true) {
    embedder->SetFallback({1, 0});
    if (with_embedder) svc.SetEmbedder(embedder);
  }
};

TEST(EmbeddingText, JoinsNameDescriptionTagsAndExamples) {
  Skill s = input("monthly_sales_report");
  s.Tags = {"rapor", "satış"};
  // The empty input in the middle must leave no trace, not even its separator.
  s.Examples = {{"ay sonu raporu", std::nullopt}, {"", std::nullopt}, {"özet", std::nullopt}};
  EXPECT_EQ(EmbeddingText(s),
            "monthly sales report. Aylık raporu hazırlar. Etiketler: rapor, satış. Örnek: ay "
            "sonu raporu. Örnek: özet");
  Skill bare;
  bare.Name = "x_y";
  EXPECT_EQ(EmbeddingText(bare), "x y");
}

TEST(Service, RegisterGivesFreshIdTimesAndVector) {
  Fixture f;
  Skill in = input();
  // The id, vector and creation time set here are all values Register has to throw away.
  in.ID = "skill_client";
  in.Embedding = {9, 9, 9};
  in.CreatedAt = timefmt::Time(std::chrono::seconds(5));
  auto s = f.svc.Register(bg, in);
  ASSERT_TRUE(s.has_value()) << s.error().Message();
  EXPECT_TRUE(s->ID.starts_with("skill_"));
  // The prefix "skill_" takes 6 of the 30 characters, leaving 24 for the generated part.
  EXPECT_EQ(s->ID.size(), 30u);
  EXPECT_NE(s->ID, "skill_client");
  EXPECT_EQ(s->CreatedAt, f.clock->Now());
  EXPECT_EQ(s->UpdatedAt, s->CreatedAt);
  EXPECT_EQ(s->Embedding, (std::vector<float>{1, 0}));
  EXPECT_EQ(s->Tags, (std::vector<std::string>{"rapor"}));
  // Read back from the repository, since the returned skill alone would not prove that the vector
  // was stored.
  EXPECT_EQ(f.repo->Get(bg, s->ID)->Embedding, s->Embedding);
  ASSERT_EQ(f.bus->Events().size(), 1u);
  EXPECT_EQ(f.bus->Events()[0].Type, "SkillCreated");
  EXPECT_EQ(f.bus->Events()[0].Data, (json{{"id", s->ID}, {"name", "report"}}));

  // Same name again: the store refuses it, and the event count stays at one because publishing
  // comes after storing.
  auto again = f.svc.Register(bg, input());
  EXPECT_TRUE(errors::Is(again.error(), ErrDuplicateName));
  EXPECT_EQ(f.bus->Events().size(), 1u);
}

TEST(Service, RegisterRefusesInvalidAndUnknownTools) {
  Fixture f;
  Skill in = input();
  in.Status = "active";
  in.ExecutorConfig = json{{"tool", "yok.tool"}};
  // No checker is attached yet, so the unknown tool passes; this leaves a stored skill to test
  // with once there is one.
  auto without_checker = f.svc.Register(bg, in);
  ASSERT_TRUE(without_checker.has_value());

  f.svc.SetTools(std::make_shared<FakeChecker>(std::set<std::string>{"kuvo.echo"}), nullptr);
  in.Name = "other";
  // Breaks a second rule, to show that the version error and the tool error arrive in one list,
  // the tool error last.
  in.Version = "x";
  auto refused = f.svc.Register(bg, in);
  ASSERT_FALSE(refused.has_value());
  const auto* v = errors::As<ValidationError>(refused.error());
  ASSERT_NE(v, nullptr);
  EXPECT_EQ(v->Errors, (std::vector<FieldError>{
                           {"version", "MAJOR.MINOR.PATCH biçiminde olmalı (ör. 1.0.0)"},
                           {"executorConfig",
                            "\"yok.tool\" diye bir tool yok (Tool Registry'de tanımlı olmalı)"}}));
  EXPECT_TRUE(errors::Is(f.repo->GetByName(bg, "other").error(), ErrNotFound));

  // The stored skill whose tool is gone can be neither saved nor re-statused, even as a draft.
  auto stored = *without_checker;
  // Both calls fail on the tool, which the checker attached meanwhile does not know. Naming a
  // known one, as below, is the way out.
  EXPECT_FALSE(f.svc.SetStatus(bg, stored.ID, "draft").has_value());
  EXPECT_FALSE(f.svc.Update(bg, stored.ID, stored).has_value());
  stored.ExecutorConfig = json{{"tool", "kuvo.echo"}};
  EXPECT_TRUE(f.svc.Update(bg, stored.ID, stored).has_value());
}

TEST(Service, UpdateEmbedsOnlyWhenTheTextChanged) {
  Fixture f;
  auto s = *f.svc.Register(bg, input());
  // From here a new embedding would be {0, 1}, so a vector still at {1, 0} proves that the old one
  // was kept.
  f.embedder->SetFallback({0, 1});
  const std::size_t calls = f.embedder->Count();
  f.clock->Advance(std::chrono::seconds(1));

  Skill changed = s;
  // The version is no part of the embedding text, so this update must not reach the embedder; the
  // new description further down must, exactly once.
  changed.Version = "2.0.0";
  changed.ID = "ignored";
  auto updated = f.svc.Update(bg, s.ID, changed);
  ASSERT_TRUE(updated.has_value());
  EXPECT_EQ(f.embedder->Count(), calls);
  EXPECT_EQ(updated->ID, s.ID);
  EXPECT_EQ(updated->CreatedAt, s.CreatedAt);
  EXPECT_EQ(updated->UpdatedAt, f.clock->Now());
  EXPECT_EQ(updated->Embedding, (std::vector<float>{1, 0}));

  changed.Description = "Haftalık raporu hazırlar";
  updated = f.svc.Update(bg, s.ID, changed);
  ASSERT_TRUE(updated.has_value());
  EXPECT_EQ(f.embedder->Count(), calls + 1);
  EXPECT_EQ(updated->Embedding, (std::vector<float>{0, 1}));
  EXPECT_EQ(f.bus->Types(),
            (std::vector<std::string>{"SkillCreated", "SkillUpdated", "SkillUpdated"}));

  // Members the body lacks are emptied, not merged from the stored skill.
  Skill bare;
  bare.Name = "report";
  // The description has to be given, as an empty one is refused. The version is left out: it was
  // "2.0.0" in the store and must come back as the default "1.0.0".
  bare.Description = "Haftalık raporu hazırlar";
  updated = f.svc.Update(bg, s.ID, bare);
  ASSERT_TRUE(updated.has_value());
  EXPECT_TRUE(updated->Tags.empty());
  EXPECT_EQ(updated->Version, "1.0.0");
  EXPECT_TRUE(errors::Is(f.svc.Update(bg, "skill_none", bare).error(), ErrNotFound));
}

TEST(Service, EmbeddingFailureStoresWithoutVector) {
  Fixture f;
  // With an empty fallback no usable vector comes back. The skill must be stored all the same,
  // with a warning in the log.
  f.embedder->SetFallback({});
  auto s = f.svc.Register(bg, input());
  ASSERT_TRUE(s.has_value());
  EXPECT_TRUE(s->Embedding.empty());
  EXPECT_TRUE(f.log.sink->Contains("skill embedding üretilemedi"));

  // Without an embedder the result is the same, but nothing is asked.
  Fixture none(false);
  auto plain = none.svc.Register(bg, input());
  ASSERT_TRUE(plain.has_value());
  EXPECT_TRUE(plain->Embedding.empty());
  EXPECT_EQ(none.embedder->Count(), 0u);
}

TEST(Service, SetStatus) {
  Fixture f;
  Skill in = input();
  in.Status = "active";
  in.ExecutorConfig = json{{"tool", "kuvo.echo"}};
  auto s = *f.svc.Register(bg, in);
  // An empty status is filled in as "draft" by Normalize, while the leading blank in " active"
  // below is not trimmed and makes the status invalid.
  auto drafted = f.svc.SetStatus(bg, s.ID, "");
  ASSERT_TRUE(drafted.has_value());
  EXPECT_EQ(drafted->Status, "draft");
  auto bad = f.svc.SetStatus(bg, s.ID, " active");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(errors::As<ValidationError>(bad.error())->Errors[0].Field, "status");

  // A draft may lack a tool and an active skill may not. No checker is attached here, so the
  // refusal comes from skill::Validate.
  Skill no_tool = input("bare");
  auto b = *f.svc.Register(bg, no_tool);
  auto active = f.svc.SetStatus(bg, b.ID, "active");
  ASSERT_FALSE(active.has_value());
  EXPECT_EQ(errors::As<ValidationError>(active.error())->Errors[0].Field, "executorConfig");
}

TEST(Service, DuplicateFindsAFreeName) {
  Fixture f;
  // This checker knows no tool at all, so Duplicate would fail if it looked the tool up.
  f.svc.SetTools(std::make_shared<FakeChecker>(std::set<std::string>{}), nullptr);
  Skill in = input();
  auto s = *f.svc.Register(bg, in);
  // The tool vanished after activation; a copy is a draft and needs no tool check.
  Skill active = s;
  active.Status = "active";
  active.ExecutorConfig = json{{"tool", "gone"}};
  // Written straight to the repository because the service would refuse the unknown tool. An Error
  // is true when it holds a failure, so ASSERT_FALSE means the write succeeded.
  ASSERT_FALSE(f.repo->Update(bg, active));

  auto c1 = f.svc.Duplicate(bg, s.ID, "admin");
  ASSERT_TRUE(c1.has_value()) << c1.error().Message();
  EXPECT_EQ(c1->Name, "report_copy");
  EXPECT_EQ(c1->Status, "draft");
  EXPECT_NE(c1->ID, s.ID);
  EXPECT_EQ(c1->Embedding, (std::vector<float>{1, 0}));
  auto c2 = f.svc.Duplicate(bg, s.ID, "admin");
  ASSERT_TRUE(c2.has_value());
  EXPECT_EQ(c2->Name, "report_copy2");

  // A name of exactly 64 bytes, the limit. "_copy" needs 5, so 59 of the base remain: the "l" and
  // 58 of the 63 "o".
  auto long_one = *f.svc.Register(bg, input("l" + std::string(63, 'o')));
  auto cut = f.svc.Duplicate(bg, long_one.ID, "admin");
  ASSERT_TRUE(cut.has_value());
  EXPECT_EQ(cut->Name, "l" + std::string(58, 'o') + "_copy");

  // "report_copy" and "report_copy2" exist from above; these fill 3 to 100, so every name
  // Duplicate may try is taken.
  for (int n = 3; n <= 100; ++n) {
    Skill taken = s;
    taken.ID = "skill_taken" + std::to_string(n);
    taken.Name = "report_copy" + std::to_string(n);
    ASSERT_FALSE(f.repo->Create(bg, taken));
  }
  auto none = f.svc.Duplicate(bg, s.ID, "admin");
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().Message(), "skill: \"report\" için boş bir kopya adı bulunamadı");
  EXPECT_TRUE(errors::Is(none.error(), ErrNoFreeCopyName));
}

TEST(Service, DeletePublishesTheRemovedSkill) {
  Fixture f;
  auto s = *f.svc.Register(bg, input());
  ASSERT_FALSE(f.svc.Delete(bg, s.ID));
  // The second delete finds nothing and must publish nothing, which leaves two events: the
  // creation and one deletion.
  EXPECT_TRUE(errors::Is(f.svc.Delete(bg, s.ID), ErrNotFound));
  ASSERT_EQ(f.bus->Events().size(), 2u);
  EXPECT_EQ(f.bus->Events()[1].Type, "SkillDeleted");
  EXPECT_EQ(f.bus->Events()[1].Data, (json{{"id", s.ID}, {"name", "report"}}));
}

TEST(Service, DryRunValidation) {
  Fixture f;
  auto s = *f.svc.Register(bg, input());
  const FieldError clash{"name", "bu ada sahip bir skill zaten var"};
  struct Case {
    std::string id;
    Skill in;
    std::vector<FieldError> want;
  };
  Skill bad = input();
  bad.Description.clear();
  // A skill does not clash with itself, so its own id passes where an empty or another id is
  // refused. The last case shows that the clash joins the broken rules, after them, and does not
  // replace them.
  const std::vector<Case> cases = {
      {s.ID, input(), {}},
      {"", input(), {clash}},
      {"skill_other", input(), {clash}},
      {"", input("fresh"), {}},
      {s.ID, bad, {{"description", "boş olamaz (vektör aramanın temelidir)"}}},
      {"", bad, {{"description", "boş olamaz (vektör aramanın temelidir)"}, clash}},
  };
  for (const Case& c : cases) {
    auto got = f.svc.Validate(bg, c.id, c.in);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, c.want) << c.id << " " << c.in.Name;
  }
  // Still the one registered skill: the dry runs stored nothing.
  EXPECT_EQ(f.repo->List(bg, {}, 0, 0)->size(), 1u);
}

TEST(EmbedCache, ExpiresByAgeAndEvictsTheOldest) {
  auto clock = std::make_shared<timefmt::FakeClock>();
  embedCache cache(std::chrono::minutes(10), 2, clock);
  cache.put("a", {1});
  // An entry exactly as old as the limit is still a hit; one nanosecond later it is not, and the
  // lookup that missed has also removed it.
  clock->Advance(std::chrono::minutes(10));
  EXPECT_EQ(cache.get("a"), std::vector<float>{1});
  clock->Advance(std::chrono::nanoseconds(1));
  EXPECT_FALSE(cache.get("a").has_value());
  EXPECT_EQ(cache.size(), 0u);

  cache.put("old", {1});
  // Without this step both entries would have the same age, and the tie would evict "new", the
  // first in key order.
  clock->Advance(std::chrono::seconds(1));
  cache.put("new", {2});
  cache.put("new", {3});  // full: evicts "old" even though the key is present
  EXPECT_FALSE(cache.get("old").has_value());
  EXPECT_EQ(cache.get("new"), std::vector<float>{3});
  cache.put("third", {4});
  EXPECT_EQ(cache.size(), 2u);
  // Refused before any eviction, so even a full cache loses nothing to an empty vector.
  cache.put("empty", {});
  EXPECT_FALSE(cache.get("empty").has_value());
  cache.clear();
  EXPECT_EQ(cache.size(), 0u);
}

TEST(Service, SetEmbedderEmptiesTheCache) {
  Fixture f;
  f.svc.cache().put("x", {1});
  // Attaching the very same embedder again empties the cache too, as SetEmbedder does not compare
  // it with the one before.
  f.svc.SetEmbedder(f.embedder);
  EXPECT_EQ(f.svc.cache().size(), 0u);
}

}  // namespace
}  // namespace kuvo::skill
