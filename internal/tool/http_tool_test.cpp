#include "internal/tool/http_tool.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/tool/executor.hpp"
#include "internal/tool/test_fakes.hpp"
#include "pkg/json/json.hpp"
#include "pkg/log/log.hpp"
#include "testing/fake_http.hpp"

namespace kuvo::tool {
namespace {

using kuvo::testing::FakeHttpServer;
using kuvo::testing::HttpRequest;
using kuvo::testing::HttpResponseWriter;
using kuvo::testing::RefusingPort;
using nlohmann::json;
using ::testing::HasSubstr;

TEST(RenderTemplateTest, EscapesEachPlace) {
  const json input = {{"q", "a b&c=d"},
                      {"path", "x/y ç"},
                      {"safe", "Az09-._~"},
                      {"text", "say \"hi\"\nnow\\ \x01\t"},
                      {"n", 3.0},
                      {"half", 2.5},
                      {"big", 1e21},
                      {"tiny", 1e-7},
                      {"huge", 1e23},
                      {"negzero", -0.0},
                      {"i", 42},
                      {"b", true},
                      {"nil", nullptr},
                      {"obj", {{"a", json::array({1, "<"})}}},
                      {"a.b", "top"},
                      {"a", {{"b", "nested"}}},
                      {"brace", "{{q}}"}};
  struct Case {
    std::string tmpl;
    Place place;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"http://h/s?q={{q}}", Place::kURL, "http://h/s?q=a%20b%26c%3Dd"},
      {"/{{path}}", Place::kURL, "/x%2Fy%20%C3%A7"},
      {"{{safe}}", Place::kURL, "Az09-._~"},
      {R"({"t":"{{text}}"})", Place::kBody, R"({"t":"say \"hi\"\nnow\\ \u0001\t"})"},
      {R"({"n":{{n}},"b":{{b}}})", Place::kBody, R"({"n":3,"b":true})"},
      {"{{half}} {{big}} {{tiny}} {{i}}", Place::kHeader,
       "2.5 1000000000000000000000 0.0000001 42"},
      // The shortest digits that read back as the number, never its binary expansion
      // (99999999999999991611392).
      {R"({"n":{{huge}}})", Place::kBody, R"({"n":100000000000000000000000})"},
      {"/n/{{huge}}", Place::kURL, "/n/100000000000000000000000"},
      // A zero is written without a sign, as a workflow's template writes it.
      {"/n/{{negzero}}", Place::kURL, "/n/0"},
      {R"({"n":{{negzero}}})", Place::kBody, R"({"n":0})"},
      {"[{{missing}}][{{nil}}]", Place::kHeader, "[][]"},
      {"{{obj}}", Place::kHeader, R"({"a":[1,"\u003c"]})"},
      {"{{ q }}|{{\tb }}", Place::kHeader, "a b&c=d|true"},
      {"{{a.b}}", Place::kHeader, "top"},
      {"{{brace}}", Place::kHeader, "{{q}}"},
      {"{{}}x", Place::kHeader, "x"},
      {"x {{q", Place::kHeader, "x {{q"},
      {"{{b}} and {{b", Place::kURL, "true and {{b"},
      {"}} {b} {{b}}}", Place::kHeader, "}} {b} true}"},
      // A placeholder runs from "{{" to the next "}}", whatever lies between: these keys are
      // absent, so each renders as nothing.
      {"http://{{x}@h/}}", Place::kURL, "http://"},
      {"{{a b}} {{a/b}} {{a:b}} {{şehir}}", Place::kHeader, "   "},
      {"{{{b}}", Place::kHeader, ""},
      {"{{x}{{b}}", Place::kHeader, ""},
  };
  for (const auto& tc : cases) {
    EXPECT_EQ(renderTemplate(tc.tmpl, input, tc.place), tc.want) << tc.tmpl;
  }
  // A text with quotes and line breaks stays one JSON string inside a quoted placeholder.
  auto parsed = kuvo::json::Parse(renderTemplate(R"({"t":"{{text}}"})", input, Place::kBody));
  ASSERT_TRUE(parsed) << parsed.error().Message();
  EXPECT_EQ((*parsed)["t"], input["text"]);
}

// Administrators name keys in their own language: the key is the text between the braces with
// the white space around it trimmed, Unicode blanks included, and nothing else changed.
TEST(RenderTemplateTest, AKeyIsTheTrimmedTextBetweenTheBraces) {
  const json input = {{"şehir", "İzmir / Konak"},
                      {"ilçe", "Karşıyaka"},
                      {"ad soyad", "Ayşe \"Ay\" Yılmaz"},
                      {"a}b", "kapanan"},
                      {"", "boş"}};
  struct Case {
    std::string tmpl;
    Place place;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"http://h/hava/{{şehir}}?ilce={{ ilçe }}&ad={{ ad soyad }}", Place::kURL,
       "http://h/hava/%C4%B0zmir%20%2F%20Konak?ilce=Kar%C5%9F%C4%B1yaka"
       "&ad=Ay%C5%9Fe%20%22Ay%22%20Y%C4%B1lmaz"},
      {R"({"sehir":"{{ şehir }}","ad":"{{ad soyad}}"})", Place::kBody,
       R"({"sehir":"İzmir / Konak","ad":"Ayşe \"Ay\" Yılmaz"})"},
      {"{{ilçe}}|{{ ilçe }}|{{\tilçe\n}}|{{\u00a0ilçe\u3000}}", Place::kHeader,
       "Karşıyaka|Karşıyaka|Karşıyaka|Karşıyaka"},
      // Only the blanks around the key go: inner ones are part of it.
      {"[{{ad  soyad}}][{{adsoyad}}]", Place::kHeader, "[][]"},
      {"{{a}b}}", Place::kHeader, "kapanan"},
      {"[{{}}][{{   }}]", Place::kHeader, "[boş][boş]"},
      {"x{{\xff\xfe}}y{{ \xc5 }}z", Place::kURL, "xyz"},
  };
  for (const auto& tc : cases) {
    EXPECT_EQ(renderTemplate(tc.tmpl, input, tc.place), tc.want) << tc.tmpl;
  }
}

Tool httpTool(json config) {
  Tool t;
  t.Name = "my.http";
  t.Description = "uzak servis";
  t.Kind = "http";
  t.Config = std::move(config);
  return t;
}

