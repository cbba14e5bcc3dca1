/*
 * Checks the rules of a conversation repository against the in-memory and the database
 * implementation alike, then a few matters of the database one alone. The fixture builds a new
 * repository before each test, and its helpers supply plain records that a test alters where it
 * matters. Set-up steps use ASSERT, so a test stops at a failed write instead of reporting its
 * consequences. The tests at the end construct Repo directly, because they look at exact error
 * texts, closed connections, duplicate keys and filter values.
 */
#include "internal/conversation/memory_repo.hpp"
#include "internal/conversation/service.hpp"
#include "internal/mongostore/contract_test_support.hpp"
#include "internal/mongostore/mongostore.hpp"
#include "pkg/json/json.hpp"

namespace kuvo::mongostore {
namespace {

namespace cv = conversation;

// Tests of this suite must go through repo_ only, since db_ stays null in the Memory run.
class ConversationStoreContract : public ::testing::TestWithParam<Backend> {
 protected:
  void SetUp() override {
    if (GetParam() == Backend::Memory) {
      repo_ = std::make_shared<cv::MemoryRepo>();
    } else {
      // FreshDB throws when it cannot connect, so the test fails here rather than running on with
      // a null repository. Each test gets a database of its own and may reuse ids such as "c1".
      db_ = FreshDB();
      repo_ = New(*db_);
    }
  }

  // Only the update time is a parameter, as the listing is ordered by it. At gives whole
  // milliseconds, so times read back can be compared exactly.
  cv::Conversation conv(std::string id, std::string user = "u1",
                        timefmt::Time updated = At(1600000000000)) {
    cv::Conversation c;
    c.ID = std::move(id);
    c.UserID = std::move(user);
    c.Title = "Yeni konuşma";
    c.CreatedAt = At(1600000000000);
    c.UpdatedAt = updated;
    return c;
  }

  // Messages share one instant unless a test passes another, so tests about order by time must
  // pass it themselves.
  cv::Message msg(std::string id, std::string conv_id, timefmt::Time at = At(1600000000000)) {
    cv::Message m;
    m.ID = std::move(id);
    m.ConversationID = std::move(conv_id);
    m.Role = "user";
    m.Content = "merhaba";
    m.Status = "complete";
    m.CreatedAt = at;
    return m;
  }

  // The form starts out pending, which is what lets ResolveToolConfirm accept it, and holds one
  // value, so tests can see whether a resolution keeps or replaces it.
  cv::ToolConfirm form(std::string id) {
    cv::ToolConfirm f;
    f.ConfirmID = std::move(id);
    f.Tool = "notify.send";
    f.Action = "send";
    f.Title = "Gönderilsin mi?";
    f.State = std::string(cv::kConfirmPending);
    f.Values = {{"to", "ali"}};
    f.CreatedAt = At(1600000000000);
    return f;
  }

