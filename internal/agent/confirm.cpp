// Confirmation forms: the mode that decides whether the user sees a form, the table of held
// forms, and the answer path that settles a form once and writes its outcome on the reply.

#include "internal/agent/confirm.hpp"

#include <cstdint>
#include <utility>

#include "internal/agent/agent.hpp"
#include "internal/agent/run_state.hpp"
#include "internal/protocol/protocol.hpp"
#include "internal/tool/consent/consent.hpp"
#include "pkg/id/id.hpp"
#include "pkg/unicode/unicode.hpp"

namespace kuvo::agent {
namespace {

// Bounds the one store write in persistResolution, which ignores cancellation and so needs a limit
// of its own.
constexpr auto kPersistTimeout = std::chrono::seconds(10);
// Counted in runes, not bytes, so a letter such as "ş" counts once although it takes two bytes in
// UTF-8.
constexpr std::size_t kMaxAnswerRunes = 2000;

// Used both for an expired form and for one that was not found, so the person answering cannot
// tell from the text which it was.
constexpr std::string_view kSummaryGone = "Onay formu artik gecerli degil; islem yapilmadi.";
constexpr std::string_view kSummaryCancelled = "Kullanici vazgec; hicbir islem yapilmadi.";
constexpr std::string_view kSummaryAnswered = "Cevaplar gönderildi.";
constexpr std::string_view kSummaryFailed = "Islem yapilamadi: ";

// Members of another JSON type count as absent.
std::string text(const nlohmann::json& obj, const char* key) {
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
}

bool flag(const nlohmann::json& obj, const char* key) {
  auto it = obj.find(key);
  return it != obj.end() && it->is_boolean() && it->get<bool>();
}

std::vector<std::string> texts(const nlohmann::json& obj, const char* key) {
  std::vector<std::string> out;
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_array()) return out;
  for (const auto& v : *it) {
    if (v.is_string()) out.push_back(v.get<std::string>());
  }
  return out;
}

// A form exactly kConfirmLifetime old still counts as live; it expires just after that.
bool expired(timefmt::Time created, timefmt::Time now) { return now - created > kConfirmLifetime; }

// "customers" -> "Customers"; "Kayit" when the output names no collection.
std::string humanColl(const nlohmann::json& output) {
  std::string coll = text(output, "collection");
  if (coll.empty()) return "Kayit";
  auto first = unicode::DecodeRune(coll);
  // A name whose first bytes do not decode is returned as it is, since there is no letter to
  // raise. Otherwise first.size is the byte length of that letter, so the rest is cut at a rune
  // boundary.
  if (first.rune == unicode::kRuneError) return coll;
  std::string out = unicode::EncodeRune(unicode::ToUpper(first.rune));
  out.append(coll.substr(first.size));
  return out;
}

// A count above zero as the tool wrote it. An unsigned value is looked at first: nlohmann calls
// it an integer too, and read as a signed one the largest counts turn negative.
std::optional<std::uint64_t> positiveCount(const nlohmann::json& v) {
  if (v.is_number_unsigned()) {
    const auto u = v.get<std::uint64_t>();
    return u > 0 ? std::optional(u) : std::nullopt;
  }
  if (v.is_number_integer()) {
    const auto n = v.get<std::int64_t>();
    return n > 0 ? std::optional(static_cast<std::uint64_t>(n)) : std::nullopt;
  }
  // A fraction, a text or any other kind gives no count, and confirmSummary then falls back to its
  // general sentence.
  return std::nullopt;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// The table of held forms

std::string PendingConfirm::Add(const nlohmann::json& tool_input,
                                protocol::ToolConfirmPayload payload, std::string user_id,
                                std::string conversation_id, timefmt::Time now,
                                nlohmann::json seal) {
  if (payload.ConfirmID.empty()) payload.ConfirmID = id::New("cfm");
  // Copied out before payload is moved into the form below; the tool name and call id are read
  // before that move for the same reason.
  std::string confirm_id = payload.ConfirmID;
  pendingForm form;
  form.toolInput = tool_input.is_object() ? tool_input : nlohmann::json::object();
  form.toolName = payload.Tool;
  form.callID = payload.CallID;
  form.seal = std::move(seal);
  form.payload = std::move(payload);
  form.createdAt = now;
  form.userID = std::move(user_id);
  form.conversationID = std::move(conversation_id);
  std::lock_guard lock(mu_);
  // Old entries are cleared on each Add, so the table needs no timer. An expired form may thus
  // stay until the next Add, which is why Take checks the age again.
  sweep(now);
  // A form added again under the same id replaces the one held before.
  by_id_.insert_or_assign(confirm_id, std::move(form));
  return confirm_id;
}

// Takes no lock itself: the caller must hold mu_, as Add does. Forms and early notes are both
// dropped once they are older than kConfirmLifetime.
void PendingConfirm::sweep(timefmt::Time now) {
  std::erase_if(by_id_, [&](const auto& e) { return expired(e.second.createdAt, now); });
  // A note waits only for the reply of a running turn, which ends long before this.
  std::erase_if(early_, [&](const auto& e) { return expired(e.second.at, now); });
}

// Gives back a copy, so the result stays valid after the lock is released and the form is taken.
// It checks neither owner nor age.
std::optional<protocol::ToolConfirmPayload> PendingConfirm::Payload(
    const std::string& confirm_id) const {
  std::lock_guard lock(mu_);
  auto it = by_id_.find(confirm_id);
  if (it == by_id_.end()) return std::nullopt;
  return it->second.payload;
}

// Removes the form as it hands it over, all under one lock, so of two answers arriving together
// just one gets it. That is what keeps a confirmed tool from running twice.
Result<pendingForm> PendingConfirm::Take(std::string_view confirm_id, std::string_view user_id,
                                         std::string_view conversation_id, timefmt::Time now) {
  const std::string key = unicode::TrimSpace(confirm_id);
  std::lock_guard lock(mu_);
  auto it = by_id_.find(key);
  // Someone else's form looks like no form at all, and stays for its owner to answer.
  if (it == by_id_.end() || it->second.userID != user_id ||
      it->second.conversationID != conversation_id) {
    return Fail(ErrConfirmNotFound);
  }
  pendingForm form = std::move(it->second);
  by_id_.erase(it);
  // The age is checked after the erase, so an expired form is gone from the table as well. The
  // separate error lets resolveConfirm tell a form that was this user's from one that was not
  // found.
  if (expired(form.createdAt, now)) return Fail(ErrConfirmExpired);
  return form;
}

void PendingConfirm::NoteResolved(const std::string& confirm_id, earlyResolution note) {
  std::lock_guard lock(mu_);
  // The first note for an id wins; a later one is ignored until the first has been taken or swept.
  early_.try_emplace(confirm_id, std::move(note));
}

std::optional<earlyResolution> PendingConfirm::TakeResolved(const std::string& confirm_id) {
  std::lock_guard lock(mu_);
  auto it = early_.find(confirm_id);
  if (it == early_.end()) return std::nullopt;
  earlyResolution note = std::move(it->second);
  early_.erase(it);
  return note;
}

std::size_t PendingConfirm::Len() const {
  std::lock_guard lock(mu_);
  return by_id_.size();
}

// ---------------------------------------------------------------------------------------------
// Forms, records and answers

bool isTopLevelArg(std::string_view key) {
  // These keys sit beside "data" in a tool's input; applyConfirmValues puts the other answered
  // fields inside "data".
  return key == "collection" || key == "ref" || key == "query";
}

// Builds the payload from the form a tool returned, reading members of the wrong type as empty or
// false. ConfirmID is left empty here; Add assigns it when the form is stored.
protocol::ToolConfirmPayload confirmPayload(const std::string& call_id, const std::string& tool,
                                            const nlohmann::json& form) {
  protocol::ToolConfirmPayload p;
  p.CallID = call_id;
  p.Tool = tool;
  p.Action = text(form, "action");
  p.Title = text(form, "title");
  p.Message = text(form, "message");
  p.ConfirmLabel = text(form, "confirmLabel");
  if (p.ConfirmLabel.empty()) p.ConfirmLabel = "Onayla";
  p.CancelLabel = text(form, "cancelLabel");
  if (p.CancelLabel.empty()) p.CancelLabel = "Vazgec";
  p.Destructive = flag(form, "destructive");
  auto input = form.find("payload");
  // ToolInput is an object from here on, whatever the form held, so the later steps can set keys
  // in it.
  p.ToolInput = input != form.end() && input->is_object() ? *input : nlohmann::json::object();
  std::vector<protocol::ToolConfirmField> fields;
  if (auto list = form.find("fields"); list != form.end() && list->is_array()) {
    for (const auto& item : *list) {
      if (!item.is_object()) continue;
      protocol::ToolConfirmField f;
      f.Key = text(item, "key");
      f.Label = text(item, "label");
      f.Value = text(item, "value");
      f.Editable = flag(item, "editable");
      f.Required = flag(item, "required");
      f.Missing = flag(item, "missing");
      f.Hint = text(item, "hint");
      f.Type = text(item, "type");
      f.Options = texts(item, "options");
      fields.push_back(std::move(f));
    }
  }
  p.Fields = std::move(fields);
  p.MissingFields = missingFieldsOf(form);
  return p;
}

// Makes the stored counterpart of a payload, in the pending state until persistResolution or
// applyEarlyResolutions writes an outcome. ToolInput is not copied into it. The payload must
// already carry its ConfirmID, since the outcome is later matched by that id.
conversation::ToolConfirm toolConfirmRecord(timefmt::Time now,
                                            const protocol::ToolConfirmPayload& payload) {
  conversation::ToolConfirm rec;
  rec.ConfirmID = payload.ConfirmID;
  rec.CallID = payload.CallID;
  rec.Tool = payload.Tool;
  rec.Action = payload.Action;
  rec.Title = payload.Title;
  rec.Message = payload.Message;
  if (payload.Fields) {
    for (const auto& f : *payload.Fields) {
      // The values are matched to the members by position. Several neighbours share a type, so a
      // swapped pair would still compile and store a label as a value.
      rec.Fields.push_back(conversation::ToolConfirmField{f.Key, f.Label, f.Value, f.Editable,
                                                          f.Required, f.Missing, f.Hint,
                                                          f.Options, f.Type});
    }
  }
  rec.MissingFields = payload.MissingFields;
  rec.ConfirmLabel = payload.ConfirmLabel;
  rec.CancelLabel = payload.CancelLabel;
  rec.Destructive = payload.Destructive;
  rec.State = std::string(conversation::kConfirmPending);
  rec.CreatedAt = now;
  return rec;
}

// Merges the user's answers into the input the tool will run with. The loop goes over the form's
// fields, not over the answers, so a key the form did not offer, or offered as not editable, has
// no effect. With editable fields "ref" and "title", the answer for "ref" is set at the top level
// and the one for "title" goes into "data".
void applyConfirmValues(nlohmann::json& tool_input,
                        const std::vector<protocol::ToolConfirmField>& fields,
                        const std::map<std::string, std::string>& values) {
  if (!tool_input.is_object() || values.empty()) return;
  nlohmann::json data = nlohmann::json::object();
  if (auto it = tool_input.find("data"); it != tool_input.end() && it->is_object()) data = *it;
  bool taken = false;
  for (const auto& f : fields) {
    if (!f.Editable) continue;
    auto answer = values.find(f.Key);
    if (answer == values.end()) continue;
    taken = true;
    if (isTopLevelArg(f.Key)) {
      tool_input[f.Key] = answer->second;
    } else {
      data[f.Key] = answer->second;
    }
  }
  // Written back only when an answer was used, so an input without "data" does not gain an empty
  // one.
  if (taken) tool_input["data"] = std::move(data);
}

// Gives a value for every field of an "ask" form, answered or not: a field that is not editable,
// or has no answer, keeps the value the form showed. Answers under keys the form does not have are
// left out.
std::map<std::string, std::string> askValues(const std::vector<protocol::ToolConfirmField>& fields,
                                             const std::map<std::string, std::string>& values) {
  std::map<std::string, std::string> out;
  for (const auto& f : fields) {
    std::string v = f.Value;
    if (f.Editable) {
      if (auto answer = values.find(f.Key); answer != values.end()) v = answer->second;
    }
    v = unicode::TrimSpace(v);
    if (unicode::RuneCount(v) > kMaxAnswerRunes) {
      // Trimmed once more because the cut can fall just behind a blank and leave it at the end.
      v = unicode::TrimSpace(unicode::TruncateRunes(v, kMaxAnswerRunes));
    }
    if (f.Type == "bool") {
      // Anything but "true" in some letter case counts as "false", an empty answer included, so
      // the result is one of these two words.
      v = unicode::EqualFold(v, "true") ? "true" : "false";
    } else if (f.Type == "enum") {
      bool listed = false;
      for (const auto& o : f.Options) listed = listed || o == v;
      // Options are compared exactly, letter case included. A value that is not listed becomes
      // empty instead of reaching the result as free text.
      if (!listed) v.clear();
    }
    out[f.Key] = std::move(v);
  }
  return out;
}

// The first match decides: an output with both "deleted" and "count" reports the deletion. A count
// of 1 gives "1 kayit islendi.", while zero or a negative count ends in the general sentence.
std::string confirmSummary(const nlohmann::json& output) {
  if (!output.is_object()) return "Islem tamamlandi.";
  if (flag(output, "deleted")) return humanColl(output) + " kaydi silindi.";
  if (flag(output, "created")) return humanColl(output) + " kaydi eklendi.";
  if (flag(output, "updated")) return humanColl(output) + " kaydi guncellendi.";
  if (auto it = output.find("count"); it != output.end()) {
    if (auto n = positiveCount(*it)) {
      return *n == 1 ? "1 kayit islendi." : std::to_string(*n) + " kayit islendi.";
    }
  }
  return "Islem tamamlandi.";
}

// ---------------------------------------------------------------------------------------------
// The agent's side

std::string Agent::confirmPolicy() {
  // Without a setting, when reading it throws, or when it holds an unknown word, the mode is
  // "risky", so a typing error cannot switch the forms off. It is read anew for each form, so a
  // changed setting applies from the next one.
  if (!cfg_.ConfirmFunc) return "risky";
  std::string mode;
  try {
    mode = unicode::TrimSpace(cfg_.ConfirmFunc());
  } catch (...) {
    return "risky";
  }
  if (mode == "never" || mode == "risky" || mode == "always" || mode == "missing") return mode;
  return "risky";
}

// Holds the form a tool returned and shows it to the user. An empty result means that the output
// held no form or that the current mode does not ask for one.
Agent::held Agent::handleConfirmForm(const std::string& call_id, const std::string& tool,
                                     const ToolResult& result, const Input& in) {
  auto form = protocol::FormOf(result.Output);
  if (!form) return {};
  if (!confirmRequired(confirmPolicy(), *form, missingFieldsOf(*form))) return {};
  protocol::ToolConfirmPayload payload = confirmPayload(call_id, tool, *form);
  const nlohmann::json tool_input = payload.ToolInput;
  // The form goes into the table before it is sent, so even an immediate answer finds it. The seal
  // is held with it and handed back to the runner when the tool runs.
  const std::string confirm_id =
      confirm_.Add(tool_input, payload, in.UserID, in.ConversationID, clock_->Now(), result.Seal);
  // Add put the new id on its own copy of the payload, so it has to be set here too, or the record
  // and the message would carry none.
  payload.ConfirmID = confirm_id;
  // The record is made before send, because the payload is moved away there.
  held h{confirm_id, true, toolConfirmRecord(clock_->Now(), payload)};
  send(protocol::kServerToolConfirm, std::move(payload), in);
  return h;
}

// Settles the form first and stores the outcome second. The trimmed id is used for both, while the
// reply repeats the id as it was sent, so the sender can match it.
protocol::ToolConfirmResolvedPayload Agent::ResolveConfirm(
    const Context& ctx, const std::string& conversation_id, const std::string& user_id,
    const protocol::ToolConfirmAnswerPayload& answer, const std::string& address_group) {
  const std::string confirm_id = unicode::TrimSpace(answer.ConfirmID);
  settlement s = resolveConfirm(ctx, conversation_id, user_id, address_group, confirm_id,
                                answer.Confirmed, answer.Values, answer.Cancelled);
  persistResolution(conversation_id, user_id, confirm_id, s);
  protocol::ToolConfirmResolvedPayload out;
  out.ConfirmID = answer.ConfirmID;
  out.Confirmed = s.confirmed;
  out.Summary = s.summary;
  out.Action = s.action;
  out.Values = std::move(s.values);
  out.Expired = s.expired;
  return out;
}

Agent::settlement Agent::resolveConfirm(const Context& ctx, const std::string& conversation_id,
                                        const std::string& user_id,
                                        const std::string& address_group,
                                        const std::string& confirm_id, bool confirmed,
                                        const std::map<std::string, std::string>& values,
                                        bool cancelled) {
  settlement s;
  // From here the form is out of the table and is not put back, even when the run below fails; a
  // second answer with this id ends as gone.
  Result<pendingForm> taken = confirm_.Take(confirm_id, user_id, conversation_id, clock_->Now());
  if (!taken) {
    s.summary = kSummaryGone;
    s.expired = true;
    // True for an expired form as well, since Take removed one that belonged to this user;
    // persistResolution then leaves a note for it.
    s.taken = errors::Is(taken.error(), ErrConfirmExpired);
    return s;
  }
  s.taken = true;
  pendingForm& form = *taken;
  s.action = form.payload.Action;
  Input who;
  who.UserID = user_id;
  who.ConversationID = conversation_id;

  // An answer that is both confirmed and cancelled counts as cancelled.
  if (cancelled || !confirmed) {
    publish(ctx, event::kToolExecuted, who, {{"tool", form.toolName}, {"result", "cancelled"}});
    s.summary = kSummaryCancelled;
    return s;
  }
  const std::vector<protocol::ToolConfirmField> fields =
      form.payload.Fields ? *form.payload.Fields : std::vector<protocol::ToolConfirmField>{};
  // An "ask" form only collects answers: no tool is run, and the cleaned values go back in the
  // settlement.
  if (form.payload.Action == "ask") {
    publish(ctx, event::kToolExecuted, who,
            {{"tool", form.toolName}, {"result", "answered"}, {"via", "ask"}});
    s.summary = kSummaryAnswered;
    s.confirmed = true;
    s.values = askValues(fields, values);
    return s;
  }

  nlohmann::json input = std::move(form.toolInput);
  if (!input.is_object()) input = nlohmann::json::object();
  applyConfirmValues(input, fields, values);
  // Set after the user's values are merged, so it replaces whatever the input held under this key.
  input[tool::consent::kConfirmedKey] = true;
  Result<ToolResult> ran =
      runner_ ? runner_->Run(ctx, ToolRequest{.Tool = form.toolName,
                                              .Input = std::move(input),
                                              .Seal = form.seal,
                                              .UserID = user_id,
                                              .ConversationID = conversation_id,
                                              .AddressGroup = address_group})
              : Result<ToolResult>(Fail(errors::New("agent: tool çalıştırıcı yok")));
  // confirmed stays false here, so persistResolution stores this outcome under the cancelled
  // state, with the failure text as its summary.
  if (!ran) {
    s.summary = std::string(kSummaryFailed) + ran.error().Message();
    return s;
  }
  publish(ctx, event::kToolExecuted, who,
          {{"tool", form.toolName}, {"result", "success"}, {"via", "confirm"}});
  s.summary = confirmSummary(ran->Output);
  s.confirmed = true;
  return s;
}

// The note is left before the store is tried. If it were left after a failed try, the reply could
// be stored in between, applyEarlyResolutions would find no note, and the card would stay pending.
void Agent::persistResolution(const std::string& conversation_id, const std::string& user_id,
                              const std::string& confirm_id, const settlement& s) {
  if (confirm_id.empty()) return;
  conversation::ToolConfirmResolution res;
  res.State = std::string(s.expired     ? conversation::kConfirmExpired
                          : s.confirmed ? conversation::kConfirmAnswered
                                        : conversation::kConfirmCancelled);
  res.Summary = s.summary;
  res.Values = s.values;
  // Only a form this answer settled can still be waiting for its reply message to be stored; an
  // answer that found nothing of its own leaves no note, so it can neither spoil the outcome of
  // the answer that did settle the form nor pile up notes for ids nobody holds.
  if (s.taken) {
    confirm_.NoteResolved(confirm_id, {res, clock_->Now(), user_id, conversation_id});
  }
  if (!svc_) return;
  // Detached from cancellation, so an outcome that has already happened is still written while its
  // background context is ending.
  auto [sctx, scancel] = WithTimeout(WithoutCancel(bg_), kPersistTimeout);
  const Error err = svc_->ResolveToolConfirm(sctx, user_id, conversation_id, confirm_id, res);
  scancel();
  if (!err) {
    // The stored record now has the outcome, so the note has no one left to wait for.
    confirm_.TakeResolved(confirm_id);
    return;
  }
  // Not found is expected while the reply is still being written: the note stays and
  // applyEarlyResolutions picks it up. Other errors are logged, and the note stays for them too.
  if (!errors::Is(err, conversation::ErrNotFound)) {
    log_->Warn("onay karti guncellenemedi",
               {{"err", err}, {"conversation", conversation_id}, {"confirmId", confirm_id}});
  }
}

// The other half of persistResolution: for records whose forms were answered before the reply was
// stored, it writes the noted outcome. It has to run after the records are in the store, or the
// update finds nothing to change.
void Agent::applyEarlyResolutions(const Context& ctx,
                                  const std::vector<conversation::ToolConfirm>& records,
                                  const Input& in) {
  if (!svc_) return;
  for (const auto& rec : records) {
    auto note = confirm_.TakeResolved(rec.ConfirmID);
    if (!note || note->userID != in.UserID || note->conversationID != in.ConversationID) {
      continue;
    }
    const Error err =
        svc_->ResolveToolConfirm(ctx, in.UserID, in.ConversationID, rec.ConfirmID, note->res);
    // A failed update is logged and the loop goes on, so one bad record does not keep the others
    // from getting their outcome.
    if (err && !errors::Is(err, conversation::ErrNotFound)) {
      log_->Warn("erken onay karti guncellenemedi",
                 {{"err", err}, {"conversation", in.ConversationID}, {"confirmId", rec.ConfirmID}});
    }
  }
}

}  // namespace kuvo::agent