TEST(ReadHTTPConfigTest, ReadsTrimsAndDefaults) {
  EXPECT_EQ(ReadHTTPConfig(nullptr).error().Message(), "tool tanımı yok");

  Tool t = httpTool({{"URL", " http://h/{{q}} "},
                     {"method", " post "},
                     {"headers", {{" X-A ", " v "}, {"X-Empty", nullptr}}},
                     {"bodyTemplate", " {} "},
                     {"result", "text"},
                     {"secretHeaders", {"X-Key"}},
                     {"other", 1}});
  auto c = ReadHTTPConfig(&t);
  ASSERT_TRUE(c) << c.error().Message();
  EXPECT_EQ(c->URL, "http://h/{{q}}");
  EXPECT_EQ(c->Method, "POST");
  EXPECT_EQ(c->Headers, (std::map<std::string, std::string>{{" X-A ", " v "}, {"X-Empty", ""}}));
  EXPECT_EQ(c->BodyTemplate, " {} ");
  EXPECT_EQ(c->Result, "text");
  EXPECT_EQ(c->SecretHeaders, std::vector<std::string>{"X-Key"});

  t = httpTool({{"url", "http://h/"}});
  EXPECT_EQ(ReadHTTPConfig(&t)->Method, "GET");

  // A header carries text: a number or a boolean written there is read as its text.
  t = httpTool({{"url", "http://h/"},
                {"headers", {{"X-A", 5}, {"X-B", 2.5}, {"X-C", true}, {"X-D", 1e23}}}});
  EXPECT_EQ(ReadHTTPConfig(&t)->Headers,
            (std::map<std::string, std::string>{{"X-A", "5"},
                                                {"X-B", "2.5"},
                                                {"X-C", "true"},
                                                {"X-D", "100000000000000000000000"}}));

  struct Case {
    json config;
    std::string want;
  };
  const std::vector<Case> failures = {
      {nullptr, "config.url zorunlu"},
      {{{"url", "   "}}, "config.url zorunlu"},
      {{{"url", "http://h/"}, {"headers", {{"X-A", json::array({1})}}}}, "config okunamadı: "},
      {{{"url", "http://h/"}, {"headers", "X-A: 1"}}, "config okunamadı: "},
      {{{"url", 5}}, "config okunamadı: "},
  };
  for (const auto& tc : failures) {
    t = httpTool(tc.config);
    auto got = ReadHTTPConfig(&t);
    ASSERT_FALSE(got) << tc.config;
    EXPECT_THAT(got.error().Message(), ::testing::StartsWith(tc.want)) << tc.config;
  }
}

// What an account that is not an administrator reads of a URL template: the user information
// and every part of the query and fragment that could be a key, read as a run reads the URL
// (a placeholder's braces hide what they hold, its value is sent escaped).
TEST(MaskURLTest, HidesWhatCouldBeAKeyAndKeepsTheRest) {
  struct Case {
    std::string url, want;
  };
  const std::vector<Case> cases = {
      // Hidden.
      {"https://bot:s3cret@example.com/hook?token=abc&x=1",
       "https://***@example.com/hook?token=***&x=***"},
      {"https://KEY@h/", "https://***@h/"},
      {"http://a:b@c:d@h/", "http://***@h/"},
      {"//u:p@h/x", "//***@h/x"},
      {"http://u:p{{a/b}}@h/", "http://***@h/"},
      {"http://h/a?KEY", "http://h/a?***"},
      {"http://h?KEY", "http://h?***"},
      {"http://h/a?a=1&KEY", "http://h/a?a=***&***"},
      {"http://h/a?KEY&&a=1&", "http://h/a?***&&a=***&"},
      {"http://h/a?KEY#frag", "http://h/a?***#***"},
      {"http://h/a#access_token=x", "http://h/a#access_token=***"},
      {"http://h/a#x?KEY", "http://h/a#***"},
      {"http://h/a?=x", "http://h/a?=***"},
      {"http://h/a?a==b", "http://h/a?a=***"},
      {"http://h/a?q={{q}}", "http://h/a?q=***"},
      {"http://h/a?{{q}}", "http://h/a?***"},
      // Percent-encoded "=", "&" and ";" separate nothing, whichever side they stand on.
      {"http://h/a?KEY%3Dx", "http://h/a?***"},
      {"http://h/a?a=x%26KEY", "http://h/a?a=***"},
      {"http://h/a?k%3Dx=1", "http://h/a?***"},
      {"http://h/a?k%26x=1", "http://h/a?***"},
      // A server that also splits at ";" reads KEY bare.
      {"http://h/a?KEY;a=1", "http://h/a?***"},
      {"http://h/a?a=1;KEY", "http://h/a?a=***"},
      // A "#", "&" or "=" in a placeholder's key is no separator of the URL a run sends.
      {"http://h/a?{{a#b}}KEY", "http://h/a?***"},
      {"http://h/a?{{a=b}}KEY", "http://h/a?***"},
      {"http://h/a?{{k&}}=v", "http://h/a?{{k&}}=***"},
      // An unclosed "{{" is sent as written.
      {"http://h/a{{b?KEY", "http://h/a{{b?***"},
      // Kept.
      {"", ""},
      {"http://h/a", "http://h/a"},
      {"http://h/a?", "http://h/a?"},
      {"http://h/a?&&", "http://h/a?&&"},
      {"http://h/a?a=", "http://h/a?a="},
      {"http://h/a?=", "http://h/a?="},
      {"http://h/a?page%5Bsize%5D=10", "http://h/a?page%5Bsize%5D=***"},
      {"http://h/users/@me", "http://h/users/@me"},
      {"http://h/p{{q?}}x", "http://h/p{{q?}}x"},
      {"http://h/{{a#b}}/c", "http://h/{{a#b}}/c"},
  };
  for (const auto& tc : cases) {
    EXPECT_EQ(maskURL(tc.url), tc.want) << tc.url;
  }
}

TEST(MaskHTTPConfigTest, HidesHeaderValuesAndTheURLUnderEveryNameARunReads) {
  json config = {{"url", "http://h/a?KEY"},
                 {"URL", "http://u:p@h/"},
                 {"headers", {{"Authorization", "Bearer x"}, {"X-Num", 5}, {"X-Empty", nullptr}}},
                 {"header\u017f", {{"X-Api-Key", "k"}}},
                 {"method", "POST"},
                 {"bodyTemplate", "{\"q\":\"{{q}}\"}"},
                 {"result", "text"},
                 {"secretHeaders", {"X-Api-Key"}},
                 {"other", "http://h/a?KEY"}};
  MaskHTTPConfig(config);
  EXPECT_EQ(config, (json{{"url", "http://h/a?***"},
                          {"URL", "http://***@h/"},
                          {"headers",
                           {{"Authorization", "***"}, {"X-Num", "***"}, {"X-Empty", nullptr}}},
                          {"header\u017f", {{"X-Api-Key", "***"}}},
                          {"method", "POST"},
                          {"bodyTemplate", "{\"q\":\"{{q}}\"}"},
                          {"result", "text"},
                          {"secretHeaders", {"X-Api-Key"}},
                          {"other", "http://h/a?KEY"}}));
  json none = nullptr;
  MaskHTTPConfig(none);
  EXPECT_TRUE(none.is_null());
}

