/*
 * Turns loosely typed JSON from a model into a bounded form and returns it marked as pending, so
 * that nothing is carried out yet. For ui.form, data runs from formFieldList (raw rows) through
 * buildFormFields (validated rows) to uiFormHandler, which adds default texts and the keys still
 * missing. Confirmation forms enter through onayFormu with finished rows, which it sorts before
 * display. Both paths end in formOutput, where the to_json overloads decide which keys are
 * written. No call leaves state behind; the static tables are constant.
 */
#include "internal/tool/builtin/form.hpp"

#include <algorithm>
#include <set>
#include <unordered_map>

#include "pkg/json/json.hpp"
#include "pkg/unicode/unicode.hpp"

namespace kuvo::tool::builtin {

namespace {

using nlohmann::json;

// Surplus rows and choices are dropped silently and long texts are cut, but a key over its limit
// drops its whole row. The text limits count runes through formClip; kMaxKeyLen counts bytes,
// which is the same for a valid key because it is pure ASCII.
constexpr std::size_t kMaxRows = 12;
constexpr std::size_t kMaxChoices = 20;
constexpr std::size_t kChoiceLen = 80;
constexpr std::size_t kLabelLen = 80;
constexpr std::size_t kValueLen = 500;
constexpr std::size_t kHintLen = 120;
constexpr std::size_t kTitleLen = 120;
constexpr std::size_t kMessageLen = 400;
constexpr std::size_t kButtonLen = 30;
constexpr std::size_t kMaxKeyLen = 40;

constexpr std::string_view kNoRowsReason =
    "en az bir geçerli alan gerekli: fields=[{key, label, type}] (key harfle başlamalı, örn. "
    "phone)";

// The row types and the words that name them; a word not listed means "text".
const std::unordered_map<std::string, std::string>& formTypeAliases() {
  // Words must be entered in lower case, since buildFormFields lowers the given word before the
  // lookup. Nothing folds Turkish letters, so "sayi" and "sayı" each need an entry.
  static const std::unordered_map<std::string, std::string> aliases = {
      {"text", "text"},       {"string", "text"},     {"metin", "text"},
      {"textarea", "textarea"}, {"multiline", "textarea"}, {"long", "textarea"},
      {"uzun", "textarea"},   {"number", "number"},   {"int", "number"},
      {"integer", "number"},  {"float", "number"},    {"sayi", "number"},
      {"sayı", "number"},     {"date", "date"},       {"tarih", "date"},
      {"enum", "enum"},       {"select", "enum"},     {"choice", "enum"},
      {"dropdown", "enum"},   {"secim", "enum"},      {"seçim", "enum"},
      {"bool", "bool"},       {"boolean", "bool"},    {"checkbox", "bool"},
      {"yesno", "bool"},
  };
  return aliases;
}

bool asciiLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// A row key: an ASCII letter, then at most 39 ASCII letters, digits or underscores.
bool validFormKey(std::string_view key) {
  // The empty test must come first: key[0] and key.begin() + 1 need at least one character.
  if (key.empty() || key.size() > kMaxKeyLen || !asciiLetter(key[0])) return false;
  return std::all_of(key.begin() + 1, key.end(), [](char c) {
    return asciiLetter(c) || (c >= '0' && c <= '9') || c == '_';
  });
}

// The member of an object by its exact key; null when absent or when v is no object.
const json* member(const json& v, const char* key) {
  if (!v.is_object()) return nullptr;
  auto it = v.find(key);
  // The pointer leads into v, so it holds only while v lives unchanged. A member that is present
  // but JSON null still gives a pointer.
  return it == v.end() ? nullptr : &*it;
}

std::string memberText(const json& v, const char* key) {
  const json* m = member(v, key);
  return m == nullptr ? std::string() : formValueText(*m);
}

// One template serves both JSON types. With ordered_json the order of these assignments is the
// order of the encoded keys, so moving a line changes the output.
template <class J>
void fillField(J& j, const ConfirmField& f) {
  j = J::object();
  j["key"] = f.Key;
  j["label"] = f.Label;
  j["value"] = f.Value;
  j["editable"] = f.Editable;
  j["required"] = f.Required;
  j["missing"] = f.Missing;
  if (!f.Hint.empty()) j["hint"] = f.Hint;
  if (!f.Options.empty()) j["options"] = f.Options;
  if (!f.Type.empty()) j["type"] = f.Type;
}

template <class J>
void fillForm(J& j, const ConfirmForm& f) {
  j = J::object();
  j["kind"] = f.Kind;
  j["action"] = f.Action;
  j["tool"] = f.Tool;
  j["title"] = f.Title;
  if (!f.Message.empty()) j["message"] = f.Message;
  J fields = J::array();
  for (const ConfirmField& row : f.Fields) {
    J r;
    fillField(r, row);
    fields.push_back(std::move(r));
  }
  j["fields"] = std::move(fields);
  if (!f.MissingFields.empty()) j["missingFields"] = f.MissingFields;
  j["confirmLabel"] = f.ConfirmLabel;
  j["cancelLabel"] = f.CancelLabel;
  j["destructive"] = f.Destructive;
  // Readers get an object here even if a caller set Payload to null or a list.
  if (!f.Payload.is_object()) {
    j["payload"] = J::object();
  } else if constexpr (std::is_same_v<J, json>) {
    j["payload"] = f.Payload;
  } else {
    // The two JSON types differ in their object storage, so the payload crosses over as text. The
    // replace handler swaps invalid UTF-8 for a replacement character; the default one would
    // throw.
    j["payload"] = J::parse(f.Payload.dump(-1, ' ', false, json::error_handler_t::replace));
  }
  j["risky"] = f.Risky;
}

// Lower ranks are shown first and the first test that holds decides: a filled required enum gets
// 1, not 2, and a read-only number gets 4, ahead of an editable text at 5. Missing is read as
// stored, not worked out from Value.
int rank(const ConfirmField& f) {
  if (f.Required && f.Missing) return 0;
  if (f.Required) return 1;
  if (f.Type == "enum") return 2;
  if (f.Type == "date") return 3;
  if (f.Type == "number") return 4;
  if (f.Editable) return 5;
  return 6;
}

json fieldSchema(const char* type, const char* description) {
  return json{{"type", type}, {"description", description}};
}

// The limits named in the schema texts (2 options, 12 rows) are only advice to the model;
// buildFormFields and formStringList apply them, so both places must change together.
Def uiFormDef() {
  Def d;
  d.Tool.Name = "ui.form";
  d.Tool.Title = "Kullanıcıya form göster";
  d.Tool.Description =
      "Kullanıcıya sohbette İNTERAKTİF FORM gösterir (metin, sayı, tarih, seçim listesi, onay "
      "kutusu). Birden çok bilgi gerekiyorsa, seçenekler sabitse ya da evet/hayır soruyorsan "
      "soruyu yazıyla sormak yerine bunu çağır. Alanları fields ile ver: key (harfle başlayan, "
      "örn. phone), label (kullanıcıya görünen ad), type (text, textarea, number, date, enum, "
      "bool), enum için options, required, value (önceden doldurulmuş), hint. Çağırdıktan sonra "
      "tek kısa cümle yaz (örn. 'Formu doldurup gönder.') ve DUR: kullanıcı gönderince cevaplar "
      "'Form cevabı' diye başlayan yeni bir mesajla gelir. Formu tekrar açma, soruları yazıyla "
      "tekrarlama. Kayıt eklemek/silmek için bunu KULLANMA: biz.add ve biz.delete kendi onay "
      "formunu zaten açar.";
  d.Tool.UI = "form";
  d.Tool.Risk = tool::kRiskLow;
  d.Tool.TimeoutMs = 5000;
  d.Tool.Permissions = {"execute"};
  d.Tool.Tags = {"ui", "form"};

  json options = fieldSchema("array", "type=enum için en az 2 seçenek");
  options["items"] = json{{"type", "string"}};
  json item = {
      {"type", "object"},
      {"properties",
       {{"key", fieldSchema("string", "Alan anahtarı: harfle başlar, harf/rakam/_ (örn. phone)")},
        {"label", fieldSchema("string", "Kullanıcıya görünen ad")},
        {"type",
         fieldSchema("string", "text | textarea | number | date | enum | bool (varsayılan text)")},
        {"options", options},
        {"required", fieldSchema("boolean", "doldurulmadan gönderilemez")},
        {"value", fieldSchema("string", "Önceden doldurulacak değer (isteğe bağlı)")},
        {"hint", fieldSchema("string", "Alanın altında gri ipucu (isteğe bağlı)")}}},
      {"required", json::array({"key"})}};
  json fields = fieldSchema("array", "Form alanları, görünecekleri sırayla (en çok 12)");
  fields["items"] = std::move(item);
  d.Tool.InputSchema = {
      {"type", "object"},
      {"properties",
       {{"title", fieldSchema("string", "Formun başlığı (kısa, örn. 'Yeni müşteri bilgileri')")},
        {"message", fieldSchema("string", "Başlığın altında görünen kısa açıklama (isteğe bağlı)")},
        {"fields", std::move(fields)},
        {"submitLabel", fieldSchema("string", "Gönder düğmesinin yazısı (varsayılan: Gönder)")},
        {"cancelLabel", fieldSchema("string", "Vazgeç düğmesinin yazısı (varsayılan: Vazgeç)")}}},
      {"required", json::array({"title", "fields"})}};
  d.Tool.OutputSchema = {{"type", "object"}};
  d.Handler = tool::NonBlocking(uiFormHandler);
  d.Enabled = true;
  return d;
}

}  // namespace

// nlohmann finds these by argument type, which is what lets formOutput put a ConfirmForm straight
// into a JSON literal. They must stay in the namespace of the structs.
void to_json(json& j, const ConfirmField& f) { fillField(j, f); }
void to_json(nlohmann::ordered_json& j, const ConfirmField& f) { fillField(j, f); }
void to_json(json& j, const ConfirmForm& f) { fillForm(j, f); }
void to_json(nlohmann::ordered_json& j, const ConfirmForm& f) { fillForm(j, f); }

// A form is a successful result whose body says "ok": false, because the form exists but the
// action or the answers do not.
json formOutput(const ConfirmForm& form, std::string_view note) {
  return json{{"confirm", form}, {"ok", false}, {"pending", true}, {"note", note}};
}

std::string formValueText(const json& value) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_boolean()) return value.get<bool>() ? "true" : "false";
  // A number is written as the double it reads as, whether or not it carries a fraction, so
  // 1000000 is written 1e+06 like 1e6; an integer that no double holds (past 2^53) is written
  // with all its digits, so that a form answered as shown keeps it.
  if (value.is_number_integer()) {
    // 9007199254740993 becomes 9007199254740992 as a double, so the comparison differs and the
    // digits are kept. 9007199254740992 converts exactly and goes on to formatG as
    // 9.007199254740992e+15.
    const double d = value.get<double>();
    if (kuvo::json::CompareNumbers(value, nlohmann::json(d)) != 0) return kuvo::json::Encode(value);
  }
  if (value.is_number()) return detail::formatG(value.get<double>());
  return "";
}

