// Confirmation forms: which forms the user sees, how a held form is shown, recorded and told to
// the model, and how an answer settles it once, only for the one it was shown to.

#include "internal/agent/agent_test_support.hpp"
#include "internal/agent/confirm.hpp"
#include "pkg/unicode/unicode.hpp"

namespace kuvo::agent {
namespace {

using kuvo::testing::Chunk;
using kuvo::testing::Done;
using kuvo::testing::ToolCalls;

// The tests expect this one summary for a second answer, a foreign one and a late one, so the text
// does not tell the client which of them happened.
constexpr std::string_view kGone = "Onay formu artik gecerli degil; islem yapilmadi.";

// Reparses the dump into plain json, because ordered_json compares member order too and the
// expected values are written without regard to it.
json plain(const ordered_json& j) { return json::parse(j.dump()); }

// Wraps a form the way the fake tool returns it: the form sits under "confirm", next to flags
// saying that nothing has been done yet.
json formOutput(json form) {
  return {{"confirm", std::move(form)},
          {"ok", false},
          {"pending", true},
          {"note", "İŞLEM HENÜZ YAPILMADI. Kullanıcı onay formunu göndermeden tekrar çağırma."}};
}

// A business add form: not destructive, an editable name and kind, a read-only city.
json addForm(json missing = json::array()) {
  // "payload" is the input of the later run. "collection" sits at its top level while "ad" and
  // "sehir" sit under "data", so edits to this form exercise both places an answered value can
  // land.
  json form = {
      {"kind", "confirm"},
      {"action", "add"},
      {"tool", "biz.add"},
      {"title", "Müşteri kaydı eklensin mi?"},
      {"fields", json::array({{{"key", "ad"}, {"label", "Ad"}, {"value", "Ali"},
                               {"editable", true}, {"required", true}, {"missing", false}},
                              {{"key", "collection"}, {"label", "Tür"}, {"value", "musteri"},
                               {"editable", true}, {"required", false}, {"missing", false}},
                              {{"key", "sehir"}, {"label", "Şehir"}, {"value", "İzmir"},
                               {"editable", false}, {"required", false}, {"missing", false}}})},
      {"confirmLabel", "Kaydet"},
      {"cancelLabel", "Vazgeç"},
      {"destructive", false},
      {"payload", {{"collection", "musteri"}, {"data", {{"ad", "Ali"}, {"sehir", "İzmir"}}}}}};
  // The member stays absent when nothing is missing. The "missing" mode cases depend on this:
  // addForm({"telefon"}) builds the array ["telefon"] and is held for it.
  if (!missing.empty()) form["missingFields"] = std::move(missing);
  return formOutput(std::move(form));
}

// Marked destructive, unlike addForm, and carries no button labels. Its single field is not
// editable, so an answer cannot point the deletion at another record; the run takes "ref" from the
// payload.
json deleteForm() {
  return formOutput({{"action", "delete"},
                     {"title", "Kayıt silinsin mi?"},
                     {"fields", json::array({{{"key", "ref"}, {"label", "Kayıt"},
                                              {"value", "m1"}, {"editable", false}}})},
                     {"destructive", true},
                     {"payload", {{"collection", "musteri"}, {"ref", "m1"}}}});
}

// An information form of the form tool.
json askForm() {
  // Each field stands for one way an answer is cleaned: a bool, an enum limited to its options,
  // free text, and a read-only value that keeps what the form showed. The payload is empty because
  // the answers themselves are the result.
  return formOutput(
      {{"action", "ask"},
       {"title", "Bilgi gerekiyor"},
       {"fields", json::array({{{"key", "onay"}, {"label", "Onay"}, {"value", "false"},
                                {"editable", true}, {"type", "bool"}},
                               {{"key", "renk"}, {"label", "Renk"}, {"value", ""},
                                {"editable", true}, {"type", "enum"},
                                {"options", {"Kırmızı", "Mavi"}}},
                               {{"key", "not"}, {"label", "Not"}, {"value", ""},
                                {"editable", true}},
                               {{"key", "sabit"}, {"label", "Sabit"}, {"value", "x"},
                                {"editable", false}}})},
       {"destructive", false},
       {"payload", json::object()}});
}

// Fixture that drives a form through the agent. Tests pick a mode, install a tool with formTool,
// run a turn with formTurn, then settle the form with answer and read the stored outcome through
// record. withMode has to come before formTool, since it replaces the runner on which the tool is
// registered.
class ConfirmTest : public AgentTest {
 protected:
  // Replaced by each withMode call, so call counts start at zero for each case of a table.
  std::shared_ptr<FakeRunner> runner;
  // Shared with the agent, so advancing it ages held forms. It survives withMode: time adds up
  // over the cases of a table, which does no harm because a form is stamped with the clock's time
  // when it is shown.
  std::shared_ptr<timefmt::FakeClock> clock = std::make_shared<timefmt::FakeClock>();

