/*
 * Runs the registry against three kinds of store: a memory store, one that fails every call, and
 * one whose creates follow a script. Most tests share a fixture that wires the memory store, a
 * recording event bus and a hand-driven clock into one registry. They call the registry and then
 * check three things side by side: the returned record, what the store holds, and which events
 * went out. Setup calls publish events too, so tests that check the events of one later step clear
 * the bus before it. The retry test stands apart from the fixture because it needs a real wait and
 * a new store for each case.
 */
#include "internal/tool/registry.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>

#include "internal/storage/readback.hpp"
#include "internal/tool/test_fakes.hpp"

namespace kuvo::tool {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::FakeBus;

// The fixture's clock starts here and moves only through Advance, so expected times can be
// compared exactly, as in kT0 plus one minute.
const timefmt::Time kT0 = timefmt::Time{} + std::chrono::seconds(1704067200);

// The smallest record that passes validation: a name and a non-empty description. Each test then
// sets only the members it is about.
Tool def(std::string name) {
  Tool t;
  t.Name = std::move(name);
  t.Description = "açıklama";
  return t;
}

// Stands in wherever a non-empty handler is needed. The tests check that a handler is bound or
// resolved and do not run it, so its answer plays no part.
kuvo::Result<json> okHandler(const Context&, const Tool&, const json&) {
  return json{{"ok", true}};
}

// A store whose name lookups fail as a database would.
class BrokenRepo final : public Repository {
 public:
  // Every method gives the same error object, so a test can tell with SameAs whether the registry
  // passed the store's error on unchanged.
  Error Create(const Context&, const Tool&) override { return broken; }
  kuvo::Result<Tool> Get(const Context&, std::string_view) override { return Fail(broken); }
  kuvo::Result<Tool> GetByName(const Context&, std::string_view) override {
    return Fail(broken);
  }
  Error Update(const Context&, const Tool&) override { return broken; }
  Error Delete(const Context&, std::string_view) override { return broken; }
  kuvo::Result<std::vector<Tool>> List(const Context&, const ListFilter&, int, int) override {
    return Fail(broken);
  }
  const Error broken = errors::New("veritabanı yanıt vermiyor");
};

// GoogleTest builds a new fixture for each TEST_F, so records, events, bindings and clock moves do
// not carry over from one test to the next.
class RegistryTest : public ::testing::Test {
 protected:
  Context ctx = Context::Background();
  std::shared_ptr<MemoryRepo> repo = NewMemoryRepo();
  std::shared_ptr<FakeBus> bus = std::make_shared<FakeBus>();
  std::shared_ptr<timefmt::FakeClock> clock = std::make_shared<timefmt::FakeClock>(kT0);
  // Members are initialised in declaration order, so the registry has to stay below the store, bus
  // and clock it is built from.
  Registry reg{repo, bus, clock};
};

TEST_F(RegistryTest, RegisterGivesFreshIdTimesAndNoBuiltinFlag) {
  Tool t = def("kuvo.echo");
  // The id, both times and the built-in flag are set to values the registry must replace. The
  // status is not on that list, so "disabled" has to survive.
  t.ID = "chosen";
  t.CreatedAt = t.UpdatedAt = timefmt::Time{};
  t.Status = "disabled";
  t.Builtin = true;
  // The first three keys name a caller and must vanish, while "url" is ordinary configuration and
  // must stay.
  t.Config = {{"userId", "mallory"}, {"conversationId", "c1"}, {"addressGroup", "192.0.2.1"},
              {"url", "x"}};
  auto got = reg.Register(ctx, t);
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_TRUE(got->ID.starts_with("tool_"));
  // The prefix "tool_" takes 5 of the 29 characters, which leaves 24 for the generated part.
  EXPECT_EQ(got->ID.size(), 29u);
  EXPECT_EQ(got->CreatedAt, kT0);
  EXPECT_EQ(got->UpdatedAt, kT0);
  EXPECT_EQ(got->Status, "disabled");
  EXPECT_FALSE(got->Builtin);
  EXPECT_EQ(got->Config, (json{{"url", "x"}}));
  // The returned record must equal the stored one in full, so a caller need not read it back after
  // registering.
  EXPECT_EQ(*repo->Get(ctx, got->ID), *got);
  // Not built-in, so whoever registered it can also delete it.
  EXPECT_FALSE(reg.Delete(ctx, got->ID));

  auto events = bus->Events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].Type, "ToolRegistered");
  EXPECT_EQ(events[0].Data, (json{{"id", got->ID}, {"name", "kuvo.echo"}}));
  // The configuration carried a "userId" and a "conversationId", and neither may end up as the
  // event's own user or conversation.
  EXPECT_TRUE(events[0].UserID.empty());
  EXPECT_TRUE(events[0].ConversationID.empty());
  EXPECT_EQ(events[1].Type, "ToolDeleted");
}