// Trimming first keeps outer blanks from using up the limit. The second trim removes a blank the
// cut exposes: "ab cd" at 3 becomes "ab " and then "ab".
std::string formClip(std::string_view text, std::size_t limit) {
  std::string t = unicode::TrimSpace(text);
  if (unicode::RuneCount(t) <= limit) return t;
  return unicode::TrimSpace(unicode::TruncateRunes(t, limit));
}

// There is no invalid input: an unknown word such as "y" counts as false.
std::string normalizeBoolValue(std::string_view text) {
  static const std::set<std::string, std::less<>> truthy = {"1",   "e",    "x",   "on",
                                                            "yes", "evet", "true"};
  return truthy.contains(unicode::ToLower(unicode::TrimSpace(text))) ? "true" : "false";
}

// Text is judged more strictly than a list. A 5 among the objects voids the whole text, while in a
// real list it is just skipped; a null is skipped in both. Unparsable text gives no rows rather
// than an error.
std::vector<json> formFieldList(const json& value) {
  std::vector<json> rows;
  if (value.is_string()) {
    auto parsed = ::kuvo::json::Parse(value.get<std::string>());
    if (!parsed || !parsed->is_array()) return {};
    for (json& el : *parsed) {
      if (el.is_null()) continue;
      if (!el.is_object()) return {};  // the text is not an array of objects
      rows.push_back(std::move(el));
    }
    return rows;
  }
  if (value.is_array()) {
    for (const json& el : value) {
      if (el.is_object()) rows.push_back(el);
    }
  }
  return rows;
}