  void SetUp() override { withMode(""); }
  // A fresh agent and runner; an empty mode leaves the setting unset.
  void withMode(std::string mode) {
    Config cfg;
    // The mode is captured by value because the agent calls the function long after this parameter
    // is gone.
    if (!mode.empty()) cfg.ConfirmFunc = [mode] { return mode; };
    make(cfg);
    runner = std::make_shared<FakeRunner>();
    agent->SetTools(runner, std::make_shared<FakeCatalog>(std::vector<llm::ToolSpec>{
                                toolSpec("biz.add"), toolSpec("biz.delete"),
                                toolSpec("ui.form")}));
    // Has to be repeated for each new agent; otherwise form ages would not follow the clock that
    // the tests advance.
    AgentInternals::SetClock(*agent, clock);
    // Drops the frames of an earlier case, so counts of "tool.confirm" and "tool.result" cover one
    // turn only.
    frames.clear();
  }
  // The tool answers with the form until it is called with "confirmed" true; then with done, or
  // with the done function's result.
  void formTool(const std::string& tool, json form,
                std::function<Result<ToolResult>(const json&)> done = nullptr) {
    // Captures copies: the handler runs during later turns and answers, after formTool has
    // returned.
    runner->on(tool, [=](const json& in, const ProgressFunc&) -> Result<ToolResult> {
      // The agent adds "confirmed" itself, either at once when the mode does not hold the form or
      // after the user accepts. A missing member reads as false, so the model's first call gets
      // the form.
      if (in.value("confirmed", false)) {
        if (done) return done(in);
        // Echoes the collection it was called with, so a summary built from this output shows
        // whether an edited value reached the run.
        return ToolResult{{{"collection", in.value("collection", "")}, {"created", true}}, 3, ""};
      }
      return ToolResult{form, 1, "form"};
    });
  }
  // A turn in which the model calls the tool once, then says `after` (nothing when empty).
  std::string formTurn(const std::string& tool, json args, const std::string& after = "Tamam.",
                       const std::string& user = "u1") {
    // The turn asks the model twice: once to get the tool call, and again after the tool has
    // answered. Both replies must be scripted before the turn starts.
    ollama.ScriptChat({ToolCalls({{tool, std::move(args)}}), Done(1, 1)});
    if (after.empty()) {
      ollama.ScriptChat({Done(1, 1)});
    } else {
      ollama.ScriptChat({Chunk(after), Done(1, 1)});
    }
    const std::string conv = newConversation(user);
    turn(input(conv, "işlem yap", user));
    return conv;
  }
  // The id of the last form shown, or an empty string when no form reached the client.
  std::string confirmID() {
    auto p = frames.payloads("tool.confirm");
    return p.empty() ? "" : p.back()["confirmId"].get<std::string>();
  }
  // group: the client address group the answer comes from.
  json answer(const std::string& conv, const std::string& id, bool confirmed,
              std::map<std::string, std::string> values = {}, const std::string& user = "u1",
              bool cancelled = false, const std::string& group = "") {
    // Calls ResolveConfirm directly, outside a turn, and returns its reply as plain json so that
    // whole replies can be compared.
    protocol::ToolConfirmAnswerPayload a;
    a.ConfirmID = id;
    a.Confirmed = confirmed;
    a.Values = std::move(values);
    a.Cancelled = cancelled;
    auto [ctx, cancel] = WithTimeout(Context::Background(), 30s);
    auto out = agent->ResolveConfirm(ctx, conv, user, a, group);
    cancel();
    return plain(ordered_json(out));
  }
  // The reply is the second stored message, after the user's. Without a record a default one is
  // returned, so the expectation fails instead of reading past the end.
  conversation::ToolConfirm record(const std::string& conv) {
    auto msgs = stored(conv);
    if (msgs.size() < 2 || msgs[1].ToolConfirms.empty()) return {};
    return msgs[1].ToolConfirms[0];
  }
  // Keeps the order of the bus, so back() is the most recent tool outcome.
  std::vector<event::Event> toolEvents() {
    std::vector<event::Event> out;
    for (auto& e : bus->Events()) {
      if (e.Type == event::kToolExecuted) out.push_back(e);
    }
    return out;
  }
};

// A held form leaves the tool with one call and the form in the table. A form that is not held is
// run in the same turn by a second call, and the table stays empty.
TEST_F(ConfirmTest, ModeDecidesWhichFormsAreHeld) {
  struct Case {
    std::string mode;
    std::string tool;
    json form;
    bool held;
  };
  // An information form is held even under "never", since only the user can supply its answers.
  // "missing" looks at the missing fields and lets a destructive form without them run. Mode names
  // are case-sensitive: "Always" does not hold the add form, while "always" does.
  const Case cases[] = {
      {"risky", "biz.delete", deleteForm(), true},
      {"risky", "biz.add", addForm(), false},
      {"", "biz.delete", deleteForm(), true},
      {"never", "ui.form", askForm(), true},
      {"never", "biz.delete", deleteForm(), false},
      {"always", "biz.add", addForm(), true},
      {"missing", "biz.delete", deleteForm(), false},
      {"missing", "biz.add", addForm({"telefon"}), true},
      {"missing", "ui.form", askForm(), true},
      {"Always", "biz.add", addForm(), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode + " " + c.tool);
    withMode(c.mode);
    formTool(c.tool, c.form);
    formTurn(c.tool, {{"collection", "musteri"}});

    auto calls = runner->calls();
    auto result = frames.payloads("tool.result");
    // One result frame even when the tool was called twice: the confirmed run's output takes the
    // form's place.
    ASSERT_EQ(result.size(), 1u);
    if (c.held) {
      EXPECT_EQ(frames.payloads("tool.confirm").size(), 1u);
      ASSERT_EQ(calls.size(), 1u);
      EXPECT_EQ(result[0]["ui"], "form");
      EXPECT_EQ(AgentInternals::HeldForms(*agent), 1u);
    } else {
      EXPECT_TRUE(frames.payloads("tool.confirm").empty());
      ASSERT_EQ(calls.size(), 2u);
      // The immediate run repeats the model's own arguments with "confirmed" added. It does not
      // use the form's payload, which would have brought "data" along.
      EXPECT_EQ(calls[1].input, (json{{"collection", "musteri"}, {"confirmed", true}}));
      EXPECT_EQ(result[0]["output"]["created"], true);
      EXPECT_EQ(AgentInternals::HeldForms(*agent), 0u);
    }
  }
}

// Follows one incomplete form through each place it reaches: the client's frames, the message to
// the model, the event and the stored record.
TEST_F(ConfirmTest, HeldFormIsShownRecordedAndToldToTheModel) {
  // No labels, a field item that is not an object, options and missing fields of mixed types,
  // and no payload.
  formTool("biz.delete",
           formOutput({{"action", "delete"},
                       {"title", "Kayıt silinsin mi?"},
                       {"message", "Geri alınamaz."},
                       {"destructive", true},
                       {"fields", json::array({{{"key", "ref"},
                                                {"label", "Kayıt"},
                                                {"value", "m1"},
                                                {"required", true},
                                                {"options", json::array({"a", 1, "b"})}},
                                               "bozuk"})},
                       {"missingFields", json::array({"neden", 3})}}));
  const std::string conv = formTurn("biz.delete", {{"ref", "m1"}}, "Onayınızı bekliyorum.");

  // Text and state frames are filtered out, leaving the order that matters here: the form reaches
  // the client before the result of the call that produced it.
  std::vector<std::string> tool_frames;
  for (const auto& t : frames.types()) {
    if (t.starts_with("tool.")) tool_frames.push_back(t);
  }
  EXPECT_EQ(tool_frames, (std::vector<std::string>{"tool.start", "tool.confirm", "tool.result"}));
  const std::string call_id = frames.payloads("tool.start")[0]["callId"];
  const std::string id = confirmID();
  EXPECT_TRUE(id.starts_with("cfm")) << id;
  // Entries of the wrong type are dropped: the string "bozuk" from the fields, 1 from the options,
  // 3 from the missing fields. Absent flags become false and absent labels get defaults.
  // "toolInput" is an empty object because the form had no payload; the model's own "ref" argument
  // is not put in its place.
  EXPECT_EQ(plain(frames.payloads("tool.confirm")[0]),
            (json{{"confirmId", id},
                  {"callId", call_id},
                  {"tool", "biz.delete"},
                  {"action", "delete"},
                  {"title", "Kayıt silinsin mi?"},
                  {"message", "Geri alınamaz."},
                  {"fields", json::array({{{"key", "ref"},
                                           {"label", "Kayıt"},
                                           {"value", "m1"},
                                           {"editable", false},
                                           {"required", true},
                                           {"missing", false},
                                           {"options", {"a", "b"}}}})},
                  {"missingFields", {"neden"}},
                  {"confirmLabel", "Onayla"},
                  {"cancelLabel", "Vazgec"},
                  {"destructive", true},
                  {"toolInput", json::object()}}));
  for (const auto& f : frames.all()) {
    if (f.Type == "tool.confirm") {
      EXPECT_EQ(f.ReplyTo, "req-1");
      EXPECT_EQ(f.ConversationID, conv);
    }
  }
  // Showing a form counts as success although the tool's output says "ok" false.
  EXPECT_EQ(frames.payloads("tool.result")[0]["status"], "success");

  // The request sent after the tool call ends with this note. It joins the form's title and
  // message and lists the missing fields, but gives the model neither the confirm id nor the field
  // values.
  auto sent = modelMessages(1);
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(sent.back()["role"], "user");
  EXPECT_EQ(sent.back()["content"],
            "[biz.delete ONAY BEKLENİYOR] İşlem YAPILMADI. Kullanıcı ekrandaki formu onaylayacak "
            "veya vazgeçecek. Onay gelene kadar aynı aracı TEKRAR ÇAĞIRMA. Bilmen gerekenler: "
            "Kayıt silinsin mi? — Geri alınamaz. Eksik alanlar: neden. Kullanıcı bunları form "
            "üzerinde dolduracak; sen soru yazma.");

  // The turn publishes a single event that marks the call as waiting; a later answer adds its own
  // event.
  auto events = toolEvents();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].Data, (json{{"tool", "biz.delete"},
                                  {"result", "pending_confirm"},
                                  {"confirmId", id}}));

