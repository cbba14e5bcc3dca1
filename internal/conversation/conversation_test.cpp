/*
 * Drives a conversation service and its in-memory repository through gtest, then pins down how
 * their records are written as JSON. Most service and repository tests start from a fixture in
 * which both share one fake clock, so stored times can be compared exactly. A test typically sends
 * a request through the service and then reads the repository directly, which shows what was
 * really kept and not just what was answered. Failure tests put a repository subclass under the
 * service and switch errors on operation by operation. The last group builds records by hand and
 * compares their serialized text.
 */
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "internal/conversation/memory_repo.hpp"
#include "internal/conversation/service.hpp"

namespace kuvo::conversation {
namespace {

using std::chrono::seconds;

// Gives a time as an offset from a fixed base, so at(5) is five seconds after the moment at which
// the fixture's clock starts.
timefmt::Time at(int secs) { return timefmt::Time{} + seconds(1'700'000'000 + secs); }

// Members are initialized in declaration order: the repository takes the clock and the service
// takes both, so the clock must stay first and the service after the repository.
struct Fixture {
  std::shared_ptr<timefmt::FakeClock> clock = std::make_shared<timefmt::FakeClock>(at(0));
  std::shared_ptr<MemoryRepo> repo = std::make_shared<MemoryRepo>(clock);
  Service svc{repo, clock};
  Context ctx = Context::Background();

  Conversation create(const std::string& user) {
    Result<Conversation> c = svc.Create(ctx, user);
    EXPECT_TRUE(c.has_value());
    return *c;
  }
  // A failed call is recorded by the expectation without stopping the test, and the caller then
  // gets an empty Message.
  Message say(const std::string& user, const std::string& conv, const std::string& text) {
    UserMessageResult r = svc.AddUserMessage(ctx, user, conv, text);
    EXPECT_FALSE(r.Err) << r.Err.Message();
    return r.Stored.value_or(Message{});
  }
  // Reads the stored title from the repository, not through the service, so no owner has to be
  // named and the check does not rest on the service's own answer.
  std::string title(const std::string& conv) { return repo->GetConversation(ctx, conv)->Title; }
};

// The form already holds the value "eski", which lets a test tell whether resolving it kept the
// stored values or replaced them.
ToolConfirm pendingForm(const std::string& id) {
  ToolConfirm f;
  f.ConfirmID = id;
  f.Tool = "biz.delete";
  f.State = std::string(kConfirmPending);
  f.Values = {{"name", "eski"}};
  return f;
}

TEST(ServiceTest, CreateStampsIdsTitleAndTimes) {
  Fixture f;
  Conversation c = f.create("alice");
  EXPECT_TRUE(c.ID.starts_with("conv_"));
  EXPECT_TRUE(c.SessionID.starts_with("sess_"));
  EXPECT_EQ(c.UserID, "alice");
  EXPECT_EQ(c.Title, "Yeni konuşma");
  // The clock has not moved since the fixture was built, so both times must equal its starting
  // point.
  EXPECT_EQ(c.CreatedAt, at(0));
  EXPECT_EQ(c.UpdatedAt, at(0));
  EXPECT_EQ(f.repo->GetConversation(f.ctx, c.ID)->ID, c.ID);
}

// Another user's conversation must be indistinguishable from one that does not exist.
TEST(ServiceTest, ForeignConversationLooksMissing) {
  Fixture f;
  Conversation mine = f.create("alice");
  f.say("alice", mine.ID, "merhaba");
  // The reply carries a pending form so that bob's attempt to resolve it below has a real target;
  // without one, ErrNotFound would say nothing about ownership.
  Message reply = *f.svc.AddAssistantMessage(
      f.ctx, mine.ID, {.Content = "selam", .ToolConfirms = {pendingForm("cfm_1")}});

  // Each call runs once against alice's real conversation and once against an id that was never
  // created, and both must give the same error.
  for (const std::string& conv : {mine.ID, std::string("conv_yok")}) {
    SCOPED_TRACE(conv);
    EXPECT_TRUE(errors::Is(f.svc.Get(f.ctx, "bob", conv).error(), ErrNotFound));
    EXPECT_TRUE(errors::Is(f.svc.Messages(f.ctx, "bob", conv, 0).error(), ErrNotFound));
    EXPECT_TRUE(errors::Is(f.svc.AddUserMessage(f.ctx, "bob", conv, "selam").Err, ErrNotFound));
    EXPECT_TRUE(errors::Is(f.svc.Delete(f.ctx, "bob", conv), ErrNotFound));
    EXPECT_TRUE(errors::Is(
        f.svc.ResolveToolConfirm(f.ctx, "bob", conv, "cfm_1", {"answered", "tamam", {}}),
        ErrNotFound));
  }
  // Owner ids are compared byte for byte.
  EXPECT_TRUE(errors::Is(f.svc.Get(f.ctx, "Alice", mine.ID).error(), ErrNotFound));
  // Listing names no conversation, so a user who has none gets an empty list and not an error.
  EXPECT_TRUE(f.svc.List(f.ctx, "bob", 0, 0)->empty());

  // Nothing of alice's changed.
  std::vector<Message> msgs = *f.svc.Messages(f.ctx, "alice", mine.ID, 0);
  // Stops the test before msgs[1] is read if the count is off. The two are alice's message and the
  // reply; a stored "selam" from bob would make three.
  ASSERT_EQ(msgs.size(), 2u);
  EXPECT_EQ(msgs[1].ID, reply.ID);
  EXPECT_EQ(msgs[1].ToolConfirms[0].State, "pending");
  // Delete returns an Error, so false means that it succeeded.
  EXPECT_FALSE(f.svc.Delete(f.ctx, "alice", mine.ID));
  EXPECT_TRUE(errors::Is(f.svc.Get(f.ctx, "alice", mine.ID).error(), ErrNotFound));
  // The messages go with their conversation: the repository answers ErrNotFound here, not an empty
  // list.
  EXPECT_TRUE(errors::Is(f.repo->Messages(f.ctx, mine.ID, 0).error(), ErrNotFound));
}

TEST(ServiceTest, BlankUserMessageIsRefusedAndNothingStored) {
  Fixture f;
  Conversation c = f.create("alice");
  // Tabs and newlines count as blank along with spaces, so this text has nothing left after
  // trimming.
  UserMessageResult r = f.svc.AddUserMessage(f.ctx, "alice", c.ID, "  \n\t \n ");
  EXPECT_TRUE(errors::Is(r.Err, ErrEmptyMessage));
  EXPECT_FALSE(r.Stored.has_value());
  // The conversation exists, so the repository answers with an empty list where a missing one
  // would give ErrNotFound.
  EXPECT_TRUE(f.repo->Messages(f.ctx, c.ID, 0)->empty());
  EXPECT_EQ(f.title(c.ID), "Yeni konuşma");
}

TEST(ServiceTest, FirstMessageIsTrimmedAndNamesTheConversation) {
  Fixture f;
  Conversation c = f.create("alice");
  // Separates the creation time from the message time; otherwise the at(5) checks below could not
  // show that the message moved UpdatedAt.
  f.clock->Advance(seconds(5));
  UserMessageResult r = f.svc.AddUserMessage(f.ctx, "alice", c.ID, "   merhaba\n\nnasılsın");
  ASSERT_FALSE(r.Err);
  ASSERT_TRUE(r.Stored.has_value());
  // Just the outer white space is removed. The blank line inside the message is part of the
  // content and stays, while the title takes the first line alone.
  EXPECT_EQ(r.Stored->Content, "merhaba\n\nnasılsın");
  EXPECT_EQ(r.Stored->Role, "user");
  EXPECT_EQ(r.Stored->Status, "complete");
  EXPECT_TRUE(r.Stored->ID.starts_with("msg_"));
  EXPECT_EQ(r.Stored->CreatedAt, at(5));
  EXPECT_EQ(r.NewTitle, "merhaba");
  EXPECT_EQ(f.title(c.ID), "merhaba");
  EXPECT_EQ(f.repo->GetConversation(f.ctx, c.ID)->UpdatedAt, at(5));
}

TEST(TitleFromTest, Cases) {
  const std::string a47(47, 'a');
  const std::string a48(48, 'a');
  const std::string a60(60, 'a');
  // "ş" takes two bytes in UTF-8, so s60 is 120 bytes long but 60 characters. A limit counted in
  // bytes would cut it after 24 letters.
  std::string s60;
  for (int i = 0; i < 60; ++i) s60 += "ş";
  std::string s48;
  for (int i = 0; i < 48; ++i) s48 += "ş";
  // The limit is 48 characters, with the ellipsis added on top. For 47 letters followed by "
  // bbbbbbbb", the first 48 characters end in the blank; it is trimmed before the ellipsis is
  // added, which leaves 47 letters and "…".
  struct Case {
    std::string name, in, want;
  } cases[] = {
      {"single word", "merhaba", "merhaba"},
      {"exactly 48 taken whole", a48, a48},
      {"60 cut to 48 plus ellipsis", a60, a48 + "…"},
      {"counts characters, not bytes", s60, s48 + "…"},
      {"cut ending in a blank is end-trimmed", a47 + " bbbbbbbb", a47 + "…"},
      {"white space runs collapse", "  iki \t  kelime  ", "iki kelime"},
      {"first non-empty line decides", "\n  \n\t\nikinci satır\nüçüncü", "ikinci satır"},
      {"carriage return is white space", "merhaba\r\nsonra", "merhaba"},
      {"all blank", " \n\t\n  ", ""},
      {"empty", "", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(TitleFrom(c.in), c.want) << c.name;
  }
}

TEST(ServiceTest, TitleChangesOnlyWhileStillDefault) {
  Fixture f;
  Conversation c = f.create("alice");
  EXPECT_EQ(f.svc.AddUserMessage(f.ctx, "alice", c.ID, "ilk soru").NewTitle, "ilk soru");
  // An empty NewTitle tells the caller that this message did not change the title.
  EXPECT_EQ(f.svc.AddUserMessage(f.ctx, "alice", c.ID, "ikinci soru").NewTitle, "");
  EXPECT_EQ(f.title(c.ID), "ilk soru");

  // A user retitling back to the default lets the next message name it again.
  ASSERT_TRUE(*f.svc.SetTitle(f.ctx, c.ID, "Yeni konuşma"));
  EXPECT_EQ(f.svc.AddUserMessage(f.ctx, "alice", c.ID, "üçüncü soru").NewTitle, "üçüncü soru");

  // A first message that is the default title itself keeps the conversation unnamed.
  Conversation d = f.create("alice");
  // NewTitle reports the text even though it equals the title already stored. The title still
  // reads as the default, so the next message may replace it.
  EXPECT_EQ(f.svc.AddUserMessage(f.ctx, "alice", d.ID, "Yeni konuşma").NewTitle, "Yeni konuşma");
  EXPECT_EQ(f.svc.AddUserMessage(f.ctx, "alice", d.ID, "asıl soru").NewTitle, "asıl soru");
}

// A repository whose failures can be switched on, to see what the service makes of them.
class FlakyRepo : public MemoryRepo {
 public:
  using MemoryRepo::MemoryRepo;
  // An empty Error means no failure. Each override tests its error before calling the base class,
  // so a switched-on failure leaves the stored data untouched and lasts until the member is
  // assigned again.
  Error fail_title, fail_get;
  Error UpdateTitle(const Context& ctx, const std::string& id, const std::string& t) override {
    if (fail_title) return fail_title;
    return MemoryRepo::UpdateTitle(ctx, id, t);
  }
  // Failing here also reaches service calls that look the conversation up on the way to something
  // else, such as Delete.
  Result<Conversation> GetConversation(const Context& ctx, const std::string& id) override {
    if (fail_get) return Fail(fail_get);
    return MemoryRepo::GetConversation(ctx, id);
  }
  Error fail_message;
  Result<Message> GetMessage(const Context& ctx, const std::string& conv,
                             const std::string& id) override {
    if (fail_message) return Fail(fail_message);
    return MemoryRepo::GetMessage(ctx, conv, id);
  }
  Error fail_delete;
  Error DeleteConversation(const Context& ctx, const std::string& id) override {
    if (fail_delete) return fail_delete;
    return MemoryRepo::DeleteConversation(ctx, id);
  }
};

// What runs under a conversation is told of its delete once the conversation is gone, and only
// then: by the owner's delete, and again by a delete sent after it (the first one's answer may
// have been lost); never by someone else's, nor by a delete that failed. In order, each row
// after the ones above it.
TEST(ServiceTest, ADeleteTellsOfTheConversationOnceItIsGone) {
  auto repo = std::make_shared<FlakyRepo>();
  Service svc(repo);
  Context ctx = Context::Background();
  std::vector<std::pair<std::string, std::string>> told;
  // The handler appends to the list, so being told twice for one delete would show up as two
  // entries.
  svc.OnDeleted([&](const std::string& user, const std::string& conv) {
    told.emplace_back(user, conv);
  });
  const Conversation c = *svc.Create(ctx, "alice");
  const Error down = errors::New("depo çöktü");
  struct Case {
    std::string name, user;
    Error fail;  // of the store's delete
    Error want;
    bool tells;
  };
  // The rows share one conversation. The first two must leave it in place for the owner's delete
  // to find, and the last needs it gone: it still answers ErrNotFound, yet the handler is told
  // again.
  const std::vector<Case> cases = {
      {"another user's", "bob", {}, ErrNotFound, false},
      {"the store fails", "alice", down, down, false},
      {"the owner's", "alice", {}, {}, true},
      {"sent again once gone", "alice", {}, ErrNotFound, true},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    told.clear();
    // Assigning the row's error also clears the failure left by the row before it.
    repo->fail_delete = k.fail;
    const Error err = svc.Delete(ctx, k.user, c.ID);
    // A row with an empty want expects success, so the error itself must then be empty.
    EXPECT_TRUE(k.want ? errors::Is(err, k.want) : !err) << (err ? err.Message() : "");
    if (k.tells) {
      EXPECT_EQ(told, (std::vector<std::pair<std::string, std::string>>{{k.user, c.ID}}));
    } else {
      EXPECT_TRUE(told.empty());
    }
  }
}

// A message whose every write lost its acknowledgement is read back by its id: kept as
// written, it counts as stored (and a first message still names the conversation); otherwise
// it does not; and when the store cannot answer, the outcome stays open.
TEST(ServiceTest, SettlingReadsAMessageBackByItsId) {
  auto repo = std::make_shared<FlakyRepo>();
  Service svc(repo);
  Context ctx = Context::Background();
  Conversation c = *svc.Create(ctx, "alice");
  // The message is put straight into the repository, as if its write had landed and the answer had
  // been lost. Going around the service also leaves the default title in place for settling to
  // change.
  Message landed;
  landed.ID = "msg_landed";
  landed.ConversationID = c.ID;
  landed.Role = std::string(kRoleUser);
  landed.Content = "merhaba";
  ASSERT_FALSE(repo->AppendMessage(ctx, landed));

  struct Case {
    std::string name, user, text, id;
    bool kept;
  };
  // The kept row comes last because it renames the conversation. Its text has blanks around it and
  // still matches the stored "merhaba", so the text is trimmed before it is compared.
  const Case cases[] = {
      {"another message", "alice", "merhaba", "msg_other", false},
      {"same id, other text", "alice", "selam", "msg_landed", false},
      {"another user's conversation", "bob", "merhaba", "msg_landed", false},
      {"kept", "alice", "  merhaba ", "msg_landed", true},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    UserMessageResult r = svc.SettleUserMessage(ctx, tc.user, c.ID, tc.text, tc.id);
    // Finding that a message was not kept is an answer and not a failure: Err stays empty and so
    // does Stored.
    EXPECT_FALSE(r.Err) << r.Err.Message();
    EXPECT_EQ(r.Stored.has_value(), tc.kept);
    EXPECT_EQ(r.NewTitle, tc.kept ? "merhaba" : "");
  }
  EXPECT_EQ(repo->GetConversation(ctx, c.ID)->Title, "merhaba");

  AssistantInput reply;
  // The reply brings its own id, so the same message can be asked about before and after it is
  // written.
  reply.ID = "msg_reply";
  reply.Content = " Tamam. ";
  EXPECT_FALSE(*svc.SettleAssistantMessage(ctx, c.ID, reply));
  ASSERT_TRUE(svc.AddAssistantMessage(ctx, c.ID, reply));
  EXPECT_TRUE(*svc.SettleAssistantMessage(ctx, c.ID, reply));
  // The id exists, but under another conversation, and that counts as not kept.
  EXPECT_FALSE(*svc.SettleAssistantMessage(ctx, "conv_other", reply));

  const Error down = errors::New("depo çöktü");
  // From here the lookup itself fails. Err is then set while Stored is empty, which a caller can
  // tell apart from "not kept", where both are empty.
  repo->fail_message = down;
  UserMessageResult unknown = svc.SettleUserMessage(ctx, "alice", c.ID, "merhaba", "msg_landed");
  EXPECT_FALSE(unknown.Stored.has_value());
  EXPECT_TRUE(unknown.Err.SameAs(down));
  EXPECT_TRUE(svc.SettleAssistantMessage(ctx, c.ID, reply).error().SameAs(down));
}

TEST(ServiceTest, StoreFailuresPassThroughUnchanged) {
  auto repo = std::make_shared<FlakyRepo>();
  Service svc(repo);
  Context ctx = Context::Background();
  Conversation c = *svc.Create(ctx, "alice");
  const Error down = errors::New("depo çöktü");

  // The message stays stored when only the title update fails; the caller gets both.
  repo->fail_title = down;
  UserMessageResult r = svc.AddUserMessage(ctx, "alice", c.ID, "merhaba");
  // A set Err does not mean that nothing was stored. A caller that retries on Err alone would
  // store the message twice, so Stored has to be looked at too.
  EXPECT_TRUE(r.Err.SameAs(down));
  ASSERT_TRUE(r.Stored.has_value());
  // The title was never saved, so none is reported.
  EXPECT_EQ(r.NewTitle, "");
  EXPECT_EQ(repo->Messages(ctx, c.ID, 0)->size(), 1u);
  EXPECT_TRUE(errors::Is(svc.SetTitle(ctx, c.ID, "başlık").error(), down));

  repo->fail_get = down;
  EXPECT_TRUE(svc.Get(ctx, "alice", c.ID).error().SameAs(down));
  EXPECT_TRUE(svc.Delete(ctx, "alice", c.ID).SameAs(down));
  // A failing store must not pass for a missing conversation, since a caller would take
  // ErrNotFound as a final answer.
  EXPECT_FALSE(errors::Is(svc.Get(ctx, "alice", c.ID).error(), ErrNotFound));
}

TEST(ServiceTest, SetTitle) {
  Fixture f;
  Conversation c = f.create("alice");
  f.clock->Advance(seconds(7));
  // A blank title is turned down with false, not with an error. Nothing is written: UpdatedAt
  // stays at(0) although the clock stands at 7.
  Result<bool> blank = f.svc.SetTitle(f.ctx, c.ID, "   ");
  ASSERT_TRUE(blank.has_value());
  EXPECT_FALSE(*blank);
  EXPECT_EQ(f.repo->GetConversation(f.ctx, c.ID)->UpdatedAt, at(0));

  Result<bool> set = f.svc.SetTitle(f.ctx, c.ID, "  Bütçe  ");
  ASSERT_TRUE(set.has_value());
  EXPECT_TRUE(*set);
  EXPECT_EQ(f.title(c.ID), "Bütçe");
  EXPECT_EQ(f.repo->GetConversation(f.ctx, c.ID)->UpdatedAt, at(7));

  EXPECT_TRUE(errors::Is(f.svc.SetTitle(f.ctx, "conv_yok", "x").error(), ErrNotFound));
  // The blank check comes before the lookup, so a missing conversation gives false here but
  // ErrNotFound for a real title.
  EXPECT_FALSE(*f.svc.SetTitle(f.ctx, "conv_yok", " "));
}

TEST(ServiceTest, AssistantMessageDefaults) {
  Fixture f;
  Conversation c = f.create("alice");
  // Unlike a user's message, an assistant's content is stored exactly as given, white space
  // included.
  Result<Message> m = f.svc.AddAssistantMessage(f.ctx, c.ID, {.Content = "  cevap \n"});
  ASSERT_TRUE(m.has_value());
  EXPECT_TRUE(m->ID.starts_with("msg_"));
  EXPECT_EQ(m->Status, "complete");
  EXPECT_EQ(m->Role, "assistant");
  EXPECT_EQ(m->Content, "  cevap \n");

  // Empty content is accepted as well, and an id or status that the caller supplies replaces the
  // default.
  Result<Message> given = f.svc.AddAssistantMessage(
      f.ctx, c.ID, {.ID = "msg_kendi", .Content = "", .Status = "interrupted", .Model = "m1"});
  ASSERT_TRUE(given.has_value());
  EXPECT_EQ(given->ID, "msg_kendi");
  EXPECT_EQ(given->Status, "interrupted");
  EXPECT_EQ(given->Model, "m1");

  EXPECT_TRUE(errors::Is(f.svc.AddAssistantMessage(f.ctx, "conv_yok", {.Content = "x"}).error(),
                         ErrNotFound));
  EXPECT_EQ(f.repo->Messages(f.ctx, c.ID, 0)->size(), 2u);
}

TEST(MemoryRepoTest, MessagesLimit) {
  Fixture f;
  Conversation c = f.create("alice");
  // The clock stands still, so the ten messages share one timestamp and their order has to come
  // from the order of the appends.
  for (int i = 1; i <= 10; ++i) f.say("alice", c.ID, std::to_string(i));
  // A positive limit keeps the newest messages but still returns them oldest first: 3 gives 8, 9,
  // 10. Zero or a negative limit means no limit, and one above the count returns what there is.
  struct Case {
    int limit;
    std::vector<std::string> want;
  } cases[] = {
      {0, {"1", "2", "3", "4", "5", "6", "7", "8", "9", "10"}},
      {-1, {"1", "2", "3", "4", "5", "6", "7", "8", "9", "10"}},
      {3, {"8", "9", "10"}},
      {10, {"1", "2", "3", "4", "5", "6", "7", "8", "9", "10"}},
      {11, {"1", "2", "3", "4", "5", "6", "7", "8", "9", "10"}},
  };
  for (const Case& tc : cases) {
    std::vector<Message> msgs = *f.svc.Messages(f.ctx, "alice", c.ID, tc.limit);
    std::vector<std::string> got;
    for (const Message& m : msgs) got.push_back(m.Content);
    EXPECT_EQ(got, tc.want) << "limit " << tc.limit;
  }
  Conversation empty = f.create("alice");
  Result<std::vector<Message>> none = f.repo->Messages(f.ctx, empty.ID, 0);
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());
}

TEST(MemoryRepoTest, ListOrderOffsetAndLimit) {
  Fixture f;
  std::vector<std::string> ids;
  // Moving the clock before each creation gives the conversations the distinct times at(1), at(2)
  // and at(3).
  for (int i = 0; i < 3; ++i) {
    f.clock->Advance(seconds(1));
    ids.push_back(f.create("alice").ID);
  }
  // Bob's conversation shares at(3) with alice's last one and must not appear in her list.
  f.create("bob");
  // The conversation that received the latest message comes first.
  f.clock->Advance(seconds(1));
  f.say("alice", ids[0], "yeni mesaj");

  // The message at at(4) puts ids[0] first, followed by ids[2] and ids[1]. The offset is applied
  // before the limit, so limit 1 with offset 2 skips two and returns ids[1]. A negative offset
  // counts as zero, and one past the end gives an empty list.
  struct Case {
    int limit, offset;
    std::vector<std::string> want;
  } cases[] = {
      {0, 0, {ids[0], ids[2], ids[1]}},
      {0, -1, {ids[0], ids[2], ids[1]}},
      {2, 0, {ids[0], ids[2]}},
      {-5, 1, {ids[2], ids[1]}},
      {1, 2, {ids[1]}},
      {10, 3, {}},
      {0, 5, {}},
  };
  for (const Case& tc : cases) {
    Result<std::vector<Conversation>> got = f.svc.List(f.ctx, "alice", tc.limit, tc.offset);
    ASSERT_TRUE(got.has_value());
    std::vector<std::string> got_ids;
    for (const Conversation& c : *got) got_ids.push_back(c.ID);
    EXPECT_EQ(got_ids, tc.want) << "limit " << tc.limit << " offset " << tc.offset;
  }
}

TEST(MemoryRepoTest, ConfirmationFormResolvesOnce) {
  Fixture f;
  Conversation c = f.create("alice");
  // This form is placed ahead of cfm_1 in the same message, so resolving has to match by id and
  // not by position.
  ToolConfirm other = pendingForm("cfm_2");
  f.svc.AddAssistantMessage(f.ctx, c.ID,
                            {.Content = "a", .ToolConfirms = {other, pendingForm("cfm_1")}});
  f.svc.AddAssistantMessage(f.ctx, c.ID, {.Content = "b", .ToolConfirms = {pendingForm("cfm_1")}});
  // Taken before any form is resolved, to be compared at the end with what the repository holds by
  // then.
  std::vector<Message> before = *f.repo->Messages(f.ctx, c.ID, 0);

  f.clock->Advance(seconds(30));
  ASSERT_FALSE(
      f.svc.ResolveToolConfirm(f.ctx, "alice", c.ID, "cfm_1", {"answered", "silindi", {}}));
  // The same id still pending on a later message is the one the second answer reaches.
  ASSERT_FALSE(f.svc.ResolveToolConfirm(f.ctx, "alice", c.ID, "cfm_1",
                                        {"cancelled", "vazgeçildi", {{"name", "yeni"}}}));
  // Both forms with this id are settled by now, and a resolved form gives the same error as an id
  // that never existed.
  EXPECT_TRUE(errors::Is(
      f.svc.ResolveToolConfirm(f.ctx, "alice", c.ID, "cfm_1", {"expired", "süre doldu", {}}),
      ErrNotFound));
  EXPECT_TRUE(errors::Is(
      f.svc.ResolveToolConfirm(f.ctx, "alice", c.ID, "cfm_yok", {"answered", "", {}}),
      ErrNotFound));

  std::vector<Message> after = *f.repo->Messages(f.ctx, c.ID, 0);
  const ToolConfirm& first = after[0].ToolConfirms[1];
  EXPECT_EQ(first.State, "answered");
  EXPECT_EQ(first.Summary, "silindi");
  // The first answer came with no values, so the stored "eski" stays. The second brought "yeni",
  // which takes its place.
  EXPECT_EQ(first.Values, (std::map<std::string, std::string>{{"name", "eski"}}));
  EXPECT_EQ(first.ResolvedAt, at(30));
  const ToolConfirm& second = after[1].ToolConfirms[0];
  EXPECT_EQ(second.State, "cancelled");
  EXPECT_EQ(second.Values, (std::map<std::string, std::string>{{"name", "yeni"}}));
  EXPECT_EQ(after[0].ToolConfirms[0].State, "pending");

  // Lists handed out earlier do not change under the reader.
  EXPECT_EQ(before[0].ToolConfirms[1].State, "pending");
  EXPECT_FALSE(before[0].ToolConfirms[1].ResolvedAt.has_value());
}

TEST(MemoryRepoTest, RecordsAreCopiedInAndOut) {
  Fixture f;
  Conversation c;
  c.ID = "conv_1";
  c.UserID = "alice";
  c.Title = "özgün";
  // Messages set on the record itself are not kept by CreateConversation; they enter through
  // AppendMessage, so the copy read back has none.
  c.Messages = {Message{.ID = "msg_gizli"}};
  ASSERT_FALSE(f.repo->CreateConversation(f.ctx, c));
  c.Title = "değişti";

  Conversation got = *f.repo->GetConversation(f.ctx, "conv_1");
  EXPECT_EQ(got.Title, "özgün");
  EXPECT_TRUE(got.Messages.empty());
  got.Title = "yine değişti";
  EXPECT_EQ(f.repo->GetConversation(f.ctx, "conv_1")->Title, "özgün");

  Message m{.ID = "msg_1", .ConversationID = "conv_1", .Content = "ilk"};
  m.ToolConfirms = {pendingForm("cfm_1")};
  ASSERT_FALSE(f.repo->AppendMessage(f.ctx, m));
  m.Content = "oynandı";
  // Reaches into the nested list, so a copy that shared its forms with the caller would be caught
  // here.
  m.ToolConfirms[0].State = "answered";

  std::vector<Message> out = *f.repo->Messages(f.ctx, "conv_1", 0);
  out[0].Content = "oynandı";
  out[0].ToolConfirms[0].State = "answered";
  std::vector<Message> again = *f.repo->Messages(f.ctx, "conv_1", 0);
  EXPECT_EQ(again[0].Content, "ilk");
  EXPECT_EQ(again[0].ToolConfirms[0].State, "pending");

  std::vector<Conversation> listed = *f.repo->ListConversations(f.ctx, "alice", 0, 0);
  listed[0].Title = "listeden";
  EXPECT_EQ(f.repo->GetConversation(f.ctx, "conv_1")->Title, "özgün");
}

TEST(MemoryRepoTest, AppendToMissingConversationStoresNothing) {
  Fixture f;
  // A failed append must not create an entry for the id; the message "m" would otherwise turn up
  // in the conversation created at the end.
  EXPECT_TRUE(errors::Is(f.repo->AppendMessage(f.ctx, {.ID = "m", .ConversationID = "conv_x"}),
                         ErrNotFound));
  EXPECT_TRUE(errors::Is(f.repo->Messages(f.ctx, "conv_x", 0).error(), ErrNotFound));
  EXPECT_TRUE(errors::Is(f.repo->UpdateTitle(f.ctx, "conv_x", "t"), ErrNotFound));
  EXPECT_TRUE(errors::Is(f.repo->DeleteConversation(f.ctx, "conv_x"), ErrNotFound));
  // A conversation created later under that id starts empty.
  ASSERT_FALSE(f.repo->CreateConversation(f.ctx, {.ID = "conv_x", .UserID = "u"}));
  EXPECT_TRUE(f.repo->Messages(f.ctx, "conv_x", 0)->empty());
}

TEST(MemoryRepoTest, ConcurrentUse) {
  Fixture f;
  constexpr int kConvs = 4;
  constexpr int kThreads = 8;
  constexpr int kRounds = 50;
  std::vector<std::string> convs;
  for (int i = 0; i < kConvs; ++i) convs.push_back(f.create("alice").ID);

  // Increased from several threads at once, so a plain int would be a data race.
  std::atomic<int> resolved{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // The thread number is captured by value because the loop goes on changing it. The rest is
    // captured by reference and outlives the threads, which are joined before the test ends.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        // Spreads the threads over the conversations and still makes them collide: thread 1 in
        // round 2 uses index 3, and so does thread 5 in the same round.
        const std::string& conv = convs[(t + i) % kConvs];
        // The id is unique to a thread and round, for example cfm_3_7, so no other thread can
        // settle this form and the result does not depend on timing.
        const std::string form = "cfm_" + std::to_string(t) + "_" + std::to_string(i);
        f.svc.AddUserMessage(f.ctx, "alice", conv, "soru " + std::to_string(i));
        f.svc.AddAssistantMessage(f.ctx, conv,
                                  {.Content = "cevap", .ToolConfirms = {pendingForm(form)}});
        // The first state resolves the form and the second finds nothing pending, so each round
        // adds one to the counter, 400 in total.
        for (const char* state : {"answered", "expired"}) {
          if (!f.svc.ResolveToolConfirm(f.ctx, "alice", conv, form, {state, "", {}})) ++resolved;
        }
        // The results are ignored here; these calls mix reads and title changes in with the writes
        // of the other threads.
        f.svc.List(f.ctx, "alice", 2, 0);
        f.svc.Messages(f.ctx, "alice", conv, 5);
        f.svc.SetTitle(f.ctx, conv, "başlık " + std::to_string(t));
      }
    });
  }
  for (std::thread& th : threads) th.join();