std::vector<std::string> formStringList(const json& value) {
  json items = json::array();
  if (value.is_string()) {
    auto parsed = ::kuvo::json::Parse(value.get<std::string>());
    if (!parsed || !parsed->is_array()) return {};
    items = std::move(*parsed);
  } else if (value.is_array()) {
    items = value;
  }
  std::vector<std::string> out;
  for (const json& el : items) {
    // Choices are compared after conversion and clipping, so 1 and "1" are one choice, and so are
    // two texts that differ only past character 80.
    std::string choice = formClip(formValueText(el), kChoiceLen);
    if (choice.empty() || std::find(out.begin(), out.end(), choice) != out.end()) continue;
    out.push_back(std::move(choice));
    if (out.size() == kMaxChoices) break;
  }
  return out;
}

std::vector<ConfirmField> buildFormFields(const std::vector<json>& rows) {
  std::vector<ConfirmField> out;
  std::set<std::string> keys;
  for (const json& row : rows) {
    ConfirmField f;
    f.Key = unicode::TrimSpace(memberText(row, "key"));
    // The first valid row with a key wins. Keys are case-sensitive, so "Phone" and "phone" can
    // stand together.
    if (!validFormKey(f.Key) || keys.contains(f.Key)) continue;

    const auto& aliases = formTypeAliases();
    auto alias = aliases.find(unicode::ToLower(unicode::TrimSpace(memberText(row, "type"))));
    f.Type = alias == aliases.end() ? "text" : alias->second;

    std::vector<std::string> choices;
    if (const json* opts = member(row, "options")) choices = formStringList(*opts);
    // The type must be final before Options and Value are set, as both depend on it. ["A", "A"]
    // holds one distinct choice, so that row becomes text and loses its options.
    if (f.Type == "enum" && choices.size() < 2) f.Type = "text";
    if (f.Type == "enum") f.Options = std::move(choices);

    f.Label = formClip(memberText(row, "label"), kLabelLen);
    if (f.Label.empty()) f.Label = f.Key;

    f.Value = formClip(memberText(row, "value"), kValueLen);
    if (f.Type == "bool") f.Value = normalizeBoolValue(f.Value);
    // The match is exact: with options A and B the value "a" is cleared, which makes a required
    // row missing.
    if (f.Type == "enum" &&
        std::find(f.Options.begin(), f.Options.end(), f.Value) == f.Options.end()) {
      f.Value.clear();
    }

    // Only booleans and texts count; a number such as 1 leaves the row optional.
    if (const json* req = member(row, "required")) {
      if (req->is_boolean()) {
        f.Required = req->get<bool>();
      } else if (req->is_string()) {
        f.Required = normalizeBoolValue(req->get<std::string>()) == "true";
      }
    }
    f.Hint = formClip(memberText(row, "hint"), kHintLen);
    f.Editable = true;
    // Needs the final Value. A bool row is exempt because its value is already "true" or "false".
    f.Missing = f.Required && f.Type != "bool" && f.Value.empty();

    keys.insert(f.Key);
    out.push_back(std::move(f));
    // Rejected rows do not use up the limit, as only accepted ones reach this line.
    if (out.size() == kMaxRows) break;
  }
  return out;
}