  auto msgs = stored(conv);
  ASSERT_EQ(msgs.size(), 2u);
  EXPECT_EQ(msgs[1].Content, "Onayınızı bekliyorum.");
  ASSERT_EQ(msgs[1].ToolRuns.size(), 1u);
  ASSERT_EQ(msgs[1].ToolConfirms.size(), 1u);
  const auto& rec = msgs[1].ToolConfirms[0];
  EXPECT_EQ(rec.ConfirmID, id);
  EXPECT_EQ(rec.CallID, call_id);
  EXPECT_EQ(rec.Tool, "biz.delete");
  EXPECT_EQ(rec.State, "pending");
  EXPECT_EQ(rec.ConfirmLabel, "Onayla");
  EXPECT_EQ(rec.MissingFields, std::vector<std::string>{"neden"});
  ASSERT_EQ(rec.Fields.size(), 1u);
  EXPECT_EQ(rec.Fields[0].Options, (std::vector<std::string>{"a", "b"}));
  // Exact equality works because the fake clock has not been advanced since the form was shown.
  EXPECT_EQ(rec.CreatedAt, clock->Now());
  EXPECT_FALSE(rec.ResolvedAt.has_value());
}

// An empty model reply would otherwise look like a failed turn. With a form on screen it counts as
// complete, and the stored message keeps empty content together with the pending record.
TEST_F(ConfirmTest, FormWithoutTextFromTheModelCompletesTheTurn) {
  formTool("biz.delete", deleteForm());
  const std::string conv = formTurn("biz.delete", {{"ref", "m1"}}, "");

  // A zero wait means the frame must already be there.
  EXPECT_TRUE(frames.waitFor("tool.confirm", 0ms));
  EXPECT_TRUE(frames.payloads("error").empty());
  auto final = frames.payloads("assistant.text.final");
  ASSERT_EQ(final.size(), 1u);
  EXPECT_EQ(final[0]["status"], "complete");
  auto states = frames.payloads("conversation.state");
  EXPECT_EQ(states.back()["state"], "IDLE");
  for (const auto& st : states) EXPECT_NE(st["state"], "ERROR");
  EXPECT_EQ(bus->Types().back(), "AgentCompleted");

  auto msgs = stored(conv);
  ASSERT_EQ(msgs.size(), 2u);
  EXPECT_EQ(msgs[1].Status, "complete");
  EXPECT_EQ(msgs[1].Content, "");
  ASSERT_EQ(msgs[1].ToolConfirms.size(), 1u);
  EXPECT_EQ(msgs[1].ToolConfirms[0].State, "pending");
  EXPECT_EQ(msgs[1].ToolConfirms[0].ConfirmID, confirmID());
}