TEST(NewHTTPHandlerTest, RefusesUnusableConfigurations) {
  struct Case {
    json config;
    std::string field;  // empty: accepted
  };
  const std::vector<Case> cases = {
      {{{"url", "https://h/{{p}}?q={{q}}#{{f}}"}}, ""},
      {{{"url", "HTTP://h:8080/"}}, ""},
      {{{"url", "http://h/"}, {"headers", {{"X-A", 1}}}}, ""},
      {{{"url", "http://h/"}, {"headers", {{"X-A", json::object()}}}}, "config"},
      {{{"method", "GET"}}, "config"},
      {{{"url", "ftp://h/file"}}, "config.url"},
      {{{"url", "http://{{host}}/"}}, "config.url"},
      {{{"url", "http://h:{{port}}/"}}, "config.url"},
      {{{"url", "/relative/{{p}}"}}, "config.url"},
      {{{"url", "http:///path"}}, "config.url"},
  };
  for (const auto& tc : cases) {
    auto h = NewHTTPHandler(httpTool(tc.config), {.Enabled = true});
    if (tc.field.empty()) {
      EXPECT_TRUE(h) << tc.config << ": " << h.error().Message();
      continue;
    }
    ASSERT_FALSE(h) << tc.config;
    const ValidationError* v = errors::As<ValidationError>(h.error());
    ASSERT_NE(v, nullptr) << h.error().Message();
    ASSERT_EQ(v->Errors.size(), 1u);
    EXPECT_EQ(v->Errors[0].Field, tc.field) << tc.config;
    if (tc.field == "config.url") {
      EXPECT_EQ(v->Errors[0].Message, "geçerli bir http:// veya https:// adresi olmalı");
    }
  }
}

// Runs one call of a tool with the policy, straight through its handler.
kuvo::Result<json> call(const json& config, const json& input, HTTPPolicy policy) {
  auto h = NewHTTPHandler(httpTool(config), policy);
  if (!h) return Fail(h.error());
  return (*h)(Context::Background(), Tool{}, input);
}

HTTPPolicy loopback() { return {.Enabled = true, .AllowPrivate = true}; }

TEST(HTTPToolRequestTest, SendsWhatTheConfigurationDescribes) {
  FakeHttpServer srv([](const HttpRequest&, HttpResponseWriter& w) { w.Reply(200, "{}"); });
  struct Case {
    std::string name;
    json config;
    json input;
    std::string method;
    std::string target;
    std::string body;
    std::optional<std::string> content_type;
    std::optional<std::string> auth;
  };
  const std::string base = srv.BaseURL();
  const std::vector<Case> cases = {
      {"padded lower-case method with a JSON body",
       {{"url", base + "/s?q={{q}}"},
        {"method", " post "},
        {"bodyTemplate", R"({"text":"{{text}}","n":{{n}}})"}},
       {{"q", "a b&c=d"}, {"text", "\"quoted\"\nline"}, {"n", 2}},
       "POST",
       "/s?q=a%20b%26c%3Dd",
       R"({"text":"\"quoted\"\nline","n":2})",
       "application/json",
       std::nullopt},
      {"a float in the URL and the body as its shortest digits",
       {{"url", base + "/f?n={{n}}"}, {"method", "POST"}, {"bodyTemplate", R"({"n":{{n}}})"}},
       {{"n", 1e23}},
       "POST",
       "/f?n=100000000000000000000000",
       R"({"n":100000000000000000000000})",
       "application/json",
       std::nullopt},
      {"no method sends GET, with the body",
       {{"url", base + "/g"}, {"bodyTemplate", "{{v}}"}},
       {{"v", "x"}},
       "GET",
       "/g",
       "x",
       "application/json",
       std::nullopt},
      {"an empty rendered body sends none",
       {{"url", base + "/e"}, {"method", "PUT"}, {"bodyTemplate", "{{missing}}"}},
       json::object(),
       "PUT",
       "/e",
       "",
       std::nullopt,
       std::nullopt},
      {"configured headers, content-type replacing the default",
       {{"url", base + "/h"},
        {"method", "post"},
        {"bodyTemplate", "plain"},
        {"headers", {{"content-type", "text/plain"}, {" authorization ", "Bearer {{token}}"}}}},
       {{"token", "s3cr3t"}},
       "POST",
       "/h",
       "plain",
       "text/plain",
       "Bearer s3cr3t"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    size_t before = srv.RequestCount();
    auto out = call(tc.config, tc.input, loopback());
    ASSERT_TRUE(out) << out.error().Message();
    ASSERT_EQ(srv.RequestCount(), before + 1);
    HttpRequest got = srv.Requests().back();
    EXPECT_EQ(got.method, tc.method);
    EXPECT_EQ(got.target, tc.target);
    EXPECT_EQ(got.body, tc.body);
    EXPECT_EQ(got.Header("Content-Type"), tc.content_type);
    EXPECT_EQ(got.Header("Authorization"), tc.auth);
  }
}

TEST(HTTPToolRequestTest, HeadersThatCouldSplitTheRequestAreNeverSent) {
  FakeHttpServer srv([](const HttpRequest&, HttpResponseWriter& w) { w.Reply(200, "{}"); });
  struct Case {
    json headers;
    json input;
    std::string want;
  };
  const std::vector<Case> cases = {
      {{{"X-A\nX-B", "1"}}, json::object(), "başlıkta satır sonu olamaz"},
      {{{"X-A", "1\r\nX-Injected: 1"}}, json::object(), "başlıkta satır sonu olamaz"},
      {{{"X-A", "{{v}}"}}, {{"v", "1\nX-Injected: 1"}}, "başlıkta satır sonu olamaz"},
      {{{"X-A", "{{v}}"}}, {{"v", std::string("1\0X", 3)}}, "başlıkta NUL karakteri olamaz"},
      {{{"X A", "1"}}, json::object(), "geçersiz başlık adı \"X A\""},
      {{{"X-A:", "1"}}, json::object(), "geçersiz başlık adı \"X-A:\""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.headers.dump());
    // Built straight from the configuration, as a record stored before the registration
    // check would be.
    HTTPConfig cfg{.Method = "GET", .URL = srv.BaseURL() + "/", .Headers = {},
                   .BodyTemplate = "", .Result = "", .SecretHeaders = {}};
    for (const auto& [k, v] : tc.headers.items()) cfg.Headers[k] = v.get<std::string>();
    auto client = newSafeHTTPClient(loopback());
    auto out = callHTTP(Context::Background(), *client, tc.input, cfg, 0);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().Message(), tc.want);
  }
  HTTPConfig bad_method{.Method = "GET / HTTP/1.1\r\nX: y", .URL = srv.BaseURL() + "/",
                        .Headers = {}, .BodyTemplate = "", .Result = "", .SecretHeaders = {}};
  auto out = callHTTP(Context::Background(), *newSafeHTTPClient(loopback()), json::object(),
                      bad_method, 0);
  ASSERT_FALSE(out);
  EXPECT_THAT(out.error().Message(), ::testing::StartsWith("geçersiz HTTP yöntemi "));
  EXPECT_EQ(srv.Connections(), 0u);
}

