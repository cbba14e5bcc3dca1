/*
 * Turns the model's tool calls into reads and writes of the caller's long-term memory. Definitions
 * pairs a tool record and its JSON schemas with a handler bound to the shared ToolSet; at call
 * time the handler takes the user and conversation from the record's Config and its arguments from
 * the JSON input, which it checks itself. remember and update both end in write, whose result
 * passes through finishWrite, where a repeat in another spelling becomes a question to the user.
 * askUser builds the same kind of Question from the model's own words. Bad arguments come back as
 * a FailedError, while an error from the service's Add is passed on as it is.
 */
#include "internal/memory/tools.hpp"

#include <cmath>

#include "pkg/id/id.hpp"
#include "pkg/unicode/unicode.hpp"

namespace kuvo::memory {
namespace {

using json = nlohmann::json;

// Valid options past this count are dropped, not refused: of six, the first four are kept.
constexpr std::size_t kMaxAskOptions = 4;
// Also used when the given limit is not a number or lies out of range.
constexpr int kDefaultRecallLimit = 5;
constexpr int kMaxRecallLimit = 20;

// Who the call runs for, from the per-call tool record.
struct caller {
  // Both stay empty when Config lacks the key, so code that asks the user something must test user
  // first.
  std::string user;
  std::string conversation;
};

// A Config that is no object, a missing key and a value of another type all read as "". The type
// test has to come before get, which throws on a non-string.
std::string configText(const tool::Tool& t, const char* key) {
  if (!t.Config.is_object()) return "";
  auto it = t.Config.find(key);
  return it != t.Config.end() && it->is_string() ? it->get<std::string>() : "";
}

caller callerOf(const tool::Tool& t) {
  return {configText(t, "userId"), configText(t, "conversationId")};
}

// The member when it is a string, else "".
std::string textOf(const json& input, const char* key) {
  // In nlohmann::json, find gives end() on a value that is not an object, so an array or null
  // input reads as "" too.
  auto it = input.find(key);
  return it != input.end() && it->is_string() ? it->get<std::string>() : "";
}

json str(std::string_view description) {
  // nlohmann::json reads a braced list as an object when each item is a pair that starts with a
  // string; the schemas below rely on this.
  return {{"type", "string"}, {"description", description}};
}

json str(std::string_view description, int min_len, int max_len) {
  json j = str(description);
  // A minimum of 0 leaves the key out, as for the optional targetId of memory.ask.
  if (min_len > 0) j["minLength"] = min_len;
  j["maxLength"] = max_len;
  return j;
}

json objectSchema(json properties, std::vector<std::string> required = {}) {
  json j = {{"type", "object"}, {"properties", std::move(properties)}};
  // Left out when empty, as in the output schemas, which name no required members.
  if (!required.empty()) j["required"] = std::move(required);
  return j;
}

// Fills what the memory tools have in common. The schemas are not set here, so each caller must
// assign InputSchema and OutputSchema before handing the record on.
tool::Tool record(std::string name, std::string title, std::int64_t timeout_ms,
                  std::string description) {
  tool::Tool t;
  t.Name = std::move(name);
  t.Title = std::move(title);
  t.Description = std::move(description);
  t.Version = "1.0.0";
  t.Permissions = {"execute"};
  t.Risk = tool::kRiskLow;
  t.TimeoutMs = timeout_ms;
  t.Tags = {"memory", "hafiza"};
  return t;
}

// The bounds 8 and 300 tell the model what to send; the remember handler itself refuses only blank
// text. memory.update repeats the same bounds in its own schema.
const json kWriteContent = str("Kendinde tam anlaşılan tek cümle. Örn: 'Kullanıcı Angular kullanıyor.'",
                               8, 300);

}  // namespace

std::vector<ToolDef> ToolSet::Definitions() {
  std::vector<ToolDef> out;
  if (!svc_) return out;
  // Each handler holds a shared_ptr to the set, so it stays usable after the caller lets go of its
  // own pointer. shared_from_this needs a set already owned by a shared_ptr; otherwise it throws
  // std::bad_weak_ptr.
  auto bind = [self = shared_from_this()](auto method) -> tool::Handler {
    return [self, method](const Context& ctx, const tool::Tool& t, const json& input) {
      return ((*self).*method)(ctx, t, input);
    };
  };

  tool::Tool remember = record(
      "memory.remember", "Bilgiyi kalıcı olarak hatırla", 10000,
      "Kullanıcı hakkında kalıcı bir bilgiyi kalıcı belleğe KAYDET. Ad, meslek, tercih, "
      "alışkanlık, aile, kullanılan araçlar gibi ileride işe yarayacak gerçekler için kullan. "
      "Geçici istekler (bugün, şimdi) veya ZATEN BİLİNEN bilgiler için KULLANMA; şüpheliyse "
      "memory.ask ile sor.");
  remember.InputSchema = objectSchema({{"content", kWriteContent}}, {"content"});
  remember.OutputSchema = objectSchema({{"status", str("created | unchanged | updated")},
                                        {"id", str("Anının kimliği")},
                                        {"content", str("Kaydedilen metin")}});
  out.push_back({std::move(remember), bind(&ToolSet::remember)});

  tool::Tool update = record(
      "memory.update", "Eski bilgiyi düzelt", 10000,
      "Bellekte ZATEN KAYITLI bir bilgiyi düzeltmek için kullan. targetId, değiştirilecek kaydın "
      "kimliğidir (memory.recall ile öğrenilir). YENİ bir bilgi için bunu değil "
      "memory.remember'ı çağır.");
  update.InputSchema = objectSchema(
      {{"targetId", str("Güncellenecek kaydın id'si", 4, 64)},
       {"content", str("Düzeltilmiş TAM cümle. Önceki cümlenin öznesini koru.", 8, 300)}},
      {"targetId", "content"});
  update.OutputSchema = objectSchema({{"status", str("updated | unchanged")},
                                      {"id", str("Güncellenen kaydın kimliği")},
                                      {"content", str("Yeni metin")}});
  out.push_back({std::move(update), bind(&ToolSet::update)});

  tool::Tool recall = record(
      "memory.recall", "Bellekte ara", 10000,
      "Kullanıcının hatırlanan bilgileri içinde ara. Bir konuda neyin saklandığını öğrenmek "
      "için kullan; sonuçlar id'siyle döner ve memory.update gerektiğinde o id kullanılır.");
  // The literals 5 and 20 repeat kDefaultRecallLimit and kMaxRecallLimit, which recall applies.
  // Change them together, or the model is told other bounds than the handler keeps.
  recall.InputSchema = objectSchema({{"query", str("Arama ifadesi", 2, 200)},
                                     {"limit",
                                      {{"type", "integer"},
                                       {"description", "En çok kaç sonuç"},
                                       {"default", 5},
                                       {"minimum", 1},
                                       {"maximum", 20}}}},
                                    {"query"});
  recall.OutputSchema = objectSchema(
      {{"results", {{"type", "array"}, {"items", {{"type", "object"}}}}},
       {"count", {{"type", "integer"}}}});
  out.push_back({std::move(recall), bind(&ToolSet::recall)});

  // In this file questions_ is only tested for null; the question itself goes out through ask_.
  // finishWrite and askUser test the same pair.
  if (questions_ && ask_) {
    tool::Tool ask = record(
        "memory.ask", "Kullanıcıya sor", 5000,
        "Bir bilgiyi kaydetmek ya da güncellemek konusunda EMİN DEĞİLSEN kullanıcıya SOR: kararı "
        "o verir. Önce memory.recall ile bak; gerçekten emin değilsen BURAYI çağır ve tahmin "
        "etme. Soruyu YAZILI metin olarak sormak YANLIŞTIR: seçenekli soru kartı yalnızca bu "
        "tool ile oluşur. Soru gönderildikten sonra turu bitir, yanıt sonraki turda gelir.");
    // askUser skips an option that lacks text or a boolean confirmed, and reads a missing
    // saveAsNew as false.
    json option = objectSchema(
        {{"text", str("Butonda görünecek kısa metin.")},
         {"confirmed",
          {{"type", "boolean"},
           {"description",
            "true ise bu seçenek seçilince kayıt/güncelleme UYGULANIR. 'Emin değilim, kaydetme' "
            "gibi bir seçenek false OLMALIDIR."}}},
         {"saveAsNew",
          {{"type", "boolean"},
           {"description", "true ise uygulamak yerine ayrı kayıt açılır."}}}},
        {"text", "confirmed"});
    // options is not required, because askUser puts in a yes and a no button when no given option
    // would apply the change.
    ask.InputSchema = objectSchema(
        {{"question", str("Kullanıcıya sorulacak doğal Türkçe soru cümlesi.", 8, 240)},
         {"options",
          {{"type", "array"},
           {"description",
            "2-4 seçenek. HER SEÇENEK confirmed taşır; kararı metinden TAHMİN ETME."},
           {"items", std::move(option)}}},
         {"content",
          str("Kullanıcı onaylarsa KAYDEDİLECEK tam cümle. ZORUNLUDUR: içeriği olmayan soru "
              "onaylansa bile hiçbir şey yazamaz.",
              4, 300)},
         {"targetId", str("Güncellenecek kaydın id'si; yoksa yeni kayıt açılır.", 0, 64)}},
        {"question", "content"});
    ask.OutputSchema = objectSchema({{"status", str("asked")},
                                     {"questionId", str("Sorunun kimliği")},
                                     {"message", str("Ne olduğu (kullanıcıya söylenecek açıklama)")}});
    out.push_back({std::move(ask), bind(&ToolSet::askUser)});
  }
  return out;
}

Result<json> ToolSet::remember(const Context& ctx, const tool::Tool& t, const json& input) {
  const std::string content = textOf(input, "content");
  // Trimmed for the test only; write normalizes the text it is given.
  if (unicode::TrimSpace(content).empty()) {
    return Fail(tool::NewFailedError(t.Name, "content alanı zorunludur"));
  }
  // The empty target means that no record is named for replacement.
  return write(ctx, t, content, "");
}

Result<json> ToolSet::update(const Context& ctx, const tool::Tool& t, const json& input) {
  const std::string target = textOf(input, "targetId");
  // Tested before content, so a call lacking both is told about targetId.
  if (unicode::TrimSpace(target).empty()) {
    return Fail(tool::NewFailedError(t.Name, "targetId alanı zorunludur"));
  }
  const std::string content = textOf(input, "content");
  if (unicode::TrimSpace(content).empty()) {
    return Fail(tool::NewFailedError(t.Name, "content alanı zorunludur"));
  }
  // Whether the target belongs to the caller is not tested here. Another user's id leads to a new
  // record for the caller, with the status "created".
  return write(ctx, t, content, target);
}

Result<json> ToolSet::write(const Context& ctx, const tool::Tool& t, const std::string& content,
                            const std::string& target) {
  AddRequest req;
  req.UserID = callerOf(t).user;
  req.Kind = KindLongTerm;
  req.Origin = OriginAuto;
  // finishWrite compares this text exactly with the stored one, so it must be in normalized form:
  // "  Kullanıcı   Angular kullanıyor. " becomes "Kullanıcı Angular kullanıyor.". With the blanks
  // kept, a plain repeat would look like another spelling.
  req.Content = Normalize(content);
  req.TargetID = target;
  auto w = svc_->Add(ctx, req);
  if (!w) return Fail(w.error());
  return finishWrite(t, *w, req.Content);
}

json ToolSet::finishWrite(const tool::Tool& t, const Written& w, const std::string& requested) {
  const Memory& m = w.Memory;
  json out = {{"status", w.Outcome}, {"id", m.ID}, {"content", m.Content}};
  // Leaves for a created or updated record and for an exact repeat. Stored "Kullanıcı İzmir'de
  // yaşıyor." against requested "KULLANICI izmir'de yaşıyor." is unchanged with differing text, so
  // it goes on.
  if (w.Outcome != OutcomeUnchanged || m.Content == requested) return out;

  // The same fact is stored in another spelling and an automatic write leaves the stored text
  // as it is. What the model is told depends on who wrote that text.
  const bool by_user = m.Origin == OriginUser;
  out["status"] = "blocked";
  out["message"] =
      std::string(by_user ? "DEĞİŞMEDİ: bu kayıt kullanıcının kendi yazdığı bir kayıt ve "
                            "otomatik değiştirilemez; "
                          : "DEĞİŞMEDİ: bu bilgi bellekte zaten başka bir yazımla kayıtlı ve "
                            "otomatik değiştirilemez; ") +
      "depodaki metin yukarıdaki content'tir. Kullanıcıya 'güncelledim' DEME. Değişikliği "
      "uygulamak için memory.ask çağır (targetId=" +
      m.ID + ", content=yeni cümle); kullanıcı kartta onaylarsa güncellenir.";

  const caller who = callerOf(t);
  // From here on, out with its "blocked" status is the answer whenever no question goes out: no
  // store or sink, no user, or an empty id from Ask.
  if (!questions_ || !ask_ || who.user.empty()) return out;
  Question q;
  q.ID = id::New("mq");
  q.UserID = who.user;
  q.ConversationID = who.conversation;
  q.Kind = KindLongTerm;
  q.Content = requested;
  // Ties the answer to the stored record, so a confirmation replaces it instead of adding a second
  // one.
  q.TargetID = m.ID;
  q.Previous = m.Content;
  q.Options = {{"Evet, güncelle", true, false}, {"Hayır, kalsın", false, false}};
  q.Text = Normalize("Kayıtlı bilgi şu: \"" + m.Content + "\". Bunu \"" + requested +
                     "\" olarak güncelleyeyim mi?");
  const std::string asked = ask_->Ask(who.user, who.conversation, q);
  if (asked.empty()) return out;
  // A new object instead of out, whose message tells the model to call memory.ask: the card is
  // already sent, and that would ask twice.
  return json{{"status", "asked"},
              {"questionId", asked},
              {"id", m.ID},
              {"content", m.Content},
              {"message",
               std::string(by_user ? "DEĞİŞMEDİ: kayıt kullanıcının kendi yazdığı bir kayıttır. "
                                   : "DEĞİŞMEDİ: bilgi bellekte zaten başka bir yazımla "
                                     "kayıtlıdır. ") +
                   "Kullanıcıya onay kartı gönderildi; onaylarsa güncellenir. Kullanıcıya "
                   "'güncelledim' DEME, kartı onaylamasını söyle ve turu bitir."}};
}

Result<json> ToolSet::recall(const Context& ctx, const tool::Tool& t, const json& input) {
  const std::string query = textOf(input, "query");
  if (unicode::TrimSpace(query).empty()) {
    return Fail(tool::NewFailedError(t.Name, "query alanı zorunludur"));
  }
  int limit = kDefaultRecallLimit;
  // A number written as a string, such as "3", is not converted and leaves the default.
  if (auto it = input.find("limit"); it != input.end() && it->is_number()) {
    const double v = it->get<double>();
    // The range is tested before the cast, since converting a double that does not fit an int is
    // undefined. 2.9 gives 2, while 0, 20.5 and 21 keep the default of 5.
    if (v >= 1 && v <= kMaxRecallLimit) limit = static_cast<int>(std::trunc(v));
  }
  json results = json::array();
  for (const Hit& h : svc_->Recall(ctx, callerOf(t).user, query, limit, 0)) {
    results.push_back(
        {{"id", h.Memory.ID}, {"content", h.Memory.Content}, {"kind", h.Memory.Kind}});
  }
  // Taken before results is moved from, because the members of the braced list below are evaluated
  // in order and a moved-from array would count 0.
  const std::size_t count = results.size();
  return json{{"results", std::move(results)}, {"count", count}};
}

Result<json> ToolSet::askUser(const Context& ctx, const tool::Tool& t, const json& input) {
  // Definitions does not offer the tool in this state; the test keeps a direct call from using a
  // null ask_.
  if (!questions_ || !ask_) {
    return Fail(tool::NewFailedError(t.Name, "soru akışı kapalı; emin değilsen kaydetme"));
  }
  const std::string question = textOf(input, "question");
  if (unicode::TrimSpace(question).empty()) {
    return Fail(tool::NewFailedError(t.Name, "question alanı zorunludur"));
  }
  // Yields the normalized content, or the problem that rules it out. Inner blanks are collapsed
  // before the length is judged, so "a  b" counts as three characters and is refused.
  auto [content, problem] = validateContent(unicode::TrimSpace(textOf(input, "content")));
  if (problem) {
    return Fail(tool::NewFailedError(
        t.Name, "content geçersiz (" + problem->Message +
                    "): onaylanırsa kaydedilecek cümleyi ver"));
  }
  const caller who = callerOf(t);
  // No write happens in this method that would make the service refuse an empty user, so it is
  // refused here.
  if (who.user.empty()) {
    return Fail(tool::NewFailedError(t.Name, "kullanıcı kimliği yok; soru sorulamaz"));
  }

  Question q;
  q.ID = id::New("mq");
  q.UserID = who.user;
  q.ConversationID = who.conversation;
  q.Kind = KindLongTerm;
  q.Content = std::move(content);
  q.TargetID = unicode::TrimSpace(textOf(input, "targetId"));
  q.Text = Normalize(question);
  if (auto opts = input.find("options"); opts != input.end() && opts->is_array()) {
    for (const json& o : *opts) {
      // Counts accepted options, not array entries, so a malformed entry takes no place from a
      // later good one.
      if (q.Options.size() == kMaxAskOptions) break;
      if (!o.is_object()) continue;
      auto text = o.find("text");
      auto confirmed = o.find("confirmed");
      if (text == o.end() || !text->is_string() || confirmed == o.end() ||
          !confirmed->is_boolean()) {
        continue;
      }
      std::string label = Normalize(text->get<std::string>());
      if (label.empty()) continue;
      // Anything but a real true counts as false, so the string "evet" does not turn saveAsNew on.
      auto save = o.find("saveAsNew");
      q.Options.push_back({std::move(label), confirmed->get<bool>(),
                           save != o.end() && save->is_boolean() && save->get<bool>()});
    }
  }
  // One confirmed option keeps the whole list. With none, the list is replaced, not extended: a
  // lone "Belki" with confirmed false gives way to the two defaults.
  bool any_confirmed = false;
  for (const auto& o : q.Options) any_confirmed = any_confirmed || o.Confirmed;
  // Without a button that applies the change, confirming could never store anything.
  if (!any_confirmed) q.Options = {{"Evet, kaydet", true, false}, {"Hayır, kaydetme", false, false}};
  // Previous only adds the old text to the question. When the target cannot be read it stays empty
  // and the question is still asked.
  if (!q.TargetID.empty()) {
    if (auto stored = svc_->Get(ctx, who.user, q.TargetID)) q.Previous = stored->Content;
  }
  // The question reaches the user's screen at once: asked only for a caller that still waits.
  if (Error gone = BeginChange(ctx)) return Fail(gone);
  // An error from the test above returns before the sink sees the question, so a call that is told
  // it failed has shown the user nothing.
  const std::string asked = ask_->Ask(who.user, who.conversation, q);
  return json{{"status", "asked"},
              {"questionId", asked},
              {"message", "Soru kullanıcıya iletildi; bu turu bitir, yanıt sonraki mesajda gelecek."}};
}

}  // namespace kuvo::memory