TEST_F(ConfirmTest, ConfirmedAnswerRunsTheHeldCallOnceWithTheEditedValues) {
  // The add form is not destructive, so "risky" would run it at once and leave no id to answer.
  withMode("always");
  formTool("biz.add", addForm());
  const std::string conv = formTurn("biz.add", {{"collection", "musteri"}});
  const std::string id = confirmID();

  json reply = answer(conv, id, true,
                      {{"ad", "Ayşe"}, {"collection", "tedarikci"}, {"sehir", "Ankara"},
                       {"yok", "x"}},
                      "u1", false, "2001:db8:7::");
  // The summary names the edited collection: the answer "tedarikci" goes into the run's input, the
  // fake tool echoes it, and confirmSummary capitalises its first letter.
  EXPECT_EQ(reply, (json{{"confirmId", id},
                         {"confirmed", true},
                         {"summary", "Tedarikci kaydi eklendi."},
                         {"action", "add"}}));
  auto calls = runner->calls();
  ASSERT_EQ(calls.size(), 2u);
  // Read-only and unknown keys are ignored; "collection" is a top-level member of the input.
  EXPECT_EQ(calls[1].input, (json{{"collection", "tedarikci"},
                                  {"data", {{"ad", "Ayşe"}, {"sehir", "İzmir"}}},
                                  {"confirmed", true}}));
  EXPECT_EQ(calls[1].user, "u1");
  EXPECT_EQ(calls[1].conversation, conv);
  // The call is the answering client's: it counts under that client's address.
  EXPECT_EQ(calls[1].group, "2001:db8:7::");
  // The first event is the turn's "pending_confirm"; the second comes from the confirmed run and
  // is marked "via" confirm.
  auto events = toolEvents();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1].Data, (json{{"tool", "biz.add"}, {"result", "success"}, {"via", "confirm"}}));
  EXPECT_EQ(events[1].UserID, "u1");
  EXPECT_EQ(events[1].ConversationID, conv);

  auto rec = record(conv);
  EXPECT_EQ(rec.State, "answered");
  EXPECT_EQ(rec.Summary, "Tedarikci kaydi eklendi.");
  EXPECT_TRUE(rec.ResolvedAt.has_value());

  // A second answer finds nothing: nothing runs and the record keeps the first outcome.
  EXPECT_EQ(answer(conv, id, true),
            (json{{"confirmId", id}, {"confirmed", false}, {"summary", kGone}, {"expired", true}}));
  EXPECT_EQ(runner->calls().size(), 2u);
  EXPECT_EQ(record(conv).State, "answered");
  EXPECT_EQ(AgentInternals::HeldForms(*agent), 0u);
}

