/*
 * Drives the memory tools through the handlers that Definitions returns, with sinks that record
 * questions in place of a user's screen. ToolsFixture::call builds the per-call Config by hand,
 * while the last two tests register the tools and go through an executor, so that the caller's
 * identity and the time limit take the path of real calls. Both sides are checked: the JSON given
 * to the model, and what the repository or the sink holds afterwards. Several Turkish messages are
 * compared word for word, so a change of wording in the tools has to be repeated here.
 */
#include "internal/memory/tools.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <set>

#include "internal/memory/test_support.hpp"
#include "internal/tool/executor.hpp"
#include "internal/tool/permission.hpp"
#include "internal/tool/registry.hpp"
#include "internal/tool/repository.hpp"
#include "internal/tool/test_fakes.hpp"

namespace kuvo::memory {
namespace {

using memtest::Fixture;
using memtest::Req;
using json = nlohmann::json;
using namespace std::chrono_literals;

const Context bg = Context::Background();

// A sink that puts each question into the store, as start-up's does, and keeps what it asked.
class RecordingSink final : public AskSink {
 public:
  explicit RecordingSink(std::shared_ptr<QuestionStore> store) : store_(std::move(store)) {}
  std::string Ask(const std::string& user, const std::string& conv, const Question& q) override {
    // Recorded before the refusal, so asked also holds questions that were turned down.
    asked.push_back({user, conv, q});
    // An empty id is how a sink says that nothing was asked; finishWrite then falls back to
    // "blocked".
    if (refuse) return "";
    // ApplyAnswer looks the question up by its id, so it has to be in the store before a test
    // answers it.
    store_->Put(q);
    return q.ID;
  }
  struct call {
    std::string user, conv;
    Question q;
  };
  std::vector<call> asked;
  bool refuse = false;

 private:
  std::shared_ptr<QuestionStore> store_;
};

// Members are initialized in the order they are declared, and each one here uses those before it:
// the sink needs the store, the set needs both, and defs needs the set. The set is made as a
// shared_ptr because Definitions calls shared_from_this.
struct ToolsFixture : Fixture {
  std::shared_ptr<QuestionStore> questions = std::make_shared<QuestionStore>(10min, clock);
  std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>(questions);
  std::shared_ptr<ToolSet> set = std::make_shared<ToolSet>(svc, questions, sink);
  std::vector<ToolDef> defs = set->Definitions();