TEST(HTTPToolRequestTest, RenderedURLMustStayHTTP) {
  HTTPConfig cfg{.Method = "GET", .URL = "{{u}}", .Headers = {}, .BodyTemplate = "",
                 .Result = "", .SecretHeaders = {}};
  auto client = newSafeHTTPClient(loopback());
  auto out = callHTTP(Context::Background(), *client, {{"u", "x"}}, cfg, 0);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().Message(), "geçersiz url");

  cfg.URL = "ftp://host/file";
  out = callHTTP(Context::Background(), *client, json::object(), cfg, 0);
  ASSERT_FALSE(out);
  EXPECT_TRUE(errors::Is(out.error(), ErrBlockedTarget));
  EXPECT_EQ(out.error().Message(), ErrBlockedTarget.Message() + ": şema \"ftp\" desteklenmiyor");
}

TEST(HTTPToolRequestTest, OriginOfAURL) {
  struct Case {
    std::string url, want;
  };
  for (const Case& c : std::vector<Case>{
           {"http://Example.COM/a?b", "http://example.com:80"},
           {"HTTPS://h.example", "https://h.example:443"},
           {"http://h.example:8080/x", "http://h.example:8080"},
           {"http://user:pw@h.example/", "http://h.example:80"},
           {"http://{{x}@h.example/}}", "http://h.example:80"},
           {"http://[::1]:8888/", "http://[::1]:8888"},
           {"not a url", ""},
       }) {
    EXPECT_EQ(originOf(c.url), c.want) << c.url;
  }
}

// A key that swallowed URL syntax once let a template pass its check naming one server and
// render another, which then got the tool's configured headers.
TEST(HTTPToolRequestTest, PlaceholdersNeverMoveTheRequestToAnotherServer) {
  FakeHttpServer other([](const HttpRequest&, HttpResponseWriter& w) { w.Reply(200, "{}"); },
                       "127.0.0.3");
  FakeHttpServer configured([](const HttpRequest&, HttpResponseWriter& w) { w.Reply(200, "{}"); },
                            "127.0.0.2");
  const std::string port = std::to_string(other.Port());
  const std::string configured_host = configured.BaseURL().substr(7);  // "127.0.0.2:port"
  const json config = {{"url", "http://{{x}@" + configured_host + "/}}:" + port + "/"},
                       {"headers", {{"Authorization", "Bearer s3cr3t"}}}};
  const json input = {{"x}@" + configured_host + "/", "127.0.0.3"}};
  // Read as a placeholder, the braces take the host with them: the definition is refused.
  auto out = call(config, input, loopback());
  ASSERT_FALSE(out);
  const ValidationError* v = errors::As<ValidationError>(out.error());
  ASSERT_NE(v, nullptr) << out.error().Message();
  const FieldError bad_url{"config.url", "geçerli bir http:// veya https:// adresi olmalı"};
  EXPECT_EQ(v->Errors, std::vector<FieldError>{bad_url});
  // A record stored before that check still sends nothing anywhere.
  const Tool stored = httpTool(config);
  auto cfg = ReadHTTPConfig(&stored);
  ASSERT_TRUE(cfg);
  auto sent = callHTTP(Context::Background(), *newSafeHTTPClient(loopback()), input, *cfg, 0);
  ASSERT_FALSE(sent);
  EXPECT_TRUE(errors::Is(sent.error(), ErrBlockedTarget)) << sent.error().Message();
  EXPECT_EQ(other.RequestCount(), 0u);
  EXPECT_EQ(other.Connections(), 0u);
  EXPECT_EQ(configured.Connections(), 0u);
}

TEST(HTTPToolResponseTest, BodyCapAndJSONParsing) {
  FakeHttpServer srv([](const HttpRequest& req, HttpResponseWriter& w) {
    if (req.query == "chunked") {
      w.WriteHead(200);
      w.Write("123");
      w.Write("456");
      return;
    }
    w.Reply(200, req.query);
  });
  struct Case {
    std::string body;  // what the server answers
    std::string result;
    json want;
  };
  const std::vector<Case> cases = {
      {"12345", "", {{"status", 200}, {"body", "12345"}, {"json", 12345}}},
      {"123456", "", {{"status", 200}, {"body", "12345"}, {"truncated", true}, {"json", 12345}}},
      {"chunked", "", {{"status", 200}, {"body", "12345"}, {"truncated", true}, {"json", 12345}}},
      {"[1,2,3]", "json", {{"status", 200}, {"body", "[1,2,"}, {"truncated", true}}},
      {"[1,2]", "json", {{"status", 200}, {"body", "[1,2]"}, {"json", {1, 2}}}},
      {"[1,2]", "text", {{"status", 200}, {"body", "[1,2]"}}},
      {"null", "", {{"status", 200}, {"body", "null"}, {"json", nullptr}}},
      {"hello", "", {{"status", 200}, {"body", "hello"}}},
      {"", "", {{"status", 200}, {"body", ""}}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.body + " / " + tc.result);
    json config = {{"url", srv.BaseURL() + "/?" + tc.body}};
    if (!tc.result.empty()) config["result"] = tc.result;
    HTTPPolicy p = loopback();
    p.MaxBytes = 5;
    auto out = call(config, json::object(), p);
    ASSERT_TRUE(out) << out.error().Message();
    EXPECT_EQ(*out, tc.want);
  }
}

