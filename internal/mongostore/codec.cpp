/*
 * Translates conversations, messages, profiles and users into database documents and back. Each
 * Encode builds a Doc key by key, and the matching decoder reads a View by the same keys, so a key
 * or value type changed on one side must change on the other too. Optional values are written only
 * when they hold something, while the decoders ask for their keys unconditionally and leave absent
 * ones to the View. Tool runs, confirmations and their form fields are nested documents, handled
 * by the helpers in the unnamed namespace.
 */
#include "internal/mongostore/codec.hpp"

namespace kuvo::mongostore {

using storage::Doc;
using storage::View;

namespace {

// Null, arrays, scalars and {} all count as nothing to store. An empty object and a null are
// therefore stored alike, as an absent key.
bool hasEntries(const nlohmann::json& j) { return j.is_object() && !j.empty(); }

// The map's keys become field names of the subdocument, in the sorted order of std::map.
Doc stringMap(const std::map<std::string, std::string>& m) {
  Doc d;
  for (const auto& [k, v] : m) d.Str(k, v);
  return d;
}

// Tolerant on purpose of form: a value that is no object gives an empty map, and entries that are
// not strings are dropped, so {"a": "x", "n": 2} reads as {"a": "x"}.
std::map<std::string, std::string> readStringMap(const View& v, std::string_view key) {
  std::map<std::string, std::string> out;
  nlohmann::json j = v.Json(key);
  if (!j.is_object()) return out;
  for (const auto& [k, e] : j.items()) {
    // get<std::string>() throws on any other JSON type, so without this test one odd entry would
    // fail the whole record.
    if (e.is_string()) out[k] = e.get<std::string>();
  }
  return out;
}

// Narrows the value to an object or null, so that after decoding a field such as Input or
// WorkingMemory is never an array or a scalar.
nlohmann::json readObject(const View& v, std::string_view key) {
  nlohmann::json j = v.Json(key);
  return j.is_object() ? j : nlohmann::json();
}

// The call id, name, status and duration are written even when empty or 0; the error, input,
// output and ui only when they have content.
Doc encodeRun(const conversation::ToolRun& r) {
  Doc d;
  d.Str("callId", r.CallID).Str("name", r.Name).Str("status", r.Status);
  if (!r.Error.empty()) d.Str("error", r.Error);
  d.Int("durationMs", r.DurationMs);
  if (hasEntries(r.Input)) d.Json("input", r.Input);
  if (hasEntries(r.Output)) d.Json("output", r.Output);
  if (!r.UI.empty()) d.Str("ui", r.UI);
  return d;
}

conversation::ToolRun decodeRun(const View& v) {
  conversation::ToolRun r;
  r.CallID = v.Str("callId");
  r.Name = v.Str("name");
  r.Status = v.Str("status");
  r.Error = v.Str("error");
  r.DurationMs = v.Int("durationMs");
  r.Input = readObject(v, "input");
  r.Output = readObject(v, "output");
  r.UI = v.Str("ui");
  return r;
}

// The three flags are written even when false, so a stored field states them explicitly; hint,
// options and type are left out when empty.
Doc encodeField(const conversation::ToolConfirmField& f) {
  Doc d;
  d.Str("key", f.Key).Str("label", f.Label).Str("value", f.Value);
  d.Bool("editable", f.Editable).Bool("required", f.Required).Bool("missing", f.Missing);
  if (!f.Hint.empty()) d.Str("hint", f.Hint);
  if (!f.Options.empty()) d.Strs("options", f.Options);
  if (!f.Type.empty()) d.Str("type", f.Type);
  return d;
}

conversation::ToolConfirmField decodeField(const View& v) {
  conversation::ToolConfirmField f;
  f.Key = v.Str("key");
  f.Label = v.Str("label");
  f.Value = v.Str("value");
  f.Editable = v.Bool("editable");
  f.Required = v.Bool("required");
  f.Missing = v.Bool("missing");
  f.Hint = v.Str("hint");
  f.Options = v.Strs("options");
  f.Type = v.Str("type");
  return f;
}

Doc encodeConfirm(const conversation::ToolConfirm& c) {
  Doc d;
  d.Str("confirmId", c.ConfirmID);
  if (!c.CallID.empty()) d.Str("callId", c.CallID);
  d.Str("tool", c.Tool).Str("action", c.Action).Str("title", c.Title);
  if (!c.Message.empty()) d.Str("message", c.Message);
  // The array is stored even when the form has no fields, unlike missingFields and values below.
  // Its order is the order of c.Fields, and decodeConfirm appends in the order it reads.
  Doc fields = Doc::Array();
  for (const auto& f : c.Fields) fields.Push(encodeField(f));
  d.Arr("fields", fields);
  if (!c.MissingFields.empty()) d.Strs("missingFields", c.MissingFields);
  d.Str("confirmLabel", c.ConfirmLabel).Str("cancelLabel", c.CancelLabel);
  d.Bool("destructive", c.Destructive).Str("state", c.State);
  if (!c.Summary.empty()) d.Str("summary", c.Summary);
  if (!c.Values.empty()) d.Sub("values", stringMap(c.Values));
  d.Time("createdAt", c.CreatedAt);
  // An unresolved confirmation has no resolvedAt key at all. decodeConfirm reads it with OptTime,
  // which can tell "not set" from a time, where Time is used for the mandatory createdAt.
  if (c.ResolvedAt) d.Time("resolvedAt", *c.ResolvedAt);
  return d;
}

conversation::ToolConfirm decodeConfirm(const View& v) {
  conversation::ToolConfirm c;
  c.ConfirmID = v.Str("confirmId");
  c.CallID = v.Str("callId");
  c.Tool = v.Str("tool");
  c.Action = v.Str("action");
  c.Title = v.Str("title");
  c.Message = v.Str("message");
  for (const auto& f : v.Docs("fields")) c.Fields.push_back(decodeField(f.Read()));
  c.MissingFields = v.Strs("missingFields");
  c.ConfirmLabel = v.Str("confirmLabel");
  c.CancelLabel = v.Str("cancelLabel");
  c.Destructive = v.Bool("destructive");
  c.State = v.Str("state");
  c.Summary = v.Str("summary");
  c.Values = readStringMap(v, "values");
  c.CreatedAt = v.Time("createdAt");
  c.ResolvedAt = v.OptTime("resolvedAt");
  return c;
}

}  // namespace

// c.Messages is not part of the document: whoever stores a conversation has to store its messages
// separately, and DecodeConversation leaves the list empty.
Doc Encode(const conversation::Conversation& c) {
  Doc d;
  d.Str("_id", c.ID).Str("userId", c.UserID).Str("sessionId", c.SessionID).Str("title", c.Title);
  if (hasEntries(c.ActiveContext)) d.Json("activeContext", c.ActiveContext);
  if (!c.ActiveSkill.empty()) d.Str("activeSkill", c.ActiveSkill);
  if (!c.ActiveTool.empty()) d.Str("activeTool", c.ActiveTool);
  if (!c.CurrentDocument.empty()) d.Str("currentDocument", c.CurrentDocument);
  if (!c.SelectedObject.empty()) d.Str("selectedObject", c.SelectedObject);
  if (hasEntries(c.WorkingMemory)) d.Json("workingMemory", c.WorkingMemory);
  if (!c.Metadata.empty()) d.Sub("metadata", stringMap(c.Metadata));
  d.Time("createdAt", c.CreatedAt).Time("updatedAt", c.UpdatedAt);
  return d;
}

conversation::Conversation DecodeConversation(const View& v) {
  conversation::Conversation c;
  c.ID = v.Str("_id");
  c.UserID = v.Str("userId");
  c.SessionID = v.Str("sessionId");
  c.Title = v.Str("title");
  c.ActiveContext = readObject(v, "activeContext");
  c.ActiveSkill = v.Str("activeSkill");
  c.ActiveTool = v.Str("activeTool");
  c.CurrentDocument = v.Str("currentDocument");
  c.SelectedObject = v.Str("selectedObject");
  c.WorkingMemory = readObject(v, "workingMemory");
  c.Metadata = readStringMap(v, "metadata");
  c.CreatedAt = v.Time("createdAt");
  c.UpdatedAt = v.Time("updatedAt");
  return c;
}

// Runs and confirmations are embedded in the message document itself, so one write stores the
// message together with them.
Doc Encode(const conversation::Message& m) {
  Doc d;
  d.Str("_id", m.ID).Str("conversationId", m.ConversationID).Str("role", m.Role);
  d.Str("content", m.Content).Str("status", m.Status);
  if (!m.Model.empty()) d.Str("model", m.Model);
  // A count of 0 leaves the key out, so the document does not distinguish "none" from "not
  // measured". The same holds for the two below.
  if (m.PromptTokens != 0) d.Int("promptTokens", m.PromptTokens);
  if (m.CompletionTokens != 0) d.Int("completionTokens", m.CompletionTokens);
  if (m.LatencyMs != 0) d.Int("latencyMs", m.LatencyMs);
  if (!m.ToolRuns.empty()) {
    Doc runs = Doc::Array();
    for (const auto& r : m.ToolRuns) runs.Push(encodeRun(r));
    d.Arr("toolRuns", runs);
  }
  if (!m.ToolConfirms.empty()) {
    Doc forms = Doc::Array();
    for (const auto& c : m.ToolConfirms) forms.Push(encodeConfirm(c));
    d.Arr("toolConfirms", forms);
  }
  d.Time("createdAt", m.CreatedAt);
  return d;
}

conversation::Message DecodeMessage(const View& v) {
  conversation::Message m;
  m.ID = v.Str("_id");
  m.ConversationID = v.Str("conversationId");
  m.Role = v.Str("role");
  m.Content = v.Str("content");
  m.Status = v.Str("status");
  m.Model = v.Str("model");
  m.PromptTokens = v.Int("promptTokens");
  m.CompletionTokens = v.Int("completionTokens");
  m.LatencyMs = v.Int("latencyMs");
  // Each element is a document of its own, read through its own View; the order of the array
  // becomes the order of the runs.
  for (const auto& r : v.Docs("toolRuns")) m.ToolRuns.push_back(decodeRun(r.Read()));
  for (const auto& c : v.Docs("toolConfirms")) m.ToolConfirms.push_back(decodeConfirm(c.Read()));
  m.CreatedAt = v.Time("createdAt");
  return m;
}

// All fields are written, empty or not, including the list of assigned users.
Doc Encode(const persona::Profile& p) {
  Doc d;
  d.Str("_id", p.ID).Str("name", p.Name).Str("role", p.Role);
  d.Str("instructions", p.Instructions).Str("notes", p.Notes);
  d.Strs("assignedUserIds", p.AssignedUserIDs);
  d.Time("createdAt", p.CreatedAt).Time("updatedAt", p.UpdatedAt);
  return d;
}

persona::Profile DecodeProfile(const View& v) {
  persona::Profile p;
  p.ID = v.Str("_id");
  p.Name = v.Str("name");
  p.Role = v.Str("role");
  p.Instructions = v.Str("instructions");
  p.Notes = v.Str("notes");
  p.AssignedUserIDs = v.Strs("assignedUserIds");
  p.CreatedAt = v.Time("createdAt");
  p.UpdatedAt = v.Time("updatedAt");
  return p;
}

Doc Encode(const user::User& u) {
  Doc d;
  d.Str("_id", u.ID).Str("username", u.Username).Str("passwordHash", u.PasswordHash);
  d.Str("role", u.Role).Bool("disabled", u.Disabled);
  if (!u.DisplayName.empty()) d.Str("displayName", u.DisplayName);
  d.Time("createdAt", u.CreatedAt);
  // A default-constructed time stands for "no login recorded" and is left out, so that it does not
  // appear in the database as a real date.
  if (u.LastLoginAt != timefmt::Time{}) d.Time("lastLoginAt", u.LastLoginAt);
  return d;
}

user::User DecodeUser(const View& v) {
  user::User u;
  u.ID = v.Str("_id");
  u.Username = v.Str("username");
  u.PasswordHash = v.Str("passwordHash");
  u.Role = v.Str("role");
  u.Disabled = v.Bool("disabled");
  u.DisplayName = v.Str("displayName");
  u.CreatedAt = v.Time("createdAt");
  u.LastLoginAt = v.Time("lastLoginAt");
  return u;
}

}  // namespace kuvo::mongostore