  Context ctx_ = Context::Background();
  // Declared before repo_ and so destroyed after it: the connection outlives the repository built
  // on it.
  std::shared_ptr<storage::DB> db_;
  std::shared_ptr<cv::Repository> repo_;
};

TEST_P(ConversationStoreContract, ConversationComesBackAsStoredWithoutMessages) {
  cv::Conversation c = conv("c1");
  c.SessionID = "s1";
  c.ActiveContext = {{"page", "fatura"}, {"n", 2}};
  c.ActiveSkill = "skill-a";
  c.ActiveTool = "calc";
  c.CurrentDocument = "doc-1";
  c.SelectedObject = "obj-1";
  c.WorkingMemory = {{"step", {1, 2}}};
  c.Metadata = {{"k", "v"}};
  // A message on the record itself must not come back with the conversation; it is cleared from
  // the expected value before the comparison.
  c.Messages = {msg("m0", "c1")};
  ASSERT_FALSE(repo_->CreateConversation(ctx_, c));

  auto got = repo_->GetConversation(ctx_, "c1");
  ASSERT_TRUE(got) << got.error().Message();
  c.Messages.clear();
  // Comparing the JSON forms covers all the fields the conversion writes in one step and prints
  // both records when they differ.
  nlohmann::ordered_json want = c, have = *got;
  EXPECT_EQ(have, want);
  EXPECT_TRUE(errors::Is(repo_->GetConversation(ctx_, "nope").error(), cv::ErrNotFound));
}

TEST_P(ConversationStoreContract, ListIsNewestFirstWithTiesByIdAndPages) {
  // Stored as b, c, a with equal times, so a listing that merely kept the order of storing would
  // not give the expected a, b, c.
  ASSERT_FALSE(repo_->CreateConversation(ctx_, conv("b", "u1", At(1000))));
  ASSERT_FALSE(repo_->CreateConversation(ctx_, conv("c", "u1", At(1000))));
  ASSERT_FALSE(repo_->CreateConversation(ctx_, conv("a", "u1", At(1000))));
  ASSERT_FALSE(repo_->CreateConversation(ctx_, conv("z", "u1", At(2000))));
  // The latest of all, so it would come first if the listing did not keep to the user asked for.
  ASSERT_FALSE(repo_->CreateConversation(ctx_, conv("other", "u2", At(3000))));
  struct Case {
    int limit, offset;
    std::vector<std::string> want;
  };
  // The full order is z (2000), then a, b, c (1000 each, by id). Offset 2 skips z and a, so limit
  // 2 gives b and c. A limit of 0 or below means no limit, a negative offset counts as 0, and an
  // offset of 4 is past the end and gives an empty list, not an error.
  const Case cases[] = {
      {0, 0, {"z", "a", "b", "c"}}, {2, 0, {"z", "a"}}, {2, 2, {"b", "c"}},
      {-1, -5, {"z", "a", "b", "c"}}, {10, 4, {}},
  };
  for (const auto& c : cases) {
    auto got = repo_->ListConversations(ctx_, "u1", c.limit, c.offset);
    ASSERT_TRUE(got) << got.error().Message();
    std::vector<std::string> have;
    for (const auto& x : *got) have.push_back(x.ID);
    EXPECT_EQ(have, c.want) << c.limit << "/" << c.offset;
  }
}

// A create under a taken id, the same user's or another's, is refused with an error of its own
// and leaves the stored conversation, its owner and its messages as they were.
TEST_P(ConversationStoreContract, ACreateUnderATakenIdIsRefusedAsSuch) {
  ASSERT_FALSE(repo_->CreateConversation(ctx_, conv("c1")));
  ASSERT_FALSE(repo_->AppendMessage(ctx_, msg("m1", "c1")));
  for (const std::string user : {"u1", "u2"}) {
    SCOPED_TRACE(user);
    cv::Conversation again = conv("c1", user);
    // For "u1" the title is the only difference from the stored record, so the refusal is shown to
    // hold for the owner as well.
    again.Title = "Başka";
    const Error err = repo_->CreateConversation(ctx_, again);
    EXPECT_TRUE(errors::Is(err, cv::ErrDuplicateID)) << err.Message();
  }
  auto got = repo_->GetConversation(ctx_, "c1");
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->UserID, "u1");
  EXPECT_EQ(got->Title, "Yeni konuşma");
  EXPECT_EQ(IDs(repo_->Messages(ctx_, "c1", 0)), std::vector<std::string>{"m1"});
}

TEST_P(ConversationStoreContract, TitleUpdateMovesUpdatedAtEvenWhenUnchanged) {
  ASSERT_FALSE(repo_->CreateConversation(ctx_, conv("c1")));
  // The title equals the stored one, so UpdatedAt alone can show that the call wrote. A store that
  // took "nothing changed" for "not found" would fail here.
  ASSERT_FALSE(repo_->UpdateTitle(ctx_, "c1", "Yeni konuşma"));
  auto got = repo_->GetConversation(ctx_, "c1");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Title, "Yeni konuşma");
  // The repository stamps the update itself; the fixture's time lies in the past, so any current
  // clock reading is greater.
  EXPECT_GT(got->UpdatedAt, At(1600000000000));
  EXPECT_TRUE(errors::Is(repo_->UpdateTitle(ctx_, "nope", "x"), cv::ErrNotFound));
}