// User and conversation must both match those of the turn that showed the form. A mismatch must
// leave the form held; otherwise a stranger's answer could use it up before its owner replies.
TEST_F(ConfirmTest, OnlyTheUserAndConversationThatGotTheFormCanAnswerIt) {
  // Reports a deletion, so that the owner's summary reads "silindi" instead of the default tool's
  // "eklendi".
  formTool("biz.delete", deleteForm(), [](const json& in) -> Result<ToolResult> {
    return ToolResult{{{"collection", in["collection"]}, {"deleted", true}}, 2, ""};
  });
  const std::string conv = formTurn("biz.delete", {{"ref", "m1"}});
  const std::string other_conv = newConversation("u1");
  const std::string foreign_conv = newConversation("u2");
  const std::string id = confirmID();

  struct Case {
    std::string user;
    std::string conv;
  };
  // In turn: another user in the right conversation, the right user in another conversation, and
  // another user in a conversation of their own.
  const Case cases[] = {{"u2", conv}, {"u1", other_conv}, {"u2", foreign_conv}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.user + " " + c.conv);
    json reply = answer(c.conv, id, true, {}, c.user);
    EXPECT_EQ(reply["expired"], true);
    EXPECT_EQ(reply["confirmed"], false);
    EXPECT_EQ(reply["summary"], kGone);
  }
  // The one call counted here is the one that returned the form.
  EXPECT_EQ(runner->calls().size(), 1u) << "nothing ran";
  EXPECT_EQ(toolEvents().size(), 1u);
  EXPECT_EQ(record(conv).State, "pending") << "the owner's record is untouched";
  EXPECT_EQ(AgentInternals::HeldForms(*agent), 1u) << "the form still waits for its owner";

  // The owner's answer, with blanks around the id, still settles it.
  json reply = answer(conv, " " + id + " ", true);
  // The reply echoes the id exactly as it was sent, blanks included, although the lookup trims it.
  EXPECT_EQ(reply["confirmId"], " " + id + " ");
  EXPECT_EQ(reply["confirmed"], true);
  EXPECT_EQ(reply["summary"], "Musteri kaydi silindi.");
  EXPECT_EQ(runner->calls().size(), 2u);
  EXPECT_EQ(record(conv).State, "answered");
}

