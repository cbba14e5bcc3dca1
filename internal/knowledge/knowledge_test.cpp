/*
 * Checks the package's plain functions without a store: tag normalising and comparing, the texts
 * and payloads of the typed errors, the JSON of a chunk, and both filters. The tag and document
 * cases run from tables, and a failure names its case through a trace or a streamed value. The
 * expected strings are exact, so rewording an error or reordering JSON keys shows up here.
 */
#include "internal/knowledge/knowledge.hpp"

#include <gtest/gtest.h>

#include "pkg/json/json.hpp"

namespace kuvo::knowledge {
namespace {

TEST(NormalizeTags, Cases) {
  struct tc {
    std::string name;
    std::vector<std::string> in;
    std::vector<std::string> want;
    std::vector<std::string> errs;
  };
  std::vector<std::string> many;
  // Numbers 0 to 20 give 21 different tags, one above the limit of 20.
  for (int i = 0; i < 21; ++i) many.push_back("t" + std::to_string(i));
  const std::string long41(41, 'x');
  // Lower-casing turns both "I" and "İ" into "i", hence "işik" from "IŞIK"; the looser Turkish
  // comparison belongs to SameTag.
  const std::vector<tc> cases = {
      {"one tag three ways", {" Rapor ", "RAPOR", "rapor"}, {"rapor"}, {}},
      {"plain lower-casing, no Turkish rule", {"İZMİR", "IŞIK"}, {"izmir", "işik"}, {}},
      {"blanks skipped, empty list not absent", {"", "  "}, {}, {}},
      {"21 tags kept whole with an error", many, many, {"en fazla 20 etiket verilebilir"}},
      {"too long tags dropped, one error each",
       {long41, "ok", long41 + "y"},
       {"ok"},
       {"etiket en fazla 40 karakter olabilir", "etiket en fazla 40 karakter olabilir"}},
      {"40 characters counted in runes", {std::string(20, 'a') + "ğğğğğğğğğğğğğğğğğğğğ"},
       {std::string(20, 'a') + "ğğğğğğğğğğğğğğğğğğğğ"}, {}},
  };
  for (const tc& c : cases) {
    SCOPED_TRACE(c.name);
    NormalizedTags got = normalizeTags(c.in);
    EXPECT_EQ(got.Tags, c.want);
    std::vector<std::string> msgs;
    for (const auto& e : got.Errors) {
      EXPECT_EQ(e.Field, "tags");
      msgs.push_back(e.Message);
    }
    // Compared as a list, so the number and order of the errors count too: two too long tags must
    // give two messages.
    EXPECT_EQ(msgs, c.errs);
  }
}

TEST(Errors, Texts) {
  Error dup = Duplicate("doc_1");
  EXPECT_EQ(dup.Message(), "knowledge: aynı içerik zaten yüklü (belge doc_1)");
  EXPECT_TRUE(errors::Is(dup, ErrDuplicateDocument));
  // ASSERT and not EXPECT, because the next line dereferences the pointer.
  ASSERT_NE(errors::As<DuplicateError>(dup), nullptr);
  EXPECT_EQ(errors::As<DuplicateError>(dup)->DocumentID, "doc_1");

  EXPECT_EQ(Invalid({}).Message(), "knowledge: doğrulama hatası");
  Error two = Invalid({{"title", "uzun"}, {"tags", "çok"}});
  EXPECT_EQ(two.Message(), "knowledge: geçersiz: title: uzun; tags: çok");
  ASSERT_NE(errors::As<ValidationError>(two), nullptr);
  EXPECT_EQ(errors::As<ValidationError>(two)->Errors.size(), 2u);
}

TEST(Chunk, HasEmbeddingAndJSON) {
  Chunk c;
  c.ID = "chk_1";
  c.DocumentID = "doc_1";
  c.UserID = "u";
  c.Text = "metin";
  c.Title = "Başlık";
  c.Embedding = {0.5f};
  c.EmbedModel = "m1";
  EXPECT_TRUE(c.HasEmbedding(""));
  EXPECT_TRUE(c.HasEmbedding("m1"));
  EXPECT_FALSE(c.HasEmbedding("m2"));
  // EmbedModel is still "m1" here: without a vector the model's name alone does not count as an
  // embedding.
  c.Embedding.clear();
  EXPECT_FALSE(c.HasEmbedding(""));

  // The vector is set again so that the JSON below proves it and its model are left out. The empty
  // project and source are missing from it as well, and the unset time prints as year 1.
  c.Embedding = {0.5f};
  std::string out = json::Encode(nlohmann::ordered_json(c));
  EXPECT_EQ(out,
            R"({"id":"chk_1","documentId":"doc_1","userId":"u","index":0,"text":"metin",)"
            R"("title":"Başlık","tags":[],"createdAt":"0001-01-01T00:00:00Z"})");
}

TEST(Filters, DocumentAndChunkMatching) {
  Document d;
  d.UserID = "u";
  d.ProjectID = "p";
  d.Title = "Yıllık RAPOR";
  d.Source = "https://örnek.test/Belge";
  d.Tags = {"mali"};
  d.Status = StatusReady;
  struct tc {
    DocumentFilter f;
    bool want;
  };
  // Fields a row does not name stay empty and add no condition, so the rows after the first two
  // test at most one condition beside the user.
  const std::vector<tc> docs = {
      {{.UserID = ""}, false},
      {{.UserID = "v"}, false},
      {{.UserID = "u"}, true},
      {{.UserID = "u", .ProjectID = "q"}, false},
      {{.UserID = "u", .Status = StatusIndexing}, false},
      {{.UserID = "u", .Tag = "MALI"}, true},  // tags compare as Turkish words
      {{.UserID = "u", .Tag = "mali"}, true},
      {{.UserID = "u", .Tag = "malî"}, true},
      {{.UserID = "u", .Tag = "mal"}, false},
      {{.UserID = "u", .Query = "  rapor "}, true},
      {{.UserID = "u", .Query = "BELGE"}, true},
      {{.UserID = "u", .Query = "yok"}, false},
  };
  for (std::size_t i = 0; i < docs.size(); ++i) EXPECT_EQ(Matches(docs[i].f, d), docs[i].want) << i;

  Chunk c;
  c.UserID = "u";
  c.DocumentID = "d1";
  c.Tags = {"a", "b"};
  // One tag in common is enough: "x" is not on the chunk, "b" is.
  EXPECT_TRUE(Matches(ChunkFilter{.UserID = "u", .DocumentIDs = {"d0", "d1"}, .Tags = {"x", "b"}}, c));
  EXPECT_FALSE(Matches(ChunkFilter{.UserID = "u", .DocumentIDs = {"d0"}}, c));
  EXPECT_FALSE(Matches(ChunkFilter{.UserID = "u", .Tags = {"x"}}, c));
  c.Tags = {"iğdir"};  // "IĞDIR" as stored
  EXPECT_TRUE(Matches(ChunkFilter{.UserID = "u", .Tags = {"x", "ığdır"}}, c));
  // Tags match whole, so the beginning of a word does not find it.
  EXPECT_FALSE(Matches(ChunkFilter{.UserID = "u", .Tags = {"ığdı"}}, c));
  EXPECT_FALSE(Matches(ChunkFilter{.UserID = "v"}, c));
}

// Every way a Turkish user writes a word is the same tag; another word is not.
TEST(Tags, SameTagAsTurkishUsersWriteIt) {
  // Covers dotted and dotless letters in both cases, and the spelling without Turkish letters.
  for (const char* other : {"iğdir", "ığdır", "Iğdır", "IĞDIR", "İğdir", "igdir"}) {
    EXPECT_TRUE(SameTag("iğdir", other)) << other;
  }
  EXPECT_TRUE(SameTag("istanbul", "İSTANBUL"));
  EXPECT_TRUE(SameTag("çarşı", "CARSI"));
  // A missing letter or a trailing blank makes another tag.
  EXPECT_FALSE(SameTag("iğdir", "iğdi"));
  EXPECT_FALSE(SameTag("iğdir", "iğdir "));
  EXPECT_FALSE(SameTag("kar", "kâr "));
}

}  // namespace
}  // namespace kuvo::knowledge