// A registry and executor over a memory store, with HTTP tools plugged in as start-up does.
class HTTPToolExecutorTest : public ::testing::Test {
 protected:
  HTTPToolExecutorTest() {
    reg->SetHTTPHandlerFactory(NewHTTPHandler);
    exec = std::make_shared<Executor>(reg, grants, nullptr, nullptr, std::chrono::seconds(10), 5,
                                      cap.logger);
  }

  std::string add(const json& config, std::int64_t retries = 0) {
    Tool t = httpTool(config);
    t.Name = "http.t" + std::to_string(++count);
    t.Retry.MaxAttempts = retries;
    auto made = reg->Register(ctx, t);
    EXPECT_TRUE(made) << (made ? "" : made.error().Message());
    return t.Name;
  }

  // Saves t as a new record and as the replacement of stored: both must be refused with want.
  void expectRefusedAtSave(const Tool& t, const Tool& stored, const std::vector<FieldError>& want) {
    Tool replacement = t;
    replacement.Name = stored.Name;
    for (const auto& refused : {reg->Register(ctx, t), reg->Update(ctx, stored.ID, replacement)}) {
      ASSERT_FALSE(refused);
      const ValidationError* v = errors::As<ValidationError>(refused.error());
      ASSERT_NE(v, nullptr) << refused.error().Message();
      EXPECT_EQ(v->Errors, want);
    }
  }

  kuvo::Result<Result> run(const std::string& name) {
    return exec->Execute(ctx, {.Ref = name, .Input = json::object(), .Actor = "agent"});
  }

  Context ctx = Context::Background();
  std::shared_ptr<Repository> repo = NewMemoryRepo();
  std::shared_ptr<Registry> reg = NewRegistry(repo, nullptr);
  std::shared_ptr<GrantStore> grants =
      NewGrantStore(Policy{PermRead | PermWrite | PermExecute, false, false});
  log::Capture cap = log::NewCaptureLogger();
  std::shared_ptr<Executor> exec;
  int count = 0;
};

// /status/N answers N; /r/N redirects N times; /cut promises more than it sends.
FakeHttpServer statusServer() {
  return FakeHttpServer([](const HttpRequest& req, HttpResponseWriter& w) {
    if (req.path.starts_with("/status/")) return w.Reply(std::stoi(req.path.substr(8)), "{}");
    if (req.path.starts_with("/r/")) {
      int n = std::stoi(req.path.substr(3));
      if (n == 0) return w.Reply(200, "{}");
      w.SetHeader("Location", "/r/" + std::to_string(n - 1));
      return w.Reply(302, "");
    }
    w.SetHeader("Content-Length", "100");
    w.WriteHead(200);
    w.Write("only ten..");
    w.Drop();
  });
}

TEST_F(HTTPToolExecutorTest, FailuresAndRetries) {
  FakeHttpServer srv = statusServer();
  RefusingPort refusing;
  httpclient::Resolver two_addresses = [](const Context&, const std::string&) {
    return kuvo::Result<std::vector<httpclient::IPAddress>>(std::vector<httpclient::IPAddress>{
        *httpclient::IPAddress::Parse("93.184.216.34"),
        *httpclient::IPAddress::Parse("10.1.2.3")});
  };
  struct Case {
    std::string name;
    std::string url;
    HTTPPolicy policy;
    std::int64_t retries;
    std::string reason;  // empty: success
    Error sentinel;
    std::string detail;
    size_t requests;  // that reached the server
  };
  HTTPPolicy strict{.Enabled = true};
  HTTPPolicy resolving{.Enabled = true, .DefaultClient = newSafeHTTPClient(strict, two_addresses)};
  const std::string rejected = "uzak servis isteği reddetti (4xx)";
  const std::string failed = "tool hata döndürdü";
  const std::string blocked = "hedef adres güvenlik nedeniyle engellendi (iç ağ/özel adres)";
  const std::vector<Case> cases = {
      {"200", srv.BaseURL() + "/status/200", loopback(), 0, "", {}, "", 1},
      {"404 is not retried", srv.BaseURL() + "/status/404", loopback(), 2, rejected,
       ErrRemoteRejected, "HTTP 404", 1},
      {"304 is rejected", srv.BaseURL() + "/status/304", loopback(), 0, rejected,
       ErrRemoteRejected, "HTTP 304", 1},
      {"503 is retried", srv.BaseURL() + "/status/503", loopback(), 1, failed,
       ErrRemoteUnavailable, "HTTP 503", 2},
      {"500 is retried up to the limit", srv.BaseURL() + "/status/500", loopback(), 3, failed,
       ErrRemoteUnavailable, "HTTP 500", 4},
      {"two redirects by default", srv.BaseURL() + "/r/2", loopback(), 0, "", {}, "", 3},
      {"the third redirect is refused", srv.BaseURL() + "/r/3", loopback(), 2, failed,
       ErrRemoteUnavailable, "çok fazla yönlendirme", 3},
      {"refused connection is not retried", refusing.BaseURL() + "/", loopback(), 2, failed,
       ErrRemoteUnavailable, "connection refused", 0},
      {"cut body", srv.BaseURL() + "/cut", loopback(), 2, failed, ErrRemoteUnavailable,
       "gövde okunamadı: ", 1},
      {"loopback address", srv.BaseURL() + "/status/200", strict, 2, blocked, ErrBlockedTarget,
       ": 127.0.0.1 (127.0.0.1)", 0},
      {"a name with a private address", "http://mixed.example/", resolving, 0, blocked,
       ErrBlockedTarget, ": mixed.example (10.1.2.3)", 0},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    reg->SetHTTPPolicy(tc.policy);
    std::string name = add({{"url", tc.url}}, tc.retries);
    size_t before = srv.RequestCount();
    auto got = run(name);
    EXPECT_EQ(srv.RequestCount() - before, tc.requests);
    if (tc.reason.empty()) {
      ASSERT_TRUE(got) << got.error().Message();
      EXPECT_EQ(got->Output["status"], 200);
      continue;
    }
    ASSERT_FALSE(got);
    const FailedError* f = errors::As<FailedError>(got.error());
    ASSERT_NE(f, nullptr) << got.error().Message();
    EXPECT_EQ(f->Reason, tc.reason);
    EXPECT_TRUE(errors::Is(got.error(), tc.sentinel)) << got.error().Message();
    EXPECT_THAT(f->Unwrap().Message(), HasSubstr(tc.detail));
  }
}

