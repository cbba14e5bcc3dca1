/*
 * Calls the request builders, stream line readers, argument parser and retry helpers straight,
 * with no server, and compares what they return with expected bytes, values or durations. Request
 * bodies are compared as text, so the order of keys counts as much as their values. Two tests
 * check one route against another: the builders against a body made as a JSON value by
 * encodedAsAValue, and readCommonStreamLine against readStreamLine, both brought into a
 * LineReading first. The retry functions take the current time as an argument, so header dates can
 * be tested against a fixed clock.
 */
#include "internal/llm/ollama/wire.hpp"

#include <gtest/gtest.h>

#include "pkg/httpproto/httpproto.hpp"
#include "pkg/json/json.hpp"
#include "pkg/unicode/unicode.hpp"

namespace kuvo::ollama {
namespace {

using namespace std::chrono_literals;
using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using std::chrono::seconds;

// The request's own model stays empty, because the builders take the model name as a separate
// argument; the "m" in the expected bodies comes from there.
llm::Request userSays(std::string text, llm::Options opts = {}) {
  return {"", {{"user", std::move(text)}}, opts};
}

TEST(BuildRequestTest, OptionsAndKeepAlive) {
  // A temperature set to 0 is not the same as one never set: this one must give "temperature":0,
  // while the case with nothing to send has no such key.
  llm::Options zero_temp;
  zero_temp.Temperature = 0.0;
  llm::Options all;
  all.Temperature = 0.7;
  all.TopP = 0.9;
  all.MaxTokens = 256;
  all.ContextSize = 4096;
  struct Case {
    const char* name;
    llm::Options opts;
    Tunables t;
    const char* want;
  };
  // Tunables are given in field order: keep_alive, max_context, num_gpu, num_batch, num_thread. So
  // {"5m", 131072, 20, 512, 8} must come out as num_gpu 20, num_batch 512 and num_thread 8. In
  // that last case the request's 4096 also replaces the client's 131072, and MaxTokens 256 goes
  // out as num_predict.
  const std::vector<Case> cases = {
      {"only the client's context", {}, {"", 131072, 0, 0, 0},
       R"({"model":"m","messages":[{"role":"user","content":"selam"}],"stream":true,)"
       R"("options":{"num_ctx":131072}})"},
      {"nothing to send", {}, {"", 0, 0, 0, 0},
       R"({"model":"m","messages":[{"role":"user","content":"selam"}],"stream":true})"},
      {"zero temperature is sent", zero_temp, {},
       R"({"model":"m","messages":[{"role":"user","content":"selam"}],"stream":true,)"
       R"("options":{"temperature":0}})"},
      {"keep-alive", {}, {"30m", 0, 0, 0, 0},
       R"({"model":"m","messages":[{"role":"user","content":"selam"}],"stream":true,)"
       R"("keep_alive":"30m"})"},
      {"everything, keys sorted", all, {"5m", 131072, 20, 512, 8},
       R"({"model":"m","messages":[{"role":"user","content":"selam"}],"stream":true,)"
       R"("options":{"num_batch":512,"num_ctx":4096,"num_gpu":20,"num_predict":256,)"
       R"("num_thread":8,"temperature":0.7,"top_p":0.9},"keep_alive":"5m"})"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    EXPECT_EQ(buildRequest("m", userSays("selam", tc.opts), tc.t), tc.want);
  }
}

TEST(BuildRequestTest, MessagesKeepRoleContentAndOrder) {
  // Default Tunables and options add nothing, so the body ends right after "stream" and only the
  // messages are under test.
  llm::Request req{"", {{"system", "kural"}, {"user", "soru"}, {"assistant", "cevap"}}, {}};
  EXPECT_EQ(buildRequest("m", req, {}),
            R"({"model":"m","messages":[{"role":"system","content":"kural"},)"
            R"({"role":"user","content":"soru"},{"role":"assistant","content":"cevap"}],)"
            R"("stream":true})");
}

TEST(BuildToolRequestTest, ToolsAndNoKeepAlive) {
  // The first tool has no description and an empty schema, and both keys must be missing from its
  // function object. The second one's schema comes out with "required" before "type", since
  // nlohmann::json keeps object keys sorted whatever order they were written in.
  std::vector<llm::ToolSpec> tools = {
      {"saat", "", nlohmann::json::object()},
      {"hava", "Hava durumu", {{"type", "object"}, {"required", {"il"}}}},
  };
  // A keep-alive is set here so that its absence from both expected bodies proves something.
  Tunables t{"30m", 8192, 0, 0, 0};
  EXPECT_EQ(buildToolRequest("m", userSays("selam"), tools, t),
            R"({"model":"m","messages":[{"role":"user","content":"selam"}],"stream":true,)"
            R"("tools":[{"type":"function","function":{"name":"saat"}},)"
            R"({"type":"function","function":{"name":"hava","description":"Hava durumu",)"
            R"("parameters":{"required":["il"],"type":"object"}}}],"options":{"num_ctx":8192}})");
  // With an empty tool list the "tools" key is left out altogether, not sent as [].
  EXPECT_EQ(buildToolRequest("m", userSays("selam"), {}, t),
            R"({"model":"m","messages":[{"role":"user","content":"selam"}],"stream":true,)"
            R"("options":{"num_ctx":8192}})");
}

// The request bodies as they were built before they were written straight as bytes: a JSON
// value in field order, then the encoder.
std::string encodedAsAValue(const std::string& model, const llm::Request& req,
                            const std::vector<llm::ToolSpec>* tools, const Tunables& t) {
  using OJson = nlohmann::ordered_json;
  // Made an array from the start: a default JSON value is null, and a conversation without
  // messages has to encode as [].
  OJson messages = OJson::array();
  for (const auto& m : req.Messages) {
    messages.push_back(OJson{{"role", m.Role}, {"content", m.Content}});
  }
  OJson body = {{"model", model}, {"messages", messages}, {"stream", true}};
  // A null pointer stands for the plain chat request, while a pointer to an empty list is a tool
  // request with no tools. Both lack "tools", but they differ in keep_alive below.
  if (tools != nullptr && !tools->empty()) {
    OJson list = OJson::array();
    for (const auto& spec : *tools) {
      OJson fn = {{"name", spec.Name}};
      if (!spec.Description.empty()) fn["description"] = spec.Description;
      // empty() is true for null, {} and [] alike, so all three leave "parameters" out; a schema
      // that is a plain string is not empty and is written. Copying into the ordered type keeps
      // the sorted order the schema already has.
      if (!spec.InputSchema.empty()) fn["parameters"] = OJson(spec.InputSchema);
      list.push_back(OJson{{"type", "function"}, {"function", std::move(fn)}});
    }
    body["tools"] = std::move(list);
  }
  // optionMap returns sorted keys and the copy keeps that order, so only the body's own keys
  // follow insertion order.
  if (auto opts = optionMap(req.Options, t); !opts.empty()) body["options"] = OJson(opts);
  if (tools == nullptr && !t.keep_alive.empty()) body["keep_alive"] = t.keep_alive;
  return json::Encode(body);
}

TEST(BuildToolRequestTest, BytesAreTheEncodersWithAndWithoutPreparedSchemas) {
  // Quotes, a backslash, HTML signs, control bytes, U+2028 and two bytes that are not UTF-8: the
  // text where hand-written output would most easily part from json::Encode.
  const std::string awkward = "tırnak \" ters \\ <b>&amp; \n\t\x01 \xe2\x80\xa8 bozuk \xff\xfe son";
  // The numbers cover a fraction, a large exponent, a whole double (3.0), a negative integer and
  // 18446744073709551615, which fits only an unsigned 64-bit integer. Keys and enum values hold
  // non-ASCII text and angle brackets too, so escaping is checked in nested places.
  const nlohmann::json rich = {
      {"type", "object"},
      {"properties",
       {{"şehir", {{"type", "string"}, {"description", awkward}, {"enum", {"İzmir", "<x>"}}}},
        {"oran", {{"type", "number"}, {"minimum", 0.1}, {"maximum", 1e21}, {"default", 3.0}}},
        {"adet", {{"type", "integer"}, {"minimum", -5}, {"maximum", 18446744073709551615u}}},
        {"bayrak", {{"type", "boolean"}, {"default", false}}},
        {"boş", {{"default", nullptr}, {"items", nlohmann::json::array()}}}}},
      {"required", {"şehir"}},
      {"additionalProperties", false}};
  // The last list mixes every kind of schema the builder must tell apart: a filled object, an
  // empty object, null, a string and an empty array.
  const std::vector<llm::ToolSpec> lists[] = {
      {},
      {{"saat", "", nlohmann::json::object()}},
      {{"hava", "Hava durumu", {{"type", "object"}, {"required", {"il"}}}},
       {"saat", "", nlohmann::json::object()},
       {"garip", awkward, rich},
       {awkward, "", nullptr},
       {"metin", "şema bir metin", "string"},
       {"boş dizi", "", nlohmann::json::array()}},
  };
  // The last conversation has no messages at all, and the second one has an assistant message with
  // empty content, which must still be written.
  const std::vector<llm::Message> conversations[] = {
      {{"user", "selam"}},
      {{"system", "Kurallar:\n- <kısa> & \"net\" ol\n"},
       {"user", awkward},
       {"assistant", ""},
       {"user", "Emoji 😀 ve \u2029 ayırıcı"}},
      {},
  };
  llm::Options all;
  all.Temperature = 0.7;
  all.TopP = 0.9;
  all.MaxTokens = 256;
  all.ContextSize = 4096;
  const Tunables tunables[] = {{"", 0, 0, 0, 0}, {"5m", 131072, 20, 512, 8}};
  const llm::Options options[] = {{}, all};

  int checked = 0;
  for (const auto& tools : lists) {
    std::vector<llm::ToolSpec> prepared = tools;
    // Only the copy gets encoded schemas, so the same tools can go through both the encoding path
    // and the copying path and be held to one expected text.
    for (auto& spec : prepared) {
      spec.EncodedSchema = std::make_shared<const std::string>(json::Encode(spec.InputSchema));
    }
    for (const auto& messages : conversations) {
      for (const auto& t : tunables) {
        for (const auto& opts : options) {
          SCOPED_TRACE(::testing::Message() << "case " << checked);
          const llm::Request req{"", messages, opts};
          // Built from the tools without prepared schemas and used for both calls below: preparing
          // a schema may save work but must not change a byte.
          const std::string want = encodedAsAValue("model \"x\"", req, &tools, t);
          EXPECT_EQ(buildToolRequest("model \"x\"", req, tools, t), want);
          EXPECT_EQ(buildToolRequest("model \"x\"", req, prepared, t), want);
          // The plain request takes no tools, so its expected body is built with a null tool list,
          // which also brings keep_alive back in.
          EXPECT_EQ(buildRequest("model \"x\"", req, t),
                    encodedAsAValue("model \"x\"", req, nullptr, t));
          ++checked;
        }
      }
    }
  }
  // 3 tool lists, 3 conversations, 2 sets of tunables and 2 of options make 36 rounds. The count
  // fails the test if a loop is cut short or one of the lists changes size unnoticed.
  EXPECT_EQ(checked, 3 * 3 * 2 * 2);
}

TEST(BuildToolRequestTest, PreparedSchemaBytesAreCopiedAsTheyStand) {
  // The prepared text has a member the schema itself lacks, so the output shows which of the two
  // was used.
  llm::ToolSpec spec{"hava", "", {{"type", "object"}}};
  spec.EncodedSchema = std::make_shared<const std::string>(R"({"type":"object","hazır":1})");
  EXPECT_EQ(buildToolRequest("m", userSays("selam"), {spec}, {}),
            R"({"model":"m","messages":[{"role":"user","content":"selam"}],"stream":true,)"
            R"("tools":[{"type":"function","function":{"name":"hava",)"
            R"("parameters":{"type":"object","hazır":1}}}]})");
  // An empty schema is left out whatever was prepared for it.
  spec.InputSchema = nlohmann::json::object();
  // The prepared text is still set here, so the missing "parameters" shows that emptiness is
  // judged by InputSchema and not by EncodedSchema.
  EXPECT_EQ(buildToolRequest("m", userSays("selam"), {spec}, {}),
            R"({"model":"m","messages":[{"role":"user","content":"selam"}],"stream":true,)"
            R"("tools":[{"type":"function","function":{"name":"hava"}}]})");
}

// What readStreamLine gives, or its error, for the line as the client trims it.
struct LineReading {
  // An owned copy, since the chunk's content is only a view into the line or into the chunk.
  std::string content;
  bool done = false;
  std::string done_reason;
  int prompt_eval_count = 0;
  int eval_count = 0;
  std::string error;
  // Only the presence of tool calls is compared, not what they hold.
  bool has_tool_calls = false;
  // The error's message; empty when the line was read.
  std::string failure;

  friend bool operator==(const LineReading&, const LineReading&) = default;
  // Lets a failed comparison print both readings. The content goes through PrintToString so that
  // control characters and broken bytes show up in the output.
  friend std::ostream& operator<<(std::ostream& os, const LineReading& r) {
    return os << "content=" << ::testing::PrintToString(r.content) << " done=" << r.done
              << " reason=" << r.done_reason << " counts=" << r.prompt_eval_count << "/"
              << r.eval_count << " error=" << r.error << " calls=" << r.has_tool_calls
              << " failure=" << r.failure;
  }
};

// Takes the chunk by reference because its views may point into itself. After an error the fields
// may be half filled, so all of them are reset and only the message is left to compare.
LineReading readingOf(const StreamChunk& c, const Error& err) {
  LineReading r{std::string(c.content), c.done,       c.done_reason,         c.prompt_eval_count,
                c.eval_count,           c.error,      c.tool_calls != nullptr, ""};
  if (err) {
    r = LineReading{};
    r.failure = err.Message();
  }
  return r;
}

// The general reader sets the expected reading for each line. The quick reader must accept exactly
// the lines marked common, and what it accepts must read the same; for a refused line its chunk is
// not looked at.
TEST(StreamLineTest, CommonLinesReadAsTheJSONReaderReadsThem) {
  struct Case {
    std::string line;
    bool common;                   // read without building a JSON value
    const char* content = nullptr;  // when given, the content expected
  };
  const std::string head = R"({"model":"bench","created_at":"2026-01-01T00:00:00Z",)";
  // Takes the content as a JSON literal with its quotes, so a case can spell out the escapes or
  // raw bytes it wants on the wire.
  auto piece = [&](std::string content_literal) {
    return head + R"("message":{"role":"assistant","content":)" + content_literal +
           R"(},"done":false})";
  };
  const std::vector<Case> cases = {
      {piece(R"("Merhaba")"), true, "Merhaba"},
      {piece(R"("")"), true, ""},
      {piece("\"Çalışkan öğrenci ığdır\""), true, "Çalışkan öğrenci ığdır"},
      {piece(R"("satır\nsonu \"tırnak\" \\ \/ \t \b \f \r")"), true,
       "satır\nsonu \"tırnak\" \\ / \t \b \f \r"},
      {piece(R"("\u003cb\u003e \u0026 \u00e7 \u011f")"), true, "<b> & ç ğ"},
      {piece(R"("sonda ters \\")"), true, "sonda ters \\"},
      {piece(R"("\"")"), true, "\""},
      {piece(R"("\ud83d\ude00 çift")"), true, "😀 çift"},
      {piece(R"("yalnız \ud83d sonra")"), true, "yalnız \xef\xbf\xbd sonra"},
      {piece(R"("ters \ude00 \ud83d\u0041")"), true, "ters \xef\xbf\xbd \xef\xbf\xbd" "A"},
      {piece("\"bozuk \xff \xc3 \xe2\x82 bayt\""), true, nullptr},
      {piece("\"fazla uzun \xf0\x9f\x98\x80\x80\""), true, nullptr},
      {piece(R"("\u2028 \u2029")"), true, "\u2028 \u2029"},
      {R"({"done":false,"message":{"content":"ters sıra","role":"assistant"},"model":"m"})", true,
       "ters sıra"},
      {R"({ "model" : "m" , "message" : { "role" : "assistant" , "content" : "boşluk" } ,)"
       "\t\"done\"\r:\nfalse }",
       true, "boşluk"},
      {R"({"message":{"role":"assistant","content":"bitti"},"done":true})", true, "bitti"},
      {R"({"message":{"content":"yalın"}})", true, "yalın"},
      {R"({"done":false})", true, ""},
      {R"({"model":"m\u0041","message":{"role":"assistant","content":"x"},"done":false})", false},
      {R"({"model":"m","created_at":"t\"","message":{"content":"x"},"done":false})", false},
      {R"({"message":{"role":"assistant","content":"x","tool_calls":[{"function":)"
       R"({"name":"hava","arguments":{"il":"Ankara"}}}]},"done":false})",
       false, "x"},
      {R"({"message":{"role":"assistant","content":"x","tool_calls":null},"done":false})", false},
      {R"({"message":{"role":"assistant","content":""},"done":true,"done_reason":"stop",)"
       R"("total_duration":1000000,"prompt_eval_count":10,"eval_count":200})",
       false, ""},
      {R"({"error":"model bulunamadı"})", false},
      {R"({"message":{"content":"bir","content":"iki"},"done":false})", false, "iki"},
      {R"({"done":true,"done":false})", false},
      {R"({"message":{"Content":"büyük harf"},"done":false})", false, "büyük harf"},
      {R"({"Done":true,"message":{"content":"x"}})", false, "x"},
      {R"({"message":null,"done":false})", false},
      {R"({"message":{},"done":false})", false},
      {R"({"message":{"role":"assistant","content":null},"done":false})", false},
      {R"({"message":{"role":"assistant","content":5},"done":false})", false},
      {R"({"message":{"role":1,"content":"x"},"done":false})", false},
      {R"({"message":"metin","done":false})", false},
      {R"({"model":5,"message":{"content":"x"}})", false},
      {R"({"message":{"content":"x"},"done":"false"})", false},
      {R"({"message":{"content":"x"},"done":falsey})", false},
      {R"({"message":{"content":"x"},"done":fals})", false},
      {R"({"message":{"content":"kötü \x kaçış"},"done":false})", false},
      {R"({"message":{"content":"eksik \u12"},"done":false})", false},
      {"{\"message\":{\"content\":\"denetim \x01 karakteri\"},\"done\":false}", false},
      {R"({"message":{"content":"x"},"done":false}})", false},
      {R"({"message":{"content":"x"},"done":false}{"done":true})", false},
      {R"({"message":{"content":"x"},"done":false,})", false},
      {R"({"message":{"content":"x"} "done":false})", false},
      {R"({"message":{"content":"x\"},"done":false})", false},
      {R"({"message":{"content":"x"},"done":false)", false},
      {R"({})", false},
      {R"({"message":{"content":"x"},"done":false})" "\r", false, "x"},
      {" \t" R"({"message":{"content":"x"},"done":false})", false, "x"},
      {"\xc2\xa0" R"({"message":{"content":"x"},"done":false})" "\xc2\x85", false, "x"},
      {"null", false},
      {"[1]", false},
      {"{", false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.line);
    StreamChunk general;
    // Only the general reader gets the trimmed line. The quick one is given the line as it stands,
    // which is why the cases with outer white space, U+00A0 and U+0085 among it, are marked as
    // refused. The string has a name because the chunk's content may point into it.
    const std::string trimmed = unicode::TrimSpace(tc.line);
    const Error err = readStreamLine(trimmed, general);
    const LineReading want = readingOf(general, err);
    // Expected content also means that the line has to be read without error, so a failure is
    // reported before the contents are compared.
    if (tc.content != nullptr) {
      EXPECT_EQ(want.failure, "");
      EXPECT_EQ(want.content, tc.content);
    }
    StreamChunk common;
    const bool read = readCommonStreamLine(tc.line, common);
    EXPECT_EQ(read, tc.common);
    if (read) {
      EXPECT_EQ(readingOf(common, {}), want);
    }
  }
}

TEST(StreamLineTest, InvalidUTF8InTheContentIsReplacedByteByByte) {
  // The literal is split after some escapes because a hex escape takes in every hex digit that
  // follows: "\xffb" would be one escape, not a byte and the letter b.
  const std::string line =
      "{\"message\":{\"content\":\"a\xff" "b\xc3\xe2\x82" "c\xed\xa0\x80" "d\"},\"done\":false}";
  StreamChunk chunk;
  ASSERT_TRUE(readCommonStreamLine(line, chunk));
  // One U+FFFD for each bad byte, not one for each broken sequence: \xff gives one, the cut-off
  // \xc3 and \xe2\x82 give three, and \xed\xa0\x80, an encoded surrogate, gives three more.
  EXPECT_EQ(chunk.content, "a\xef\xbf\xbd" "b\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"
                           "c\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd" "d");
}

TEST(BuildEmbedRequestTest, FixedContextOnlyWithAClientMaximum) {
  // The spaces around the input are kept, and without a client maximum there is no "options" key.
  EXPECT_EQ(json::Encode(buildEmbedRequest("e", "  metin ", {"", 0, 0, 0, 0})),
            R"({"model":"e","input":"  metin "})");
  // The maximum only switches the options on: 512 is sent and not 131072, and the num_gpu of 4 is
  // left out as well.
  EXPECT_EQ(json::Encode(buildEmbedRequest("e", "metin", {"30m", 131072, 4, 0, 0})),
            R"({"model":"e","input":"metin","keep_alive":"30m","options":{"num_ctx":512}})");
}

TEST(ParseArgumentsTest, ObjectsAndSerialisedObjects) {
  // The 2.0 is equal to an integer 2, because nlohmann::json compares numbers by value. That is
  // why the loop also checks the kind of number.
  const nlohmann::json want = {{"il", "Ankara"}, {"gun", 2.0}};
  for (const char* raw : {R"({"il":"Ankara","gun":2})", R"("{\"il\":\"Ankara\",\"gun\":2}")",
                          R"( "{ \"gun\": 2, \"il\": \"Ankara\" }" )"}) {
    SCOPED_TRACE(raw);
    auto m = parseArguments(std::string_view(raw));
    ASSERT_TRUE(m) << m.error().Message();
    EXPECT_EQ(*m, want);
    EXPECT_TRUE((*m)["gun"].is_number_integer());
  }
  // An integer comes out as the model wrote it, one a double cannot hold included.
  for (const char* raw : {R"({"a":9007199254740993,"b":[18446744073709551615,-9223372036854775808]})",
                          R"("{\"a\":9007199254740993,\"b\":[18446744073709551615,-9223372036854775808]}")"}) {
    SCOPED_TRACE(raw);
    auto m = parseArguments(std::string_view(raw));
    ASSERT_TRUE(m) << m.error().Message();
    // Compared as text, where each digit counts: read as a double, 9007199254740993 (2^53 + 1)
    // would come out as 9007199254740992.
    EXPECT_EQ(json::Encode(*m),
              R"({"a":9007199254740993,"b":[18446744073709551615,-9223372036854775808]})");
  }
  // The last one is a string whose text is null, so the rule for null holds inside a string too.
  for (const char* empty : {"", "  ", "null", R"("null")"}) {
    SCOPED_TRACE(empty);
    auto m = parseArguments(std::string_view(empty));
    ASSERT_TRUE(m) << m.error().Message();
    EXPECT_EQ(*m, nlohmann::json::object());
  }
  auto absent = parseArguments(static_cast<const nlohmann::json*>(nullptr));
  ASSERT_TRUE(absent);
  EXPECT_EQ(*absent, nlohmann::json::object());
}

TEST(ParseArgumentsTest, AnythingElseIsAnArgsError) {
  struct Case {
    const char* raw;
    // The text the error keeps: trimmed, and for a string its unescaped contents, so " 42 " is
    // kept as 42.
    const char* want_raw;
    // Null when the wording of the inner error is not pinned down.
    const char* want_err;
  };
  // The wanted type in the message tells the two stages apart. A bare array fails because a string
  // was expected, while "[1]" inside a string passes that stage and fails because a map was
  // expected.
  const std::vector<Case> cases = {
      {"[1,2]", "[1,2]", "json: cannot unmarshal array into Go value of type string"},
      {" 42 ", "42", "json: cannot unmarshal number into Go value of type string"},
      {"true", "true", "json: cannot unmarshal bool into Go value of type string"},
      {R"("{\"a\":")", R"({"a":)", "unexpected end of JSON input"},
      {R"("[1]")", "[1]",
       "json: cannot unmarshal array into Go value of type map[string]interface {}"},
      {"{broken", "{broken", nullptr},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.raw);
    auto m = parseArguments(std::string_view(tc.raw));
    ASSERT_FALSE(m);
    const llm::ArgsError* ae = errors::As<llm::ArgsError>(m.error());
    ASSERT_NE(ae, nullptr) << m.error().Message();
    EXPECT_EQ(ae->Raw, tc.want_raw);
    ASSERT_TRUE(ae->Err);
    if (tc.want_err != nullptr) {
      EXPECT_EQ(ae->Err.Message(), tc.want_err);
    }
    // The outer message is a fixed prefix followed by the inner error's own message.
    EXPECT_EQ(m.error().Message(), "llm: tool argümanları okunamadı: " + ae->Err.Message());
  }
}

TEST(RetryTest, RetryableStatuses) {
  for (int s : {408, 429, 500, 502, 503, 504}) EXPECT_TRUE(retryableStatus(s)) << s;
  // 501 and 505 are here to show that a 5xx status is not enough by itself.
  for (int s : {200, 400, 401, 404, 501, 505}) EXPECT_FALSE(retryableStatus(s)) << s;
}

TEST(RetryTest, BackOffDoublesUpToThreeSeconds) {
  const auto now = std::chrono::system_clock::now();
  struct Case {
    int attempt;
    nanoseconds base;
    nanoseconds want;
  };
  // With a base of 300 ms, attempt 4 waits 300 * 2 * 2 * 2 = 2400 ms; attempt 5 would wait 4800 ms
  // and is held at 3 s. A base of 0 or -5 ms counts as 300 ms, so attempt 2 then waits 600 ms. A
  // base of 5 s is cut on the first attempt already.
  const std::vector<Case> cases = {
      {1, 300ms, 300ms}, {2, 300ms, 600ms}, {3, 300ms, 1200ms}, {4, 300ms, 2400ms},
      {5, 300ms, 3s},    {9, 300ms, 3s},    {1, 0ms, 300ms},    {2, -5ms, 600ms},
      {1, 5s, 3s},       {3, 1ms, 4ms},
  };
  for (const auto& tc : cases) {
    EXPECT_EQ(retryDelay(tc.attempt, std::nullopt, tc.base, now), tc.want)
        << "attempt " << tc.attempt << " base " << tc.base.count();
  }
}

TEST(RetryTest, RetryAfterWinsWhenUnderstood) {
  // A whole second, because HTTP dates carry no fractions: with a fraction in the current time,
  // the date two seconds ahead would not be exactly 2 s away.
  const auto now = std::chrono::system_clock::time_point(seconds(1700000000));
  struct Case {
    const char* header;
    nanoseconds want;
  };
  const std::string in_two_s = httpproto::FormatHTTPDate(now + 2s);
  const std::string past = httpproto::FormatHTTPDate(now - 60s);
  // 600 ms marks a value that was not understood, as 300 ms doubled once is the back-off of
  // attempt 2. The twenty nines are too large for 64 bits and fall back that way too, instead of
  // being clamped to 3 s like "10". The two date strings must outlive this list, which holds
  // pointers into them.
  const std::vector<Case> cases = {
      {"10", 3s},           // clamped
      {" 2 ", 2s},          {"0", 0s},
      {"-1", 600ms},        // not understood: back-off of attempt 2
      {"soon", 600ms},      {"", 600ms},
      {"99999999999999999999", 600ms},
      {in_two_s.c_str(), 2s}, {past.c_str(), 0s},
  };
  for (const auto& tc : cases) {
    EXPECT_EQ(retryDelay(2, std::string(tc.header), 300ms, now), tc.want) << tc.header;
  }
}

TEST(RetryTest, ParseRetryAfterForms) {
  // 784111777 is the Unix time of the date below, so each form of it lies 5 s ahead.
  const auto now = std::chrono::system_clock::time_point(seconds(784111777 - 5));
  // The three date forms of HTTP: the usual one, the older one with a two-digit year, and the
  // asctime form with its day padded by a space.
  for (const char* date : {"Sun, 06 Nov 1994 08:49:37 GMT", "Sunday, 06-Nov-94 08:49:37 GMT",
                           "Sun Nov  6 08:49:37 1994"}) {
    EXPECT_EQ(parseRetryAfter(date, now), nanoseconds(5s)) << date;
  }
  // A sign is accepted as long as the value is not below zero, so "-0" is 0 s, while a fraction is
  // refused.
  EXPECT_EQ(parseRetryAfter("+7", now), nanoseconds(7s));
  EXPECT_EQ(parseRetryAfter("-0", now), nanoseconds(0));
  EXPECT_EQ(parseRetryAfter("1.5", now), std::nullopt);
  EXPECT_EQ(clampDelay(-1s), nanoseconds(0));
}

TEST(SleepCtxTest, ZeroReturnsAtOnceEvenWhenCancelled) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  // Cancelled before either wait, so the first check shows that a wait of zero does not even
  // report the ended context.
  cancel();
  EXPECT_FALSE(sleepCtx(ctx, 0s));
  // Has to return with the context's error straight away; a sleep that ignored the context would
  // hold the test up for ten seconds.
  EXPECT_TRUE(sleepCtx(ctx, 10s).SameAs(ErrCanceled));
}

}  // namespace
}  // namespace kuvo::ollama
