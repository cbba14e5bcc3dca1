/*
 * Checks the tool record's rules through its public functions: a small valid record is altered,
 * passed through Normalize and then Validate, and the field errors are compared as a whole list,
 * texts and order included. Normalize has to run first, because defaults such as the version come
 * from there and Validate would refuse a record without them. Further tests pin down the byte
 * counting behind the size limits, the independence of a cloned record, the texts and cause chains
 * of the errors, and the JSON form in both directions. The tests share no changing state, so they
 * can run in any order.
 */
#include "internal/tool/tool.hpp"

#include <cmath>
#include <functional>
#include <ostream>

#include <gtest/gtest.h>

#include "pkg/json/json.hpp"

namespace kuvo::tool {

void PrintTo(const FieldError& e, std::ostream* os) {
  *os << "{" << e.Field << ": " << e.Message << "}";
}

namespace {

using nlohmann::json;

// Sets only the two texts that have no default. After Normalize this record passes Validate, so an
// error in a test comes from the one change that test made.
Tool minimal() {
  Tool t;
  t.Name = "kuvo.echo";
  t.Description = "Girdiyi geri döndürür";
  return t;
}

// Repeats whole strings rather than single bytes, so a multi-byte letter can be used to tell
// character limits from byte limits: 120 times "ş" is 120 characters but 240 bytes.
std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// A configuration whose compact JSON is exactly n bytes: {"k":"xxx..."}.
json configOfSize(std::size_t n) { return json{{"k", std::string(n - 8, 'x')}}; }

TEST(NormalizeTest, MinimalRecordGetsDefaults) {
  Tool t = minimal();
  Normalize(t);
  EXPECT_EQ(t.Version, "1.0.0");
  EXPECT_EQ(t.Status, "enabled");
  EXPECT_EQ(t.Kind, "custom");
  EXPECT_EQ(t.UI, "auto");
  EXPECT_EQ(t.Risk, "low");
  EXPECT_EQ(t.TimeoutMs, 30000);
  EXPECT_TRUE(t.Permissions.empty());
  EXPECT_TRUE(t.Tags.empty());
  // The defaults must themselves satisfy the rules, otherwise a record that leaves them out could
  // never be stored as valid.
  EXPECT_TRUE(Validate(t).empty());
}

TEST(NormalizeTest, TrimsTextsAndCleansLists) {
  Tool t = minimal();
  t.Name = "  kuvo.echo\t";
  t.Title = " Başlık ";
  // The leading character is a no-break space, two bytes in UTF-8. Trimming that knew only ASCII
  // white space would leave it in place.
  t.Description = "\u00a0açıklama\n";
  t.Version = " 2.1.0 ";
  // Trimmed and lower-cased this is write, read, read, empty, delete. The repeat and the empty
  // entry go, and the rest takes the fixed order of the permission names, not the alphabet: read,
  // write, delete.
  t.Permissions = {" Write", "read", "READ", "", "delete"};
  // "write" comes first because it is also a permission name; the remaining tags follow
  // alphabetically, which puts alfa before zeta although zeta was given first.
  t.Tags = {"zeta", "Write", "alfa", " ", "ALFA"};
  // A negative limit has to survive normalisation, so that Validate can report it instead of a
  // default hiding the mistake.
  t.TimeoutMs = -5;
  Normalize(t);
  EXPECT_EQ(t.Name, "kuvo.echo");
  EXPECT_EQ(t.Title, "Başlık");
  EXPECT_EQ(t.Description, "açıklama");
  EXPECT_EQ(t.Version, "2.1.0");
  EXPECT_EQ(t.Permissions, (std::vector<std::string>{"read", "write", "delete"}));
  EXPECT_EQ(t.Tags, (std::vector<std::string>{"write", "alfa", "zeta"}));
  EXPECT_EQ(t.TimeoutMs, -5);  // only zero takes the default
}

TEST(ValidateTest, Rules) {
  struct Case {
    const char* name;
    // Receives the record while it is still raw, so a row can also show what Normalize repairs,
    // such as a time-out of zero, and what it leaves alone, such as the upper-case letters of a
    // name.
    std::function<void(Tool&)> change;  // applied before normalisation
    std::vector<FieldError> want;
  };
  const FieldError bad_name{"name",
                            "küçük harfle başlamalı; noktayla ayrılmış bölümlerden oluşmalı (ör. "
                            "catia.create_plane)"};
  const FieldError schema_type_in{"inputSchema",
                                  "JSON Schema'nın \"type\" alanı \"object\" olmalı"};
  // One letter and 63 more make 64 characters, the longest segment allowed. The rows put "x."
  // before it, which shows that the limit holds for a segment and not for the whole name.
  const std::string seg64 = "a" + std::string(63, 'b');
  // Each want is the complete result, so an extra error fails a row just as a missing one does.
  // Limits are tested on both sides, for example 300000 against 300001. Positions in field names
  // count after the clean-up: in the row with six permissions "zz" is no known name, sorts last
  // and is reported as permissions[5].
  const std::vector<Case> cases = {
      {"names are not lower-cased", [](Tool& t) { t.Name = "Web.Search"; }, {bad_name}},
      {"four segments", [](Tool& t) { t.Name = "a.b.c.d"; }, {}},
      {"five segments", [](Tool& t) { t.Name = "a.b.c.d.e"; }, {bad_name}},
      {"segment of 64", [&](Tool& t) { t.Name = "x." + seg64; }, {}},
      {"segment of 65", [&](Tool& t) { t.Name = "x." + seg64 + "c"; }, {bad_name}},
      {"leading digit", [](Tool& t) { t.Name = "1abc"; }, {bad_name}},
      {"trailing dot", [](Tool& t) { t.Name = "abc."; }, {bad_name}},
      {"empty name", [](Tool& t) { t.Name = "  "; }, {bad_name}},
      {"non-ASCII letter", [](Tool& t) { t.Name = "araç"; }, {bad_name}},
      {"title of 120 two-byte letters", [](Tool& t) { t.Title = repeat("ş", 120); }, {}},
      {"title of 121",
       [](Tool& t) { t.Title = repeat("ş", 121); },
       {{"title", "en fazla 120 karakter olabilir"}}},
      {"empty description",
       [](Tool& t) { t.Description = " "; },
       {{"description", "boş olamaz (LLM tool listesinde görünür)"}}},
      {"description of 2001",
       [](Tool& t) { t.Description = std::string(2001, 'a'); },
       {{"description", "en fazla 2000 karakter olabilir"}}},
      {"two-part version trimmed and refused",
       [](Tool& t) { t.Version = " 2.0 "; },
       {{"version", "MAJOR.MINOR.PATCH biçiminde olmalı (ör. 1.0.0)"}}},
      {"version with suffix",
       [](Tool& t) { t.Version = "1.0.0-beta"; },
       {{"version", "MAJOR.MINOR.PATCH biçiminde olmalı (ör. 1.0.0)"}}},
      {"status not case-folded",
       [](Tool& t) { t.Status = "Enabled"; },
       {{"status", "enabled veya disabled olmalı"}}},
      {"kind", [](Tool& t) { t.Kind = "plugin"; }, {{"kind", "builtin, custom veya http olmalı"}}},
      {"ui not case-folded",
       [](Tool& t) { t.UI = "Table"; },
       {{"ui", "şunlardan biri olmalı: auto, json, table, file, list, code, metrics, form"}}},
      {"risk not case-folded",
       [](Tool& t) { t.Risk = "HIGH"; },
       {{"risk", "low, medium, high veya critical olmalı"}}},
      {"empty input schema", [](Tool& t) { t.InputSchema = json::object(); }, {schema_type_in}},
      {"schema type given as a list",
       [](Tool& t) { t.InputSchema = {{"type", json::array({"object"})}}; },
       {schema_type_in}},
      {"output schema checked alike",
       [](Tool& t) { t.OutputSchema = {{"type", "array"}}; },
       {{"outputSchema", "JSON Schema'nın \"type\" alanı \"object\" olmalı"}}},
      {"schema over 8000 bytes",
       [](Tool& t) {
         // The description alone has 8000 bytes, so the braces, keys and quotes around it carry
         // the encoded schema over the limit.
         t.InputSchema = {{"type", "object"}, {"description", std::string(8000, 'd')}};
       },
       {{"inputSchema", "şema çok büyük (en fazla 8000 bayt)"}}},
      {"the five permission names",
       [](Tool& t) { t.Permissions = {"delete", "Read", "read", "write", "execute", "system"}; },
       {}},
      {"unknown permission at its position",
       [](Tool& t) { t.Permissions = {"read", "admin"}; },
       {{"permissions[1]", R"(bilinmeyen izin "admin" (read, write, execute, delete, system))"}}},
      {"six permissions",
       [](Tool& t) { t.Permissions = {"read", "write", "execute", "delete", "system", "zz"}; },
       {{"permissions", "en fazla 5 izin olabilir"},
        {"permissions[5]", R"(bilinmeyen izin "zz" (read, write, execute, delete, system))"}}},
      {"timeout zero becomes the default", [](Tool& t) { t.TimeoutMs = 0; }, {}},
      {"negative timeout",
       [](Tool& t) { t.TimeoutMs = -1; },
       {{"timeoutMs", "negatif olamaz"}}},
      {"timeout 300000", [](Tool& t) { t.TimeoutMs = 300000; }, {}},
      {"timeout 300001",
       [](Tool& t) { t.TimeoutMs = 300001; },
       {{"timeoutMs", "en fazla 300000 ms olabilir"}}},
      {"retries -1",
       [](Tool& t) { t.Retry.MaxAttempts = -1; },
       {{"retry.maxAttempts", "0 ile 4 arasında olmalı"}}},
      {"retries 5",
       [](Tool& t) { t.Retry.MaxAttempts = 5; },
       {{"retry.maxAttempts", "0 ile 4 arasında olmalı"}}},
      {"retries 4", [](Tool& t) { t.Retry.MaxAttempts = 4; }, {}},
      {"negative backoff",
       [](Tool& t) { t.Retry.BackoffMs = -1; },
       {{"retry.backoffMs", "negatif olamaz"}}},
      {"21 tags",
       [](Tool& t) {
         // The tags t0 to t20 must differ, because Normalize drops repeats and 21 equal tags would
         // shrink to one and pass.
         for (int i = 0; i < 21; ++i) t.Tags.push_back("t" + std::to_string(i));
       },
       {{"tags", "en fazla 20 etiket olabilir"}}},
      {"tag of 32 characters", [](Tool& t) { t.Tags = {repeat("ğ", 32)}; }, {}},
      {"tag of 33 characters",
       [](Tool& t) { t.Tags = {"a", repeat("ğ", 33)}; },
       {{"tags[1]", "en fazla 32 karakter olabilir"}}},
      {"config of exactly 4000 bytes", [](Tool& t) { t.Config = configOfSize(4000); }, {}},
      {"config of 4001 bytes",
       [](Tool& t) { t.Config = configOfSize(4001); },
       {{"config", "çok büyük (en fazla 4000 bayt)"}}},
      {"config counted in its escaped form",
       [](Tool& t) { t.Config = {{"k", std::string(666, '<')}}; },  // each "<" is \u003c
       {{"config", "çok büyük (en fazla 4000 bayt)"}}},
      {"config that has no JSON form",
       [](Tool& t) { t.Config = {{"k", std::nan("")}}; },
       {{"config", "çok büyük (en fazla 4000 bayt)"}}},
      {"config holding a key with a NUL",
       [](Tool& t) { t.Config = {{"headers", {{std::string("X-\0", 3), "1"}}}}; },
       {{"config.headers", "anahtar boş olamaz ve NUL karakteri içeremez: \"X-\\x00\""}}},
      {"schemas holding an empty key",
       [](Tool& t) {
         // The reported path names the object that holds the bad key, not the key itself: the
         // nested one gives inputSchema.properties, the one at the top level gives plain
         // outputSchema.
         t.InputSchema = {{"type", "object"}, {"properties", {{"", {{"type", "string"}}}}}};
         t.OutputSchema = {{"type", "object"}, {"", 1}};
       },
       {{"inputSchema.properties", "anahtar boş olamaz ve NUL karakteri içeremez: \"\""},
        {"outputSchema", "anahtar boş olamaz ve NUL karakteri içeremez: \"\""}}},
      {"every failing rule reported in order",
       [](Tool& t) {
         // Three separate rules break at once. Validate must not stop at the first, and its errors
         // follow the order of the rules: name, description, risk.
         t.Name = "X";
         t.Description = "";
         t.Risk = "extreme";
       },
       {bad_name,
        {"description", "boş olamaz (LLM tool listesinde görünür)"},
        {"risk", "low, medium, high veya critical olmalı"}}},
  };
  for (const auto& c : cases) {
    Tool t = minimal();
    c.change(t);
    Normalize(t);
    // The row's name is printed on failure, since all rows share this one assertion. EXPECT lets
    // the remaining rows run.
    EXPECT_EQ(Validate(t), c.want) << c.name;
  }
}

// The size limits depend on this count. The configuration of 666 "<" characters, for instance,
// takes 666 * 6 + 8 = 4004 bytes when escaped and is refused at 4000, although its raw text would
// need only 674.
TEST(JSONLenTest, CountsGoStyleEncoding) {
  EXPECT_EQ(jsonLen(json::object()), 2u);
  // Each of the three characters becomes a six-byte escape, so the length is 8 + 18 = 26 bytes.
  EXPECT_EQ(jsonLen(json{{"a", "<&>"}}), std::string(R"({"a":"\u003c\u0026\u003e"})").size());
  // A whole floating-point number is counted without its fraction: 7 bytes here, not the 9 that
  // "3.0" would give.
  EXPECT_EQ(jsonLen(json{{"n", 3.0}}), std::string(R"({"n":3})").size());
  // The largest possible size exceeds any smaller limit, so callers refuse such a value through
  // their ordinary size check.
  EXPECT_EQ(jsonLen(json{{"n", INFINITY}}), std::numeric_limits<std::size_t>::max());
}

TEST(CloneTest, DeepCopyWithConfigMap) {
  Tool t = minimal();
  // The original's configuration is still null here; only the copy gets the empty object, so code
  // working on a clone can look up keys without testing for null first.
  EXPECT_TRUE(t.Clone().Config.is_object());
  EXPECT_TRUE(t.Clone().Config.empty());

  // Values are nested on purpose: a copy that shared inner objects would still pass a test that
  // changed only the top level.
  t.Config = {{"nested", {{"k", 1}}}};
  t.InputSchema = {{"type", "object"}, {"properties", {{"a", {{"type", "string"}}}}}};
  Tool c = t.Clone();
  // From here only the copy changes. The expectations below read the original, including its
  // permission list, which must stay empty.
  c.Config["nested"]["k"] = 2;
  c.InputSchema["properties"]["a"]["type"] = "number";
  c.Permissions.push_back("read");
  EXPECT_EQ(t.Config["nested"]["k"], 1);
  EXPECT_EQ(t.InputSchema["properties"]["a"]["type"], "string");
  EXPECT_TRUE(t.Permissions.empty());
}

TEST(ErrorsTest, Texts) {
  Error v = NewValidationError({{"name", "kötü"}, {"risk", "yanlış"}});
  EXPECT_EQ(v.Message(), "tool geçersiz — name: kötü; risk: yanlış");
  // The typed lookup returns null when the error does not carry that type, so ASSERT ends the test
  // before the next line would dereference it.
  ASSERT_NE(errors::As<ValidationError>(v), nullptr);
  EXPECT_EQ(errors::As<ValidationError>(v)->Errors.size(), 2u);

  // The text gives only the number of errors, so the details have to be read from the carried
  // InputError.
  Error in = NewInputError("a.b", {{"", "girdi çok büyük"}, {"x", "y"}});
  EXPECT_EQ(in.Message(), R"(tool "a.b" girdisi geçersiz: 2 hata)");

  Error cause = errors::New("bağlantı koptu");
  // Without a reason the cause's text takes its place; with one, as in the next check, the cause
  // no longer shows in the message.
  EXPECT_EQ(NewFailedError("a.b", "", cause).Message(), R"(tool "a.b" başarısız: bağlantı koptu)");
  EXPECT_EQ(NewFailedError("a.b", "dosya yok", cause).Message(),
            R"(tool "a.b" başarısız: dosya yok)");
  // The cause stays reachable even when the reason hides its text, so callers can still recognise
  // a sentinel such as ErrBlockedTarget.
  EXPECT_TRUE(errors::Is(NewFailedError("a.b", "x", ErrBlockedTarget), ErrBlockedTarget));
  EXPECT_EQ(errors::As<FailedError>(NewFailedError("a.b", "x", cause))->Unwrap().Message(),
            "bağlantı koptu");
}

TEST(ErrorsTest, RetryableAsksTheCauseChain) {
  // A remote failure with no retry hint of its own. The rows differ only in where, if anywhere, a
  // hint is added to the chain.
  Error remote = errors::Wrap(ErrRemoteUnavailable, "HTTP 503");
  struct Case {
    const char* name;
    Error err;
    bool want;
  };
  // The last two rows place the hint deeper, below a plain wrap and below a second FailedError, so
  // looking only at the direct cause would not be enough.
  const std::vector<Case> cases = {
      {"no cause", NewFailedError("t", "r"), false},
      {"cause without a hint", NewFailedError("t", "r", remote), false},
      {"retryable cause", NewFailedError("t", "", RetryableError(remote)), true},
      {"retryable cause further down",
       NewFailedError("t", "", errors::Wrap(RetryableError(remote), "çağrı")), true},
      {"inner failure passes the question on",
       NewFailedError("t", "", NewFailedError("u", "", RetryableError(remote))), true},
  };
  for (const auto& c : cases) {
    const FailedError* f = errors::As<FailedError>(c.err);
    ASSERT_NE(f, nullptr) << c.name;
    EXPECT_EQ(f->Retryable(), c.want) << c.name;
  }
  // The hint must be invisible apart from the retry question: same text, and the sentinel is still
  // found.
  EXPECT_EQ(RetryableError(remote).Message(), remote.Message());
  EXPECT_TRUE(errors::Is(RetryableError(remote), ErrRemoteUnavailable));
}

TEST(ValueTypesTest, ValidComparesExactly) {
  EXPECT_TRUE(Status("disabled").Valid());
  EXPECT_FALSE(Status(" disabled").Valid());
  EXPECT_TRUE(Kind("http").Valid());
  EXPECT_TRUE(UI("metrics").Valid());
  // An empty text, which is also what a default-constructed value holds, is not valid. A fresh
  // record therefore needs Normalize to fill it.
  EXPECT_FALSE(UI("").Valid());
  EXPECT_TRUE(Risk("critical").Valid());
  // Rank is the index in the value list, here 1 against 2, so the order of that list is the risk
  // scale itself.
  EXPECT_LT(Risk("medium").Rank(), Risk("high").Rank());
  EXPECT_EQ(UI("table").Label(), "Tablo");
}

TEST(ToolJSONTest, EncodeAndDecode) {
  Tool t = minimal();
  Normalize(t);
  t.ID = "tool_1";
  t.Permissions = {"read"};
  // An empty object rather than null, to show that both are left out of the encoded record.
  t.Config = json::object();
  t.CreatedAt = t.UpdatedAt = timefmt::Time{} + std::chrono::seconds(1704067200);
  nlohmann::ordered_json j = t;
  // Empty title, absent schemas, empty configuration and false builtin do not appear, while an
  // empty tag list stays as [] and a zero retry policy as {}. Clients can thus count on tags and
  // retry being there.
  EXPECT_EQ(kuvo::json::Encode(j),
            R"({"id":"tool_1","name":"kuvo.echo","description":"Girdiyi geri döndürür",)"
            R"("version":"1.0.0","status":"enabled","kind":"custom","ui":"auto",)"
            R"("permissions":["read"],"risk":"low","timeoutMs":30000,"retry":{},"tags":[],)"
            R"("createdAt":"2024-01-01T00:00:00Z","updatedAt":"2024-01-01T00:00:00Z"})");

  // Fills members that the first encoding left out, so the round trip below covers them too.
  t.Builtin = true;
  t.Retry = {2, 100};
  t.InputSchema = {{"type", "object"}};
  t.Config = {{"url", "https://example.org"}};
  // Goes through real JSON text, not just the in-memory value, so escaping and number forms are
  // tested as well.
  auto back = DecodeTool(json::parse(kuvo::json::Encode(nlohmann::ordered_json(t))));
  ASSERT_TRUE(back.has_value()) << back.error().Message();
  // The comparison covers every member of the record, so one that is lost in either direction is
  // noticed.
  EXPECT_EQ(*back, t);

  auto wrong = DecodeTool(json{{"name", "x"}, {"timeoutMs", "çok"}});
  EXPECT_FALSE(wrong.has_value());
  // A schema must be an object already when decoding; this is refused before Validate is ever
  // asked.
  auto wrong_schema = DecodeTool(json{{"inputSchema", 5}});
  EXPECT_FALSE(wrong_schema.has_value());
  // Missing members are no decoding error. The record comes back incomplete, and judging it is
  // left to Normalize and Validate.
  auto case_insensitive = DecodeTool(json{{"NAME", "a"}, {"Status", "disabled"}});
  ASSERT_TRUE(case_insensitive.has_value());
  EXPECT_EQ(case_insensitive->Name, "a");
  EXPECT_EQ(case_insensitive->Status, "disabled");
}

}  // namespace
}  // namespace kuvo::tool