TEST_F(ConfirmTest, FormLivesThirtyMinutes) {
  struct Case {
    std::chrono::seconds after;
    bool runs;
  };
  // The limit is inclusive: an age of exactly 30 minutes still runs, and one second more does not.
  const Case cases[] = {{29min, true}, {30min, true}, {30min + 1s, false}, {31min, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.after.count());
    withMode("risky");
    formTool("biz.delete", deleteForm());
    const std::string conv = formTurn("biz.delete", {{"ref", "m1"}});
    // Advanced after the turn, so the step is exactly the form's age when the answer arrives.
    clock->Advance(c.after);

    json reply = answer(conv, confirmID(), true);
    EXPECT_EQ(reply["confirmed"], c.runs);
    // A normal reply leaves "expired" out instead of sending it as false.
    EXPECT_EQ(reply.contains("expired"), !c.runs);
    EXPECT_EQ(runner->calls().size(), c.runs ? 2u : 1u);
    auto rec = record(conv);
    // A late answer from the owner marks the record "expired", whereas a stranger's answer leaves
    // it "pending".
    EXPECT_EQ(rec.State, c.runs ? "answered" : "expired");
    if (!c.runs) {
      EXPECT_EQ(rec.Summary, kGone);
    }
    // The form leaves the table either way, even when it came too late to run.
    EXPECT_EQ(AgentInternals::HeldForms(*agent), 0u);
  }
}

