// The core endpoints: health, system status, the model list and the conversation endpoints,
// with the paging rules that every list endpoint shares.

#include <algorithm>
#include <charconv>
#include <climits>

#include <nlohmann/json.hpp>

#include "internal/api/api.hpp"
#include "internal/api/ws/hub.hpp"
#include "internal/conversation/service.hpp"
#include "internal/event/event.hpp"
#include "internal/llm/llm.hpp"
#include "internal/llm/models.hpp"
#include "internal/settings/settings.hpp"
#include "internal/tool/permission.hpp"
#include "pkg/json/json.hpp"
#include "pkg/limits/limits.hpp"
#include "pkg/timefmt/timefmt.hpp"
#include "pkg/unicode/unicode.hpp"

namespace kuvo::api {
namespace {

using OJ = nlohmann::ordered_json;

// The limit counts code points, not bytes, and renameConversation applies it after trimming: 120
// letters "ş", which take 240 bytes in UTF-8, still pass.
constexpr std::size_t kMaxTitleRunes = 120;
// Sent by systemStatus only when neither an API key nor user accounts guard the server.
constexpr const char* kLocalModeWarning =
    "Kimlik doğrulama KAPALI: KUVO_API_KEY tanımlı değil. X-Kuvo-User başlığıyla herhangi bir "
    "kullanıcı kimliği taklit edilebilir. Yalnızca yerel/izole ağda kullanın.";

// The list, create, get and rename answers all take their conversation from here, so a change of
// field reaches each of them. OJ keeps insertion order, which makes the order of these assignments
// the order on the wire.
OJ conversationDTO(const conversation::Conversation& c) {
  OJ j = OJ::object();
  j["id"] = c.ID;
  j["title"] = c.Title;
  j["sessionId"] = c.SessionID;
  j["createdAt"] = timefmt::FormatRFC3339Nano(c.CreatedAt);
  j["updatedAt"] = timefmt::FormatRFC3339Nano(c.UpdatedAt);
  return j;
}

// The "title" member of a parsed body; a wrong type does not parse.
Result<std::string> titleOf(const nlohmann::json& body) {
  std::string title;
  if (Error err = json::Read(body, "title", title)) return Fail(err);
  return title;
}

}  // namespace

Error sendJSON(http::Ctx& c, int status, const OJ& body) {
  c.Status(status);
  return c.SendJSON(json::Encode(body));
}

// The verdict travels in the body, under status 200 even when there are errors. A null `errors`
// counts as empty, so it gives valid true, and the is_array test turns it into [], so a client
// finds an array there either way.
Error sendValidation(http::Ctx& c, const OJ& errors) {
  OJ body = OJ::object();
  body["valid"] = errors.empty();
  body["errors"] = errors.is_array() ? errors : OJ::array();
  return sendJSON(c, 200, body);
}

namespace {

// The media type of the request without parameters, lower-cased.
std::string mediaType(const http::Ctx& c) {
  std::string ct = c.Req().Header("Content-Type");
  // Without a ';' find gives npos and substr keeps the whole text. "Application/JSON;
  // charset=utf-8" is cut and trimmed to "Application/JSON", then lower-cased below, so callers
  // can compare with plain ==.
  ct = unicode::TrimSpace(std::string_view(ct).substr(0, ct.find(';')));
  // tolower is undefined for negative values other than EOF, hence the cast through unsigned char
  // for header bytes above 0x7f.
  for (char& ch : ct) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return ct;
}

// A form's fields are values too: past the bound of one parse it is refused before any is made.
Error boundFields(std::size_t fields) {
  // The bound itself is allowed: 65536 fields pass, 65537 do not. The cause attached below is what
  // badBodyMessage looks for; failBody does not send this text to the client.
  if (fields <= limits::kParsedValues) return {};
  return errors::WithCause(
      "form: alan sayısı " + std::to_string(limits::kParsedValues) + " sınırını aşıyor",
      json::kErrTooManyValues);
}

// Counts what a form's parse makes with the request's bytes, as a JSON body's values are (see
// json::ParseBounds): each field twice over at kParsedValueBytes and its bytes twice (the form,
// then the object), asked for in whole steps before the parse passes them, the first step not
// counted. Once the request has given way the next step is refused, and the parse stops.
class FormRoom {
 public:
  explicit FormRoom(const http::Ctx& c) : c_(c) {}
  // Both arguments are totals for the form so far, not additions since the last call: the estimate
  // is compared with asked_, never added to it.
  Error Grow(std::size_t fields, std::size_t bytes) {
    const std::size_t made = 2 * fields * json::kParsedValueBytes + 2 * bytes;
    if (made <= asked_) return {};
    // Rounded up to a whole step, so an estimate one byte past a step asks for two steps, and
    // later calls return early until that room is used up. HoldBesides is given the new total, not
    // the increase.
    asked_ = (made + json::kParseHoldStep - 1) / json::kParseHoldStep * json::kParseHoldStep;
    return c_.HoldBesides(asked_) ? Error{} : json::kErrNoRoom;
  }