TEST_P(ConversationStoreContract, AppendToAnUnknownConversationStoresNothing) {
  // The second check shows that the refused append did not bring the conversation into being
  // either.
  EXPECT_TRUE(errors::Is(repo_->AppendMessage(ctx_, msg("m1", "nope")), cv::ErrNotFound));
  EXPECT_TRUE(errors::Is(repo_->Messages(ctx_, "nope", 0).error(), cv::ErrNotFound));
}

// A write repeated because the reply to the first one was lost meets its own message (in the
// database, a duplicate key on its id): it succeeds and the message stays stored once.
TEST_P(ConversationStoreContract, AppendingTheSameMessageAgainKeepsOneCopy) {
  ASSERT_FALSE(repo_->CreateConversation(ctx_, conv("c1")));
  cv::Message m = msg("m1", "c1");
  ASSERT_FALSE(repo_->AppendMessage(ctx_, m));
  m.CreatedAt = At(1600000005000);  // the repeat is stamped anew
  EXPECT_FALSE(repo_->AppendMessage(ctx_, m));
  auto kept = repo_->Messages(ctx_, "c1", 0);
  ASSERT_TRUE(kept);
  EXPECT_EQ(IDs(*kept), std::vector<std::string>{"m1"});
  // The time of the first write stands: the repeat reports success but overwrites nothing.
  EXPECT_EQ(kept->front().CreatedAt, At(1600000000000));
}

// A message is found again by its id within its own conversation only.
TEST_P(ConversationStoreContract, GetMessageFindsAMessageByItsIdInItsConversation) {
  ASSERT_FALSE(repo_->CreateConversation(ctx_, conv("c1")));
  ASSERT_FALSE(repo_->CreateConversation(ctx_, conv("c2")));
  cv::Message m = msg("m1", "c1");
  m.Role = "assistant";
  m.Content = " Tamam. ";
  m.Model = "llama";
  // A nested form, so that the lookup by id is checked for the whole message and not just its
  // top-level fields.
  m.ToolConfirms = {form("cfm_1")};
  ASSERT_FALSE(repo_->AppendMessage(ctx_, m));
  ASSERT_FALSE(repo_->AppendMessage(ctx_, msg("m2", "c1")));

  auto got = repo_->GetMessage(ctx_, "c1", "m1");
  ASSERT_TRUE(got) << got.error().Message();
  nlohmann::ordered_json want = m, have = *got;
  EXPECT_EQ(have, want);
  // An existing message asked for in the wrong conversation, an unknown id, and an unknown
  // conversation: all three give the same error, so the answer does not reveal that m1 exists
  // elsewhere.
  for (auto [c, id] : {std::pair{"c2", "m1"}, {"c1", "nope"}, {"nope", "m1"}}) {
    EXPECT_TRUE(errors::Is(repo_->GetMessage(ctx_, c, id).error(), cv::ErrNotFound)) << c << id;
  }
}

TEST_P(ConversationStoreContract, AppendMovesTheConversationToTheTop) {
  ASSERT_FALSE(repo_->CreateConversation(ctx_, conv("old", "u1", At(1000))));
  ASSERT_FALSE(repo_->CreateConversation(ctx_, conv("new", "u1", At(2000))));
  // The message is dated 500, before both conversations. "old" still rises above "new", so the
  // append must set UpdatedAt from the clock and not from the message's own time.
  ASSERT_FALSE(repo_->AppendMessage(ctx_, msg("m1", "old", At(500))));
  auto list = repo_->ListConversations(ctx_, "u1", 0, 0);
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].ID, "old");
  EXPECT_GT((*list)[0].UpdatedAt, At(2000));
}