TEST_F(RegistryTest, RegisterRefusalsStoreAndPublishNothing) {
  Tool bad = def("Bad Name");
  // A second fault besides the name shows that validation gathers all field errors in one answer,
  // name before description, instead of stopping at the first.
  bad.Description = "";
  auto invalid = reg.Register(ctx, bad);
  ASSERT_FALSE(invalid.has_value());
  const ValidationError* ve = errors::As<ValidationError>(invalid.error());
  ASSERT_NE(ve, nullptr);
  ASSERT_EQ(ve->Errors.size(), 2u);
  EXPECT_EQ(ve->Errors[0].Field, "name");
  EXPECT_EQ(ve->Errors[1].Field, "description");

  ASSERT_TRUE(reg.Register(ctx, def("a")).has_value());
  bus->Clear();
  // The name is normalised before the store is asked, so " a " becomes "a" and collides with the
  // record stored just above.
  auto dup = reg.Register(ctx, def(" a "));
  ASSERT_FALSE(dup.has_value());
  EXPECT_TRUE(dup.error().SameAs(ErrDuplicateName));
  EXPECT_TRUE(bus->Events().empty());
  EXPECT_EQ(repo->List(ctx, {}, 0, 0)->size(), 1u);
}

TEST_F(RegistryTest, UpdateKeepsIdentityAndFillsDefaults) {
  auto made = reg.EnsureBuiltin(ctx, nullptr, true, def("kuvo.clock"));
  ASSERT_TRUE(made.has_value());
  // Time moves on so that the kept creation time (kT0) and the new update time (kT0 plus one
  // minute) can be told apart.
  clock->Advance(std::chrono::minutes(1));

  Tool change = def("kuvo.clock");
  change.Description = "yeni açıklama";
  // An empty status is filled with the default "enabled". It is not read as "leave the status
  // alone".
  change.Status = "";
  // The given flag is ignored: the record stays built-in, which is why the delete further down is
  // still refused.
  change.Builtin = false;
  change.Config = {{"userId", "mallory"}};
  auto got = reg.Update(ctx, made->tool.ID, change);
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ(got->Status, "enabled");
  EXPECT_TRUE(got->Builtin);
  EXPECT_EQ(got->Kind, "custom");  // every other member comes from the given record
  EXPECT_EQ(got->CreatedAt, kT0);
  EXPECT_EQ(got->UpdatedAt, kT0 + std::chrono::minutes(1));
  EXPECT_FALSE(got->Config.contains("userId"));
  EXPECT_EQ(bus->Types().back(), "ToolUpdated");
  EXPECT_TRUE(reg.Delete(ctx, got->ID).SameAs(ErrBuiltinUndeletable));

  EXPECT_TRUE(reg.Update(ctx, "tool_none", change).error().SameAs(ErrNotFound));
}

TEST_F(RegistryTest, SetStatus) {
  auto t = reg.Register(ctx, def("a"));
  ASSERT_TRUE(t.has_value());
  bus->Clear();

  // Status values are matched exactly, so a capital letter is enough to be refused.
  auto wrong = reg.SetStatus(ctx, t->ID, "Enabled");
  ASSERT_FALSE(wrong.has_value());
  const ValidationError* ve = errors::As<ValidationError>(wrong.error());
  ASSERT_NE(ve, nullptr);
  EXPECT_EQ(ve->Errors, (std::vector<FieldError>{{"status", "enabled veya disabled olmalı"}}));
  // Both the id and the status are wrong here. ErrNotFound wins, so the record is looked up before
  // the status is judged.
  EXPECT_TRUE(reg.SetStatus(ctx, "tool_none", "Enabled").error().SameAs(ErrNotFound));
  EXPECT_TRUE(bus->Events().empty());

  clock->Advance(std::chrono::seconds(5));
  auto off = reg.SetStatus(ctx, t->ID, "disabled");
  ASSERT_TRUE(off.has_value());
  EXPECT_EQ(off->Status, "disabled");
  EXPECT_EQ(repo->Get(ctx, t->ID)->UpdatedAt, kT0 + std::chrono::seconds(5));
  EXPECT_EQ(bus->Types(), (std::vector<std::string>{"ToolUpdated"}));
}