 private:
  const http::Ctx& c_;
  std::size_t asked_ = json::kParseHoldStep;
};

}  // namespace

Result<http::MultipartForm> parseMultipart(const http::Ctx& c) {
  // One object serves the whole form because it remembers what was already asked for. The grow
  // callback holds it by reference, so it has to outlive the parse.
  FormRoom room(c);
  // A part's header lines are values as much as its fields are: counted in the same bound, and
  // their bytes with the request's.
  return http::ParseMultipartForm(
      c.Req(), {.admit = boundFields,
                .grow = [&room](std::size_t made, std::size_t bytes) {
                  // The bound is checked before room is asked for, so a form with too many values
                  // is reported as such and not as a lack of room.
                  if (Error err = boundFields(made)) return err;
                  return room.Grow(made, bytes);
                }});
}

namespace {

// Picks the parser by media type and returns an object or an error, so callers can look up members
// without checking the kind first. Form fields come out as strings, whatever they look like.
// `keys` matters only to the JSON branch; the forms ignore it.
Result<nlohmann::json> parseBodyWith(const http::Ctx& c, json::Keys keys) {
  const std::string type = mediaType(c);
  if (type == "application/json" || type.ends_with("+json")) {
    // The values count with the body's bytes in the requests in progress as they are made.
    auto parsed = json::Parse(
        c.Req().body,
        {.max_values = limits::kParsedValues,
         .hold = [&c](std::size_t bytes) { return c.HoldBesides(bytes); }},
        keys);
    if (!parsed) return Fail(parsed.error());
    // A body of just `null` is read as {}, as if no member had been sent. Other kinds that are not
    // objects, such as [1] or 5, are refused below, and failBody answers them with kBadBody.
    if (parsed->is_null()) return nlohmann::json::object();
    if (!parsed->is_object()) {
      return Fail(errors::New("json: cannot unmarshal " + std::string(json::KindName(*parsed)) +
                              " into object"));
    }
    // *parsed is an lvalue inside the Result, so without the move the whole tree would be copied
    // on return.
    return std::move(*parsed);
  }
  nlohmann::json out = nlohmann::json::object();
  if (type == "application/x-www-form-urlencoded") {
    const std::string& text = c.Req().body;
    // Fields are separated by '&', so the count is one more than the separators: "a=1&b=2" has one
    // '&' and counts two. Empty pieces count too, so "a&&b" counts three, which makes this an
    // upper bound.
    const std::size_t fields =
        static_cast<std::size_t>(std::count(text.begin(), text.end(), '&')) + 1;
    // Bounded and counted before any is made, since the fields are made all at once.
    if (Error err = boundFields(fields)) return Fail(err);
    // A temporary is enough here, since this single call covers the whole form and no running
    // total is needed afterwards.
    if (Error err = FormRoom(c).Grow(fields, text.size())) return Fail(err);
    // The body has the same syntax as a query string, so it is placed in raw_query of a scratch
    // request and read by the query parser.
    http::Request form;
    form.raw_query = text;
    for (auto& [k, v] : form.QueryParams()) {
      // The first value of a repeated name is kept and later ones are ignored; the multipart
      // branch follows the same rule with values.front().
      if (!out.contains(k)) out[k] = v;
    }
    return out;
  }
  if (type == "multipart/form-data") {
    auto form = parseMultipart(c);
    if (!form) return Fail(form.error());
    for (const auto& [k, values] : form->values) {
      if (!values.empty()) out[k] = values.front();
    }
    return out;
  }
  // An empty media type ends here as well. Through failBody the client sees a 400 with kBadBody,
  // not this text.
  return Fail(errors::New("desteklenmeyen içerik türü: " + type));
}

}  // namespace

Result<nlohmann::json> parseBody(const http::Ctx& c) {
  return parseBodyWith(c, json::Keys::kRepaired);
}

Result<nlohmann::json> parseSavedBody(const http::Ctx& c) {
  return parseBodyWith(c, json::Keys::kAsSent);
}

// Changing either limit stops the build here until the message that names the figure has been
// changed with it.
static_assert(limits::kParsedValues == 65536, "kBodyTooManyValues names the bound");
static_assert(http::kFormPartHeadBytes == 65536, "kBodyPartHeadTooLarge names the bound");

// errors::Is also matches a cause, so the wrapped error from boundFields is recognised like the
// one from the JSON parser. Everything else, including json::kErrNoRoom and an unsupported media
// type, falls through to kBadBody.
std::string_view badBodyMessage(const Error& err) {
  if (errors::Is(err, json::kErrTooManyValues)) return kBodyTooManyValues;
  if (errors::Is(err, http::ErrFormPartHeadTooLarge)) return kBodyPartHeadTooLarge;
  return kBadBody;
}

Error failBody(http::Ctx& c, const Error& err) {
  return fail(c, 400, "bad_request", badBodyMessage(err));
}

// Provider, detail and hint are left out when empty, so a reader must expect the key to be missing
// rather than find "".
void to_json(nlohmann::ordered_json& j, const FeatureStatus& f) {
  j = OJ::object();
  j["key"] = f.Key;
  j["title"] = f.Title;
  j["enabled"] = f.Enabled;
  j["configured"] = f.Configured;
  if (!f.Provider.empty()) j["provider"] = f.Provider;
  if (!f.Detail.empty()) j["detail"] = f.Detail;
  if (!f.Hint.empty()) j["hint"] = f.Hint;
  j["group"] = f.Group;
}

// ---- paging ----

Result<std::int64_t> parseNonNegativeInt(std::string_view value, std::string_view name) {
  const std::string v = unicode::TrimSpace(value);
  // A blank value is 0, not an error. parseLimit takes that 0 as a request for the default, and
  // parsePaging as the start of the list.
  if (v.empty()) return 0;
  std::string_view digits = v;
  bool negative = false;
  if (digits.front() == '+' || digits.front() == '-') {
    negative = digits.front() == '-';
    // Only one sign is removed, so "+-5" fails the digit test, and a lone "-" leaves nothing.
    digits.remove_prefix(1);
  }
  // all_of is true for an empty range, so emptiness needs its own test.
  const bool all_digits =
      !digits.empty() && std::all_of(digits.begin(), digits.end(),
                                     [](char ch) { return ch >= '0' && ch <= '9'; });
  if (!all_digits) return Fail(errors::New(std::string(name) + " sayı olmalı"));
  // Parsed with its sign so that the most negative 64-bit value still fits.
  const std::string text = (negative ? "-" : "") + std::string(digits);
  std::int64_t n = 0;
  // from_chars does not accept a leading '+', which is why the text was rebuilt with at most a
  // minus. "+7" is read as "7", while 9223372036854775808 is out of range and gets the same
  // message as text that is no number.
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc() || end != text.data() + text.size()) {
    return Fail(errors::New(std::string(name) + " sayı olmalı"));
  }
  // "-5" parses and is refused here with its own message; "-0" is simply 0.
  if (n < 0) return Fail(errors::New(std::string(name) + " negatif olamaz"));
  return n;
}