  // Every form was resolved exactly once, however the threads interleaved.
  EXPECT_EQ(resolved.load(), kThreads * kRounds);
  std::size_t total = 0;
  for (const std::string& conv : convs) {
    std::vector<Message> msgs = *f.svc.Messages(f.ctx, "alice", conv, 0);
    total += msgs.size();
    for (const Message& m : msgs) {
      for (const ToolConfirm& form : m.ToolConfirms) EXPECT_EQ(form.State, "answered");
    }
  }
  // Each round stores a question and a reply, so 8 threads with 50 rounds leave 800 messages; a
  // smaller total would mean a lost append.
  EXPECT_EQ(total, static_cast<std::size_t>(2 * kThreads * kRounds));
}

TEST(JsonTest, MessageOmitsEmptyMembers) {
  Message m{.ID = "msg_1", .ConversationID = "conv_1", .Role = "user", .Content = "a<b",
            .Status = "complete", .CreatedAt = timefmt::Time{} + std::chrono::milliseconds(1500)};
  // The ordered JSON type keeps members in the order they were added, so the text can be compared
  // whole. "<" is written as it is, and 1500 milliseconds become "01.5" without trailing zeros.
  EXPECT_EQ(nlohmann::ordered_json(m).dump(),
            R"({"id":"msg_1","conversationId":"conv_1","role":"user","content":"a<b",)"
            R"("status":"complete","createdAt":"1970-01-01T00:00:01.5Z"})");
}

TEST(JsonTest, AssistantMessageWithToolRecords) {
  // An output that is an empty object is left out of the text, just as an unset one would be.
  ToolRun run{.CallID = "call_1", .Name = "calc.eval", .Status = "success", .DurationMs = 12,
              .Input = {{"expr", "1+1"}}, .Output = nlohmann::json::object()};
  ToolConfirmField field{.Key = "name", .Label = "Ad", .Value = "", .Required = true,
                         .Missing = true, .Options = {"a", "b"}, .Type = "enum"};
  ToolConfirm form{.ConfirmID = "cfm_1", .Tool = "biz.add", .Action = "create",
                   .Title = "Kayıt", .Fields = {field}, .ConfirmLabel = "Evet",
                   .CancelLabel = "Hayır", .State = "answered", .Values = {{"z", "1"}, {"a", "2"}},
                   .CreatedAt = timefmt::Time{} + seconds(1),
                   .ResolvedAt = timefmt::Time{} + seconds(2)};
  // Shows which form members are written even when empty, such as the title and fields, and which
  // are dropped, such as values and resolvedAt. An unset createdAt is still written, as a date in
  // year 1.
  ToolConfirm bare{.ConfirmID = "cfm_2", .State = "pending"};
  Message m{.ID = "msg_2", .ConversationID = "conv_1", .Role = "assistant", .Content = "",
            .Status = "complete", .Model = "m", .PromptTokens = 3, .LatencyMs = 40,
            .ToolRuns = {run}, .ToolConfirms = {form, bare}};
  EXPECT_EQ(
      nlohmann::ordered_json(m).dump(),
      R"({"id":"msg_2","conversationId":"conv_1","role":"assistant","content":"",)"
      R"("status":"complete","model":"m","promptTokens":3,"latencyMs":40,)"
      R"("toolRuns":[{"callId":"call_1","name":"calc.eval","status":"success","durationMs":12,)"
      R"("input":{"expr":"1+1"}}],)"
      R"("toolConfirms":[{"confirmId":"cfm_1","tool":"biz.add","action":"create","title":"Kayıt",)"
      R"("fields":[{"key":"name","label":"Ad","value":"","editable":false,"required":true,)"
      R"("missing":true,"options":["a","b"],"type":"enum"}],"confirmLabel":"Evet",)"
      R"("cancelLabel":"Hayır","destructive":false,"state":"answered","values":{"a":"2","z":"1"},)"
      R"("createdAt":"1970-01-01T00:00:01Z","resolvedAt":"1970-01-01T00:00:02Z"},)"
      R"({"confirmId":"cfm_2","tool":"","action":"","title":"","fields":[],"confirmLabel":"",)"
      R"("cancelLabel":"","destructive":false,"state":"pending",)"
      R"("createdAt":"0001-01-01T00:00:00Z"}],)"
      R"("createdAt":"0001-01-01T00:00:00Z"})");
}

TEST(JsonTest, Conversation) {
  // The two times differ, and the update even lies before the creation, so swapping them in the
  // output would be noticed.
  Conversation c{.ID = "conv_1", .UserID = "u", .SessionID = "sess_1", .Title = "Yeni konuşma",
                 .CreatedAt = timefmt::Time{} + seconds(3),
                 .UpdatedAt = timefmt::Time{} + seconds(1)};
  EXPECT_EQ(nlohmann::ordered_json(c).dump(),
            R"({"id":"conv_1","userId":"u","sessionId":"sess_1","title":"Yeni konuşma",)"
            R"("createdAt":"1970-01-01T00:00:03Z","updatedAt":"1970-01-01T00:00:01Z"})");
  // Given as b then a but expected as a then b, since object keys come out sorted.
  c.ActiveContext = {{"b", 1}, {"a", true}};
  c.ActiveTool = "fs.read";
  c.Metadata = {{"k", "v"}};
  c.Messages = {Message{.ID = "m"}};
  std::string out = nlohmann::ordered_json(c).dump();
  // Matches a fragment of the text instead of the whole. It runs from the title to createdAt,
  // which fixes the place of the optional members between them.
  EXPECT_NE(out.find(R"("title":"Yeni konuşma","activeContext":{"a":true,"b":1},)"
                     R"("activeTool":"fs.read","metadata":{"k":"v"},"createdAt")"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find(R"("messages":[{"id":"m",)"), std::string::npos) << out;
}

}  // namespace
}  // namespace kuvo::conversation