TEST_F(RegistryTest, DeleteOfBuiltinPublishesNothing) {
  // No handler is given: the refusal to delete rests on the stored record's built-in flag, not on
  // a binding.
  auto b = reg.EnsureBuiltin(ctx, nullptr, true, def("kuvo.echo"));
  ASSERT_TRUE(b.has_value());
  bus->Clear();
  EXPECT_TRUE(reg.Delete(ctx, b->tool.ID).SameAs(ErrBuiltinUndeletable));
  EXPECT_TRUE(reg.Delete(ctx, "tool_none").SameAs(ErrNotFound));
  EXPECT_TRUE(bus->Events().empty());
  // The refused delete must also leave the record in place, not merely return an error.
  EXPECT_TRUE(repo->Get(ctx, b->tool.ID).has_value());
}

TEST_F(RegistryTest, Resolve) {
  // Binding needs no stored record, so it may come before Register. The name is trimmed, so it
  // meets the record "kuvo.echo".
  reg.Bind(" kuvo.echo ", okHandler);
  ASSERT_TRUE(reg.Register(ctx, def("kuvo.echo")).has_value());
  auto custom = reg.Register(ctx, def("my.custom"));
  ASSERT_TRUE(custom.has_value());
  Tool http = def("my.http");
  http.Kind = "http";
  ASSERT_TRUE(reg.Register(ctx, http).has_value());
  // Registers without complaint although the handler maker below refuses it: whether an HTTP
  // record's configuration can be used is decided when a call resolves.
  Tool bad_http = def("my.badhttp");
  bad_http.Kind = "http";
  ASSERT_TRUE(reg.Register(ctx, bad_http).has_value());

  struct Case {
    const char* name;
    std::string ref;
    Error want;         // no error: resolves
    std::string found;  // expected record name
  };
  // The cases run in groups because each group expects a different registry state: bindings,
  // policy and handler maker change between the calls. A failed ASSERT inside leaves only this
  // lambda, so the rest of its group is skipped while the test itself goes on.
  auto resolveAll = [&](const std::vector<Case>& cases) {
    for (const auto& c : cases) {
      auto got = reg.Resolve(ctx, c.ref);
      // An Error tests true when it holds an error, so an empty one ({}) marks a case that must
      // resolve.
      if (c.want) {
        ASSERT_FALSE(got.has_value()) << c.name;
        EXPECT_TRUE(errors::Is(got.error(), c.want)) << c.name << ": " << got.error().Message();
        continue;
      }
      ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().Message();
      EXPECT_EQ(got->tool.Name, c.found) << c.name;
      EXPECT_TRUE(got->handler) << c.name;
    }
  };
  resolveAll({
      {"trimmed name", "  kuvo.echo\t", {}, "kuvo.echo"},
      {"empty reference", "   ", ErrNotFound, ""},
      {"unknown", "nope", ErrNotFound, ""},
      {"custom without handler by id", custom->ID, ErrNotExecutable, ""},
      {"http before a policy", "my.http", ErrHTTPDisabled, ""},
  });

  // Switching the policy on is not enough by itself: with no handler maker set, the record still
  // resolves to ErrHTTPDisabled.
  reg.SetHTTPPolicy({.Enabled = true});
  resolveAll({{"http on but nothing can run it", "my.http", ErrHTTPDisabled, ""}});

  const Error unusable = NewValidationError({{"config", "config.url zorunlu"}});
  int made = 0;
  // Counts only the handlers it really makes: the refused record returns before the increment. The
  // two cases below therefore leave made at 1.
  reg.SetHTTPHandlerFactory([&](const Tool& t, const HTTPPolicy& p) -> kuvo::Result<Handler> {
    EXPECT_TRUE(p.Enabled);
    if (t.Name == "my.badhttp") return Fail(unusable);
    ++made;
    return Handler(okHandler);
  });
  resolveAll({{"http with policy on", "my.http", {}, "my.http"},
              {"http with unusable config", "my.badhttp", unusable, ""}});
  EXPECT_EQ(made, 1);
  auto again = reg.Resolve(ctx, "my.http");
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(made, 2);  // a fresh handler on every call

  // The handler maker stays set, so this shows that the policy alone is enough to stop HTTP tools
  // again.
  reg.SetHTTPPolicy({.Enabled = false});
  resolveAll({{"http switched off again", "my.http", ErrHTTPDisabled, ""}});

  // The reference is the id, but the handler is found under the name of the record that the id
  // leads to.
  reg.Bind("my.custom", okHandler);
  resolveAll({{"id falls back after the name", custom->ID, {}, "my.custom"}});

  // A record named like another record's id: the name is tried first.
  ASSERT_TRUE(reg.Register(ctx, def(custom->ID)).has_value());
  // The new record is named after the other one's id and needs a handler of its own. Without this
  // binding the name would still win, but the call would end in ErrNotExecutable.
  reg.Bind(custom->ID, okHandler);
  resolveAll({{"name wins over id", custom->ID, {}, custom->ID}});
}