// Blank means false. Only the spellings listed are accepted, so "tRUE" or "yes" is an error rather
// than a silent false.
Result<bool> parseFlag(std::string_view value, std::string_view name) {
  const std::string v = unicode::TrimSpace(value);
  if (v.empty()) return false;
  for (std::string_view yes : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (v == yes) return true;
  }
  for (std::string_view no : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (v == no) return false;
  }
  return Fail(errors::New(std::string(name) + " true veya false olmalı"));
}

Result<int> Server::parseLimit(const http::Ctx& c, int def) const {
  auto n = parseNonNegativeInt(c.Req().Query("limit"), "limit");
  if (!n) return Fail(http::NewStatusError(400, n.error().Message()));
  // Zero asks for the caller's default, while a limit above the maximum is lowered instead of
  // refused: with MaxPageSize 100, limit=500 gives 100. The default itself is not checked against
  // the maximum.
  if (*n == 0) return def;
  if (*n > cfg_.MaxPageSize) return cfg_.MaxPageSize;
  return static_cast<int>(*n);
}

Result<Server::Paging> Server::parsePaging(const http::Ctx& c) const {
  auto limit = parseLimit(c, cfg_.DefaultPageSize);
  if (!limit) return Fail(limit.error());
  auto offset = parseNonNegativeInt(c.Req().Query("offset"), "offset");
  if (!offset) return Fail(http::NewStatusError(400, offset.error().Message()));
  return Paging{*limit, *offset};
}