// Covers how an answer that does not lead to a successful run is reported, stored and published,
// and how an information form is answered without any run.
TEST_F(ConfirmTest, AnswersThatRunNothingOrFail) {
  struct Case {
    std::string name;
    std::string tool;
    json form;
    bool fails;
    bool confirmed;
    bool cancelled;
    std::map<std::string, std::string> values;
    json want;
    std::string state;
    // Counts the first call too, the one that returned the form: 1 means the answer ran nothing, 2
    // means a run was attempted.
    std::size_t runs;
    std::string event;  // the last "ToolExecuted" result; a failed run publishes none
  };
  // A failed run is reported as not confirmed and stored as "cancelled", with the tool's error in
  // the summary. The information form shows the cleaning: "TRUE" becomes "true", "Yeşil" is not
  // among the options and becomes empty, "  merhaba  " is trimmed, and the read-only "sabit" keeps
  // the form's "x" instead of the answered "y".
  const Case cases[] = {
      {"cancelled wins over confirmed", "biz.delete", deleteForm(), false, true, true, {},
       {{"confirmed", false},
        {"summary", "Kullanici vazgec; hicbir islem yapilmadi."},
        {"action", "delete"}},
       "cancelled", 1, "cancelled"},
      {"not confirmed", "biz.delete", deleteForm(), false, false, false, {},
       {{"confirmed", false},
        {"summary", "Kullanici vazgec; hicbir islem yapilmadi."},
        {"action", "delete"}},
       "cancelled", 1, "cancelled"},
      {"the run fails", "biz.delete", deleteForm(), true, true, false, {},
       {{"confirmed", false}, {"summary", "Islem yapilamadi: kayıt kilitli"}, {"action", "delete"}},
       "cancelled", 2, "pending_confirm"},
      {"information form", "ui.form", askForm(), false, true, false,
       {{"onay", "TRUE"}, {"renk", "Yeşil"}, {"not", "  merhaba  "}, {"sabit", "y"}},
       {{"confirmed", true},
        {"summary", "Cevaplar gönderildi."},
        {"action", "ask"},
        {"values", {{"onay", "true"}, {"renk", ""}, {"not", "merhaba"}, {"sabit", "x"}}}},
       "answered", 1, "answered"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    withMode("risky");
    formTool(c.tool, c.form, [&](const json&) -> Result<ToolResult> {
      if (c.fails) return Fail(errors::New("kayıt kilitli"));
      return ToolResult{{{"deleted", true}}, 1, ""};
    });
    const std::string conv = formTurn(c.tool, json::object());
    const std::string id = confirmID();
    json want = c.want;
    // The id is generated during the turn, so the table cannot hold it and it is filled in here.
    want["confirmId"] = id;

    EXPECT_EQ(answer(conv, id, c.confirmed, c.values, "u1", c.cancelled), want);
    EXPECT_EQ(runner->calls().size(), c.runs);
    EXPECT_EQ(toolEvents().back().Data["result"], c.event);
    auto rec = record(conv);
    EXPECT_EQ(rec.State, c.state);
    EXPECT_EQ(rec.Summary, want["summary"]);
    if (c.tool == "ui.form") {
      const std::map<std::string, std::string> want_values = {
          {"onay", "true"}, {"renk", ""}, {"not", "merhaba"}, {"sabit", "x"}};
      EXPECT_EQ(rec.Values, want_values);
    }
  }
}

// When the answer comes this early there is no stored reply to update. The outcome has to be kept
// aside and put on the record once the reply is stored, or the card would stay "pending" after the
// run.
TEST_F(ConfirmTest, AnswerBeforeTheReplyIsStoredLandsOnTheRecord) {
  formTool("biz.delete", deleteForm());
  ollama.ScriptChat({ToolCalls({{"biz.delete", {{"ref", "m1"}}}}), Done(1, 1)});
  ollama.ScriptChat({Chunk("Tamam."), Done(1, 1)});
  const std::string conv = newConversation();
  // The user answers the moment the form arrives, while the turn still runs.
  std::optional<protocol::ToolConfirmResolvedPayload> early;
  // Answers from inside the emit call, before the frame is passed on. The form must therefore
  // already be held when its frame goes out, and the agent must not hold a lock there that
  // ResolveConfirm needs, or this call would hang.
  Emit record_and_answer = [&, inner = frames.emit()](protocol::Outbound f) {
    if (f.Type == "tool.confirm") {
      protocol::ToolConfirmAnswerPayload a;
      a.ConfirmID = (*f.Payload)["confirmId"];
      a.Confirmed = true;
      early = agent->ResolveConfirm(Context::Background(), conv, "u1", a);
    }
    inner(std::move(f));
  };
  // Called directly because this turn needs its own emit function.
  agent->HandleText(Context::Background(), record_and_answer, input(conv, "m1 kaydını sil"));

  ASSERT_TRUE(early.has_value());
  EXPECT_TRUE(early->Confirmed);
  EXPECT_EQ(runner->calls().size(), 2u);
  auto rec = record(conv);
  EXPECT_EQ(rec.State, "answered");
  // It says "eklendi" for a delete tool because formTool's default result reports "created";
  // "Musteri" comes from the collection in the held payload.
  EXPECT_EQ(rec.Summary, "Musteri kaydi eklendi.");
  // A reply that is not stored yet is an expected state here, not a failed update worth a log
  // line.
  EXPECT_FALSE(logs.sink->Contains("onay karti guncellenemedi"));
}

// The run cannot be undone when the record update fails, so the user still gets its true outcome
// and the failure goes to the log.
TEST_F(ConfirmTest, FailedRecordUpdateStillAnswersAndIsLogged) {
  formTool("biz.delete", deleteForm());
  const std::string conv = formTurn("biz.delete", {{"ref", "m1"}});
  // Set after the turn, so the reply and its pending record are stored normally and the failure
  // hits only the update made by the answer.
  repo->failResolve = true;
  json reply = answer(conv, confirmID(), true);
  EXPECT_EQ(reply["confirmed"], true);
  EXPECT_TRUE(logs.sink->Contains("onay karti guncellenemedi"));
  EXPECT_EQ(record(conv).State, "pending");
}

// Uses the table without an agent. Times are passed in as arguments, so no clock has to be
// advanced.
TEST(PendingConfirmTable, TakesOnceForItsOwnerAndDropsStaleForms) {
  PendingConfirm table;
  const timefmt::Time t0 = timefmt::FakeClock().Now();
  protocol::ToolConfirmPayload p;
  p.Tool = "biz.delete";
  p.CallID = "tc_1";
  // The payload has no confirm id, so Add creates one and also writes it into the copy it holds.
  const std::string id = table.Add({{"ref", "m1"}}, p, "u1", "c1", t0);
  EXPECT_TRUE(id.starts_with("cfm"));
  ASSERT_TRUE(table.Payload(id).has_value());
  EXPECT_EQ(table.Payload(id)->ConfirmID, id);
  EXPECT_FALSE(table.Payload(" " + id).has_value()) << "the payload lookup is exact";

  // Neither of these two calls may remove the form; the owner's Take below succeeds only if it is
  // still there.
  EXPECT_TRUE(errors::Is(table.Take(id, "u2", "c1", t0).error(), ErrConfirmNotFound));
  EXPECT_TRUE(errors::Is(table.Take(id, "u1", "c2", t0).error(), ErrConfirmNotFound));
  auto got = table.Take("\t" + id + " ", "u1", "c1", t0);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->toolName, "biz.delete");
  EXPECT_EQ(got->callID, "tc_1");
  EXPECT_EQ(got->toolInput, (json{{"ref", "m1"}}));
  EXPECT_FALSE(table.Take(id, "u1", "c1", t0).has_value());

  // Forms nobody answered go when a later form is held after their lifetime.
  table.Add(json::object(), p, "u1", "c1", t0);
  EXPECT_EQ(table.Len(), 1u);
  // The earlier form is now 30 minutes and 1 second old, so this Add sweeps it out and the count
  // stays at 1 instead of reaching 2. Add took its own copy of p, which still has no id, so the
  // two forms have different ids and the count is not the result of one overwriting the other.
  table.Add(json::object(), p, "u1", "c1", t0 + kConfirmLifetime + 1s);
  EXPECT_EQ(table.Len(), 1u);
}