TEST_F(RegistryTest, ExecutableAndExecutableTool) {
  reg.Bind("a", okHandler);
  EXPECT_TRUE(testing::Bound(reg, "a"));
  // The probe compares the name as given, while Bind and Resolve trim theirs.
  EXPECT_FALSE(testing::Bound(reg, " a"));
  EXPECT_FALSE(reg.ExecutableTool(nullptr));
  // None of these records is stored: ExecutableTool answers from the record's name and kind, the
  // bindings and the HTTP setting, without needing the store to know the record.
  Tool a = def("a");
  Tool http = def("h");
  http.Kind = "http";
  Tool custom = def("c");
  EXPECT_TRUE(reg.ExecutableTool(&a));
  EXPECT_FALSE(reg.ExecutableTool(&custom));
  EXPECT_FALSE(reg.ExecutableTool(&http));
  reg.SetHTTPPolicy({.Enabled = true});
  // The policy and the handler maker are both needed before an "http" record counts as executable.
  reg.SetHTTPHandlerFactory([](const Tool&, const HTTPPolicy&) { return Handler(okHandler); });
  EXPECT_TRUE(reg.ExecutableTool(&http));
}

TEST_F(RegistryTest, ValidateDryRun) {
  auto stored = reg.Register(ctx, def("taken"));
  ASSERT_TRUE(stored.has_value());
  bus->Clear();
  const FieldError taken{"name", "bu ada sahip bir tool zaten var"};

  Tool other = def("taken");
  // A wrong risk together with a taken name shows the order of the answer: the record's own field
  // errors first, the name conflict last.
  other.Risk = "extreme";
  auto errs = reg.Validate(ctx, "", other);
  ASSERT_TRUE(errs.has_value());
  EXPECT_EQ(*errs, (std::vector<FieldError>{{"risk", "low, medium, high veya critical olmalı"},
                                            taken}));
  // A record does not collide with itself. With its own id given, its name counts as free, even
  // when written with spaces around it.
  EXPECT_TRUE(reg.Validate(ctx, stored->ID, def(" taken "))->empty());
  EXPECT_TRUE(reg.Validate(ctx, "", def("free"))->empty());
  EXPECT_TRUE(bus->Events().empty());
  EXPECT_EQ(repo->List(ctx, {}, 0, 0)->size(), 1u);

  // When the name lookup fails, Validate has to return the store's error. An empty list would tell
  // the editor that the name is free.
  Registry broken(std::make_shared<BrokenRepo>(), nullptr);
  auto failed = broken.Validate(ctx, "", def("x"));
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().Message(), "veritabanı yanıt vermiyor");
}

