/*
 * Sits between callers and the Repository: it picks ids and times, trims text, checks that a
 * conversation belongs to the user and names it from a message. A user message is trimmed, its
 * conversation is loaded through Get, the message is stored through append, and named then sets a
 * title if the default one is still there. The Settle methods take up a store of unknown outcome
 * by reading the message back under its id. Appends and deletes meet in writes_, which keeps them
 * apart, and unknown_creates_ remembers what was chosen for a create that may have to be repeated.
 */
#include "internal/conversation/service.hpp"

#include "pkg/id/id.hpp"
#include "pkg/json/json.hpp"
#include "pkg/unicode/unicode.hpp"

namespace kuvo::conversation {

namespace {

// What the model and its tools sent, in the form every store keeps as it is (json::Keepable):
// the message is told stored as it will be read back.
void keepable(std::vector<ToolRun>& runs, std::vector<ToolConfirm>& forms) {
  // Changes the records in place, so callers pass copies of their own and not the input they were
  // given.
  for (ToolRun& r : runs) {
    r.Input = json::Keepable(r.Input);
    r.Output = json::Keepable(r.Output);
  }
  for (ToolConfirm& f : forms) f.Values = json::Keepable(f.Values);
}

}  // namespace

Service::Service(std::shared_ptr<Repository> repo, std::shared_ptr<const timefmt::Clock> clock)
    : repo_(std::move(repo)), clock_(std::move(clock)) {}

std::shared_ptr<Service> NewService(std::shared_ptr<Repository> repo) {
  return std::make_shared<Service>(std::move(repo));
}

timefmt::Time Service::now() const { return clock_ ? clock_->Now() : timefmt::System().Now(); }

Result<Conversation> Service::Create(const Context& ctx, const std::string& user_id,
                                     std::string_view title) const {
  Conversation c;
  c.UserID = user_id;
  // Trimmed before the fingerprint is taken, so " Trip " and "Trip" count as the same create, as
  // do a blank title and the default one.
  c.Title = unicode::TrimSpace(title);
  if (c.Title.empty()) c.Title = std::string(kDefaultTitle);
  return unknown_creates_->Create<Conversation>(
      user_id, storage::CreateFingerprint("conversation.create", c.Title),
      {.make =
           [&](const chosen* again) {
             // With no earlier attempt to go by, again is null and new ids and the current time
             // are used. Otherwise the earlier ids and time are used once more, so a retry of a
             // create that did get through meets its own record as ErrDuplicateID instead of
             // making a second conversation.
             Conversation made = c;
             made.ID = again ? again->id : id::New("conv");
             made.SessionID = again ? again->session : id::New("sess");
             made.CreatedAt = made.UpdatedAt = again ? again->at : now();
             return made;
           },
       .chosen =
           [](const Conversation& made) {
             return chosen{made.ID, made.SessionID, made.CreatedAt};
           },
       .insert = [&](const Conversation& made) { return repo_->CreateConversation(ctx, made); },
       .taken = ErrDuplicateID,
       .stored = [&](const Conversation& made) -> Result<std::optional<Conversation>> {
         // Decides whether the record under this id is the one this create meant. Get hides
         // another user's conversation as missing, so neither that nor one with a different title
         // is taken for it. A store error is passed on, because it does not say that the record is
         // absent.
         auto got = Get(ctx, user_id, made.ID);
         if (!got && !errors::Is(got.error(), ErrNotFound)) return Fail(got.error());
         if (!got || got->Title != made.Title) return std::nullopt;
         return std::move(*got);
       }});
}

Result<Conversation> Service::Get(const Context& ctx, const std::string& user_id,
                                  const std::string& conversation_id) const {
  Result<Conversation> c = repo_->GetConversation(ctx, conversation_id);
  if (!c) return c;
  // Someone else's conversation answers exactly like a missing one, so ids cannot be probed.
  if (c->UserID != user_id) return Fail(ErrNotFound);
  return c;
}

Result<std::vector<Conversation>> Service::List(const Context& ctx, const std::string& user_id,
                                                int limit, int offset) const {
  // No ownership check is needed here, since the user id itself selects what is listed.
  return repo_->ListConversations(ctx, user_id, limit, offset);
}

Error Service::Delete(const Context& ctx, const std::string& user_id,
                      const std::string& conversation_id) const {
  // Asks the repository directly and not through Get, which answers alike for a missing
  // conversation and for someone else's. Here they must differ: just a missing one may have its
  // leftover messages removed, while another user's is refused below with its messages untouched.
  Result<Conversation> c = repo_->GetConversation(ctx, conversation_id);
  if (!c && errors::Is(c.error(), ErrNotFound)) {
    // A delete sent again after one that removed the conversation but not all its messages
    // finishes it, and is answered as any delete of a conversation gone: messages name no
    // owner, so whoever sends it learns nothing of whose the id was. Nobody can read them.
    Result<std::int64_t> left = repo_->DeleteLeftMessages(ctx, conversation_id);
    if (!left) return left.error();
    if (deleted_) deleted_(user_id, conversation_id);
    return ErrNotFound;
  }
  if (!c) return c.error();
  if (c->UserID != user_id) return ErrNotFound;
  // Messages being stored as the delete comes are stored before it removes them; those that
  // come while it runs find the conversation as it left it.
  auto deleting = writes_->Deleting(ctx, conversation_id);
  if (!deleting) return deleting.error();
  // On failure the function returns before deleted_ is called, so that work under a conversation
  // that may still exist is not stopped.
  if (Error err = repo_->DeleteConversation(ctx, conversation_id)) return err;
  if (deleted_) deleted_(user_id, conversation_id);
  return {};
}

Error Service::append(const Context& ctx, const Message& m) const {
  // A named local, so that it lasts until AppendMessage has returned. A temporary would end at
  // once and let a delete run in the middle of the write.
  auto adding = writes_->Adding(ctx, m.ConversationID);
  if (!adding) return adding.error();
  return repo_->AppendMessage(ctx, m);
}

Result<std::vector<Message>> Service::Messages(const Context& ctx, const std::string& user_id,
                                               const std::string& conversation_id,
                                               int limit) const {
  // The repository's Messages takes no user, so the owner has to be checked before it is asked.
  if (Result<Conversation> c = Get(ctx, user_id, conversation_id); !c) return Fail(c.error());
  return repo_->Messages(ctx, conversation_id, limit);
}

UserMessageResult Service::AddUserMessage(const Context& ctx, const std::string& user_id,
                                          const std::string& conversation_id,
                                          std::string_view text,
                                          const std::string& message_id) const {
  std::string content = unicode::TrimSpace(text);
  if (content.empty()) return {std::nullopt, "", ErrEmptyMessage};
  // Loaded before the message is stored, both for the owner check and for the title that named
  // compares. If it fails, nothing has been written.
  Result<Conversation> conv = Get(ctx, user_id, conversation_id);
  if (!conv) return {std::nullopt, "", conv.error()};

  Message m;
  m.ID = message_id.empty() ? id::New("msg") : message_id;
  m.ConversationID = conversation_id;
  m.Role = std::string(kRoleUser);
  m.Content = std::move(content);
  m.Status = std::string(kStatusComplete);
  m.CreatedAt = now();
  if (Error err = append(ctx, m)) return {std::nullopt, "", err};
  return named(ctx, *conv, std::move(m));
}

UserMessageResult Service::named(const Context& ctx, const Conversation& conv, Message m) const {
  // Compares the text alone, so a conversation whose user chose the default title is named as
  // well. When no title comes out of the message, the default stays and the next message gets its
  // turn.
  if (conv.Title != kDefaultTitle) return {std::move(m), "", {}};
  // Worked out before the returns below move m away. If the update then fails, the message goes
  // back together with the error, since it is already stored.
  std::string title = TitleFrom(m.Content);
  if (title.empty()) return {std::move(m), "", {}};
  if (Error err = repo_->UpdateTitle(ctx, conv.ID, title)) return {std::move(m), "", err};
  return {std::move(m), std::move(title), {}};
}

Result<Message> Service::GetMessage(const Context& ctx, const std::string& conversation_id,
                                    const std::string& message_id) const {
  return repo_->GetMessage(ctx, conversation_id, message_id);
}

Result<std::optional<Message>> Service::readBack(const Context& ctx, const Message& probe) const {
  // Three outcomes are kept apart: an error when the store could not tell, an empty optional when
  // the message is not there, and the message itself. A different message under the same id counts
  // as not there.
  Result<Message> stored = repo_->GetMessage(ctx, probe.ConversationID, probe.ID);
  if (!stored) {
    if (errors::Is(stored.error(), ErrNotFound)) return std::optional<Message>();
    return Fail(stored.error());
  }
  if (!SameMessage(*stored, probe)) return std::optional<Message>();
  return std::optional<Message>(std::move(*stored));
}

UserMessageResult Service::SettleUserMessage(const Context& ctx, const std::string& user_id,
                                             const std::string& conversation_id,
                                             std::string_view text,
                                             const std::string& message_id) const {
  Result<Conversation> conv = Get(ctx, user_id, conversation_id);
  // A conversation deleted meanwhile took its messages with it.
  if (!conv && errors::Is(conv.error(), ErrNotFound)) return {};
  if (!conv) return {std::nullopt, "", conv.error()};
  Message probe;
  probe.ID = message_id;
  probe.ConversationID = conversation_id;
  probe.Role = std::string(kRoleUser);
  // Trimmed in the same way as in AddUserMessage. If " hi " was stored as "hi", a probe with the
  // raw text would not match and a kept message would be reported as lost.
  probe.Content = unicode::TrimSpace(text);
  Result<std::optional<Message>> stored = readBack(ctx, probe);
  if (!stored) return {std::nullopt, "", stored.error()};
  if (!*stored) return {};
  // Can be repeated: if the first attempt also got as far as the title, conv was read with that
  // title and named changes nothing.
  return named(ctx, *conv, std::move(**stored));
}

Result<bool> Service::SettleAssistantMessage(const Context& ctx,
                                             const std::string& conversation_id,
                                             const AssistantInput& in) const {
  // Without an id each try stored a record of its own, which nothing can find again.
  if (in.ID.empty()) return false;
  Message probe;
  probe.ID = in.ID;
  probe.ConversationID = conversation_id;
  probe.Role = std::string(kRoleAssistant);
  // Not trimmed, because AddAssistantMessage stores the content as given. The tool runs and token
  // counts are left out, as the comparison does not look at them.
  probe.Content = in.Content;
  Result<std::optional<Message>> stored = readBack(ctx, probe);
  if (!stored) return Fail(stored.error());
  return stored->has_value();
}

Result<Message> Service::AddAssistantMessage(const Context& ctx,
                                             const std::string& conversation_id,
                                             const AssistantInput& in) const {
  Message m;
  m.ID = in.ID.empty() ? id::New("msg") : in.ID;
  m.ConversationID = conversation_id;
  m.Role = std::string(kRoleAssistant);
  m.Content = in.Content;
  m.Status = in.Status.empty() ? std::string(kStatusComplete) : in.Status;
  m.Model = in.Model;
  m.PromptTokens = in.PromptTokens;
  m.CompletionTokens = in.CompletionTokens;
  m.LatencyMs = in.LatencyMs;
  m.ToolRuns = in.ToolRuns;
  m.ToolConfirms = in.ToolConfirms;
  // Has to come before the store: m is both what is written and what is returned, so the caller
  // gets the values in the form kept. The input stays unchanged, as m holds copies.
  keepable(m.ToolRuns, m.ToolConfirms);
  m.CreatedAt = now();
  if (Error err = append(ctx, m)) return Fail(err);
  return m;
}

Error Service::ResolveToolConfirm(const Context& ctx, const std::string& user_id,
                                  const std::string& conversation_id,
                                  const std::string& confirm_id,
                                  const ToolConfirmResolution& res) const {
  if (Result<Conversation> c = Get(ctx, user_id, conversation_id); !c) return c.error();
  // A copy, because res is const and its values must take the form the store keeps before they are
  // handed on.
  ToolConfirmResolution kept = res;
  kept.Values = json::Keepable(res.Values);
  return repo_->ResolveToolConfirm(ctx, conversation_id, confirm_id, kept);
}

Result<bool> Service::SetTitle(const Context& ctx, const std::string& conversation_id,
                               std::string_view title) const {
  std::string trimmed = unicode::TrimSpace(title);
  // Comes before the lookup, so a blank title gives false even for a conversation that does not
  // exist.
  if (trimmed.empty()) return false;
  // Loaded just to learn that it exists; the owner is not compared.
  if (Result<Conversation> c = repo_->GetConversation(ctx, conversation_id); !c) {
    return Fail(c.error());
  }
  if (Error err = repo_->UpdateTitle(ctx, conversation_id, trimmed)) return Fail(err);
  return true;
}

}  // namespace kuvo::conversation
