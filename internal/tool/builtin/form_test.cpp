/*
 * Checks forms by the JSON they produce rather than by internal state. Most tests call the ui.form
 * handler through callForm or rowsOf and read the rows back from "confirm"; table-driven cases
 * give only the members that matter and the loop adds the key. The clip and boolean helpers are
 * called directly. The onayFormu tests build ConfirmField rows by hand, so that flags and values
 * can disagree in ways buildFormFields would not produce. Each test builds its own input and
 * shares no state with the others.
 */
#include "internal/tool/builtin/form.hpp"

#include <gtest/gtest.h>

#include "pkg/json/json.hpp"

namespace kuvo::tool::builtin {
namespace {

using nlohmann::json;

// Only the name is set because the handler reads nothing else from the tool; it appears in both
// the form and the failure.
Tool uiFormTool() {
  Tool t;
  t.Name = "ui.form";
  return t;
}

// Goes straight to the handler without the input schema, so wrongly typed fields and missing
// members reach the code under test.
kuvo::Result<json> callForm(const json& input) {
  return uiFormHandler(Context::Background(), uiFormTool(), input);
}

// The rows of a ui.form call built from the given "fields" value.
std::vector<json> rowsOf(const json& fields) {
  auto out = callForm({{"title", "t"}, {"fields", fields}});
  // A failed call looks like a form without rows here. Tests that care about the failure use
  // callForm.
  if (!out) return {};
  return out->at("confirm").at("fields").get<std::vector<json>>();
}

std::vector<std::string> keysOf(const std::vector<json>& rows) {
  std::vector<std::string> keys;
  // Reading a missing key from a const json is undefined, so this relies on fillField writing
  // "key" in each row.
  for (const json& r : rows) keys.push_back(r["key"]);
  return keys;
}

// The smallest row that is accepted: the label falls back to the key and the type to "text".
json field(const std::string& key) { return json{{"key", key}}; }

TEST(UIFormTest, InformationFormOfTheGivenRows) {
  auto out = callForm(
      {{"title", "  Yeni müşteri  "},
       {"message", "Lütfen doldurun"},
       {"fields",
        json::array({{{"key", "name"}, {"label", "Ad"}, {"required", true}},
                     {{"key", "phone"}, {"type", "number"}, {"value", 42}, {"hint", "ipucu"}}})}});
  ASSERT_TRUE(out.has_value()) << out.error().Message();
  // Comparing the whole output also catches keys that should be left out, such as "hint" on the
  // first row. Key order plays no part in this comparison; EncodesInFieldOrder covers it.
  const json want = {
      {"confirm",
       {{"kind", "confirm"},
        {"action", "ask"},
        {"tool", "ui.form"},
        {"title", "Yeni müşteri"},
        {"message", "Lütfen doldurun"},
        {"fields",
         json::array({{{"key", "name"},
                       {"label", "Ad"},
                       {"value", ""},
                       {"editable", true},
                       {"required", true},
                       {"missing", true},
                       {"type", "text"}},
                      {{"key", "phone"},
                       {"label", "phone"},
                       {"value", "42"},
                       {"editable", true},
                       {"required", false},
                       {"missing", false},
                       {"hint", "ipucu"},
                       {"type", "number"}}})},
        {"missingFields", json::array({"name"})},
        {"confirmLabel", "Gönder"},
        {"cancelLabel", "Vazgeç"},
        {"destructive", false},
        {"payload", json::object()},
        {"risky", false}}},
      {"ok", false},
      {"pending", true},
      {"note",
       "FORM KULLANICIYA GÖSTERİLDİ; cevaplar henüz yok. Kullanıcı gönderince cevaplar 'Form "
       "cevabı' diye başlayan yeni bir mesajla gelir. Aynı formu tekrar açma, soruları yazıyla "
       "tekrarlama."}};
  EXPECT_EQ(*out, want);
}

TEST(UIFormTest, RowKeys) {
  struct Case {
    json fields;
    std::vector<std::string> keys;
  };
  // One letter plus 39 makes 40 characters, the longest key allowed; the next constant is one over
  // and its row must vanish.
  const std::string key40 = "a" + std::string(39, 'b');
  const std::string key41 = "a" + std::string(40, 'b');
  // Rejected rows are mixed with good ones to show that they are skipped without failing the call.
  // The number 5 is read as the text "5" and fails for starting with a digit, and " padded "
  // passes because keys are trimmed before the check.
  for (const Case& c : std::vector<Case>{
           {json::array({field("1abc"), field("phone"), field("phone")}), {"phone"}},
           {json::array({field(key41), field("a-b"), field("şehir"), field(key40)}), {key40}},
           {json::array({field(" padded "), field("Phone"), field("phone"), field("x_1")}),
            {"padded", "Phone", "phone", "x_1"}},
           {json::array({field("_x"), field(""), {{"key", 5}}, {{"label", "anahtarsız"}},
                         field("ok")}),
            {"ok"}},
       }) {
    EXPECT_EQ(keysOf(rowsOf(c.fields)), c.keys) << c.fields.dump();
  }

  // Keys run from k0 to k14, so a limit of twelve leaves k11 as the last.
  json fifteen = json::array();
  for (int i = 0; i < 15; ++i) fifteen.push_back(field("k" + std::to_string(i)));
  auto rows = rowsOf(fifteen);
  // Must stop the test on a mismatch, since back() on an empty vector is undefined.
  ASSERT_EQ(rows.size(), 12u);
  EXPECT_EQ(rows.back()["key"], "k11");
}

TEST(UIFormTest, RowTypesAndChoices) {
  struct Case {
    json row;
    std::string type;
    json options;  // null: the row has no "options" key
  };
  // A choice list with fewer than two usable options falls back to text and loses them: "dropdown"
  // with only "A", or "x, y", which is not JSON. In [1, true, "1", "  z  "] the number and the
  // text "1" merge, leaving three choices. Type words are matched trimmed and in any case, and an
  // unknown one such as "renk" means text.
  for (const Case& c : std::vector<Case>{
           {{{"type", "dropdown"}, {"options", json::array({"A"})}}, "text", nullptr},
           {{{"type", "seçim"}, {"options", json::array({"A", "B", "A", ""})}},
            "enum",
            json::array({"A", "B"})},
           {{{"type", "DATE"}}, "date", nullptr},
           {{{"type", " Sayı "}}, "number", nullptr},
           {{{"type", "uzun"}}, "textarea", nullptr},
           {{{"type", "yesno"}}, "bool", nullptr},
           {{{"type", "renk"}}, "text", nullptr},
           {json::object(), "text", nullptr},
           {{{"type", "enum"}, {"options", "[\"x\", \"y\"]"}}, "enum", json::array({"x", "y"})},
           {{{"type", "enum"}, {"options", "x, y"}}, "text", nullptr},
           {{{"type", "enum"}, {"options", json::array({1, true, "1", "  z  "})}},
            "enum",
            json::array({"1", "true", "z"})},
           {{{"type", "text"}, {"options", json::array({"A", "B"})}}, "text", nullptr},
       }) {
    json row = c.row;
    row["key"] = "k";
    auto rows = rowsOf(json::array({row}));
    ASSERT_EQ(rows.size(), 1u) << c.row.dump();
    EXPECT_EQ(rows[0]["type"], c.type) << c.row.dump();
    // The key must be absent, not present with null, so contains is asked instead of comparing
    // values.
    if (c.options.is_null()) {
      EXPECT_FALSE(rows[0].contains("options")) << c.row.dump();
    } else {
      EXPECT_EQ(rows[0]["options"], c.options) << c.row.dump();
    }
  }

  // At most 20 choices, each cut to 80 characters.
  std::string longChoice;
  // Each letter takes two bytes, so a cut that counted bytes would leave 40 letters instead of 80.
  for (int i = 0; i < 90; ++i) longChoice += "ç";
  json many = json::array({longChoice});
  // With the long choice at index 0 there are 25 in all; the first 20 survive, so index 19 holds
  // number 19.
  for (int i = 1; i < 25; ++i) many.push_back("seçenek " + std::to_string(i));
  auto rows = rowsOf(json::array({{{"key", "k"}, {"type", "enum"}, {"options", many}}}));
  ASSERT_EQ(rows[0]["options"].size(), 20u);
  EXPECT_EQ(rows[0]["options"][0], longChoice.substr(0, 160));  // 80 two-byte letters
  EXPECT_EQ(rows[0]["options"][19], "seçenek 19");
}

TEST(UIFormTest, RowValuesAndFlags) {
  struct Case {
    json row;
    std::string value;
    bool required;
    bool missing;
  };
  const json ab = json::array({"A", "B"});
  // The enum cases show that a value differing only in case is cleared, and that this makes a
  // required row missing. A required bool without a value is not missing because it reads as
  // "false". A "required" of 1 is ignored, whereas "yes" and " EVET " count. 18446744073709551615
  // rounds up to 2^64 as a double, so it keeps its digits.
  for (const Case& c : std::vector<Case>{
           {{{"type", "enum"}, {"options", ab}, {"value", "a"}}, "", false, false},
           {{{"type", "enum"}, {"options", ab}, {"value", "A"}}, "A", false, false},
           {{{"type", "enum"}, {"options", ab}, {"value", "a"}, {"required", true}},
            "",
            true,
            true},
           {{{"type", "bool"}, {"value", "Evet"}}, "true", false, false},
           {{{"type", "bool"}, {"value", "hayır"}}, "false", false, false},
           {{{"type", "bool"}}, "false", false, false},
           {{{"type", "bool"}, {"required", true}}, "false", true, false},
           {{{"required", "yes"}}, "", true, true},
           {{{"required", " EVET "}}, "", true, true},
           {{{"required", 1}}, "", false, false},
           {{{"required", "hayır"}}, "", false, false},
           {{{"required", true}, {"value", "   "}}, "", true, true},
           {{{"value", 1000000}}, "1e+06", false, false},
           {{{"value", 2.5}}, "2.5", false, false},
           {{{"value", 42}}, "42", false, false},
           {{{"value", 0.00001}}, "1e-05", false, false},
           {{{"value", 123456}}, "123456", false, false},
           // An integer no double holds keeps its digits; one a double holds reads as before.
           {{{"value", 9007199254740993}}, "9007199254740993", false, false},
           {{{"value", 18446744073709551615u}}, "18446744073709551615", false, false},
           {{{"value", 9007199254740992}}, "9.007199254740992e+15", false, false},
           {{{"value", true}}, "true", false, false},
           {{{"value", json::array({"x"})}}, "", false, false},
           {{{"value", "  boşluk  "}}, "boşluk", false, false},
       }) {
    json row = c.row;
    row["key"] = "k";
    auto rows = rowsOf(json::array({row}));
    ASSERT_EQ(rows.size(), 1u) << c.row.dump();
    EXPECT_EQ(rows[0]["value"], c.value) << c.row.dump();
    EXPECT_EQ(rows[0]["required"], c.required) << c.row.dump();
    EXPECT_EQ(rows[0]["missing"], c.missing) << c.row.dump();
    EXPECT_EQ(rows[0]["editable"], true);
  }
}

TEST(UIFormTest, TextsAreTrimmedAndCut) {
  std::string label(85, 'L');
  // 499 letters plus " wx" make 502 characters. The cut at 500 leaves the letters and the blank,
  // and the second trim takes the blank, hence 499 in the result and not 500.
  std::string value(499, 'v');
  value += " wx";  // cut after the blank, which then goes
  // The same edge at the message limit: 404 characters are cut to 400, the last of which is the
  // blank.
  std::string message(399, 'm');
  message += " tail";
  auto out = callForm({{"title", "   "},
                       {"submitLabel", std::string(35, 's')},
                       {"cancelLabel", "  "},
                       {"message", message},
                       {"fields", json::array({{{"key", "k"},
                                                {"label", label},
                                                {"value", value},
                                                {"hint", std::string(130, 'h')}}})}});
  ASSERT_TRUE(out.has_value());
  const json& form = (*out)["confirm"];
  EXPECT_EQ(form["title"], "Bilgi gerekiyor");
  EXPECT_EQ(form["confirmLabel"], std::string(30, 's'));
  EXPECT_EQ(form["cancelLabel"], "Vazgeç");
  EXPECT_EQ(form["message"], std::string(399, 'm'));
  EXPECT_EQ(form["fields"][0]["label"], std::string(80, 'L'));
  EXPECT_EQ(form["fields"][0]["value"], std::string(499, 'v'));
  EXPECT_EQ(form["fields"][0]["hint"], std::string(120, 'h'));
  // No row is required, so the list is empty and its key is left out.
  EXPECT_FALSE(form.contains("missingFields"));
}

TEST(UIFormTest, FieldsGivenAsText) {
  // The null between the objects is skipped, unlike the 5 in the first case below.
  EXPECT_EQ(keysOf(rowsOf("[{\"key\":\"a\"}, null, {\"key\":\"b\"}]")),
            (std::vector<std::string>{"a", "b"}));
  // Anything but an array of objects gives no rows, so the call fails.
  for (const json& fields : {json("[{\"key\":\"a\"}, 5]"), json("{\"key\":\"a\"}"), json("nope"),
                             json("null"), json(5), json::array({5, "x"}), json(nullptr)}) {
    auto out = callForm({{"title", "t"}, {"fields", fields}});
    ASSERT_FALSE(out.has_value()) << fields.dump();
    const FailedError* f = errors::As<FailedError>(out.error());
    // Stops the test before f is dereferenced if the error is of another type.
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->Tool, "ui.form");
    EXPECT_EQ(f->Reason,
              "en az bir geçerli alan gerekli: fields=[{key, label, type}] (key harfle "
              "başlamalı, örn. phone)");
  }
  // A list keeps its objects and drops the rest.
  EXPECT_EQ(keysOf(rowsOf(json::array({5, field("a"), "x", field("b")}))),
            (std::vector<std::string>{"a", "b"}));
}

TEST(FormHelpersTest, Clip) {
  struct Case {
    std::string text;
    std::size_t limit;
    std::string want;
  };
  for (const Case& c : std::vector<Case>{
           {"  abc  ", 3, "abc"},
           {"abcd", 3, "abc"},
           {"ab cd", 3, "ab"},
           {"\u00a0çağ\u00a0", 3, "çağ"},
           {"ğğğğ", 2, "ğğ"},
           {"", 5, ""},
       }) {
    EXPECT_EQ(formClip(c.text, c.limit), c.want) << c.text;
  }
}

TEST(FormHelpersTest, NormalizeBool) {
  for (std::string yes : {"1", "e", "X", " on ", "YES", "Evet", "EVET", "true", "True"}) {
    EXPECT_EQ(normalizeBoolValue(yes), "true") << yes;
  }
  // Only whole listed words count: "truee" is not matched by its beginning, and "y" is false
  // although "e" is true.
  for (std::string no : {"", "0", "no", "hayır", "h", "truee", "y"}) {
    EXPECT_EQ(normalizeBoolValue(no), "false") << no;
  }
}

// Missing is passed in and not derived from the value, which lets a test build a row whose flag
// disagrees with its text.
ConfirmField row(std::string key, std::string type, bool editable, bool required, bool missing,
                 std::string value) {
  ConfirmField f;
  f.Key = std::move(key);
  // Copies from f.Key because key has already been moved from.
  f.Label = f.Key;
  f.Type = std::move(type);
  f.Editable = editable;
  f.Required = required;
  f.Missing = missing;
  f.Value = std::move(value);
  return f;
}

TEST(OnayFormuTest, SortsRowsAndListsMissingFields) {
  // The ranks from A to G are 5, 1, 2, 0, 3, 4 and 6, which gives the order D, B, C, E, F, A, G. F
  // is read-only but still precedes the editable A, since the number type is tested before
  // Editable.
  const std::vector<ConfirmField> given = {
      row("A", "text", true, false, false, ""),     row("B", "text", true, true, false, "b"),
      row("C", "enum", true, false, false, ""),     row("D", "text", true, true, true, ""),
      row("E", "date", true, false, false, ""),     row("F", "number", false, false, false, "1"),
      row("G", "text", false, false, false, "g"),
  };
  const std::vector<ConfirmField> before = given;
  json out = onayFormu("biz.add", "add", "Müşteri kaydı eklensin mi?", "", json{{"x", 1}}, given,
                       false, "Kaydet", "");
  EXPECT_EQ(given, before);  // the caller's list is left alone

  const json& form = out["confirm"];
  std::vector<std::string> order;
  for (const json& r : form["fields"]) order.push_back(r["key"]);
  EXPECT_EQ(order, (std::vector<std::string>{"D", "B", "C", "E", "F", "A", "G"}));
  // B is required too but has a value, so only D is listed.
  EXPECT_EQ(form["missingFields"], json::array({"D"}));
  EXPECT_EQ(form["kind"], "confirm");
  EXPECT_EQ(form["action"], "add");
  EXPECT_EQ(form["tool"], "biz.add");
  EXPECT_FALSE(form.contains("message"));
  EXPECT_EQ(form["confirmLabel"], "Kaydet");
  EXPECT_EQ(form["cancelLabel"], "Vazgeç");
  EXPECT_EQ(form["payload"], (json{{"x", 1}}));
  EXPECT_EQ(out["ok"], false);
  EXPECT_EQ(out["pending"], true);
  EXPECT_EQ(out["note"],
            "İŞLEM HENÜZ YAPILMADI. Kullanıcı onay formunu göndermeden tekrar çağırma.");
  // Guards against extra top-level keys, which the checks by name above would not notice.
  EXPECT_EQ(out.size(), 4u);
}

TEST(OnayFormuTest, DefaultsAndFlags) {
  // A blank required value is missing even when the row does not say so; rows keep their own
  // marks.
  json out = onayFormu("biz.delete", "delete", "  Sil?  ", " mesaj ", nullptr,
                       {row("ref", "text", false, true, false, "   "),
                        row("note", "", false, false, false, "")},
                       true, "", "");
  const json& form = out["confirm"];
  EXPECT_EQ(form["missingFields"], json::array({"ref"}));
  EXPECT_EQ(form["fields"][0]["missing"], false);
  EXPECT_EQ(form["confirmLabel"], "Onayla");
  EXPECT_EQ(form["cancelLabel"], "Vazgeç");
  EXPECT_EQ(form["destructive"], true);
  EXPECT_EQ(form["risky"], true);
  EXPECT_EQ(form["payload"], json::object());
  // Unlike ui.form, onayFormu does not trim titles and messages, so its caller controls the exact
  // text.
  EXPECT_EQ(form["title"], "  Sil?  ");  // used as given
  EXPECT_EQ(form["message"], " mesaj ");
  // A row without hint, options or type has no such keys.
  EXPECT_EQ(form["fields"][1], (json{{"key", "note"},
                                     {"label", "note"},
                                     {"value", ""},
                                     {"editable", false},
                                     {"required", false},
                                     {"missing", false}}));
}

// Builds the form directly, without onayFormu, and encodes it as ordered_json, because a plain
// json object sorts its keys and would hide the order. This also takes the payload through the
// branch of fillForm that converts by text. The empty message, hint and missing list must leave no
// trace in the result.
TEST(OnayFormuTest, EncodesInFieldOrder) {
  ConfirmForm form;
  form.Action = "add";
  form.Tool = "biz.add";
  form.Title = "T";
  form.Fields = {row("k", "enum", true, false, false, "A")};
  form.Fields[0].Options = {"A", "B"};
  form.ConfirmLabel = "Onayla";
  form.CancelLabel = "Vazgeç";
  EXPECT_EQ(::kuvo::json::Encode(nlohmann::ordered_json(form)),
            "{\"kind\":\"confirm\",\"action\":\"add\",\"tool\":\"biz.add\",\"title\":\"T\","
            "\"fields\":[{\"key\":\"k\",\"label\":\"k\",\"value\":\"A\",\"editable\":true,"
            "\"required\":false,\"missing\":false,\"options\":[\"A\",\"B\"],\"type\":\"enum\"}],"
            "\"confirmLabel\":\"Onayla\",\"cancelLabel\":\"Vazgeç\",\"destructive\":false,"
            "\"payload\":{},\"risky\":false}");
}

}  // namespace
}  // namespace kuvo::tool::builtin
