/*
 * Builds and checks notification messages, and writes them as JSON. New cleans its input, gathers
 * every problem it finds and returns either a finished message or one error listing them all.
 * Optional JSON fields are left out when empty, while matchesBox decides which messages a user's
 * inbox or sent box shows.
 */
#include <algorithm>

#include "internal/notify/notify.hpp"
#include "pkg/id/id.hpp"
#include "pkg/unicode/unicode.hpp"

namespace kuvo::notify {

bool ValidKind(std::string_view kind) {
  return kind == kKindInfo || kind == kKindQuestion || kind == kKindAnswer;
}

// Joins the words with single spaces and drops those at the ends: "  a   b " becomes "a b", and
// text of spaces alone becomes empty.
std::string Normalize(std::string_view s) {
  std::string out;
  for (const auto& f : unicode::Fields(s)) {
    if (!out.empty()) out += ' ';
    out += f;
  }
  return out;
}

std::string NewID() { return id::New("nt"); }

std::string ValidationError::Text() const {
  return errors::JoinFields("notify: geçersiz bildirim: ", Errors);
}

Error Invalid(std::vector<FieldError> fields) {
  ValidationError v{std::move(fields)};
  // Rendered before v is moved into the error, which would leave its field list empty.
  std::string text = v.Text();
  return errors::Typed(std::move(v), std::move(text), ErrInvalid);
}

void to_json(nlohmann::ordered_json& j, const Option& o) {
  j = nlohmann::ordered_json::object();
  j["text"] = o.Text;
  if (!o.Value.empty()) j["value"] = o.Value;
}

void to_json(nlohmann::ordered_json& j, const Message& m) {
  j = nlohmann::ordered_json::object();
  j["id"] = m.ID;
  if (!m.QuestionID.empty()) j["questionId"] = m.QuestionID;
  j["fromUserId"] = m.FromUserID;
  j["fromName"] = m.FromName;
  j["toUserId"] = m.ToUserID;
  j["kind"] = m.Kind;
  j["text"] = m.Text;
  if (!m.Options.empty()) j["options"] = m.Options;
  if (!m.AnswerText.empty()) j["answerText"] = m.AnswerText;
  if (!m.ConversationID.empty()) j["conversationId"] = m.ConversationID;
  if (m.ReadAt) j["readAt"] = timefmt::FormatRFC3339Nano(*m.ReadAt);
  if (m.AnsweredAt) j["answeredAt"] = timefmt::FormatRFC3339Nano(*m.AnsweredAt);
  if (m.ExpiresAt) j["expiresAt"] = timefmt::FormatRFC3339Nano(*m.ExpiresAt);
  j["createdAt"] = timefmt::FormatRFC3339Nano(m.CreatedAt);
}

void to_json(nlohmann::ordered_json& j, const UserRef& u) {
  j = nlohmann::ordered_json::object();
  j["id"] = u.ID;
  j["displayName"] = u.DisplayName;
  if (!u.Username.empty()) j["username"] = u.Username;
  if (u.Disabled) j["disabled"] = true;
}

Result<Message> New(std::string_view from, std::string_view from_name, std::string_view to,
                    std::string_view kind, std::string_view text,
                    const std::vector<Option>& options, std::string_view conversation_id,
                    timefmt::Time created) {
  std::vector<FieldError> problems;
  const std::string k = kind.empty() ? std::string(kKindInfo) : std::string(kind);
  if (!ValidKind(k)) problems.push_back({"kind", "bilinmeyen tür"});
  const std::string sender = unicode::TrimSpace(from);
  const std::string receiver = unicode::TrimSpace(to);
  if (sender.empty()) problems.push_back({"fromUserId", "gönderen zorunlu"});
  if (receiver.empty()) problems.push_back({"toUserId", "alıcı zorunlu"});
  if (!sender.empty() && sender == receiver) {
    problems.push_back({"toUserId", "kendine gönderilemez"});
  }
  const std::string body = Normalize(text);
  // Counted after normalizing, so padding can't reach the minimum, and in code points, not bytes:
  // "ğ" counts as 1 though it takes two bytes in UTF-8.
  const std::size_t runes = unicode::RuneCount(body);
  if (runes < kMinText) {
    problems.push_back({"text", "en az " + std::to_string(kMinText) + " karakter olmalı"});
  } else if (runes > kMaxText) {
    problems.push_back({"text", "en fazla " + std::to_string(kMaxText) + " karakter olabilir"});
  }
  std::vector<Option> taken;
  // Options given for another kind are ignored without a problem. Blank and repeated ones are
  // skipped and use up no place: "Yes", " Yes ", "No" gives two options. Those beyond kMaxOptions
  // are dropped silently, while one that is too long fails the message.
  if (k == kKindQuestion) {
    for (const auto& o : options) {
      if (taken.size() >= kMaxOptions) break;
      std::string t = Normalize(o.Text);
      if (t.empty()) continue;
      if (unicode::RuneCount(t) > kMaxOptionText) {
        problems.push_back(
            {"options", "seçenek en fazla " + std::to_string(kMaxOptionText) +
                            " karakter olabilir"});
        break;
      }
      if (std::any_of(taken.begin(), taken.end(), [&](const Option& x) { return x.Text == t; })) {
        continue;
      }
      taken.push_back({std::move(t), Normalize(o.Value)});
    }
  }
  if (!problems.empty()) return Fail(Invalid(std::move(problems)));

  Message m;
  m.ID = NewID();
  m.FromUserID = sender;
  m.FromName = Normalize(from_name);
  m.ToUserID = receiver;
  m.Kind = k;
  m.Text = body;
  m.Options = std::move(taken);
  m.ConversationID = unicode::TrimSpace(conversation_id);
  m.CreatedAt = timefmt::IsZero(created) ? timefmt::System().Now() : created;
  // Counted from CreatedAt, so a created time given by the caller moves the expiry with it.
  if (k == kKindQuestion) m.ExpiresAt = m.CreatedAt + kQuestionLifetime;
  return m;
}

// An answer shows in the sent box of both sides and in no inbox. If u1 asks u2, the question is in
// u1's sent box and u2's inbox, and the answer is in both sent boxes. A box other than kBoxSent is
// treated as the inbox.
bool matchesBox(const Message& m, const std::string& user_id, std::string_view box) {
  if (box == kBoxSent) {
    return m.FromUserID == user_id || (m.Kind == kKindAnswer && m.ToUserID == user_id);
  }
  return m.ToUserID == user_id && m.Kind != kKindAnswer;
}

}  // namespace kuvo::notify