TEST_P(ConversationStoreContract, MessagesAreTheNewestOldestFirst) {
  ASSERT_FALSE(repo_->CreateConversation(ctx_, conv("c1")));
  // A conversation without messages gives an empty list, whereas an unknown conversation gives
  // ErrNotFound.
  auto empty = repo_->Messages(ctx_, "c1", 0);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());

  std::vector<std::string> all;
  for (int i = 1; i <= 10; ++i) {
    // As text "m10" sorts before "m2", so the expected order cannot come from sorting by id.
    std::string id = "m" + std::to_string(i);
    all.push_back(id);
    ASSERT_FALSE(repo_->AppendMessage(ctx_, msg(id, "c1", At(1000 + i))));
  }
  struct Case {
    int limit;
    std::vector<std::string> want;
  };
  // The limit counts from the newest end but the result still runs oldest first: of m1 to m10, 3
  // gives m8, m9, m10. A limit of 0, a negative one, or one above the count gives all ten.
  for (const Case& c : {Case{3, {"m8", "m9", "m10"}}, Case{0, all}, Case{20, all}, Case{-2, all}}) {
    auto got = repo_->Messages(ctx_, "c1", c.limit);
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(IDs(*got), c.want) << "limit " << c.limit;
  }
}

TEST_P(ConversationStoreContract, MessagesOfTheSameInstantKeepTheirOrder) {
  ASSERT_FALSE(repo_->CreateConversation(ctx_, conv("c1")));
  // Ids that sort against the order of storing, all within one millisecond.
  std::vector<std::string> order = {"q9", "a1", "q5", "a0", "m3", "b2"};
  for (const auto& id : order) ASSERT_FALSE(repo_->AppendMessage(ctx_, msg(id, "c1", At(42))));
  auto got = repo_->Messages(ctx_, "c1", 0);
  ASSERT_TRUE(got);
  EXPECT_EQ(IDs(*got), order);
  // The limit must cut by the order of storing too: the last two stored are m3 and b2, though by
  // id b2 would come first.
  got = repo_->Messages(ctx_, "c1", 2);
  ASSERT_TRUE(got);
  EXPECT_EQ(IDs(*got), (std::vector<std::string>{"m3", "b2"}));
}

TEST_P(ConversationStoreContract, MessageComesBackAsStored) {
  ASSERT_FALSE(repo_->CreateConversation(ctx_, conv("c1")));
  cv::Message m = msg("m1", "c1");
  m.Role = "assistant";
  m.Model = "qwen";
  m.PromptTokens = 12;
  m.CompletionTokens = 34;
  m.LatencyMs = 56;
  // The first run has its optional parts filled, the second has null input and output and no ui,
  // so both the written and the left-out keys are covered. The values are given by position:
  // reordering the members of ToolRun changes their meaning here.
  m.ToolRuns = {{"call-1", "calc", "success", "", 7, {{"expr", "1+1"}}, {{"result", 2}}, "card"},
                {"call-2", "web", "error", "zaman aşımı", 9, nullptr, nullptr, ""}};
  cv::ToolConfirm f = form("f1");
  f.CallID = "call-3";
  f.Message = "Emin misiniz?";
  f.Fields = {{"to", "Alıcı", "ali", true, true, false, "ipucu", {"ali", "veli"}, "select"}};
  f.MissingFields = {"subject"};
  f.ConfirmLabel = "Gönder";
  f.CancelLabel = "Vazgeç";
  f.Destructive = true;
  f.Summary = "özet";
  // Set here, while the forms of other tests leave it empty, so the round trip covers a resolved
  // time as well.
  f.ResolvedAt = At(1600000001000);
  m.ToolConfirms = {f};
  ASSERT_FALSE(repo_->AppendMessage(ctx_, m));
  auto got = repo_->Messages(ctx_, "c1", 0);
  ASSERT_TRUE(got);
  ASSERT_EQ(got->size(), 1u);
  nlohmann::ordered_json want = m, have = (*got)[0];
  EXPECT_EQ(have, want);
}

