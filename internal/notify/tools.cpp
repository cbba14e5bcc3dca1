/*
 * Defines the notification tools a chat model can call and connects each of them to the
 * notification service. A call passes through one path: the acting user is taken from the tool's
 * configuration, the tool's body checks its input, the service does the work, and the result or
 * failure is turned into JSON or a tool error. The two sending tools are also wrapped in a time
 * bound for their store steps, while the reading tools are registered without it. The handlers
 * share nothing but the service, so whatever lasts between calls lives there.
 */
#include <cmath>
#include <functional>

#include "internal/notify/notify.hpp"
#include "internal/storage/readback.hpp"
#include "pkg/timefmt/timefmt.hpp"
#include "pkg/unicode/unicode.hpp"

namespace kuvo::notify {
namespace {

using nlohmann::json;

constexpr const char* kNoCaller =
    "gönderen kullanıcı bilinmiyor (tool kullanıcı bağlamı olmadan çalıştırıldı)";

// When callerOf returns one, user is trimmed and not empty; conversation may be empty, which means
// that none was given.
struct Caller {
  std::string user;
  std::string conversation;
};

// The acting user comes from the per-call configuration the executor fills, never from input.
std::optional<Caller> callerOf(const tool::Tool& t) {
  // A configuration that is not an object counts as no caller, the same as a missing, non-string
  // or blank userId.
  if (!t.Config.is_object()) return std::nullopt;
  auto u = t.Config.find("userId");
  if (u == t.Config.end() || !u->is_string()) return std::nullopt;
  Caller c{unicode::TrimSpace(u->get<std::string>()), ""};
  if (c.user.empty()) return std::nullopt;
  // The conversation is optional: a missing or non-string id leaves it empty and does not refuse
  // the call.
  if (auto conv = t.Config.find("conversationId");
      conv != t.Config.end() && conv->is_string()) {
    c.conversation = unicode::TrimSpace(conv->get<std::string>());
  }
  return c;
}

// A string member that is not blank after trimming; empty otherwise.
std::string text(const json& input, const char* name) {
  // An absent member, a member of another type and a blank string all give the same empty result,
  // so callers need a single check to report a required field.
  auto it = input.find(name);
  if (it == input.end() || !it->is_string()) return "";
  return unicode::TrimSpace(it->get<std::string>());
}

// The number of rows to ask for, from 1 to 20. A value outside the range is replaced by 5, not
// moved to the nearest bound: 20.9 becomes 20, but 21 gives 5, and 0.5 is cut to 0 and gives 5
// too.
int limitOf(const json& input) {
  auto it = input.find("limit");
  if (it == input.end() || !it->is_number()) return 5;
  // The value stays a double until the range is checked, because converting a double that does not
  // fit an int is undefined behaviour.
  const double v = std::trunc(it->get<double>());
  return v >= 1 && v <= 20 ? static_cast<int>(v) : 5;
}

// The usable strings of an array member, trimmed and in input order. Other types and blanks are
// skipped without an error and repeats are kept: [" u2 ", 7, "", "u2"] gives u2 twice. A missing
// member or one that is not an array gives an empty list.
std::vector<std::string> strings(const json& input, const char* name) {
  std::vector<std::string> out;
  auto it = input.find(name);
  if (it == input.end() || !it->is_array()) return out;
  for (const auto& v : *it) {
    if (!v.is_string()) continue;
    std::string s = unicode::TrimSpace(v.get<std::string>());
    if (!s.empty()) out.push_back(std::move(s));
  }
  return out;
}

json prop(const char* type, const char* description) {
  return json{{"type", type}, {"description", description}};
}

// Fills in what all the notification tools have in common, so version, risk, time-out, permissions
// and tags are changed here for all of them at once.
tool::Tool base(const char* name, const char* title, const char* description, json input,
                json output) {
  tool::Tool t;
  t.Name = name;
  t.Title = title;
  t.Description = description;
  t.Version = "1.0.0";
  t.Risk = tool::Risk(std::string(tool::kRiskLow));
  t.TimeoutMs = 10000;
  t.Permissions = {"execute"};
  t.Tags = {"notify", "bildirim"};
  t.InputSchema = std::move(input);
  t.OutputSchema = std::move(output);
  return t;
}

// An object schema. The required key is left out when no names are given, as for the input of
// notify.answers, instead of being written as an empty array.
json object(json properties, std::vector<std::string> required = {}) {
  json s{{"type", "object"}, {"properties", std::move(properties)}};
  if (!required.empty()) s["required"] = required;
  return s;
}

// The cause, when there is one, stays in the chain, so that the executor tells a failure of the
// store in the house's words: a reason built on the driver's words would name the database.
Error failTool(const std::string& name, std::string reason, Error cause = {}) {
  return tool::NewFailedError(name, std::move(reason), std::move(cause));
}

// A send that failed, as the tool tells it. One whose store could not tell whether it was kept
// is told so in the storage's words and keeps its cause, so that the tool route and a chat turn
// tell it as every write of unknown outcome, never as failed: sent again, it is kept once.
Error sendFailed(const std::string& name, const Error& err) {
  // This test has to come before the general wrapping below, which would give the error's own
  // message as the reason for a plain failure.
  if (errors::Is(err, storage::ErrOutcomeUnknown)) {
    return tool::NewFailedError(name, storage::ErrOutcomeUnknown.Message(), err);
  }
  return failTool(name, err.Message(), err);
}

// What every notification tool does after it knows who calls it.
using Body = std::function<Result<json>(const Context& ctx, Service& svc, const std::string& name,
                                        const Caller& caller, const json& input)>;

// The tool handler: a call without a caller is refused before the body runs.
tool::Handler withCaller(std::shared_ptr<Service> svc, Body body) {
  // The handler owns a share of the service, so a registered tool keeps it alive after the ToolSet
  // is gone. The pointer is dereferenced without a check; Definitions returns before it builds any
  // handler when there is no service.
  return [svc = std::move(svc), body = std::move(body)](
             const Context& ctx, const tool::Tool& t, const json& in) -> Result<json> {
    auto caller = callerOf(t);
    if (!caller) return Fail(failTool(t.Name, kNoCaller));
    return body(ctx, *svc, t.Name, *caller, in);
  };
}

// A sending tool's handler. The service ends a send's store steps (the checks, the insert and
// its read-back) within the store's time-out of being asked; run as a tool, they also end within
// it of the call's start, so that the executor's lookup of the tool record counts against them
// instead of coming on top of the answer.
tool::Handler storeBound(const Service& svc, tool::Handler h) {
  // A wait of zero or less sets no bound, and the handler is returned unwrapped. The wait is read
  // here, while the definitions are built, and not again at each call.
  if (svc.Outage().Wait <= timefmt::Duration::zero()) return h;
  return tool::StoreBound(std::move(h), storage::StepsWithin(svc.Outage().Wait));
}

json arrayOfObjects() { return json{{"type", "array"}, {"items", {{"type", "object"}}}}; }

// The default and the bounds told to the model must agree with limitOf, which applies the same 5,
// 1 and 20 when the call arrives.
json limitProp(const char* description) {
  return json{{"type", "integer"},
              {"description", description},
              {"default", 5},
              {"minimum", 1},
              {"maximum", 20}};
}

}  // namespace

// Builds fresh definitions on every call, and none without a service. Each block makes the two
// schemas, the tool record and the handler, then appends them; the schemas are moved into the
// record and cannot be used after base.
std::vector<ToolDef> ToolSet::Definitions() const {
  std::vector<ToolDef> defs;
  if (!svc_) return defs;
  auto svc = svc_;

  // notify.send
  {
    // Only text is required by the schema, because the receiver may come from either to or toMany;
    // the handler checks that at least one of them names somebody.
    json input = object(
        {{"to", prop("string", "Alıcının kullanıcı id'si (notify.users ile bulunur)")},
         {"text",
          prop("string", "Gönderilecek bildirim metni (tek cümle, en fazla 1000 karakter)")},
         {"toMany", json{{"type", "array"},
                         {"items", {{"type", "string"}}},
                         {"description",
                          "Birden çok kullanıcıya gönderilecekse id listesi (en fazla 10)"}}}},
        {"text"});
    json output = object({{"status", prop("string", "sent")},
                          {"sent", arrayOfObjects()},
                          {"count", json{{"type", "integer"}}},
                          {"failed", prop("object", "Kimlere gönderilemedi ve neden")}});
    tool::Tool t = base(
        "notify.send", "Kullanıcıya bildirim gönder",
        "BİR kullanıcıya kısa bir bildirim gönderir; yanıt BEKLENMEZ. Mesajın göndereni KENDİSİN "
        "(kullanıcı adın görünür). Yanıt gerekiyorsa bunu değil `notify.ask` kullan. `to` alanına "
        "`notify.users` ile bulduğun kullanıcının id'sini yaz.",
        std::move(input), std::move(output));
    auto handler = withCaller(svc, [](const Context& ctx, Service& svc, const std::string& name,
                                      const Caller& caller, const json& in) -> Result<json> {
      const std::string body = text(in, "text");
      if (body.empty()) return Fail(failTool(name, "text alanı zorunludur"));
      std::string to = text(in, "to");
      const std::vector<std::string> many = strings(in, "toMany");
      // Runs before the caller's own id is taken out, so that naming nobody and naming only
      // oneself get different answers: the first tells the model to search for a user, the second
      // that another user is needed.
      if (to.empty() && many.empty()) {
        return Fail(failTool(name,
                             "alıcı yok: önce notify.users ile kullanıcıyı ara, sonra `to` "
                             "(veya `toMany`) alanına id'sini yaz"));
      }
      // Dropping the caller's id does not end the call while toMany has entries: for caller u1, to
      // "u1" with toMany ["u2"] goes on to u2 alone, while to "u1" without a list is refused just
      // below.
      if (to == caller.user) to.clear();
      if (to.empty() && many.empty()) {
        return Fail(failTool(
            name, "kendine bildirim gönderilemez (gönderen ve alıcı aynı kullanıcı: " +
                      unicode::Quote(caller.user) +
                      "). Kullanıcıya bunu SÖYLE: bildirim göndermek için BAŞKA bir kullanıcı "
                      "gerekir. notify.users ile diğer kullanıcıları ara; sistemde başka "
                      "kullanıcı yoksa bu işlem yapılamaz, uydurma bir alıcı seçme ve gönderildi "
                      "deme."));
      }
      // The sender and the conversation come from the caller, so nothing in the input can set
      // them. The same request serves both paths; with several receivers, the list is passed
      // beside it.
      SendRequest req{caller.user, to, "", body, {}, caller.conversation};
      // With an empty toMany, to cannot be empty here, since the checks above have returned in
      // that case.
      if (many.empty()) {
        auto m = svc.Send(ctx, req);
        if (!m) return Fail(sendFailed(name, m.error()));
        json sent = json::array({json{{"id", m->ID}, {"to", m->ToUserID}, {"kind", m->Kind}}});
        return json{{"status", "sent"}, {"sent", sent}, {"count", 1}};
      }
      // The single receiver goes first, then toMany in its order without the caller: for u1, to
      // "u2" with toMany ["u1", "u3"] gives u2, u3. Repeated ids are passed on as they are.
      std::vector<std::string> list;
      if (!to.empty()) list.push_back(to);
      for (const auto& r : many) {
        if (r != caller.user) list.push_back(r);
      }
      auto res = svc.SendToMany(ctx, list, req);
      // This is the failure of the whole call. Receivers that could not be reached one by one are
      // in Failures of a successful result and are reported further down.
      if (!res) return Fail(sendFailed(name, res.error()));
      json sent = json::array();
      for (const auto& m : res->Sent) sent.push_back(json{{"id", m.ID}, {"to", m.ToUserID}});
      // Counts the messages that were sent, not the receivers asked for. The status stays "sent"
      // when some failed, so failed and message are what tell the model that the delivery was
      // partial.
      json out{{"status", "sent"}, {"sent", sent}, {"count", res->Sent.size()}};
      if (!res->Failures.empty()) {
        out["failed"] = res->Failures;
        out["message"] =
            "BİR KISMI GÖNDERİLEMEDİ (failed haritasına bak). Kullanıcıya 'hepsine gitti' DEME.";
      }
      return out;
    });
    defs.push_back({std::move(t), storeBound(*svc, handler)});
  }

  // notify.ask
  {
    // Unlike notify.send, a question goes to exactly one user, so the schema can require to as
    // well.
    json input = object(
        {{"to", prop("string", "Sorulacak kullanıcının id'si (notify.users ile bulunur)")},
         {"text", prop("string", "Sorulacak soru (tek cümle)")},
         {"options", json{{"type", "array"},
                          {"items", {{"type", "string"}}},
                          {"description",
                           "Seçenekler; kullanıcı birine tıklayarak yanıtlar (en fazla 4)"}}}},
        {"to", "text"});
    json output = object(
        {{"status", prop("string", "asked")},
         {"questionId",
          prop("string", "Soru kimliği; notify.answers çıktısında soruyla eşleşir")},
         {"to", prop("string", "Kime soruldu")}});
    tool::Tool t = base(
        "notify.ask", "Kullanıcıya soru sor",
        "BİR kullanıcıya soru sorar ve YANITININ GELMESİNİ bekler. Bu çağrı ASENKRONdur: soru "
        "gider, tur hemen biter, cevap SONRA gelir. Cevabı almak için `notify.answers` çağır. "
        "Bilgi vermek istiyorsan `notify.send` kullan (bekleyen soru biriktirmeyin).",
        std::move(input), std::move(output));
    auto handler = withCaller(svc, [](const Context& ctx, Service& svc, const std::string& name,
                                      const Caller& caller, const json& in) -> Result<json> {
      const std::string to = text(in, "to");
      if (to.empty()) return Fail(failTool(name, "to alanı zorunludur (notify.users ile bulunur)"));
      const std::string body = text(in, "text");
      if (body.empty()) return Fail(failTool(name, "text alanı zorunludur"));
      std::vector<Option> options;
      // Options are read here and not through strings, because each goes through Normalize and is
      // wrapped in an Option. Without an options array the question is sent with none; entries
      // that are not strings or normalise to nothing are skipped.
      if (auto it = in.find("options"); it != in.end() && it->is_array()) {
        for (const auto& v : *it) {
          if (!v.is_string()) continue;
          std::string o = Normalize(v.get<std::string>());
          if (!o.empty()) options.push_back({std::move(o), ""});
        }
      }
      auto q = svc.Ask(ctx, SendRequest{caller.user, to, "", body, std::move(options),
                                         caller.conversation});
      if (!q) return Fail(sendFailed(name, q.error()));
      // The call returns without waiting for an answer. The questionId given here is the value
      // that notify.answers returns beside the answer, which lets a later turn match the two.
      return json{{"status", "asked"},
                  {"questionId", q->ID},
                  {"to", q->ToUserID},
                  {"message",
                   "soru gönderildi; cevap GELENE KADAR cevaplanmadı. Tur bitiyor. Kullanıcı bir "
                   "sonraki konuşmada `notify.answers` ile cevabı okursun."}};
    });
    defs.push_back({std::move(t), storeBound(*svc, handler)});
  }

  // notify.answers
  {
    json input = object({{"limit", limitProp("En çok kaç yanıt")}});
    json output = object({{"results", arrayOfObjects()},
                          {"count", json{{"type", "integer"}}}});
    tool::Tool t = base(
        "notify.answers", "Soru yanıtlarını oku",
        "SORUDUĞUN sorulara gelen yanıtları okur. Yanıt henüz yoksa liste boş döner; kullanıcının "
        "cevabı gelene kadar TEKRAR SORMA, bir sonraki turda yine bak. Yanıtı okuduysan artık o "
        "soruyu tekrar sorma.",
        std::move(input), std::move(output));
    auto handler = withCaller(svc, [](const Context& ctx, Service& svc, const std::string& name,
                                      const Caller& caller, const json& in) -> Result<json> {
      // Looks in the sent box of the caller, who asked the questions, and keeps only messages of
      // the answer kind. Each one carries the question and its answer together, so no second
      // lookup is needed.
      auto page = svc.List(ctx, caller.user,
                            Filter{.Box = std::string(kBoxSent),
                                   .Kind = std::string(kKindAnswer),
                                   .Limit = limitOf(in)});
      if (!page) {
        // A read writes nothing, so it has no unknown outcome to tell and uses failTool directly.
        return Fail(
            failTool(name, "yanıtlar okunamadı: " + page.error().Message(), page.error()));
      }
      json results = json::array();
      for (const auto& m : page->Messages) {
        results.push_back(json{{"questionId", m.QuestionID},
                               {"question", m.Text},
                               {"answer", m.AnswerText},
                               {"from", m.FromUserID},
                               {"at", timefmt::FormatRFC3339Nano(m.CreatedAt)}});
      }
      json out{{"results", results}, {"count", page->Messages.size()}};
      // No answers yet is a success with an empty list. The added message tells the model to wait,
      // so that the empty list is not taken as a reason to ask again.
      if (page->Messages.empty()) {
        out["message"] = "henüz cevap yok. SORUYU TEKRAR SORMA; bir sonraki turda yine bak.";
      }
      return out;
    });
    defs.push_back({std::move(t), handler});
  }

  // notify.users, only when the service can search for people.
  if (svc->HasRecipients()) {
    json input = object({{"query", prop("string", "Aranacak ad veya kullanıcı adı (en az 2 karakter)")},
                         {"limit", limitProp("En çok kaç sonuç")}},
                        {"query"});
    json output = object({{"users", arrayOfObjects()},
                          {"count", json{{"type", "integer"}}}});
    tool::Tool t = base(
        "notify.users", "Kullanıcı ara",
        "Bildirim göndereceğin ya da soru soracağın kullanıcıları ARA. Ad veya kullanıcı adı yaz; "
        "sonuçlar `id` ve `displayName` ile döner. notify.send / notify.ask çağrılarında `to` "
        "alanına bu `id` yazılır. Kimliği elle uydurma; önce bu aramayı çağır.",
        std::move(input), std::move(output));
    auto handler = withCaller(svc, [](const Context& ctx, Service& svc, const std::string& name,
                                      const Caller&, const json& in) -> Result<json> {
      auto q = in.find("query");
      // Only the test uses the trimmed text; the search below receives the query as it was
      // written.
      if (q == in.end() || !q->is_string() || unicode::TrimSpace(q->get<std::string>()).empty()) {
        return Fail(failTool(name, "query alanı zorunludur"));
      }
      // The source is used without a null check. That relies on this tool being defined only when
      // HasRecipients was true.
      auto found = svc.RecipientSource()->Search(ctx, q->get<std::string>(), limitOf(in));
      if (!found) {
        return Fail(failTool(name, "kullanıcı araması başarısız: " + found.error().Message(),
                             found.error()));
      }
      json users = json::array();
      for (const auto& u : *found) {
        users.push_back(json{{"id", u.ID}, {"displayName", u.DisplayName}});
      }
      json out{{"users", users}, {"count", found->size()}};
      // Finding nobody is a success too; the message steers the model away from inventing an id
      // for the next send.
      if (found->empty()) {
        out["message"] =
            "bu adla eşleşen etkin kullanıcı yok. Kimliği UYDURMA; kullanıcıya adını sorup doğru "
            "aramayı yap.";
      }
      return out;
    });
    defs.push_back({std::move(t), handler});
  }
  return defs;
}

}  // namespace kuvo::notify