kuvo::Result<json> uiFormHandler(const Context&, const tool::Tool& t, const json& input) {
  std::vector<json> rows;
  if (const json* fields = member(input, "fields")) rows = formFieldList(*fields);
  std::vector<ConfirmField> built = buildFormFields(rows);
  // This is the one failure of the handler: absent, malformed and wholly invalid fields all end
  // here, while other inputs fall back to defaults.
  if (built.empty()) return kuvo::Fail(Fail(t.Name, kNoRowsReason));

  ConfirmForm form;
  form.Action = std::string(kActionAsk);
  form.Tool = t.Name;
  form.Title = formClip(memberText(input, "title"), kTitleLen);
  if (form.Title.empty()) form.Title = "Bilgi gerekiyor";
  form.ConfirmLabel = formClip(memberText(input, "submitLabel"), kButtonLen);
  if (form.ConfirmLabel.empty()) form.ConfirmLabel = "Gönder";
  form.CancelLabel = formClip(memberText(input, "cancelLabel"), kButtonLen);
  if (form.CancelLabel.empty()) form.CancelLabel = "Vazgeç";
  // Must run before built is moved into the form. The rows keep the model's order; sortFields is
  // not applied here.
  for (const ConfirmField& f : built) {
    if (f.Missing) form.MissingFields.push_back(f.Key);
  }
  form.Message = formClip(memberText(input, "message"), kMessageLen);
  form.Fields = std::move(built);
  form.Destructive = false;
  form.Risky = false;
  form.Payload = json::object();
  return formOutput(form, kAskNote);
}