// What the model and its tools sent is stored as near as every store keeps it, and read back
// as the answer told it: a NUL in a key becomes U+FFFD without two keys becoming one, an
// integer beyond the signed range stays the same number.
TEST_P(ConversationStoreContract, TheModelsValuesAreKeptAsNearAsAStoreCanKeepThem) {
  // A clock of whole milliseconds, as the database keeps times.
  auto svc =
      std::make_shared<cv::Service>(repo_, std::make_shared<timefmt::FakeClock>(At(1600000000000)));
  auto c = svc->Create(ctx_, "u1", "Araçlar");
  ASSERT_TRUE(c) << c.error().Message();
  // The length is given because a string built from "\0" alone would end at the NUL and be empty.
  // The second constant is U+FFFD in UTF-8.
  const std::string nul("\0", 1), fffd = "\xEF\xBF\xBD";
  // The first two keys would become equal if the NUL were simply replaced. Both large integers
  // exceed 9223372036854775807, the greatest signed 64-bit value, and one of them sits inside a
  // list next to an empty key, so nested values are covered too.
  auto args = json::Parse(R"({"a\u0000b": 1, "a\ufffdb": 2, "big": 18446744073709551615,
      "list": [10000000000000000000, {"": "boş"}]})");
  ASSERT_TRUE(args);
  cv::AssistantInput in;
  in.Content = "tamam";
  // The byte 0xFF cannot occur in UTF-8, so here a value needs replacing as well as a key; both
  // end in U+FFFD in the output expected below.
  in.ToolRuns = {{"call-1", "calc", "success", "", 7, *args, {{"out" + nul, "x\xff"}}, ""}};
  cv::ToolConfirm f = form("f1");
  f.Values = {{"to" + nul, "ali"}, {"", "boş"}};
  in.ToolConfirms = {f};
  auto told = svc->AddAssistantMessage(ctx_, c->ID, in);
  ASSERT_TRUE(told) << told.error().Message();

  // The key that already held U+FFFD keeps its name and its value 2. The one with the NUL would
  // collide with it, so it gets a further U+FFFD at the end and keeps its value 1. The empty key
  // becomes a single U+FFFD.
  auto kept_args = json::Parse(R"({"a\ufffdb": 2, "a\ufffdb\ufffd": 1, "big": 18446744073709551615,
      "list": [10000000000000000000, {"\ufffd": "boş"}]})");
  ASSERT_TRUE(kept_args);
  auto got = svc->Messages(ctx_, "u1", c->ID, 0);
  ASSERT_TRUE(got) << got.error().Message();
  ASSERT_EQ(got->size(), 1u);
  const cv::Message& m = got->front();
  ASSERT_EQ(m.ToolRuns.size(), 1u);
  // Compared as text: equality of numbers of two kinds goes through a double.
  EXPECT_EQ(json::Encode(m.ToolRuns[0].Input), json::Encode(*kept_args));
  EXPECT_EQ(m.ToolRuns[0].Output, nlohmann::json({{"out" + fffd, "x" + fffd}}));
  ASSERT_EQ(m.ToolConfirms.size(), 1u);
  EXPECT_EQ(m.ToolConfirms[0].Values,
            (std::map<std::string, std::string>{{"to" + fffd, "ali"}, {fffd, "boş"}}));
  // The service's return value and a later read must agree, so the replacements have to be visible
  // in what AddAssistantMessage returns, not only in what is stored.
  EXPECT_EQ(nlohmann::ordered_json(m), nlohmann::ordered_json(*told)) << "read back as told";

  ASSERT_FALSE(svc->ResolveToolConfirm(ctx_, "u1", c->ID, "f1",
                                       {"answered", "", {{"", "veli"}, {"cc" + nul, "ayşe"}}}));
  got = svc->Messages(ctx_, "u1", c->ID, 0);
  ASSERT_TRUE(got) << got.error().Message();
  // The values of the resolution go through the same replacement of keys. They take the place of
  // the old map instead of being merged into it: the earlier "to" entry is gone.
  EXPECT_EQ(got->front().ToolConfirms[0].Values,
            (std::map<std::string, std::string>{{fffd, "veli"}, {"cc" + fffd, "ayşe"}}));
}

