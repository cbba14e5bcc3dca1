#pragma once

// Forms a tool puts in front of the user instead of acting at once: confirmation forms that
// ask for consent before data changes, and the information forms of ui.form that ask several
// typed questions at once. Both travel in one output shape, {"confirm", "ok", "pending",
// "note"}, which the chat agent recognises; nothing here stores a form.

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/tool/builtin/builtin.hpp"
#include "internal/tool/tool.hpp"
#include "pkg/ctx/context.hpp"
#include "pkg/errors/errors.hpp"

namespace kuvo::tool::builtin {

// The note of a confirmation form for the model.
inline constexpr std::string_view kConfirmNote =
    "İŞLEM HENÜZ YAPILMADI. Kullanıcı onay formunu göndermeden tekrar çağırma.";
// The note of an information form for the model.
inline constexpr std::string_view kAskNote =
    "FORM KULLANICIYA GÖSTERİLDİ; cevaplar henüz yok. Kullanıcı gönderince cevaplar 'Form "
    "cevabı' diye başlayan yeni bir mesajla gelir. Aynı formu tekrar açma, soruları yazıyla "
    "tekrarlama.";
// The action of an information form; every other action is a confirmation form.
inline constexpr std::string_view kActionAsk = "ask";

// One row of a form.
struct ConfirmField {
  std::string Key{};    // name of the value
  std::string Label{};  // name shown to the user
  std::string Value{};  // current or proposed value; numbers and booleans as text
  bool Editable = false;
  bool Required = false;
  bool Missing = false;              // required and still without a value
  std::string Hint{};                // grey help text; omitted when empty
  std::vector<std::string> Options{};  // choices of a choice-list row; omitted when empty
  std::string Type{};  // "text", "textarea", "number", "date", "enum", "bool"; omitted when empty

  friend bool operator==(const ConfirmField&, const ConfirmField&) = default;
};

// One form.
struct ConfirmForm {
  std::string Kind = "confirm";
  std::string Action{};  // "ask" for an information form, else the caller's verb
  std::string Tool{};    // the tool that produced the form
  std::string Title{};
  std::string Message{};  // omitted when empty
  std::vector<ConfirmField> Fields{};
  std::vector<std::string> MissingFields{};  // keys of required rows without a value
  std::string ConfirmLabel{};
  std::string CancelLabel{};
  bool Destructive = false;
  nlohmann::json Payload = nlohmann::json::object();  // the input run once the user accepts
  bool Risky = false;  // always equal to Destructive
};

void to_json(nlohmann::json& j, const ConfirmField& f);
void to_json(nlohmann::ordered_json& j, const ConfirmField& f);
void to_json(nlohmann::json& j, const ConfirmForm& f);
void to_json(nlohmann::ordered_json& j, const ConfirmForm& f);

// The form output: {"confirm": form, "ok": false, "pending": true, "note": note}.
nlohmann::json formOutput(const ConfirmForm& form, std::string_view note);

// A confirmation form output. Missing fields are the required rows whose value is blank, in
// the order given; the rows are shown sorted (sortFields); empty labels become "Onayla" and
// "Vazgeç"; a null payload becomes an empty object. Never fails.
nlohmann::json onayFormu(std::string_view tool, std::string_view action, std::string_view title,
                         std::string_view message, const nlohmann::json& payload,
                         const std::vector<ConfirmField>& fields, bool destructive,
                         std::string_view confirmLabel, std::string_view cancelLabel);

// A copy of the rows in display order: required and missing, required, "enum", "date",
// "number", editable, the rest; rows of equal rank keep their order.
std::vector<ConfirmField> sortFields(const std::vector<ConfirmField>& fields);

// The definition of ui.form. The options are not consulted.
std::vector<Def> formDefinitions(const Options& o);

// The handler of ui.form: an information form from the model's field list.
kuvo::Result<nlohmann::json> uiFormHandler(const Context& ctx, const tool::Tool& t,
                                           const nlohmann::json& input);

// Row building of ui.form, exposed for tests.

// The usable rows, in the order given, at most 12.
std::vector<ConfirmField> buildFormFields(const std::vector<nlohmann::json>& rows);
// The row objects given as "fields": a list's objects, or a text holding a JSON array of
// objects (anything else in it gives none).
std::vector<nlohmann::json> formFieldList(const nlohmann::json& value);
// The distinct, non-empty choices given as "options" (a list or a text holding a JSON array),
// each cut to 80 characters, at most 20.
std::vector<std::string> formStringList(const nlohmann::json& value);
// text trimmed and cut to at most limit characters, trimmed again after a cut.
std::string formClip(std::string_view text, std::size_t limit);
// "true" for 1, e, x, on, yes, evet and true (trimmed, any case), else "false".
std::string normalizeBoolValue(std::string_view text);
// Any value as the text a form shows: texts unchanged, booleans as true/false, numbers in their
// shortest form (exponent form below 1e-4 and from 1e6 on); anything else empty.
std::string formValueText(const nlohmann::json& value);

}  // namespace kuvo::tool::builtin