TEST_F(HTTPToolExecutorTest, TurkishKeysAreSavedAndFilledInURLHeadersAndBody) {
  FakeHttpServer srv([](const HttpRequest&, HttpResponseWriter& w) { w.Reply(200, "{}"); });
  reg->SetHTTPPolicy(loopback());
  const std::string name =
      add({{"url", srv.BaseURL() + "/hava/{{şehir}}?ilce={{ ilçe }}&ad={{ ad soyad }}&g={{city}}"},
           {"method", "POST"},
           {"headers", {{"X-Kisi", "{{ ad soyad }} ({{ilçe}})"}}},
           {"bodyTemplate", R"({"sehir":"{{ şehir }}","ilce":"{{ilçe}}","ad":"{{ad soyad}}"})"}});
  auto got = exec->Execute(ctx, {.Ref = name,
                                 .Input = {{"şehir", "İzmir"},
                                           {"ilçe", "Çankaya & Keçiören"},
                                           {"ad soyad", "Ayşe Yılmaz"},
                                           {"city", "x"}},
                                 .Actor = "agent"});
  ASSERT_TRUE(got) << got.error().Message();
  ASSERT_EQ(srv.RequestCount(), 1u);
  const HttpRequest req = srv.Requests().front();
  EXPECT_EQ(req.target,
            "/hava/%C4%B0zmir?ilce=%C3%87ankaya%20%26%20Ke%C3%A7i%C3%B6ren"
            "&ad=Ay%C5%9Fe%20Y%C4%B1lmaz&g=x");
  EXPECT_EQ(req.Header("X-Kisi"), "Ayşe Yılmaz (Çankaya & Keçiören)");
  EXPECT_EQ(req.body, R"({"sehir":"İzmir","ilce":"Çankaya & Keçiören","ad":"Ayşe Yılmaz"})");
}

TEST_F(HTTPToolExecutorTest, RegistrationRefusesRequestsThatCouldBeSplit) {
  struct Case {
    json config;
    std::string field;
    std::string message;
  };
  const std::vector<Case> cases = {
      {{{"url", "http://h/"}, {"method", "GET /admin HTTP/1.1\r\nX:"}},
       "config.method",
       "geçersiz HTTP yöntemi"},
      {{{"url", "http://h/"}, {"method", "PO ST"}}, "config.method", "geçersiz HTTP yöntemi"},
      {{{"url", "http://h/"}, {"headers", {{"X-A\r\nX-B", "1"}}}},
       "config.headers",
       "başlıkta satır sonu olamaz"},
      {{{"url", "http://h/"}, {"headers", {{"X-A", "v\nX-B: 1"}}}},
       "config.headers",
       "başlıkta satır sonu olamaz"},
      {{{"url", "http://h/"}, {"headers", {{"X A", "1"}}}}, "config.headers",
       "geçersiz başlık adı"},
      {{{"url", "http://h/"}, {"headers", {{"X-A", std::string("1\0", 2)}}}},
       "config.headers",
       "başlıkta NUL karakteri olamaz"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.config.dump());
    Tool t = httpTool(tc.config);
    auto registered = reg->Register(ctx, t);
    ASSERT_FALSE(registered);
    const ValidationError* v = errors::As<ValidationError>(registered.error());
    ASSERT_NE(v, nullptr) << registered.error().Message();
    auto checked = reg->Validate(ctx, "", t);
    ASSERT_TRUE(checked);
    EXPECT_EQ(*checked, v->Errors);
    ASSERT_EQ(v->Errors.size(), 1u);
    EXPECT_EQ(v->Errors[0].Field, tc.field);
    EXPECT_THAT(v->Errors[0].Message, ::testing::StartsWith(tc.message));
  }
  // A tool of another kind keeps its configuration to itself, and an "http" record that cannot
  // run yet for want of a URL is still stored: it fails when resolved.
  Tool custom = httpTool({{"method", "PO ST"}});
  custom.Kind = "custom";
  EXPECT_TRUE(reg->Register(ctx, custom));
  Tool draft = httpTool({{"headers", {{"X", 1}}}});
  draft.Name = "my.draft";
  EXPECT_TRUE(reg->Register(ctx, draft));
}

// A member that no request could be read from is refused when the definition is checked or
// stored, by its field, as an unsendable URL is; every run of it would otherwise fail.
TEST_F(HTTPToolExecutorTest, MembersOfTheWrongTypeAreRefusedByTheirField) {
  struct Case {
    json config;
    std::vector<FieldError> errors;
  };
  const std::string url = "http://h.example/";
  const std::string header_value =
      "başlık değeri metin olmalı (sayı ve true/false da yazılabilir): ";
  const std::vector<Case> cases = {
      {{{"url", 5}}, {{"config.url", "metin olmalı"}}},
      {{{"url", url}, {"method", true}}, {{"config.method", "metin olmalı"}}},
      {{{"url", url}, {"bodyTemplate", json::object()}}, {{"config.bodyTemplate", "metin olmalı"}}},
      {{{"url", url}, {"result", json::array({"x"})}}, {{"config.result", "metin olmalı"}}},
      {{{"url", url}, {"headers", "x"}},
       {{"config.headers", "başlık adından değere bir nesne olmalı"}}},
      {{{"url", url}, {"headers", {{"X-A", json::object()}, {"X-B", json::array()}}}},
       {{"config.headers", header_value + "\"X-A\""},
        {"config.headers", header_value + "\"X-B\""}}},
      {{{"url", url}, {"secretHeaders", "x"}},
       {{"config.secretHeaders", "başlık adlarının listesi olmalı"}}},
      {{{"url", url}, {"secretHeaders", json::array({5})}},
       {{"config.secretHeaders", "başlık adlarının listesi olmalı"}}},
      // Every member that cannot be read is named, and the ones that can are still judged.
      {{{"url", "ftp://h.example/"}, {"method", 1}, {"result", false}},
       {{"config.method", "metin olmalı"},
        {"config.result", "metin olmalı"},
        {"config.url", "geçerli bir http:// veya https:// adresi olmalı"}}},
  };
  auto stored = reg->Register(ctx, httpTool({{"url", url}}));
  ASSERT_TRUE(stored) << stored.error().Message();
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.config.dump());
    Tool t = httpTool(tc.config);
    t.Name = "http.wrong";
    auto checked = reg->Validate(ctx, "", t);
    ASSERT_TRUE(checked);
    EXPECT_EQ(*checked, tc.errors);
    expectRefusedAtSave(t, *stored, tc.errors);
  }
  auto kept = reg->Get(ctx, stored->ID);
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->Config, (json{{"url", url}}));
}