nlohmann::ordered_json pageBody(nlohmann::ordered_json items, const Server::Paging& p) {
  OJ body = OJ::object();
  // Taken before the move, after which `items` no longer holds the page. It counts the rows of
  // this page, not of the whole list.
  const std::size_t count = items.size();
  body["items"] = std::move(items);
  body["count"] = count;
  body["limit"] = p.Limit;
  body["offset"] = p.Offset;
  return body;
}

// Paging keeps the offset in 64 bits, but the list call takes an int. An offset of 3000000000 is
// passed on as 2147483647, while pageBody still echoes the number asked for.
int pageOffset(const Server::Paging& p) {
  return static_cast<int>(std::min<std::int64_t>(p.Offset, INT_MAX));
}

// ---- health and system status ----

std::string Server::serviceStatus() const {
  // Looks only at whether both dependencies are present; neither is called, so "ok" says nothing
  // about whether the model provider answers.
  return deps_.LLM && deps_.Hub ? "ok" : "degraded";
}

// Leaves the JSON object open on purpose: the result is valid only once appendHealthTail has added
// the remaining members and the closing braces. The split lets health reuse a prepared head, since
// these three values do not go through its per-request struct.
std::string encodeHealthHead(std::string_view status, std::string_view env,
                             std::string_view version) {
  std::string out = "{\"status\":";
  json::AppendString(out, status);
  out += ",\"env\":";
  json::AppendString(out, env);
  out += ",\"version\":";
  json::AppendString(out, version);
  return out;
}

void appendHealthTail(std::string& out, const healthResponse& h) {
  char digits[24];
  // to_chars writes no terminating null, so the returned pointer marks where the digits end. A
  // 64-bit integer takes at most 20 characters with its sign, which the 24 of the buffer cover.
  auto number = [&](auto v) { out.append(digits, std::to_chars(digits, digits + 24, v).ptr); };
  out += ",\"uptimeSeconds\":";
  number(h.uptimeSeconds);
  out += ",\"time\":";
  json::AppendString(out, h.time);
  out += ",\"wsPath\":\"/ws\",\"wsConnections\":";
  number(h.wsConnections);
  out += ",\"llmProvider\":";
  json::AppendString(out, h.llmProvider);
  out += ",\"voice\":{\"stt\":";
  out += h.stt ? "true" : "false";
  out += ",\"tts\":";
  out += h.tts ? "true" : "false";
  // The first brace closes "voice", the second the object that encodeHealthHead opened.
  out += "}}";
}

std::string encodeHealth(const healthResponse& h) {
  std::string out = encodeHealthHead(h.status, h.env, h.version);
  appendHealthTail(out, h);
  return out;
}

