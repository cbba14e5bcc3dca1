/*
 * Checks which object keys a store can keep, how the first refused one is located and described,
 * and how a value is rewritten so that its keys can be kept. The rewriting tests compare encoded
 * text, then search the result again to show that no refused key is left at any depth. Text whose
 * broken bytes matter is read with keys as sent or through ParseKeepable, while the other JSON
 * text goes through the local parse helper.
 */
#include <gtest/gtest.h>

#include "pkg/json/json.hpp"
#include "pkg/unicode/unicode.hpp"

namespace kuvo::json {
namespace {

// The length is given because a constructor taking only the literal would stop at the NUL and
// yield an empty string.
const std::string kNul("\0", 1);
const std::string kFFFD = "\xEF\xBF\xBD";

// A failed parse is recorded without ending the test, and the caller goes on with a null value.
nlohmann::json parse(std::string_view text) {
  auto v = Parse(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : nlohmann::json();
}

TEST(KeptKey, RefusesOnlyWhatAStoreCannotKeep) {
  for (std::string_view key : {"a", "$set", "a.b", "$", " ", "ç"}) EXPECT_TRUE(KeptKey(key)) << key;
  for (const std::string& key : {std::string(), "a" + kNul + "b", kNul, std::string("\xff")}) {
    EXPECT_FALSE(KeptKey(key)) << unicode::Quote(key);
  }
}

TEST(FindUnkeptKey, NamesTheObjectThatHoldsTheFirstSuchKey) {
  struct Case {
    const char* json;
    const char* path;  // nullptr: every key is kept
    std::string key;
  };
  // An object's own keys are checked before its children, and keys are visited in sorted order, so
  // "a" is searched before "b" in the fourth case although it is written second. The path grows
  // from the inside out: ".x", "[0].x", "[1][0].x", ".list[1][0].x", then the "cfg" prefix.
  for (const Case& c : {
           Case{R"({"a": {"b": [1, {"$x.y": 2}]}, "": 3})", "cfg", ""},
           Case{R"({"input": {"a\u0000b": 1}})", "cfg.input", "a" + kNul + "b"},
           Case{R"({"list": [{"ok": 1}, [{"x": {"": 1}}]]})", "cfg.list[1][0].x", ""},
           Case{R"({"b": {"\u0000": 1}, "a": {"": 2}})", "cfg.a", ""},
           Case{R"([{"a": 1}, {"b\u0000": 1}])", "cfg[1]", "b" + kNul},
           Case{R"({"$set": {"a.b": ["", "\u0000"]}})", nullptr, ""},
           Case{R"("text")", nullptr, ""},
       }) {
    SCOPED_TRACE(c.json);
    const auto found = FindUnkeptKey(parse(c.json), "cfg");
    if (c.path == nullptr) {
      EXPECT_FALSE(found) << found->Path;
      continue;
    }
    // Must be fatal, since the lines below dereference the result.
    ASSERT_TRUE(found);
    EXPECT_EQ(found->Path, c.path);
    EXPECT_EQ(found->Key, c.key);
  }
}

TEST(UnkeptKeyError, TellsTheReasonAndTheKeyAsItWasWritten) {
  struct Case {
    std::string in;  // JSON text, keys read as sent
    std::string message;
  };
  const std::string nul = "anahtar boş olamaz ve NUL karakteri içeremez: ";
  const std::string utf8 = "anahtar geçerli UTF-8 değil: ";
  // The literal is split after \xff because b is a hex digit and would be read as part of the
  // escape.
  for (const Case& c : {
           Case{R"({"input": {"": 1}})", nul + R"("")"},
           Case{R"({"input": {"a\u0000b": 1}})", nul + R"("a\x00b")"},
           Case{"{\"input\": {\"a\xff" "b\": 1}}", utf8 + R"("a\xffb")"},
           Case{R"({"input": {"a\ud800b": 1}})", utf8 + R"("a\ud800b")"},
           Case{R"({"input": {"\udc00\ud800x": 1}})", utf8 + R"("\udc00\ud800x")"},
           // Both faults: the empty-or-NUL reason comes first.
           Case{R"({"input": {"a\u0000\ud800": 1}})", nul + R"("a\x00\ud800")"},
       }) {
    SCOPED_TRACE(unicode::Quote(c.in));
    auto v = Parse(c.in, {}, Keys::kAsSent);
    ASSERT_TRUE(v) << v.error().Message();
    const auto err = UnkeptKeyError(*v, "nodes[1].config");
    ASSERT_TRUE(err);
    // The field is the path of the object holding the key; the key itself appears only in the
    // message.
    EXPECT_EQ(err->Field, "nodes[1].config.input");
    EXPECT_EQ(err->Message, c.message);
  }
  EXPECT_FALSE(UnkeptKeyError(parse(R"({"$set": {"a.b": 1}})"), "cfg"));
}

TEST(ParseKeepable, KeysOfTheModelAreKeptApartThenRenamed) {
  struct Case {
    std::string in;
    std::string want;  // encoded
  };
  // In the first case the key sent with U+FFFD keeps its name and the value 2; the broken key is
  // then repaired to the same name, finds it taken and gets one more U+FFFD. The last number is
  // the largest unsigned 64-bit value, which would change if it passed through a double.
  for (const Case& c : {
           // Read repaired, these two keys would be one member.
           Case{"{\"a\xff" "b\": 1, \"a\\ufffdb\": 2}",
                "{\"a" + kFFFD + "b\":2,\"a" + kFFFD + "b" + kFFFD + "\":1}"},
           // A lone surrogate escape is kept as three bytes, each one U+FFFD.
           Case{R"({"a\ud800b": 1, "a\ufffdb": 2})",
                "{\"a" + kFFFD + "b\":2,\"a" + kFFFD + kFFFD + kFFFD + "b\":1}"},
           Case{"{\"x\": [{\"k\xff\": \"v\xff\", \"k\\ufffd\": 0}]}",
                "{\"x\":[{\"k" + kFFFD + "\":0,\"k" + kFFFD + kFFFD + "\":\"v" + kFFFD + "\"}]}"},
           Case{R"({"n": 18446744073709551615})", R"({"n":18446744073709551615})"},
       }) {
    SCOPED_TRACE(unicode::Quote(c.in));
    auto v = ParseKeepable(c.in);
    ASSERT_TRUE(v) << v.error().Message();
    EXPECT_EQ(Encode(*v), c.want);
    EXPECT_FALSE(FindUnkeptKey(*v, ""));
  }
  // A syntax error comes back as Parse gave it, before any renaming.
  auto bad = ParseKeepable("{\"a\xff\": 1");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), Parse("{\"a\xff\": 1").error().Message());
}

TEST(Keepable, RenamesWhatAStoreCannotKeepAndNeverMergesTwoMembers) {
  struct Case {
    std::string in;  // JSON text
    std::string want;
  };
  // In the third case U+FFFD itself stays with 3. The empty key sorts first and gets two of them,
  // then the NUL key finds both names taken and gets three. The last case shows that a NUL is
  // replaced in keys only, not in string values.
  for (const Case& c : {
           Case{R"({"a\u0000b": 1, "c": {"": [{"\u0000": "x"}]}})",
                "{\"a" + kFFFD + "b\":1,\"c\":{\"" + kFFFD + "\":[{\"" + kFFFD + "\":\"x\"}]}}"},
           // The key sent as it is keeps its name; the renamed one makes room.
           Case{"{\"a" + kFFFD + "b\": 1, \"a\\u0000b\": 2}",
                "{\"a" + kFFFD + "b\":1,\"a" + kFFFD + "b" + kFFFD + "\":2}"},
           Case{"{\"\": 1, \"\\u0000\": 2, \"" + kFFFD + "\": 3}",
                "{\"" + kFFFD + "\":3,\"" + kFFFD + kFFFD + "\":1,\"" + kFFFD + kFFFD + kFFFD +
                    "\":2}"},
           Case{R"({"$set": {"a.b": [18446744073709551615, "x\u0000y", null, 1.5]}})",
                R"({"$set":{"a.b":[18446744073709551615,"x\u0000y",null,1.5]}})"},
       }) {
    SCOPED_TRACE(c.in);
    const nlohmann::json in = parse(c.in);
    const nlohmann::json kept = Keepable(in);
    EXPECT_EQ(Encode(kept), c.want);
    EXPECT_FALSE(FindUnkeptKey(kept, ""));
    EXPECT_EQ(Keepable(kept), kept) << "a kept value stays as it is";
  }
}

TEST(Keepable, MendsTextThatIsNotUTF8) {
  const nlohmann::json in = {{"out\xff",
                              "a\xff\xfe"
                              "b"},
                             {"n", 1}};
  const nlohmann::json kept = Keepable(in);
  EXPECT_EQ(kept, nlohmann::json({{"out" + kFFFD, "a" + kFFFD + kFFFD + "b"}, {"n", 1}}));
  EXPECT_EQ(parse(Encode(in)), kept) << "what the encoder showed of it before";

  // The empty key would become U+FFFD, which "var" already holds, so it is lengthened to two.
  const std::map<std::string, std::string> values = {
      {"", "boş"}, {"to", "ali\xff"}, {kFFFD, "var"}, {"a" + kNul, "x"}};
  const std::map<std::string, std::string> want = {
      {kFFFD, "var"}, {kFFFD + kFFFD, "boş"}, {"to", "ali" + kFFFD}, {"a" + kFFFD, "x"}};
  EXPECT_EQ(Keepable(values), want);
}

}  // namespace
}  // namespace kuvo::json