TEST_F(RegistryTest, EnsureBuiltinKeepsUserChoice) {
  struct Case {
    const char* name;
    const char* stored;  // status of a stored record, or nullptr for none
    bool enabled;
    const char* want;
    bool created;
    std::vector<std::string> events;
  };
  const std::vector<Case> cases = {
      {"new and enabled", nullptr, true, "enabled", true, {"ToolRegistered"}},
      {"new and disabled", nullptr, false, "disabled", true, {"ToolRegistered"}},
      {"stored enabled switched off", "enabled", false, "disabled", false, {"ToolUpdated"}},
      {"stored disabled stays", "disabled", false, "disabled", false, {}},
      {"user's switch-off survives", "disabled", true, "disabled", false, {}},
      {"stored enabled stays", "enabled", true, "enabled", false, {}},
  };
  for (const auto& c : cases) {
    // Each case gets its own store, bus and registry, so a record or binding left by one case
    // cannot decide the next.
    auto r = std::make_shared<MemoryRepo>();
    auto b = std::make_shared<FakeBus>();
    Registry reg2(r, b, clock);
    if (c.stored != nullptr) {
      // The earlier start is played with a null handler, so the binding checked at the end of the
      // loop can only come from the call under test.
      ASSERT_TRUE(reg2.EnsureBuiltin(ctx, nullptr, true, def("kuvo.x")).has_value());
      // The comparison goes through string_view because == on two C strings would compare their
      // addresses.
      if (std::string_view(c.stored) == "disabled") {
        auto st = r->GetByName(ctx, "kuvo.x");
        ASSERT_TRUE(reg2.SetStatus(ctx, st->ID, "disabled").has_value());
      }
      b->Clear();
    }
    Tool d = def("kuvo.x");
    // A wrong kind is given on purpose: the result must be "builtin" whatever the definition says.
    d.Kind = "custom";
    auto got = reg2.EnsureBuiltin(ctx, okHandler, c.enabled, d);
    ASSERT_TRUE(got.has_value()) << c.name;
    EXPECT_EQ(got->created, c.created) << c.name;
    EXPECT_EQ(got->tool.Status, c.want) << c.name;
    EXPECT_EQ(r->GetByName(ctx, "kuvo.x")->Status, c.want) << c.name;
    EXPECT_TRUE(got->tool.Builtin) << c.name;
    EXPECT_EQ(got->tool.Kind, "builtin") << c.name;
    EXPECT_EQ(b->Types(), c.events) << c.name;
    EXPECT_TRUE(testing::Bound(reg2, "kuvo.x")) << c.name;
  }
}

// A store emptied while the process runs gets back the built-in records, as start-up made them,
// and nothing else; the handlers stay bound.
TEST_F(RegistryTest, RestoreBuiltinsCreatesWhatTheStoreLost) {
  // The definitions differ in their enabled flag, so the restore must remember it: kuvo.a has to
  // come back enabled and kuvo.b disabled.
  ASSERT_TRUE(reg.EnsureBuiltin(ctx, okHandler, true, def("kuvo.a")).has_value());
  ASSERT_TRUE(reg.EnsureBuiltin(ctx, okHandler, false, def("kuvo.b")).has_value());
  ASSERT_TRUE(reg.EnsureBuiltin(ctx, okHandler, true, def("kuvo.c")).has_value());
  ASSERT_TRUE(reg.Register(ctx, def("user.own")).has_value());
  auto kept = repo->GetByName(ctx, "kuvo.c");
  // The result is kept in a named variable so that the records looped over outlive the loop's
  // first expression.
  const auto all = repo->List(ctx, {}, 0, 0);
  for (const Tool& t : *all) {
    if (t.Name != "kuvo.c") {
      // Deletes straight from the store, since the registry would refuse to delete built-in
      // records.
      ASSERT_FALSE(repo->Delete(ctx, t.ID));
    }
  }

  auto made = reg.RestoreBuiltins(ctx);
  ASSERT_TRUE(made.has_value()) << made.error().Message();
  EXPECT_EQ(*made, (std::vector<std::string>{"kuvo.a", "kuvo.b"}));
  EXPECT_EQ(repo->GetByName(ctx, "kuvo.a")->Status, "enabled");
  EXPECT_EQ(repo->GetByName(ctx, "kuvo.b")->Status, "disabled");
  // The record that was still there keeps its id, so it was left alone and not created anew.
  EXPECT_EQ(repo->GetByName(ctx, "kuvo.c")->ID, kept->ID);
  EXPECT_FALSE(repo->GetByName(ctx, "user.own").has_value());
  EXPECT_TRUE(testing::Bound(reg, "kuvo.a"));
  // A second run finds nothing missing and returns no names, so restoring may be repeated.
  EXPECT_EQ(reg.RestoreBuiltins(ctx)->size(), 0u);

  // The failed registration is ignored on purpose. The restore after it must report that the store
  // failed, not return an empty list as if nothing were missing.
  Registry broken(std::make_shared<BrokenRepo>(), nullptr);
  (void)broken.EnsureBuiltin(ctx, okHandler, true, def("kuvo.a"));
  EXPECT_FALSE(broken.RestoreBuiltins(ctx).has_value());
}