  // Runs the handler as the executor would for the caller.
  Result<json> call(const std::string& name, json input, std::string user = "u1",
                    std::string conv = "conv_1") {
    for (const auto& d : defs) {
      if (d.Tool.Name != name) continue;
      // A copy, so that the Config of one call does not carry over into the next.
      tool::Tool t = d.Tool;
      t.Config = json::object();
      // An empty argument leaves the key out altogether, which is how a call without a caller is
      // imitated.
      if (!user.empty()) t.Config["userId"] = user;
      if (!conv.empty()) t.Config["conversationId"] = conv;
      return d.Handler(bg, t, input);
    }
    // ADD_FAILURE marks the test as failed but does not leave the function, so a null JSON value
    // is still returned.
    ADD_FAILURE() << "no tool " << name;
    return json{};
  }
};

// The bare reason of a FailedError. Another type of error gives its full message, so an unexpected
// one shows up in the failed comparison.
std::string reasonOf(const Error& err) {
  const auto* f = errors::As<tool::FailedError>(err);
  return f ? f->Reason : err.Message();
}

TEST(ToolSetTest, DefinitionsAreValidToolRecords) {
  ToolsFixture f;
  std::vector<std::string> names;
  for (const auto& d : f.defs) {
    names.push_back(d.Tool.Name);
    // Normalized and validated as a copy, which leaves defs as Definitions returned it.
    tool::Tool t = d.Tool;
    tool::Normalize(t);
    EXPECT_TRUE(tool::Validate(t).empty()) << d.Tool.Name;
    EXPECT_EQ(d.Tool.Tags, (std::vector<std::string>{"memory", "hafiza"}));
  }
  // The order counts as well: the indexes below take defs[3] as memory.ask and defs[0] as
  // memory.remember.
  EXPECT_EQ(names, (std::vector<std::string>{"memory.remember", "memory.update", "memory.recall",
                                             "memory.ask"}));
  EXPECT_EQ(f.defs[3].Tool.TimeoutMs, 5000);
  EXPECT_EQ(f.defs[0].Tool.InputSchema["properties"]["content"]["maxLength"], 300);

  // Without a store and a sink memory.ask drops out and three tools remain; without a service
  // there are none.
  EXPECT_EQ(std::make_shared<ToolSet>(f.svc, nullptr, nullptr)->Definitions().size(), 3u);
  EXPECT_TRUE(std::make_shared<ToolSet>(nullptr, f.questions, f.sink)->Definitions().empty());
}

TEST(ToolSetTest, RememberAndUpdate) {
  ToolsFixture f;
  json out = *f.call("memory.remember", {{"content", "  Kullanıcı   Angular kullanıyor. "}});
  EXPECT_EQ(out["status"], "created");
  EXPECT_EQ(out["content"], "Kullanıcı Angular kullanıyor.");
  const std::string id = out["id"];
  // Read back from the repository, because the reply shows neither the origin nor the conversation
  // of the record.
  Memory m = *f.repo->Get(bg, "u1", id);
  EXPECT_EQ(m.Origin, OriginAuto);
  EXPECT_DOUBLE_EQ(m.Importance, 0.6);
  // The call did carry "conv_1", but write does not put the conversation into its request.
  EXPECT_TRUE(m.ConversationID.empty());

  // Equal to the stored text once normalized, so finishWrite returns early and the sink stays
  // untouched.
  out = *f.call("memory.remember", {{"content", "Kullanıcı Angular kullanıyor."}});
  EXPECT_EQ(out, (json{{"status", "unchanged"}, {"id", id}, {"content", "Kullanıcı Angular kullanıyor."}}));
  EXPECT_TRUE(f.sink->asked.empty());

  // Stored under another kind on purpose: write always asks for KindLongTerm, so correcting this
  // record also moves it from semantic to long-term.
  AddRequest rule = Req("u1", "Faturalar ayın beşinde kesilir.");
  rule.Kind = KindSemantic;
  Written semantic = f.MustAdd(rule);
  out = *f.call("memory.update",
                {{"targetId", semantic.Memory.ID}, {"content", "Faturalar ayın altısında kesilir."}});
  EXPECT_EQ(out["status"], "updated");
  EXPECT_EQ(f.repo->Get(bg, "u1", semantic.Memory.ID)->Kind, KindLongTerm);

  // Another user's target counts as missing: the caller gets a new memory of their own.
  Written foreign = f.MustAdd(Req("u2", "Başkasının bilgisi burada."));
  out = *f.call("memory.update", {{"targetId", foreign.Memory.ID}, {"content", "Benim yeni bilgim."}});
  EXPECT_EQ(out["status"], "created");
  // A new id here and the old text below show together that u2's record was neither returned nor
  // overwritten.
  EXPECT_NE(out["id"], foreign.Memory.ID);
  EXPECT_EQ(f.repo->Get(bg, "u2", foreign.Memory.ID)->Content, "Başkasının bilgisi burada.");

  struct Case {
    std::string tool;
    json input;
    std::string reason;
  };
  // Each row stops at the first check it fails. A content of 5 is no string and reads as empty;
  // the empty question also lacks content, which shows that question is tested first. "a  b" has
  // four characters as typed but three once the blanks are collapsed, one short of the minimum.
  const std::vector<Case> cases = {
      {"memory.remember", {{"content", "   "}}, "content alanı zorunludur"},
      {"memory.remember", {{"content", 5}}, "content alanı zorunludur"},
      {"memory.update", {{"content", "Bir bilgi."}}, "targetId alanı zorunludur"},
      {"memory.update", {{"targetId", "mem_x"}}, "content alanı zorunludur"},
      {"memory.recall", {{"query", " "}}, "query alanı zorunludur"},
      {"memory.ask", {{"question", ""}}, "question alanı zorunludur"},
      {"memory.ask", {{"question", "Kaydedeyim mi?"}, {"content", "a  b"}},
       "content geçersiz (en az 4 karakter olmalı): onaylanırsa kaydedilecek cümleyi ver"},
  };
  for (const auto& c : cases) {
    auto got = f.call(c.tool, c.input);
    // Must be an ASSERT, since reading the error of a successful result below would be invalid.
    ASSERT_FALSE(got.has_value()) << c.tool << " " << c.input.dump();
    EXPECT_EQ(reasonOf(got.error()), c.reason);
  }
}

TEST(ToolSetTest, AnotherSpellingAsksBeforeChangingAndWordsByOrigin) {
  struct Case {
    std::string name;
    Origin stored_origin;
    std::string blocked_start;
    std::string asked_start;
  };
  const Case cases[] = {
      {"the user's text", OriginUser,
       "DEĞİŞMEDİ: bu kayıt kullanıcının kendi yazdığı bir kayıt ve otomatik değiştirilemez; ",
       "DEĞİŞMEDİ: kayıt kullanıcının kendi yazdığı bir kayıttır. "},
      {"a learned text", OriginAuto,
       "DEĞİŞMEDİ: bu bilgi bellekte zaten başka bir yazımla kayıtlı ve otomatik "
       "değiştirilemez; ",
       "DEĞİŞMEDİ: bilgi bellekte zaten başka bir yazımla kayıtlıdır. "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ToolsFixture f;
    Written w = f.MustAdd(Req("u1", "Kullanıcı İzmir'de yaşıyor.", c.stored_origin));

    // The sink turns the first attempt down, which leaves finishWrite with its "blocked" answer.
    f.sink->refuse = true;
    json out = *f.call("memory.remember", {{"content", "KULLANICI izmir'de yaşıyor."}});
    EXPECT_EQ(out["status"], "blocked");
    EXPECT_EQ(out["content"], "Kullanıcı İzmir'de yaşıyor.");
    const std::string blocked = out["message"];
    EXPECT_TRUE(blocked.starts_with(c.blocked_start)) << blocked;
    // The message must name the stored record's id, because the model needs it as targetId when it
    // calls memory.ask.
    EXPECT_NE(blocked.find("(targetId=" + w.Memory.ID + ", content=yeni cümle)"),
              std::string::npos);

    // The same call again. The blocked attempt changed nothing, so the stored text still differs
    // and the question now goes out.
    f.sink->refuse = false;
    out = *f.call("memory.remember", {{"content", "KULLANICI izmir'de yaşıyor."}});
    EXPECT_EQ(out["status"], "asked");
    EXPECT_EQ(out["id"], w.Memory.ID);
    const std::string asked = out["message"];
    EXPECT_TRUE(asked.starts_with(c.asked_start)) << asked;
    // Two, because the sink also records the question it refused.
    ASSERT_EQ(f.sink->asked.size(), 2u);
    // Refers to an element of the sink's vector, so no further question may be asked while q is in
    // use.
    const Question& q = f.sink->asked.back().q;
    EXPECT_EQ(out["questionId"], q.ID);
    EXPECT_EQ(f.sink->asked.back().conv, "conv_1");
    EXPECT_EQ(q.Text,
              "Kayıtlı bilgi şu: \"Kullanıcı İzmir'de yaşıyor.\". Bunu \"KULLANICI izmir'de "
              "yaşıyor.\" olarak güncelleyeyim mi?");
    EXPECT_EQ(q.Options, (std::vector<QuestionOption>{{"Evet, güncelle", true, false},
                                                      {"Hayır, kalsın", false, false}}));
    EXPECT_EQ(q.Previous, "Kullanıcı İzmir'de yaşıyor.");
    EXPECT_EQ(q.TargetID, w.Memory.ID);

    // Confirming replaces the stored text with the new spelling, as the user's.
    ASSERT_TRUE(ApplyAnswer(bg, f.svc.get(), f.questions.get(), "u1", q.ID, {true, false}));
    // For the case that began as OriginAuto this also shows the origin changing once the user has
    // approved the text.
    Memory m = *f.repo->Get(bg, "u1", w.Memory.ID);
    EXPECT_EQ(m.Content, "KULLANICI izmir'de yaşıyor.");
    EXPECT_EQ(m.Origin, OriginUser);
  }
}

TEST(ToolSetTest, Recall) {
  ToolsFixture f;
  // Finding nothing is a success with an empty array, not an error.
  EXPECT_EQ(*f.call("memory.recall", {{"query", "kahve"}}),
            (json{{"results", json::array()}, {"count", 0}}));
  // Eight matches are more than the largest count wanted below, so the limit decides each result
  // and not the number of notes.
  for (int i = 0; i < 8; ++i) f.MustAdd(Req("u1", "Kahve notu " + std::to_string(i) + "."));
  struct Case {
    json limit;
    std::size_t want;
  };
  // Null stands for a call without a limit. The string "3" and the out-of-range 0 and 21 fall back
  // to 5, 2.9 is cut to 2, and 7 is taken as given.
  for (const Case& c : {Case{nullptr, 5}, Case{"3", 5}, Case{0, 5}, Case{21, 5}, Case{2.9, 2},
                        Case{7, 7}}) {
    json input = {{"query", "kahve"}};
    if (!c.limit.is_null()) input["limit"] = c.limit;
    json out = *f.call("memory.recall", input);
    EXPECT_EQ(out["count"], c.want) << c.limit.dump();
    EXPECT_EQ(out["results"].size(), c.want);
  }
  json out = *f.call("memory.recall", {{"query", "kahve"}, {"limit", 1}});
  EXPECT_EQ(out["results"][0]["kind"], "long_term");
  EXPECT_TRUE(out["results"][0].contains("id"));
}

TEST(ToolSetTest, Ask) {
  ToolsFixture f;
  Written w = f.MustAdd(Req("u1", "Kullanıcı kahveyi şekerli içer."));
  json opts = json::array();
  // Six options, two over the maximum. The extra blanks in the labels check that they are
  // normalized, only option 1 is confirmed, and the others carry the string "evet" as saveAsNew,
  // which must count as false.
  for (int i = 0; i < 6; ++i) {
    opts.push_back({{"text", " Seçenek  " + std::to_string(i)}, {"confirmed", i == 1},
                    {"saveAsNew", i == 1 ? json(true) : json("evet")}});
  }
  opts.push_back({{"text", "yok sayılır"}});  // no "confirmed": not an option
  // Each text argument has stray blanks, and the id is padded too: it must be trimmed before the
  // lookup, or Previous would stay empty.
  json out = *f.call("memory.ask", {{"question", " Şekersiz  mi içiyorsun? "},
                                   {"content", " Kullanıcı   kahveyi şekersiz içer. "},
                                   {"targetId", " " + w.Memory.ID + " "},
                                   {"options", opts}});
  EXPECT_EQ(out["status"], "asked");
  EXPECT_EQ(out["message"], "Soru kullanıcıya iletildi; bu turu bitir, yanıt sonraki mesajda gelecek.");
  // Used only up to the next call, since adding to the sink's vector may move its elements.
  const Question& q = f.sink->asked.back().q;
  EXPECT_EQ(out["questionId"], q.ID);
  EXPECT_TRUE(q.ID.starts_with("mq_"));
  EXPECT_EQ(q.Text, "Şekersiz mi içiyorsun?");
  EXPECT_EQ(q.Content, "Kullanıcı kahveyi şekersiz içer.");
  EXPECT_EQ(q.TargetID, w.Memory.ID);
  EXPECT_EQ(q.Previous, "Kullanıcı kahveyi şekerli içer.");
  // Options 4 and 5 are cut off by kMaxAskOptions; the first four keep their order.
  ASSERT_EQ(q.Options.size(), 4u);
  EXPECT_EQ(q.Options[1], (QuestionOption{"Seçenek 1", true, true}));
  EXPECT_EQ(q.Options[2], (QuestionOption{"Seçenek 2", false, false}));

  // No option that applies: the two defaults. A missing target still asks.
  out = *f.call("memory.ask", {{"question", "Kaydedeyim mi?"},
                               {"content", "Kullanıcı kedi besler."},
                               {"targetId", "mem_yok"},
                               {"options", json::array({{{"text", "Belki"}, {"confirmed", false}}})}});
  EXPECT_EQ(out["status"], "asked");
  // The given "Belki" is gone, because a list without a confirmed option is replaced as a whole.
  EXPECT_EQ(f.sink->asked.back().q.Options,
            (std::vector<QuestionOption>{{"Evet, kaydet", true, false}, {"Hayır, kaydetme", false, false}}));
  // No record has the id "mem_yok", so there is no old text to show.
  EXPECT_TRUE(f.sink->asked.back().q.Previous.empty());

  // Both keys are missing from Config, and askUser refuses before it builds a question.
  auto anonymous = f.call("memory.ask", {{"question", "Kaydedeyim mi?"}, {"content", "Bir bilgi."}},
                          "", "");
  EXPECT_EQ(reasonOf(anonymous.error()), "kullanıcı kimliği yok; soru sorulamaz");
}

// The stored record of a memory tool may carry a "userId" (an administrator can edit a tool's
// configuration); a call without a caller must still not act for that user.
TEST(ToolSetTest, StoredConfigurationNeverNamesTheCaller) {
  ToolsFixture f;
  auto bus = std::make_shared<event::testing::RecordingBus>();
  auto registry = tool::NewRegistry(tool::NewMemoryRepo(), bus);
  for (const auto& d : f.defs) ASSERT_TRUE(registry->EnsureBuiltin(bg, d.Handler, true, d.Tool));
  auto stored = registry->GetByName(bg, "memory.remember");
  ASSERT_TRUE(stored.has_value());
  tool::Tool edited = *stored;
  // Puts another user's name into the stored record, as an edit of the configuration would.
  edited.Config = {{"userId", "victim"}, {"conversationId", "conv_v"}};
  ASSERT_TRUE(registry->Update(bg, edited.ID, edited).has_value());

  // The policy grants the execute permission, so the refusal expected below is not one for lack of
  // permission.
  auto exec = tool::NewExecutor(registry, tool::NewGrantStore(tool::Policy{tool::PermExecute}),
                                nullptr, bus, 10s, 1, f.logs.logger);
  // The two empty strings are the user and the conversation; the later request has "u1" and
  // "conv_1" in their place.
  tool::ExecuteRequest anonymous{"memory.remember", {{"content", "Kurbanın adına sahte bilgi."}},
                                 "agent", "", "", {}};
  auto got = exec->Execute(bg, anonymous);
  ASSERT_FALSE(got.has_value());
  // The error must be the service's own complaint about a missing user. Another failure could also
  // leave the result empty without showing that the stored userId was ignored.
  const auto* invalid = errors::As<ValidationError>(got.error());
  ASSERT_NE(invalid, nullptr) << got.error().Message();
  EXPECT_EQ(invalid->Errors.front(), (FieldError{"userId", "kullanıcı gerekli"}));
  // Checks the effect as well as the error: nothing was stored under the name from the
  // configuration.
  EXPECT_EQ(*f.repo->Count(bg, "victim"), 0);

  // The per-call user does reach the handler. (A read, so no identifier is made on the
  // executor's pooled threads, whose per-thread crypto state would outlive the test.)
  f.MustAdd(Req("u1", "Kullanıcı kahve sever."));
  tool::ExecuteRequest own{"memory.recall", {{"query", "kahve"}}, "agent", "u1", "conv_1", {}};
  auto found = exec->Execute(bg, own);
  ASSERT_TRUE(found.has_value()) << found.error().Message();
  // The one note belongs to u1, so finding it shows that the request's user reached the handler.
  EXPECT_EQ(found->Output["count"], 1);
}

// A sink that several calls may ask at once; it counts what reached the user.
class CountingSink final : public AskSink {
 public:
  std::string Ask(const std::string&, const std::string&, const Question& q) override {
    // Handlers run on several threads here, and std::set must not be changed and read at once.
    std::lock_guard lock(mu_);
    // Kept by content, which the test knows beforehand, whereas the question's id is made inside
    // the handler.
    asked_.insert(q.Content);
    return q.ID;
  }
  bool Asked(const std::string& content) const {
    std::lock_guard lock(mu_);
    return asked_.contains(content);
  }

 private:
  // Mutable so that the const Asked can lock it.
  mutable std::mutex mu_;
  std::set<std::string> asked_;
};

// Many memories remembered and questions asked at once, at the shortest limit an administrator
// can set: each call told it timed out stored or asked nothing, each one stored was told done.
TEST(ToolSetTest, ACallToldItTimedOutChangedNothing) {
  // The plain Fixture, because the RecordingSink in ToolsFixture has no lock for calls that run at
  // once.
  Fixture f;
  auto questions = std::make_shared<QuestionStore>(10min, f.clock);
  auto sink = std::make_shared<CountingSink>();
  auto set = std::make_shared<ToolSet>(f.svc, questions, sink);
  tool::testing::CallsAtOnce calls;
  auto registry = tool::NewRegistry(tool::NewMemoryRepo(), nullptr);
  for (auto d : set->Definitions()) {
    // One millisecond, so that the limit can run out at different points of a handler's work.
    d.Tool.TimeoutMs = 1;
    ASSERT_TRUE(registry->EnsureBuiltin(bg, calls.Counted(d.Handler), true, d.Tool));
  }
  auto exec = tool::NewExecutor(registry, tool::NewGrantStore(tool::Policy{tool::PermExecute}),
                                nullptr, nullptr, 10s, 1, f.logs.logger);
  // The number makes each sentence a fact of its own, so no call finds another's record or
  // question in its place.
  auto fact = [](int i) { return "Kullanıcının " + std::to_string(i) + ". sıradaki tercihi var."; };

  std::vector<json> remembers;
  for (int i = 0; i < 48; ++i) remembers.push_back({{"content", fact(i)}});
  const std::vector<bool> remembered = calls.Run(*exec, "memory.remember", remembers, "u1");
  // Equality checks both directions: a record stored by a call that was told it timed out fails,
  // and so does a missing record after a call that was told it was done. The hash is taken of the
  // normalized text, the form in which write hands it over.
  for (int i = 0; i < 48; ++i) {
    EXPECT_EQ(f.repo->GetByHash(bg, "u1", HashOf(Normalize(fact(i)))).has_value(), remembered[i])
        << "memory.remember " << i;
  }

  std::vector<json> asks;
  for (int i = 0; i < 48; ++i) {
    // Numbers from 100 to 147 keep these facts apart from the 0 to 47 remembered above.
    asks.push_back({{"question", "Bunu kaydedeyim mi, " + std::to_string(i) + "?"},
                    {"content", fact(100 + i)}});
  }
  const std::vector<bool> asked = calls.Run(*exec, "memory.ask", asks, "u1");
  for (int i = 0; i < 48; ++i) {
    EXPECT_EQ(sink->Asked(Normalize(fact(100 + i))), asked[i]) << "memory.ask " << i;
  }
  // The executor is let go first, and the wait that follows ends before the fixture, which late
  // handlers may still use, is destroyed.
  exec.reset();
  calls.AwaitThreadsGone();
}

}  // namespace
}  // namespace kuvo::memory
