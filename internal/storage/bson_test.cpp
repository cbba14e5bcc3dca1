/*
 * Checks that JSON put into a Doc reads back unchanged, in memory and through MongoDB, and that a
 * key which cannot be stored keeps its document from being written. The first three tests work on
 * documents alone; the last two need a reachable server and each ask for a database name of their
 * own. Those two run as a sequence of steps on the record w1, so a later step relies on what an
 * earlier one stored or failed to store.
 */
#include "internal/storage/bson.hpp"

#include <gtest/gtest.h>

#include "internal/storage/storage.hpp"
#include "pkg/json/json.hpp"
#include "pkg/unicode/unicode.hpp"
#include "testing/mongo_server.hpp"

namespace kuvo::storage {
namespace {

using namespace std::chrono_literals;

// EXPECT is used because ASSERT needs a function returning void; a failed parse therefore goes on
// with null instead of reading an empty result.
nlohmann::json parse(std::string_view text) {
  auto v = json::Parse(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : nlohmann::json();
}

// The value written under "v" and read back.
nlohmann::json roundTrip(const nlohmann::json& in) {
  Doc d;
  d.Json("v", in);
  // Err is asked before reading, since an incomplete document can still be read and would show up
  // only as a puzzling difference.
  EXPECT_FALSE(d.Err()) << d.Err().Message();
  return d.Read().Json("v");
}

// The integers sit on both sides of each limit: 9223372036854775807 is the last stored as int64,
// the next one up is the first stored as Decimal128, and 18446744073709551615 is the last that is
// an integer at all. The objects show that nesting, a dollar sign or dot in a key and a NUL in a
// string survive.
TEST(Bson, JsonIsReadBackAsItWasWritten) {
  for (std::string_view text : {
           "0",
           "-1",
           "9223372036854775807",
           "-9223372036854775808",
           "9223372036854775808",
           "10000000000000000000",
           "18446744073709551615",
           "18446744073709551616",  // beyond 64 bits: a double already when parsed
           "-9223372036854775809",
           "1.5",
           "-0",
           "1e300",
           R"({"input": [10000000000000000000, {"max": 18446744073709551615}], "n": 3})",
           R"({"$set": 1, "a.b": "x\u0000y", "ç": true, "none": null})",
       }) {
    SCOPED_TRACE(text);
    const nlohmann::json in = parse(text);
    const nlohmann::json out = roundTrip(in);
    EXPECT_EQ(out, in);
    // Equality of numbers of two kinds goes through a double; the text does not.
    EXPECT_EQ(json::Encode(out), json::Encode(in));
  }
}

// A Decimal128, whoever wrote it, reads as the integer it holds when it holds one of 64 bits,
// and as the nearest double otherwise.
TEST(Bson, Decimal128IsReadAsTheNumberItHolds) {
  struct Case {
    const char* decimal;
    const char* want;  // JSON of the value read
    // Whether the value must have nlohmann's unsigned kind, which is expected only above the
    // signed range; 42 comes back signed.
    bool is_unsigned = false;
  };
  // Each way through the decoder has a case: trailing zeros dropped (1500.00), zeros added
  // (1.5E+3), a fraction (0.1), one past either 64-bit limit, the negative zero, and values no
  // double can hold.
  for (const Case& c : {
           Case{"10000000000000000000", "10000000000000000000", true},
           Case{"18446744073709551615", "18446744073709551615", true},
           Case{"-9223372036854775808", "-9223372036854775808"},
           Case{"42", "42"},
           Case{"1.5E+3", "1500"},
           Case{"1500.00", "1500"},
           Case{"18446744073709551616", "18446744073709552000"},
           Case{"-9223372036854775809", "-9223372036854776000"},
           Case{"0.1", "0.1"},
           Case{"-0", "-0"},
           Case{"1E+6144", "null"},
           Case{"NaN", "null"},
           Case{"-Infinity", "null"},
       }) {
    SCOPED_TRACE(c.decimal);
    bson_decimal128_t dec;
    ASSERT_TRUE(bson_decimal128_from_string(c.decimal, &dec));
    Doc d;
    // Appends through Mut because Doc has no method for a Decimal128. This bypasses the noting of
    // failed keys, so the return value is checked here.
    ASSERT_TRUE(bson_append_decimal128(d.Mut(), "v", 1, &dec));
    const nlohmann::json got = d.Read().Json("v");
    EXPECT_EQ(json::Encode(got), c.want);
    // The text alone cannot tell a signed 42 from an unsigned one, so the kind is checked
    // separately.
    EXPECT_EQ(got.is_number_unsigned(), c.is_unsigned);
  }
}

TEST(Bson, AKeyThatCannotGoInAsItIsLeavesTheDocumentIncomplete) {
  // The length is given because a plain literal would end at the NUL and leave the harmless key
  // "a".
  const nlohmann::json nul_key = {{"ok", 1}, {std::string("a\0b", 3), 1}};
  struct Case {
    const char* name;
    Doc doc;
    // The innermost refused key, not the "config" or "outer" around it.
    std::string key;  // the key named
  };
  // A chain of appends returns an lvalue reference to its temporary; std::move lets the Case take
  // over the document instead of copying it.
  Case cases[] = {
      {"NUL key in a value", std::move(Doc().Json("config", nul_key)), std::string("a\0b", 3)},
      {"NUL key deep in a list",
       std::move(Doc().Json("config", {{"list", {1, {{"in", nul_key}}}}})), std::string("a\0b", 3)},
      {"empty key", std::move(Doc().Json("config", {{"", 1}})), ""},
      {"key not UTF-8", std::move(Doc().Json("config", {{"\xff", 1}})), "\xff"},
      {"string under a NUL key", std::move(Doc().Str(std::string("k\0", 2), "v")),
       std::string("k\0", 2)},
      {"embedded document", std::move(Doc().Sub("outer", Doc().Json("config", nul_key))),
       std::string("a\0b", 3)},
      {"array", std::move(Doc().Arr("list", Doc::Array().Push(Doc().Str("", "v")))), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Error err = c.doc.Err();
    ASSERT_TRUE(err);
    EXPECT_TRUE(errors::Is(err, ErrUnkeptKey)) << err.Message();
    // The same error also matches the wider ErrRefused, so a caller that tests only for that one
    // still catches it.
    EXPECT_TRUE(errors::Is(err, ErrRefused)) << err.Message();
    EXPECT_NE(err.Message().find(unicode::Quote(c.key)), std::string::npos) << err.Message();
    EXPECT_TRUE(Doc(c.doc).Err()) << "a copy is as incomplete";
  }
  // The counterpart: a dollar sign or a dot in a key is no reason to refuse it.
  EXPECT_FALSE(Doc().Json("config", parse(R"({"$x": {"a.b": ["", {"k": "\u0000"}]}})")).Err())
      << "the keys of a list are its positions; a string may hold anything";
}

TEST(Bson, NoCommandSendsAnIncompleteDocument) {
  auto db = Connect(Context::Background(), testing::MongoURI(), testing::FreshDatabase(), 10s, 10s);
  ASSERT_TRUE(db) << db.error().Message();
  const Context ctx = Context::Background();
  auto c = (*db)->Coll("workflows");
  // A good key stands beside the refused one, so the value is not wrong as a whole and only the
  // one key can cause the error.
  const nlohmann::json bad = {{std::string("a\0b", 3), 1}, {"kept", 2}};
  const Doc id = std::move(Doc().Str("_id", "w1"));

  Error err = c.InsertOne(ctx, std::move(Doc().Str("_id", "w1").Json("config", bad)));
  EXPECT_TRUE(errors::Is(err, ErrUnkeptKey)) << err.Message();
  EXPECT_EQ(c.Count(ctx, Doc()).value(), 0) << "nothing of it was stored";
  // The good w0 comes first in the batch, so a count of 0 shows that the check covers the whole
  // batch before any of it is stored.
  err = c.InsertMany(ctx, {std::move(Doc().Str("_id", "w0")),
                           std::move(Doc().Str("_id", "w1").Json("config", bad))});
  EXPECT_TRUE(errors::Is(err, ErrUnkeptKey)) << err.Message();
  EXPECT_EQ(c.Count(ctx, Doc()).value(), 0) << "nor of the documents beside it";

  // From here on w1 exists, so the commands below have a record to match and could change it.
  // InsertOne returns an Error, so false means success; the results below are the other way round,
  // false meaning failure.
  ASSERT_FALSE(c.InsertOne(ctx, std::move(Doc().Str("_id", "w1").Json("config", {{"n", 1}}))));
  auto replaced = c.ReplaceOne(ctx, id, std::move(Doc().Str("_id", "w1").Json("config", bad)));
  ASSERT_FALSE(replaced);
  EXPECT_TRUE(errors::Is(replaced.error(), ErrUnkeptKey)) << replaced.error().Message();
  // The refused key now lies two levels down, under $set and config, and reaches the command only
  // because Sub takes over the key noted in the embedded document.
  auto set = c.UpdateOne(ctx, id, std::move(Doc().Sub("$set", Doc().Json("config", bad))));
  ASSERT_FALSE(set);
  EXPECT_TRUE(errors::Is(set.error(), ErrUnkeptKey)) << set.error().Message();
  auto found =
      c.FindOneAndUpdate(ctx, id, std::move(Doc().Sub("$set", Doc().Json("config", bad))), true);
  ASSERT_FALSE(found);
  EXPECT_TRUE(errors::Is(found.error(), ErrUnkeptKey)) << found.error().Message();
  auto kept = c.FindOne(ctx, id);
  // The outer value tells whether the query worked, the inner one whether a record was found.
  ASSERT_TRUE(kept && *kept);
  EXPECT_EQ((*kept)->Read().Json("config"), nlohmann::json({{"n", 1}})) << "the stored one stays";
}

// The numbers beyond the signed range come back from the database itself, through every
// command that writes a record.
TEST(Bson, TheDatabaseGivesBackTheIntegersBeyondTheSignedRange) {
  auto db = Connect(Context::Background(), testing::MongoURI(), testing::FreshDatabase(), 10s, 10s);
  ASSERT_TRUE(db) << db.error().Message();
  const Context ctx = Context::Background();
  auto c = (*db)->Coll("workflows");
  const nlohmann::json first = parse(R"({"a": 10000000000000000000, "b": [18446744073709551615]})");
  // Differs from the first value in both fields, so a write that changed nothing would leave the
  // earlier text and fail the comparison. It also brings in the lowest int64.
  const nlohmann::json second = parse(R"({"a": 18446744073709551615, "b": -9223372036854775808})");
  const Doc id = std::move(Doc().Str("_id", "w1"));
  // Reads the record from the database anew at each call. On a failed read it returns null, which
  // then fails the comparison instead of dereferencing nothing.
  auto config = [&] {
    auto got = c.FindOne(ctx, id);
    EXPECT_TRUE(got && *got);
    return got && *got ? (*got)->Read().Json("config") : nlohmann::json();
  };

  ASSERT_FALSE(c.InsertOne(ctx, std::move(Doc().Str("_id", "w1").Json("config", first))));
  EXPECT_EQ(json::Encode(config()), json::Encode(first));
  ASSERT_TRUE(c.ReplaceOne(ctx, id, std::move(Doc().Str("_id", "w1").Json("config", second))));
  EXPECT_EQ(json::Encode(config()), json::Encode(second));
  // Going back to the first value makes this update visible too, as the record holds the second
  // one by now.
  ASSERT_TRUE(c.UpdateOne(ctx, id, std::move(Doc().Sub("$set", Doc().Json("config", first)))));
  EXPECT_EQ(json::Encode(config()), json::Encode(first));
}

}  // namespace
}  // namespace kuvo::storage