TEST_F(RegistryTest, EnsureBuiltinErrors) {
  auto invalid = reg.EnsureBuiltin(ctx, okHandler, true, def("Bad"));
  ASSERT_FALSE(invalid.has_value());
  EXPECT_NE(errors::As<ValidationError>(invalid.error()), nullptr);
  // The definition is checked before anything is bound, so an invalid one leaves no handler
  // behind.
  EXPECT_FALSE(testing::Bound(reg, "Bad"));

  auto broken_repo = std::make_shared<BrokenRepo>();
  Registry broken(broken_repo, bus);
  // No store wait was set, so it is zero and the store's error comes back without further tries.
  auto failed = broken.EnsureBuiltin(ctx, okHandler, true, def("kuvo.x"));
  ASSERT_FALSE(failed.has_value());
  EXPECT_TRUE(failed.error().SameAs(broken_repo->broken));
  // Bound before the store was asked, so a stored record of that name can still run.
  EXPECT_TRUE(testing::Bound(broken, "kuvo.x"));
}

// A store whose creates go as a script says, one step a create; past the script they store.
class ScriptedRepo final : public Repository {
 public:
  // Each step pairs what happens to the record with what the caller is told. The first three give
  // the caller the same error, so only reading the store can tell them apart.
  enum class Step {
    kLandsUnknown,    // stored, its fate told unknown (a reply lost)
    kUnknown,         // not stored, its fate told unknown (a write held on its way)
    kLandsLater,      // as kUnknown, but stored just before the next create arrives
    kRefused,         // refused by the database
  };
  explicit ScriptedRepo(std::vector<Step> script) : script_(std::move(script)) {}

  Error Create(const Context& ctx, const Tool& t) override {
    ++creates;
    // A held record lands before the script is looked at, so it also lands when the script is
    // already used up. That is the kLandsLater case: the second create finds the script empty and
    // the name already taken by the first write.
    if (held_) {
      (void)inner_->Create(ctx, *held_);
      held_.reset();
    }
    // Past the script the store behaves normally, so a script of one kUnknown means one lost write
    // followed by one that succeeds.
    if (script_.empty()) return inner_->Create(ctx, t);
    const Step step = script_.front();
    script_.erase(script_.begin());
    switch (step) {
      case Step::kLandsUnknown:
        (void)inner_->Create(ctx, t);
        return unknown;
      case Step::kUnknown:
        return unknown;
      case Step::kLandsLater:
        held_ = t;
        return unknown;
      case Step::kRefused:
        return refused;
    }
    // The steps above all return; this covers a value outside the enumerators and gives every path
    // a return.
    return {};
  }
  kuvo::Result<Tool> Get(const Context& ctx, std::string_view id) override {
    return inner_->Get(ctx, id);
  }
  kuvo::Result<Tool> GetByName(const Context& ctx, std::string_view name) override {
    return inner_->GetByName(ctx, name);
  }
  Error Update(const Context& ctx, const Tool& t) override { return inner_->Update(ctx, t); }
  Error Delete(const Context& ctx, std::string_view id) override { return inner_->Delete(ctx, id); }
  kuvo::Result<std::vector<Tool>> List(const Context& ctx, const ListFilter& f, int limit,
                                       int offset) override {
    return inner_->List(ctx, f, limit, offset);
  }

  // Counts every attempt, whatever became of it, which shows how often the registry wrote.
  int creates = 0;
  // Carries ErrOutcomeUnknown as its cause. The refusal below starts with the same text but has no
  // such cause, so the two cannot be told apart by their opening words.
  const Error unknown =
      errors::WithCause("mongostore: tool eklenemedi", storage::ErrOutcomeUnknown);
  const Error refused = errors::New("mongostore: tool eklenemedi: belge geçersiz");