TEST_P(ConversationStoreContract, ConfirmationIsResolvedOnce) {
  ASSERT_FALSE(repo_->CreateConversation(ctx_, conv("c1")));
  cv::Message m = msg("m1", "c1");
  m.ToolConfirms = {form("f1"), form("f2")};
  ASSERT_FALSE(repo_->AppendMessage(ctx_, m));

  // The empty map of values means "leave them as they are": the check further down still finds to
  // = ali.
  Error first = repo_->ResolveToolConfirm(ctx_, "c1", "f1", {"answered", "gönderildi", {}});
  ASSERT_FALSE(first) << first.Message();
  // Once answered, f1 is no longer pending, and a second resolution gets the same error as an
  // unknown form.
  EXPECT_TRUE(errors::Is(repo_->ResolveToolConfirm(ctx_, "c1", "f1", {"cancelled", "x", {}}),
                         cv::ErrNotFound));
  // Resolving f1 must have left f2 in the same message pending. Values that are given replace the
  // form's own, so "to" changes from ali to veli.
  ASSERT_FALSE(repo_->ResolveToolConfirm(ctx_, "c1", "f2", {"answered", "", {{"to", "veli"}}}));
  EXPECT_TRUE(errors::Is(repo_->ResolveToolConfirm(ctx_, "nope", "f2", {"answered", "", {}}),
                         cv::ErrNotFound));
  EXPECT_TRUE(errors::Is(repo_->ResolveToolConfirm(ctx_, "c1", "f9", {"answered", "", {}}),
                         cv::ErrNotFound));

  auto got = repo_->Messages(ctx_, "c1", 0);
  ASSERT_TRUE(got);
  const auto& forms = (*got)[0].ToolConfirms;
  ASSERT_EQ(forms.size(), 2u);
  EXPECT_EQ(forms[0].State, "answered");
  // Still the summary of the first call; the refused one, with "x", left no trace.
  EXPECT_EQ(forms[0].Summary, "gönderildi");
  EXPECT_EQ(forms[0].Values, (std::map<std::string, std::string>{{"to", "ali"}}));
  EXPECT_TRUE(forms[0].ResolvedAt.has_value());
  EXPECT_EQ(forms[1].Values, (std::map<std::string, std::string>{{"to", "veli"}}));
}

TEST_P(ConversationStoreContract, OfRacingResolutionsExactlyOneWins) {
  ASSERT_FALSE(repo_->CreateConversation(ctx_, conv("c1")));
  cv::Message m = msg("m1", "c1");
  m.ToolConfirms = {form("f1")};
  ASSERT_FALSE(repo_->AppendMessage(ctx_, m));
  RaceOutcome race = Race(
      8,
      [&](int i) {
        return repo_->ResolveToolConfirm(ctx_, "c1", "f1", {"answered", std::to_string(i), {}});
      },
      cv::ErrNotFound);
  EXPECT_EQ(race.won, 1);
  // Race counts any other error as neither won nor refused, so 1 and 7 together show that all
  // eight calls ended in one of the two expected ways. A store that looked at the state and wrote
  // it in separate steps could let several win.
  EXPECT_EQ(race.refused, 7);
}

TEST_P(ConversationStoreContract, DeleteRemovesTheConversationAndItsMessages) {
  ASSERT_FALSE(repo_->CreateConversation(ctx_, conv("c1")));
  ASSERT_FALSE(repo_->CreateConversation(ctx_, conv("c2")));
  ASSERT_FALSE(repo_->AppendMessage(ctx_, msg("m1", "c1")));
  // A bystander: m2 must survive, which shows that the delete keeps to the messages of the
  // conversation named.
  ASSERT_FALSE(repo_->AppendMessage(ctx_, msg("m2", "c2")));
  EXPECT_TRUE(errors::Is(repo_->DeleteConversation(ctx_, "nope"), cv::ErrNotFound));
  ASSERT_FALSE(repo_->DeleteConversation(ctx_, "c1"));
  EXPECT_TRUE(errors::Is(repo_->GetConversation(ctx_, "c1").error(), cv::ErrNotFound));
  EXPECT_TRUE(errors::Is(repo_->Messages(ctx_, "c1", 0).error(), cv::ErrNotFound));
  auto kept = repo_->Messages(ctx_, "c2", 0);
  ASSERT_TRUE(kept);
  EXPECT_EQ(IDs(*kept), std::vector<std::string>{"m2"});
}

// A further backend needs a value here, a branch in SetUp and a name in BackendName.
INSTANTIATE_TEST_SUITE_P(Stores, ConversationStoreContract,
                         ::testing::Values(Backend::Memory, Backend::Mongo), BackendName);