std::vector<ConfirmField> sortFields(const std::vector<ConfirmField>& fields) {
  std::vector<ConfirmField> out = fields;
  // The sort must be stable, or rows of equal rank could change places.
  std::stable_sort(out.begin(), out.end(), [](const ConfirmField& a, const ConfirmField& b) {
    return rank(a) < rank(b);
  });
  return out;
}

json onayFormu(std::string_view tool, std::string_view action, std::string_view title,
               std::string_view message, const json& payload,
               const std::vector<ConfirmField>& fields, bool destructive,
               std::string_view confirmLabel, std::string_view cancelLabel) {
  ConfirmForm form;
  // Tests the value itself, not the Missing flag, so a required row holding "   " is listed even
  // if its own flag says false. Walking the unsorted rows keeps the caller's order.
  for (const ConfirmField& f : fields) {
    if (f.Required && unicode::TrimSpace(f.Value).empty()) form.MissingFields.push_back(f.Key);
  }
  form.Payload = payload.is_object() ? payload : json::object();
  form.Fields = sortFields(fields);
  form.Action = std::string(action);
  form.Tool = std::string(tool);
  form.Title = std::string(title);
  form.Message = std::string(message);
  form.ConfirmLabel = confirmLabel.empty() ? "Onayla" : std::string(confirmLabel);
  form.CancelLabel = cancelLabel.empty() ? "Vazgeç" : std::string(cancelLabel);
  // Both flags come from one argument, which keeps them equal.
  form.Destructive = destructive;
  form.Risky = destructive;
  return formOutput(form, kConfirmNote);
}

std::vector<Def> formDefinitions(const Options&) {
  std::vector<Def> defs;
  defs.push_back(uiFormDef());
  return defs;
}

}  // namespace kuvo::tool::builtin