// Formats at most once per second on each thread, apart from the epoch's first second, and needs
// no lock because the cache is thread-local. The reference points into that cache: a later call on
// the same thread may rewrite the text.
const std::string& healthTime(std::chrono::system_clock::time_point now) {
  thread_local std::chrono::seconds cached = std::chrono::seconds::min();
  thread_local std::string text;
  const auto second = std::chrono::floor<std::chrono::seconds>(now.time_since_epoch());
  // Times are compared by whole second, so 12:00:05.2 and 12:00:05.9 share one text. The starting
  // value seconds::min() matches no real time, which forces the first call to format.
  if (second != cached || second.count() == 0) {
    text = timefmt::FormatRFC3339(now);
    // The first second of the epoch is not kept: its start is the zero time, written apart.
    cached = second.count() == 0 ? std::chrono::seconds::min() : second;
  }
  return text;
}

Error Server::health(http::Ctx& c) const {
  const auto now = std::chrono::system_clock::now();
  // Status, env and version stay unset here, since health_head_ already carries them; only the
  // fields that appendHealthTail reads are filled.
  healthResponse h;
  h.uptimeSeconds = std::chrono::duration_cast<std::chrono::seconds>(now - started_).count();
  h.time = healthTime(now);
  h.wsConnections = deps_.Hub ? deps_.Hub->Count() : 0;
  h.llmProvider = deps_.LLM ? deps_.LLM->Name() : "";
  h.stt = deps_.Hub ? deps_.Hub->HasSTT() : false;
  h.tts = deps_.Hub ? deps_.Hub->HasTTS() : false;
  std::string body;
  body.reserve(health_head_.size() + 192);
  body += health_head_;
  appendHealthTail(body, h);
  // The code is 200 even when the status text in the head is "degraded", so a probe that cares has
  // to read the body.
  c.Status(200);
  return c.SendJSON(std::move(body));
}

Error Server::systemStatus(http::Ctx& c) const {
  OJ features = OJ::array();
  for (const FeatureStatus& f : cfg_.System) {
    OJ row;
    to_json(row, f);
    features.push_back(std::move(row));
  }
  const bool key_set = !auth_key_.empty();
  const bool users = cfg_.UsersEnabled && deps_.Users != nullptr;
  OJ auth = OJ::object();
  auth["enabled"] = key_set;
  auth["users"] = users;
  // Either protection alone, a key or working accounts, is enough to drop the warning.
  if (!key_set && !users) auth["warning"] = kLocalModeWarning;
  auth["header"] = "X-Kuvo-Auth";

  OJ body = OJ::object();
  body["status"] = serviceStatus();
  body["env"] = cfg_.Env;
  body["version"] = cfg_.Version;
  body["features"] = std::move(features);
  // An anonymous caller on this public path in accounts mode sees no permissions.
  const std::string* caller = c.LocalAs<std::string>(kLocalUserID);
  // This tests cfg_.UsersEnabled and not `users`: with accounts switched on but no Users service,
  // an anonymous caller still gets no permissions. With accounts off, every caller sees them.
  if (deps_.Grants && (!cfg_.UsersEnabled || (caller != nullptr && !caller->empty()))) {
    body["permissions"] = permissionsFor(c, callerID(c));
  }
  body["auth"] = std::move(auth);
  return sendJSON(c, 200, body);
}

// ---- models ----

Error Server::listModels(http::Ctx& c) const {
  if (!deps_.LLM) return fail(c, 503, "internal", "LLM sağlayıcısı yapılandırılmamış");
  // Every request that arrives while a listing is under way shares its answer; a client that
  // leaves stops waiting, and the listing ends once nobody waits for it.
  std::shared_ptr<http::Deferred> later = c.Defer();
  // The lambda holds `later` by shared_ptr, so the pending answer stays alive after this handler
  // has returned.
  models_->Join(later->Gone(), [this, later](const llm::ModelList& models) {
    // The result is copied into the inner lambda, because the reference passed to this callback
    // need not last until the answer is built.
    later->Answer([this, models](http::Ctx& c) { return answerModels(c, models); });
  });
  // Returning without an error here does not mean the request is answered: the body comes later
  // through later->Answer, and a failed listing is reported by answerModels.
  return {};
}