 private:
  std::vector<Step> script_;
  std::optional<Tool> held_;
  std::shared_ptr<MemoryRepo> inner_ = NewMemoryRepo();
};

// A built-in tool's record whose fate the store could not tell is tried again, as the same
// record, within the store's wait: the start goes on with the record stored once. A refusal, a
// store that never settles it, and a registry given no wait end the registration as before.
TEST(RegistryEnsureBuiltin, ARecordOfUnknownFateIsTriedAgainAndKeptOnce) {
  using S = ScriptedRepo::Step;
  struct Case {
    std::string name;
    std::vector<S> script;
    std::chrono::milliseconds wait;
    bool ensured;
    int creates;
  };
  // The create counts show the order of work. A write that landed costs 1 create, because the
  // registry reads the store before writing again; one that did not land costs 2. The script of
  // 1000 steps has to outlast the 200 ms of tries, since past its end a create would succeed. How
  // many tries fit in that time varies, so -1 skips the count.
  const Case cases[] = {
      {"landed, its reply lost", {S::kLandsUnknown}, 1000ms, true, 1},
      {"never landed", {S::kUnknown}, 1000ms, true, 2},
      {"landed between the read and the next write", {S::kLandsLater}, 1000ms, true, 2},
      {"refused", {S::kRefused}, 1000ms, false, 1},
      {"unknown every time", std::vector<S>(1000, S::kUnknown), 200ms, false, -1},
      {"no wait given", {S::kUnknown}, 0ms, false, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto repo = std::make_shared<ScriptedRepo>(c.script);
    Registry reg(repo, nullptr);
    reg.SetStoreWait(c.wait);
    const Context ctx = Context::Background();
    auto got = reg.EnsureBuiltin(ctx, okHandler, true, def("kuvo.saat"));
    ASSERT_EQ(got.has_value(), c.ensured) << (got ? "" : got.error().Message());
    if (c.creates >= 0) {
      EXPECT_EQ(repo->creates, c.creates);
    }
    auto stored = repo->List(ctx, {}, 0, 0);
    ASSERT_TRUE(stored.has_value());
    // A registration that failed must not have left a record behind in these cases.
    if (!c.ensured) {
      EXPECT_TRUE(stored->empty());
      continue;
    }
    ASSERT_EQ(stored->size(), 1u);
    // The stored id must be the returned one, so every try has to send the same record; a fresh id
    // per try would break this once an earlier write lands late.
    EXPECT_EQ(stored->front().ID, got->tool.ID);
    // The record counts as created even when an earlier try, whose reply was lost, was the one
    // that stored it.
    EXPECT_TRUE(got->created);
  }
}

TEST_F(RegistryTest, SyncBuiltinFieldsRefreshesOnlyTheDefinition) {
  Tool d = def("kuvo.x");
  d.Tags = {"ilk"};
  auto made = reg.EnsureBuiltin(ctx, okHandler, true, d);
  ASSERT_TRUE(made.has_value());
  // The user's changes to the stored record.
  Tool user = made->tool;
  // Tags, retry policy, configuration and status belong to the user once stored, so each gets a
  // value that differs from the code-side definition.
  user.Tags = {"benim"};
  user.Retry = {2, 10};
  user.Config = {{"k", "v"}};
  ASSERT_TRUE(reg.Update(ctx, user.ID, user).has_value());
  ASSERT_TRUE(reg.SetStatus(ctx, user.ID, "disabled").has_value());
  bus->Clear();

  // The stored record now differs from the definition only in members the user owns, which is not
  // a change of definition: nothing is written or published.
  EXPECT_FALSE(reg.SyncBuiltinFields(ctx, d));
  EXPECT_TRUE(bus->Events().empty()) << "nothing changed in the definition";

  clock->Advance(std::chrono::hours(1));
  d.Description = "yeni açıklama";
  d.Permissions = {"read"};
  d.InputSchema = {{"type", "object"}};
  // Changed in code as well, yet the stored tags must stay "benim": a refresh does not touch them.
  d.Tags = {"kodda"};
  EXPECT_FALSE(reg.SyncBuiltinFields(ctx, d));
  auto got = repo->GetByName(ctx, "kuvo.x");
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->Description, "yeni açıklama");
  EXPECT_EQ(got->Permissions, (std::vector<std::string>{"read"}));
  EXPECT_EQ(got->InputSchema, (json{{"type", "object"}}));
  EXPECT_EQ(got->Tags, (std::vector<std::string>{"benim"}));
  EXPECT_EQ(got->Status, "disabled");
  EXPECT_EQ(got->Retry, (Retry{2, 10}));
  EXPECT_EQ(got->Config, (json{{"k", "v"}}));
  EXPECT_EQ(got->ID, made->tool.ID);
  EXPECT_EQ(got->CreatedAt, kT0);
  EXPECT_EQ(got->UpdatedAt, kT0 + std::chrono::hours(1));
  EXPECT_EQ(bus->Types(), (std::vector<std::string>{"ToolUpdated"}));

  bus->Clear();
  // The same definition a second time finds nothing to refresh, so a start with unchanged code
  // publishes no update.
  EXPECT_FALSE(reg.SyncBuiltinFields(ctx, d));
  EXPECT_TRUE(bus->Events().empty());
  // A definition with no stored record is not an error here.
  EXPECT_FALSE(reg.SyncBuiltinFields(ctx, def("kuvo.unknown")));
}