// A header value written as a number or a boolean is stored as written and sent as its text.
TEST_F(HTTPToolExecutorTest, AHeaderValueWrittenAsANumberIsSentAsItsText) {
  FakeHttpServer srv([](const HttpRequest&, HttpResponseWriter& w) { w.Reply(200, "{}"); });
  reg->SetHTTPPolicy(loopback());
  const std::string name =
      add({{"url", srv.BaseURL() + "/h"}, {"headers", {{"X-Sayi", 5}, {"X-Acik", true}}}});
  auto got = run(name);
  ASSERT_TRUE(got) << got.error().Message();
  ASSERT_EQ(srv.RequestCount(), 1u);
  EXPECT_EQ(srv.Requests().front().Header("X-Sayi"), "5");
  EXPECT_EQ(srv.Requests().front().Header("X-Acik"), "true");
}

// The client writes a request's framing from the body it sends and the URL it connects to; a
// definition that names one of those headers, in any letter case, is refused by validate and at
// save, and nothing is stored.
TEST_F(HTTPToolExecutorTest, HeadersTheClientWritesAreRefusedWhenStored) {
  struct Case {
    std::string header;
    std::string named;  // empty: accepted
  };
  const std::vector<Case> cases = {
      {"Content-Length", "Content-Length"},
      {"content-length", "content-length"},
      {"HOST", "HOST"},
      {" Host ", "Host"},
      {"Transfer-Encoding", "Transfer-Encoding"},
      {"connection", "connection"},
      {"Keep-Alive", "Keep-Alive"},
      {"te", "te"},
      {"Trailer", "Trailer"},
      {"UPGRADE", "UPGRADE"},
      {"Proxy-Connection", "Proxy-Connection"},
      {"Content-Type", ""},
      {"X-Forwarded-Host", ""},
      {"Trailers", ""},
  };
  const std::string url = "http://h.example/";
  auto stored = reg->Register(ctx, httpTool({{"url", url}}));
  ASSERT_TRUE(stored) << stored.error().Message();
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.header);
    Tool t = httpTool({{"url", url},
                       {"method", "POST"},
                       {"bodyTemplate", "{{b}}"},
                       {"headers", {{tc.header, "{{v}}"}}}});
    t.Name = "http.framing";
    auto checked = reg->Validate(ctx, "", t);
    ASSERT_TRUE(checked);
    if (tc.named.empty()) {
      EXPECT_TRUE(checked->empty()) << checked->front().Message;
      continue;
    }
    const std::vector<FieldError> want = {
        {"config.headers",
         "istek çerçevesini istemci yazar; bu başlık verilemez: \"" + tc.named + "\""}};
    EXPECT_EQ(*checked, want);
    expectRefusedAtSave(t, *stored, want);
  }
  EXPECT_TRUE(errors::Is(reg->GetByName(ctx, "http.framing").error(), ErrNotFound));
  auto kept = reg->Get(ctx, stored->ID);
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->Config, (json{{"url", url}}));
}

// A record stored before that check still runs, framed by the client: the body's real length,
// the URL's host, and none of the other framing headers as the record wrote them. The body
// carries what a peer would read as a second request if the length were the input's.
TEST_F(HTTPToolExecutorTest, AStoredFramingHeaderIsNotSentAsWritten) {
  FakeHttpServer srv([](const HttpRequest&, HttpResponseWriter& w) { w.Reply(200, "{}"); });
  reg->SetHTTPPolicy(loopback());
  const std::string body = "{\"a\":1}GET /ikinci HTTP/1.1\r\nX: 1\r\n\r\n";
  const json input = {{"n", 7}, {"h", "other.example"}};
  const std::vector<std::pair<std::string, std::string>> headers = {
      {"Content-Length", "{{n}}"},
      {"content-length", "7"},
      {"HOST", "other.example"},
      {"Host", "{{h}}"},
      {"Transfer-Encoding", "chunked"},
      {"connection", "close"},
      {"Keep-Alive", "timeout=600"},
      {"TE", "trailers"},
      {"Trailer", "X-Son"},
      {"Upgrade", "h2c"},
      {"Proxy-Connection", "keep-alive"},
  };
  int n = 0;
  for (const auto& [name, value] : headers) {
    SCOPED_TRACE(name + ": " + value);
    Tool t = httpTool({{"url", srv.BaseURL() + "/h"},
                       {"method", "POST"},
                       {"bodyTemplate", body},
                       {"headers", {{name, value}, {"X-Kalan", "1"}}}});
    t.ID = "tool_framing" + std::to_string(++n);
    t.Name = "http.framing" + std::to_string(n);
    Normalize(t);
    ASSERT_FALSE(repo->Create(ctx, t));
    const size_t before = srv.RequestCount();
    auto got = exec->Execute(ctx, {.Ref = t.Name, .Input = input, .Actor = "agent"});
    ASSERT_TRUE(got) << got.error().Message();
    ASSERT_GT(srv.RequestCount(), before);
    const HttpRequest req = srv.Requests()[before];
    EXPECT_EQ(req.path, "/h");
    EXPECT_EQ(req.body, body);
    EXPECT_EQ(req.Header("Content-Length"), std::to_string(body.size()));
    EXPECT_EQ(req.Header("Host"), srv.BaseURL().substr(7));
    for (std::string_view other :
         {"Transfer-Encoding", "Connection", "Keep-Alive", "TE", "Trailer", "Upgrade",
          "Proxy-Connection"}) {
      EXPECT_EQ(req.Header(other), std::nullopt) << other;
    }
    EXPECT_EQ(req.Header("X-Kalan"), "1");
  }
}

// libcurl leaves out a header line whose value is only blanks; such a value is sent empty, as
// "" is, so the header still arrives.
TEST_F(HTTPToolExecutorTest, ABlankHeaderValueArrivesEmpty) {
  FakeHttpServer srv([](const HttpRequest&, HttpResponseWriter& w) { w.Reply(200, "{}"); });
  reg->SetHTTPPolicy(loopback());
  for (const std::string value : {"", "  ", "\t", " \t ", "{{b}}", "{{yok}}"}) {
    SCOPED_TRACE("\"" + value + "\"");
    const std::string name = add({{"url", srv.BaseURL() + "/h"}, {"headers", {{"X-Bos", value}}}});
    const size_t before = srv.RequestCount();
    auto got = exec->Execute(ctx, {.Ref = name, .Input = {{"b", " \t "}}, .Actor = "agent"});
    ASSERT_TRUE(got) << got.error().Message();
    ASSERT_EQ(srv.RequestCount(), before + 1);
    EXPECT_EQ(srv.Requests().back().Header("X-Bos"), "");
  }
}