TEST(ConfirmHelpers, AnsweredValuesGoIntoTheInput) {
  // The first of the three flags is "editable", so "sabit" is the one field whose answer must be
  // ignored.
  const std::vector<protocol::ToolConfirmField> fields = {
      {"ref", "Kayıt", "m1", true, false, false, "", {}, ""},
      {"ad", "Ad", "", true, false, false, "", {}, ""},
      {"sabit", "Sabit", "", false, false, false, "", {}, ""}};
  // "ref" replaces the top-level member, while "ad" belongs under "data". The string there cannot
  // take members, so it gives way to a new object holding only "ad".
  json input = {{"collection", "musteri"}, {"ref", "m1"}, {"data", "bozuk"}};
  applyConfirmValues(input, fields, {{"ref", "m2"}, {"ad", "Can"}, {"sabit", "z"}});
  EXPECT_EQ(input, (json{{"collection", "musteri"}, {"ref", "m2"}, {"data", {{"ad", "Can"}}}}));

  // The malformed "data" is replaced only when a value has to be written into it.
  json untouched = {{"data", "bozuk"}};
  applyConfirmValues(untouched, fields, {{"sabit", "z"}});
  EXPECT_EQ(untouched, (json{{"data", "bozuk"}})) << "no editable key taken, nothing written";
}

TEST(ConfirmHelpers, LongAnswerIsCut) {
  const std::vector<protocol::ToolConfirmField> fields = {
      {"not", "Not", "", true, false, false, "", {}, "textarea"}};
  std::string long_answer;
  // Each "ş" takes two bytes in UTF-8, so the answer is 5000 bytes long. The limit counts
  // characters: 2000 of them remain, where a cut at 2000 bytes would leave 1000.
  for (int i = 0; i < 2500; ++i) long_answer += "ş";
  auto got = askValues(fields, {{"not", long_answer}});
  EXPECT_EQ(unicode::RuneCount(got["not"]), 2000u);
}

TEST(ConfirmHelpers, Summaries) {
  // Counts above the signed 64-bit range, such as 9223372036854775808, must be read as unsigned or
  // they would turn negative and lose their sentence. Zero, negative and fractional counts, a
  // "deleted" that is a string, and null output all fall back to the general sentence. A missing
  // collection reads "Kayit", and "işler" becomes "Işler" because its first letter is raised by
  // the ASCII rule, not the Turkish one.
  const std::pair<json, std::string> cases[] = {
      {{{"collection", "customers"}, {"deleted", true}}, "Customers kaydi silindi."},
      {{{"created", true}}, "Kayit kaydi eklendi."},
      {{{"collection", "işler"}, {"updated", true}}, "Işler kaydi guncellendi."},
      {{{"count", 1}}, "1 kayit islendi."},
      {{{"count", 12}}, "12 kayit islendi."},
      {{{"count", 0}}, "Islem tamamlandi."},
      {{{"count", -3}}, "Islem tamamlandi."},
      {{{"count", 18446744073709551615u}}, "18446744073709551615 kayit islendi."},
      {{{"count", 9223372036854775808u}}, "9223372036854775808 kayit islendi."},
      {{{"count", 2.5}}, "Islem tamamlandi."},
      {{{"deleted", "true"}}, "Islem tamamlandi."},
      {json(), "Islem tamamlandi."},
  };
  for (const auto& [output, want] : cases) EXPECT_EQ(confirmSummary(output), want) << output;
}

}  // namespace
}  // namespace kuvo::agent