// Whatever changes what the catalogue offers moves the version on, failed store writes
// included (a database may have applied them); reads leave it alone.
TEST_F(RegistryTest, VersionMovesWithEveryChange) {
  auto stored = reg.Register(ctx, def("kuvo.echo"));
  ASSERT_TRUE(stored.has_value());
  Tool builtin = def("kuvo.now");
  struct Step {
    std::string name;
    std::function<void()> run;
    bool changes;
  };
  // The steps share one registry and run in order, so each builds on those before it: the refused
  // register needs "kuvo.echo" stored, the switch-off needs the built-in created enabled, and the
  // last step needs the definition already refreshed. The switch-off passes no handler, so only
  // its store write can move the version.
  const std::vector<Step> steps = {
      {"register", [&] { (void)reg.Register(ctx, def("kuvo.other")); }, true},
      {"register refused by the store", [&] { (void)reg.Register(ctx, def("kuvo.echo")); }, true},
      {"replace", [&] { (void)reg.Update(ctx, stored->ID, def("kuvo.echo")); }, true},
      {"status", [&] { (void)reg.SetStatus(ctx, stored->ID, kStatusDisabled); }, true},
      {"bind", [&] { reg.Bind("kuvo.echo", okHandler); }, true},
      {"HTTP policy", [&] { reg.SetHTTPPolicy({.Enabled = true}); }, true},
      {"HTTP handler maker", [&] { reg.SetHTTPHandlerFactory(nullptr); }, true},
      {"built-in created", [&] { (void)reg.EnsureBuiltin(ctx, okHandler, true, builtin); }, true},
      {"built-in switched off", [&] { (void)reg.EnsureBuiltin(ctx, nullptr, false, builtin); },
       true},
      {"built-in definition refreshed",
       [&] {
         // Changes the shared definition itself, so the final step compares the same new
         // description and finds nothing left to write.
         builtin.Description = "yeni açıklama";
         (void)reg.SyncBuiltinFields(ctx, builtin);
       },
       true},
      {"remove", [&] { (void)reg.Delete(ctx, stored->ID); }, true},
      {"reads",
       [&] {
         (void)reg.Get(ctx, "x");
         (void)reg.GetByName(ctx, "kuvo.now");
         (void)reg.List(ctx, {}, 0, 0);
         (void)reg.Validate(ctx, "", def("kuvo.new"));
         (void)reg.Resolve(ctx, "kuvo.now");
         (void)reg.ExecutableTool(&builtin);
       },
       false},
      {"nothing to refresh", [&] { (void)reg.SyncBuiltinFields(ctx, builtin); }, false},
  };
  for (const auto& step : steps) {
    const std::uint64_t before = reg.Version();
    step.run();
    if (step.changes) {
      // Only growth is required, not a step of one, because a single call may count more than one
      // change, such as a binding and a stored record.
      EXPECT_GT(reg.Version(), before) << step.name;
    } else {
      EXPECT_EQ(reg.Version(), before) << step.name;
    }
  }
}

}  // namespace
}  // namespace kuvo::tool