// A URL that can never be sent is refused when the definition is stored, as it would be when
// the tool runs; placeholders where the rendered URL may differ from the template stay valid.
TEST_F(HTTPToolExecutorTest, DefinitionsWithUnsendableURLsAreRefusedWhenStored) {
  struct Case {
    std::string url;
    bool valid;
  };
  const std::vector<Case> cases = {
      {"https://api.example.com/hava/{{city}}?gun={{day}}#{{f}}", true},
      {" http://h.example:8080/{{p}} ", true},
      {"HTTP://h.example:1/", true},
      {"http://h.example:65535/", true},
      {"http://[::1]:8888/x", true},
      {"https://api.example.com/hava/{{şehir}}?ilce={{ ilçe }}&ad={{ ad soyad }}#{{ not }}", true},
      {"http://{{ kullanıcı adı }}:{{ şifre }}@h.example/", true},
      {"ftp://h.example/dosya", false},
      {"file:///etc/passwd", false},
      {"mailto:kim@h.example", false},
      {"http://h.example:99999/", false},
      {"http://h.example:65536/", false},
      {"http://h.example:0/", false},
      {"http://{{city}}.example.com/", false},
      {"http://h.example:{{port}}/", false},
      {"http://{{ şehir adı }}.example.com/", false},
      {"http://h.example:{{ kapı no }}/", false},
      // One placeholder from the user information to the path leaves no host behind it.
      {"http://{{x}@h.example/}}", false},
      {"/goreli/{{p}}", false},
      {"http:///yol", false},
      {"adres değil", false},
  };
  const FieldError bad_url{"config.url", "geçerli bir http:// veya https:// adresi olmalı"};
  auto stored = reg->Register(ctx, httpTool({{"url", "http://h.example/"}}));
  ASSERT_TRUE(stored) << stored.error().Message();
  int n = 0;
  std::string last_valid;
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.url);
    Tool t = httpTool({{"url", tc.url}, {"method", "POST"}});
    t.Name = "http.u" + std::to_string(++n);
    auto checked = reg->Validate(ctx, "", t);
    ASSERT_TRUE(checked);
    auto registered = reg->Register(ctx, t);
    Tool replacement = t;
    replacement.Name = stored->Name;
    auto replaced = reg->Update(ctx, stored->ID, replacement);
    auto handler = NewHTTPHandler(t, {.Enabled = true});
    if (tc.valid) {
      last_valid = tc.url;
      EXPECT_TRUE(checked->empty());
      EXPECT_TRUE(registered) << registered.error().Message();
      EXPECT_TRUE(replaced) << replaced.error().Message();
      EXPECT_TRUE(handler) << handler.error().Message();
      continue;
    }
    EXPECT_EQ(*checked, std::vector<FieldError>{bad_url});
    for (const auto* refused : {&registered, &replaced}) {
      ASSERT_FALSE(*refused);
      const ValidationError* v = errors::As<ValidationError>(refused->error());
      ASSERT_NE(v, nullptr) << refused->error().Message();
      EXPECT_EQ(v->Errors, std::vector<FieldError>{bad_url});
    }
    ASSERT_FALSE(handler);
    const ValidationError* v = errors::As<ValidationError>(handler.error());
    ASSERT_NE(v, nullptr) << handler.error().Message();
    EXPECT_EQ(v->Errors, std::vector<FieldError>{bad_url});
  }
  // The refused replacements left the record as the last accepted one made it.
  auto kept = reg->Get(ctx, stored->ID);
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->Config["url"], last_valid);
}

TEST(HTTPToolRedirectTest, SecretsStayWithTheirOrigin) {
  FakeHttpServer other([](const HttpRequest& req, HttpResponseWriter& w) {
    std::string seen;
    for (const char* name : {"Authorization", "X-Api-Key", "X-Session", "X-Trace"}) {
      if (req.Header(name)) seen += std::string(seen.empty() ? "" : ",") + name;
    }
    w.Reply(200, json{{"seen", seen}}.dump());
  }, "127.0.0.3");
  FakeHttpServer first([&](const HttpRequest&, HttpResponseWriter& w) {
    w.SetHeader("Location", other.BaseURL() + "/");
    w.Reply(307, "");
  }, "127.0.0.2");
  auto out = call({{"url", first.BaseURL() + "/"},
                   {"headers",
                    {{"Authorization", "Bearer {{t}}"},
                     {"x-api-key", "k"},
                     {"X-Session", "s"},
                     {"X-Trace", "1"}}},
                   {"secretHeaders", {"X-API-KEY", "x-session"}}},
                  {{"t", "secret"}}, loopback());
  ASSERT_TRUE(out) << out.error().Message();
  EXPECT_EQ((*out)["json"]["seen"], "X-Trace");
  // The first hop did get them.
  EXPECT_EQ(first.Requests().at(0).Header("X-Api-Key"), "k");
}

TEST(WebClientsTest, SafeClientFollowsFiveRedirectsAndPinnedClientOnlyItsHost) {
  FakeHttpServer srv = statusServer();
  auto safe = NewSafeClient(true, std::chrono::seconds(5));
  auto ok = safe->Do(Context::Background(), {.url = srv.BaseURL() + "/r/5"});
  ASSERT_TRUE(ok) << ok.error().Message();
  auto sixth = safe->Do(Context::Background(), {.url = srv.BaseURL() + "/r/6"});
  ASSERT_FALSE(sixth);
  EXPECT_THAT(sixth.error().Message(), HasSubstr("çok fazla yönlendirme"));

  auto strict = NewSafeClient(false, std::chrono::seconds(5));
  auto refused = strict->Do(Context::Background(), {.url = srv.BaseURL() + "/status/200"});
  ASSERT_FALSE(refused);
  EXPECT_TRUE(errors::Is(refused.error(), ErrBlockedTarget));

  const std::string pinned_host = PinnedHost(" " + srv.BaseURL() + "/search ");
  EXPECT_EQ(pinned_host, "127.0.0.1:" + std::to_string(srv.Port()));
  auto pinned = NewPinnedClient({pinned_host}, {});
  auto reached = pinned->Do(Context::Background(), {.url = srv.BaseURL() + "/status/200"});
  ASSERT_TRUE(reached) << reached.error().Message();
  RefusingPort elsewhere;
  auto away = pinned->Do(Context::Background(), {.url = elsewhere.BaseURL() + "/"});
  ASSERT_FALSE(away);
  EXPECT_TRUE(errors::Is(away.error(), ErrBlockedTarget));
  EXPECT_THAT(away.error().Message(),
              HasSubstr(ErrBlockedTarget.Message() + ": 127.0.0.1:" +
                        std::to_string(elsewhere.Port()) + " (izinli arama adresi değil)"));
}

}  // namespace
}  // namespace kuvo::tool
