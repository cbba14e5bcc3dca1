/*
 * Pins down the error texts, the lookup of tool support and the JSON forms of the records, without
 * any backend: the two stub providers only return empty values. Encoded records are compared with
 * literal text, so key order, nulls and the way numbers are written are all part of what is
 * checked. Decoding tests use ASSERT_FALSE because an Error converts to true when it holds a
 * failure.
 */
#include "internal/llm/llm.hpp"

#include <gtest/gtest.h>

#include "pkg/json/json.hpp"

namespace kuvo::llm {
namespace {

TEST(ProviderErrorTest, TextWithAndWithoutStatus) {
  struct Case {
    int status;
    const char* want;
  };
  for (const auto& tc : std::vector<Case>{{503, "ollama: HTTP 503: model yükleniyor"},
                                          {0, "ollama: model yükleniyor"}}) {
    Error err = NewProviderError("ollama", tc.status, "model yükleniyor");
    EXPECT_EQ(err.Message(), tc.want);
    // Looked up through a Wrap layer, so a caller that adds its own context must not hide the
    // typed error.
    const ProviderError* pe = errors::As<ProviderError>(errors::Wrap(err, "ajan"));
    ASSERT_NE(pe, nullptr);
    EXPECT_EQ(pe->Provider, "ollama");
    EXPECT_EQ(pe->StatusCode, tc.status);
    EXPECT_EQ(pe->Message, "model yükleniyor");
    EXPECT_EQ(pe->Text(), tc.want);
  }
}

TEST(ArgsErrorTest, TextAndUnwrap) {
  Error cause = errors::New("unexpected end of JSON input");
  Error err = NewArgsError("{\"a\":", cause);
  EXPECT_EQ(err.Message(), "llm: tool argümanları okunamadı: unexpected end of JSON input");
  // SameAs checks for the very same error rather than equal text, here in the cause and below in
  // the stored Err.
  EXPECT_TRUE(err.Cause().SameAs(cause));
  const ArgsError* ae = errors::As<ArgsError>(err);
  ASSERT_NE(ae, nullptr);
  EXPECT_EQ(ae->Raw, "{\"a\":");
  EXPECT_TRUE(ae->Err.SameAs(cause));
}

// Implements what Provider requires and leaves ToolProvider out, so the cast has to come back
// null.
class PlainProvider : public Provider {
 public:
  Generation Generate(const Context&, const Request&) override { return {}; }
  Generation GenerateStream(const Context&, const Request&, const DeltaFunc&) override {
    return {};
  }
  kuvo::Result<std::vector<ModelInfo>> ListModels(const Context&) override {
    return std::vector<ModelInfo>{};
  }
  std::string Name() const override { return "plain"; }
};

// Adds ToolProvider as a second base beside Provider, the layout the sideways cast must find.
class ToolCapableProvider : public PlainProvider, public ToolProvider {
 public:
  Generation GenerateStreamWithTools(const Context&, const Request&, const std::vector<ToolSpec>&,
                                     const DeltaFunc&) override {
    return {};
  }
};

TEST(SupportsToolCallingTest, OnlyProvidersWithNativeToolCalls) {
  // Both objects are held as Provider pointers, so only their run-time class can tell them apart.
  std::shared_ptr<Provider> plain = std::make_shared<PlainProvider>();
  std::shared_ptr<Provider> tools = std::make_shared<ToolCapableProvider>();
  EXPECT_EQ(SupportsToolCalling(plain), nullptr);
  EXPECT_EQ(SupportsToolCalling(plain.get()), nullptr);
  EXPECT_NE(SupportsToolCalling(tools), nullptr);
  EXPECT_NE(SupportsToolCalling(tools.get()), nullptr);
}

TEST(JSONTest, ToolSpecKeysAndEmptySchemaLeftOut) {
  ToolSpec bare{"saat", "", nlohmann::json::object()};
  // An empty description is still written; only the empty schema drops its key.
  EXPECT_EQ(json::Encode(nlohmann::ordered_json(bare)), R"({"name":"saat","description":""})");
  // The inner {} builds a JSON null, not an empty object, hence "properties":null below. The
  // schema's keys come out sorted, "properties" before "type", whatever their order here.
  ToolSpec full{"hava", "Hava durumu", {{"type", "object"}, {"properties", {}}}};
  EXPECT_EQ(json::Encode(nlohmann::ordered_json(full)),
            R"({"name":"hava","description":"Hava durumu",)"
            R"("inputSchema":{"properties":null,"type":"object"}})");

  ToolSpec back;
  ASSERT_FALSE(FromJSON(nlohmann::json::parse(R"({"NAME":"hava","inputSchema":{"n":1}})"), back));
  EXPECT_EQ(back.Name, "hava");
  EXPECT_TRUE(back.InputSchema["n"].is_number_integer());
}

TEST(JSONTest, ToolCallArgumentsKeepTheirIntegers) {
  // The first number is 2^53 + 1, which a double would round to 9007199254740992; the second is
  // 2^64 - 1, too large for int64. A detour through either type would change the text.
  auto text = json::Parse(
      R"({"Name":"kaydet","Arguments":{"a":9007199254740993,"b":[18446744073709551615]}})");
  ASSERT_TRUE(text);
  ToolCall back;
  ASSERT_FALSE(FromJSON(*text, back));
  EXPECT_EQ(json::Encode(back.Arguments), R"({"a":9007199254740993,"b":[18446744073709551615]})");
}

TEST(JSONTest, ToolCallsAreEqualWhenTheirNumbersHoldTheSameValues) {
  // The parse result is dereferenced unchecked, so args must be valid JSON.
  auto call = [](const char* args) { return ToolCall{"kaydet", *json::Parse(args)}; };
  EXPECT_EQ(call(R"({"a":1,"b":[2]})"), call(R"({"b":[2.0],"a":1.0})"));
  // As doubles these two would be equal, so the comparison must not convert them.
  EXPECT_NE(call(R"({"a":9007199254740993})"), call(R"({"a":9007199254740992})"));
  // The two share the same 64 bits and differ only in sign handling.
  EXPECT_NE(call(R"({"a":18446744073709551615})"), call(R"({"a":-1})"));
  EXPECT_NE(call("{}"), (ToolCall{"hava", nlohmann::json::object()}));
}

TEST(JSONTest, AbsentAndZeroTemperatureStayDistinct) {
  Options absent;
  Options zero;
  zero.Temperature = 0.0;
  EXPECT_EQ(json::Encode(nlohmann::ordered_json(absent)),
            R"({"Temperature":null,"TopP":null,"MaxTokens":0,"ContextSize":0})");
  EXPECT_EQ(json::Encode(nlohmann::ordered_json(zero)),
            R"({"Temperature":0,"TopP":null,"MaxTokens":0,"ContextSize":0})");

  Options back;
  // Lower-case keys must match too, and a null TopP must leave the option absent.
  ASSERT_FALSE(FromJSON(nlohmann::json::parse(R"({"temperature":0,"topp":null})"), back));
  ASSERT_TRUE(back.Temperature.has_value());
  EXPECT_EQ(*back.Temperature, 0.0);
  EXPECT_FALSE(back.TopP.has_value());
}

TEST(JSONTest, RequestRoundTripsAndWrongTypesFail) {
  Request req{"m", {{"system", "Sen bir asistansın."}, {"user", "Merhaba"}}, {0.2, {}, 100, 0}};
  nlohmann::ordered_json j = req;
  Request back;
  ASSERT_FALSE(FromJSON(nlohmann::json::parse(json::Encode(j)), back));
  EXPECT_EQ(back.Model, "m");
  EXPECT_EQ(back.Messages, req.Messages);
  EXPECT_EQ(back.Options, req.Options);

  // Each text trips a different check: Messages not an array, an item that is not an object,
  // Options not an object, a Model that is not a string, and a top level that is an array.
  for (const char* bad : {R"({"Messages":{}})", R"({"Messages":[1]})", R"({"Options":[]})",
                          R"({"Model":5})", R"([])"}) {
    Request r;
    EXPECT_TRUE(FromJSON(nlohmann::json::parse(bad), r)) << bad;
  }
}

}  // namespace
}  // namespace kuvo::llm