Error Server::answerModels(http::Ctx& c,
                           const Result<std::vector<llm::ModelInfo>>& models) const {
  if (!models) {
    // deps_.LLM is used without a check here and below; listModels has already turned away a
    // server without one, and any new caller must do the same.
    log_->Warn("model listesi alınamadı",
               {{"provider", deps_.LLM->Name()}, {"err", models.error()}});
    return failLLM(c, models.error());
  }
  OJ list = OJ::array();
  for (const llm::ModelInfo& m : *models) {
    OJ dto = OJ::object();
    dto["name"] = m.Name;
    dto["sizeBytes"] = m.SizeBytes;
    // A model without a known time gets no modifiedAt key, rather than the zero time written as a
    // date.
    if (!timefmt::IsZero(m.ModifiedAt)) dto["modifiedAt"] = timefmt::FormatRFC3339(m.ModifiedAt);
    list.push_back(std::move(dto));
  }
  std::string def;
  // The saved setting wins over the configured default. It is trimmed first, so a setting of only
  // spaces falls back to cfg_.DefaultModel; if that is empty too, the answer has no defaultModel
  // key.
  if (deps_.Settings) def = unicode::TrimSpace(deps_.Settings->Get().Model);
  if (def.empty()) def = cfg_.DefaultModel;
  OJ body = OJ::object();
  body["provider"] = deps_.LLM->Name();
  if (!def.empty()) body["defaultModel"] = def;
  body["models"] = std::move(list);
  return sendJSON(c, 200, body);
}

// ---- conversations ----

void Server::publish(const std::string& type, const std::string& user_id,
                     const std::string& conversation_id, const nlohmann::json& data) const {
  // Events are optional: without a bus the call does nothing, so handlers publish without
  // checking. They do so only after the store has accepted the change.
  if (!deps_.Bus) return;
  event::Event ev;
  ev.Type = type;
  ev.UserID = user_id;
  ev.ConversationID = conversation_id;
  ev.Data = data;
  // Published under the server's context, not the request's, so the event is not tied to the
  // request that caused it.
  deps_.Bus->Publish(ctx_, std::move(ev));
}

Error Server::listConversations(http::Ctx& c) const {
  auto paging = parsePaging(c);
  // The error already carries its 400 from NewStatusError, so it is returned as it is and not
  // mapped by failDomain.
  if (!paging) return paging.error();
  auto list = deps_.Conversations->List(c.RequestContext(), callerID(c), paging->Limit,
                                        pageOffset(*paging));
  if (!list) return failDomain(c, list.error());
  OJ items = OJ::array();
  for (const auto& conv : *list) items.push_back(conversationDTO(conv));
  return sendJSON(c, 200, pageBody(std::move(items), *paging));
}

Error Server::createConversation(http::Ctx& c) const {
  std::string title;
  // A body is optional here: without one the title stays empty and the conversation gets its
  // default title. Renaming, by contrast, refuses an empty body.
  if (!c.Req().body.empty()) {
    auto body = parseBody(c);
    if (!body) return failBody(c, body.error());
    auto t = titleOf(*body);
    if (!t) return fail(c, 400, "bad_request", kBadBody);
    title = std::move(*t);
  }
  const std::string user = callerID(c);
  // The title goes in with the conversation, in one write: a second one could fail after the
  // first was kept, leaving the conversation under the default title.
  auto conv = deps_.Conversations->Create(c.RequestContext(), user, title);
  if (!conv) return failDomain(c, conv.error());
  // The event carries the title the service returned, which can differ from the one sent, for
  // instance when none was sent.
  publish(event::kConversationCreated, user, conv->ID, {{"title", conv->Title}});
  OJ body = OJ::object();
  body["conversation"] = conversationDTO(*conv);
  return sendJSON(c, 201, body);
}

Error Server::getConversation(http::Ctx& c) const {
  auto conv = deps_.Conversations->Get(c.RequestContext(), callerID(c), c.Param("id"));
  if (!conv) return failDomain(c, conv.error());
  OJ body = OJ::object();
  body["conversation"] = conversationDTO(*conv);
  return sendJSON(c, 200, body);
}