TEST(ConversationRepo, MissingIdsAreRefusedBeforeAnyDatabaseCall) {
  auto db = FreshDB();
  // The repository is built while the connection is open and the connection is then closed, so a
  // call that got as far as the database would report that instead of the missing id.
  Repo repo(*db);
  (void)db->Close(Context::Background());
  EXPECT_EQ(repo.CreateConversation(Context::Background(), {}).Message(),
            "mongostore: konuşma kimliği gerekli");
  EXPECT_EQ(repo.AppendMessage(Context::Background(), {}).Message(),
            "mongostore: konuşma kimliği gerekli");
}

// Only the message itself counts as stored: another one under a taken id is refused as before.
TEST(ConversationRepo, AnotherMessageUnderATakenIdIsRefused) {
  auto db = FreshDB();
  Repo repo(*db);
  const Context ctx = Context::Background();
  cv::Conversation c;
  c.ID = "c1";
  c.UserID = "u1";
  c.Title = "Yeni konuşma";
  ASSERT_FALSE(repo.CreateConversation(ctx, c));
  cv::Message m;
  m.ID = "m1";
  m.ConversationID = "c1";
  m.Role = "user";
  m.Content = "merhaba";
  ASSERT_FALSE(repo.AppendMessage(ctx, m));
  // Each change touches one field, and either is enough to make it a different message. In the
  // contract test above only CreatedAt differed, and that append counted as a repeat.
  for (auto change : std::vector<std::function<void(cv::Message&)>>{
           [](cv::Message& o) { o.Content = "başka"; },
           [](cv::Message& o) { o.Role = "assistant"; }}) {
    // A new copy each time, so the second case differs from the stored message in its role only.
    cv::Message other = m;
    change(other);
    Error err = repo.AppendMessage(ctx, other);
    // The duplicate key must stay recognisable through the text wrapped around it, as callers test
    // for the cause and not for the message.
    EXPECT_TRUE(storage::IsDuplicateKey(err));
    EXPECT_TRUE(err.Message().starts_with("mongostore: mesaj eklenemedi: ")) << err.Message();
  }
  auto kept = repo.Messages(ctx, "c1", 0);
  ASSERT_TRUE(kept);
  ASSERT_EQ(kept->size(), 1u);
  EXPECT_EQ(kept->front().Content, "merhaba");
}

TEST(ConversationRepo, DatabaseFailuresAreWrappedWithTheCauseKept) {
  auto db = FreshDB();
  Repo repo(*db);
  (void)db->Close(Context::Background());
  auto got = repo.GetConversation(Context::Background(), "c1");
  ASSERT_FALSE(got);
  // The operation's text comes first, then the text of the cause; errors::Is still finds ErrClosed
  // beneath the wrapping.
  EXPECT_EQ(got.error().Message(), "mongostore: konuşma okunamadı: storage: bağlantı kapalı");
  EXPECT_TRUE(errors::Is(got.error(), storage::ErrClosed));
  auto list = repo.ListConversations(Context::Background(), "u", 0, 0);
  EXPECT_TRUE(list.error().Message().starts_with("mongostore: konuşmalar listelenemedi: "));
}

// A filter value is always a plain string: text shaped like an operator matches nothing.
TEST(ConversationRepo, OperatorShapedValuesAreJustText) {
  auto db = FreshDB();
  Repo repo(*db);
  cv::Conversation c;
  c.ID = "c1";
  c.UserID = "u1";
  ASSERT_FALSE(repo.CreateConversation(Context::Background(), c));
  // An operator object as JSON text, a bare operator name and a pattern. Read as a filter, the
  // first would match the conversation of "u1" and the list would not be empty.
  for (std::string hostile : {R"({"$ne": ""})", "$ne", ".*"}) {
    auto list = repo.ListConversations(Context::Background(), hostile, 0, 0);
    ASSERT_TRUE(list);
    EXPECT_TRUE(list->empty()) << hostile;
    EXPECT_TRUE(errors::Is(repo.GetConversation(Context::Background(), hostile).error(),
                           cv::ErrNotFound));
  }
}

}  // namespace
}  // namespace kuvo::mongostore