Error Server::renameConversation(http::Ctx& c) const {
  if (c.Req().body.empty()) return fail(c, 400, "bad_request", kBadBody);
  auto parsed = parseBody(c);
  if (!parsed) return failBody(c, parsed.error());
  auto raw = titleOf(*parsed);
  if (!raw) return fail(c, 400, "bad_request", kBadBody);
  // Trimming comes first so that a title of only spaces counts as empty and outer spaces do not
  // use up the length limit. The trimmed text is also what is stored and published.
  const std::string title = unicode::TrimSpace(*raw);
  if (title.empty()) return fail(c, 400, "bad_request", "başlık boş olamaz");
  if (unicode::RuneCount(title) > kMaxTitleRunes) {
    return fail(c, 400, "bad_request",
                "başlık en çok " + std::to_string(kMaxTitleRunes) + " karakter olabilir");
  }
  const std::string user = callerID(c);
  const std::string id = c.Param("id");
  const Context& ctx = c.RequestContext();
  // SetTitle takes no user, so this read, made for the caller's id, is what keeps one user from
  // renaming another's conversation; it must stay ahead of the write. Its result also serves as
  // the fallback answer below.
  auto owned = deps_.Conversations->Get(ctx, user, id);
  if (!owned) return failDomain(c, owned.error());
  if (auto set = deps_.Conversations->SetTitle(ctx, id, title); !set) {
    return failDomain(c, set.error());
  }
  // Read after the write has succeeded, and used only if the second Get fails, as an approximation
  // of the stored update time.
  const timefmt::Time renamed_at = cfg_.Clock ? cfg_.Clock->Now() : timefmt::System().Now();
  // The title is stored: a read made only for the answer does not turn it into a failure.
  // Without it, the answer is the conversation as read before, under the title it now has.
  conversation::Conversation answered;
  if (auto fresh = deps_.Conversations->Get(ctx, user, id)) {
    answered = std::move(*fresh);
  } else {
    log_->Warn("yeniden adlandırılan konuşma okunamadı; yanıt yazılandan verildi",
               {{"conversation", id}, {"err", fresh.error()}});
    answered = std::move(*owned);
    answered.Title = title;
    answered.UpdatedAt = renamed_at;
  }
  // Reached whether or not the second read worked, since the rename itself has been stored by now.
  publish(event::kConversationRenamed, user, id, {{"title", title}});
  OJ body = OJ::object();
  body["conversation"] = conversationDTO(answered);
  return sendJSON(c, 200, body);
}

Error Server::deleteConversation(http::Ctx& c) const {
  const std::string user = callerID(c);
  const std::string id = c.Param("id");
  // Unlike SetTitle, Delete is given the user, so no separate read comes before it. A failure
  // returns here, before any event is published.
  if (Error err = deps_.Conversations->Delete(c.RequestContext(), user, id)) {
    return failDomain(c, err);
  }
  publish(event::kConversationDeleted, user, id, nullptr);
  return c.SendStatus(204);
}

Error Server::listMessages(http::Ctx& c) const {
  auto limit = parseLimit(c, cfg_.DefaultPageSize);
  if (!limit) return limit.error();
  // One more than asked tells whether older messages exist beyond the page.
  auto msgs = deps_.Conversations->Messages(c.RequestContext(), callerID(c), c.Param("id"),
                                            *limit + 1);
  if (!msgs) return failDomain(c, msgs.error());
  bool has_more = false;
  auto first = msgs->begin();
  if (msgs->size() > static_cast<std::size_t>(*limit)) {
    has_more = true;
    // The extra row is at the front, so the page is the last `limit` rows. With limit 2 and rows
    // m1, m2, m3, hasMore is true and m2, m3 are sent; with two rows or fewer, `first` stays at
    // the beginning.
    first = msgs->end() - *limit;
  }
  OJ items = OJ::array();
  for (auto it = first; it != msgs->end(); ++it) {
    OJ m;
    conversation::to_json(m, *it);
    items.push_back(std::move(m));
  }
  // Counted before the move and without the extra row, so count never exceeds limit.
  const std::size_t count = items.size();
  OJ body = OJ::object();
  body["items"] = std::move(items);
  body["count"] = count;
  body["limit"] = *limit;
  body["hasMore"] = has_more;
  return sendJSON(c, 200, body);
}

}  // namespace kuvo::api
