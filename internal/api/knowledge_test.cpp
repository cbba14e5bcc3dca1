/*
 * Drives the knowledge endpoints through the management application and checks status, reply body
 * and audit entries, with the service kept in memory. Knowledge builds the service first and the
 * application second; Upload then sends a raw body, and Add stores a JSON document for later
 * requests to work on. Audit checks look at the newest entry, so the order of requests inside a
 * test matters. Many replies are compared whole, so a changed message or a changed order of JSON
 * members fails here.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "internal/api/mgmt_fixture.hpp"
#include "internal/knowledge/memory_repo.hpp"
#include "internal/knowledge/service.hpp"
#include "internal/llm/llm.hpp"

namespace kuvo::api {
namespace {

using namespace kuvo::api::apitest;
using nlohmann::json;

// A two-number vector from the text, enough for the service to store embeddings.
class stubEmbedder : public llm::Embedder {
 public:
  Result<std::vector<float>> Embed(const Context&, std::string_view text) override {
    // The leading 1 keeps the vector from being all zeros, and the remainder stays within 0 to 6.
    // A text of 10 bytes gives {1, 3}, and so does any text whose length differs from it by a
    // multiple of 7.
    return std::vector<float>{1.0f, static_cast<float>(text.size() % 7)};
  }
};

// The upload table spells this value out in its headers, so a change here must be made there too.
constexpr const char* kBoundary = "sInIr42";

struct Part {
  std::string name, filename, content_type, content;
};

// Writes each part as a delimiter line, its headers, a blank line and the content, then closes
// with the delimiter and two more dashes. A part with an empty filename becomes a plain field.
// Nothing is escaped, so names and contents must hold no quote or boundary that would end them
// early. An empty list gives just the closing line.
std::string multipart(const std::vector<Part>& parts) {
  std::string out;
  for (const Part& p : parts) {
    out += std::string("--") + kBoundary + "\r\nContent-Disposition: form-data; name=\"" + p.name +
           "\"";
    if (!p.filename.empty()) out += "; filename=\"" + p.filename + "\"";
    out += "\r\n";
    if (!p.content_type.empty()) out += "Content-Type: " + p.content_type + "\r\n";
    out += "\r\n" + p.content + "\r\n";
  }
  return out + "--" + kBoundary + "--\r\n";
}

struct KnowledgeOptions {
  bool embedder = true;
  std::int64_t body_limit = 0;
};

// Made before the application, so that the fixture can hand the service to it.
struct KnowledgeService {
  explicit KnowledgeService(const KnowledgeOptions& k)
      : svc(knowledge::NewService(knowledge::NewMemoryRepo(), nullptr,
                                  knowledge::Options{.Logger = log::NewCaptureLogger().logger})) {
    if (k.embedder) svc->SetEmbedder(std::make_shared<stubEmbedder>(), "stub");
  }
  // Bases are destroyed in reverse order, so this runs after Mgmt is gone: the service closes once
  // the fixture that sends requests to it has been torn down.
  ~KnowledgeService() { svc->Close(Context::Background()); }
  std::shared_ptr<knowledge::Service> svc;
};

// The management application with a knowledge service in memory.
struct Knowledge : KnowledgeService, Mgmt {
  // This relies on the order of the bases: KnowledgeService comes first, so svc is already filled
  // when options reads it. With the bases swapped, Mgmt would be given a pointer that is not yet
  // built.
  explicit Knowledge(KnowledgeOptions k = {}) : KnowledgeService(k), Mgmt(options(k, svc)) {}

  // Static because it runs before the Mgmt base is built, when calling a member function on the
  // object would be undefined.
  static MgmtOptions options(const KnowledgeOptions& k,
                             const std::shared_ptr<knowledge::Service>& svc) {
    MgmtOptions o;
    // Both captures are copies, since the function outlives this call inside the returned options.
    // Its shared pointer keeps the service alive as long as the function exists.
    o.extra = [svc, k](Config& cfg, Deps& deps) {
      deps.Knowledge = svc;
      cfg.BodyLimit = k.body_limit;
    };
    return o;
  }

  // Sends the body untouched under the given type, so the table can use it for JSON and broken
  // bodies as well as for forms.
  Reply Upload(const Account& who, const std::string& body,
               const std::string& type = std::string("multipart/form-data; boundary=") +
                                         kBoundary) {
    return app->Do("POST", "/api/knowledge/documents",
                   {"Content-Type: " + type, "Authorization: Bearer " + who.token}, body);
  }
  // A stored text document of the account; its id.
  std::string Add(const Account& who, const std::string& title, const std::string& text,
                  const json& extra = json::object()) {
    json body = extra;
    body["title"] = title;
    body["text"] = text;
    Reply r = As(who, "POST", "/api/knowledge/documents", body.dump());
    EXPECT_EQ(r.status, 201) << r.body;
    // A refused upload records a failure and returns an empty id, so that an error body is not
    // searched for a document.
    return r.status == 201 ? json::parse(r.body)["document"]["id"].get<std::string>() : "";
  }
};

TEST(KnowledgeEndpoints, UploadTable) {
  Knowledge k;
  // Stored before the table is built, because the two conflict replies quote its id.
  const std::string first = k.Add(k.plain, "Tatil", "Yıllık izin yirmi gündür.");
  // A file among more parts than the bound of values, each an empty part without a name.
  std::string crowded;
  // Each round adds 15 bytes: the delimiter line, an empty head and empty content, 990000 bytes in
  // all. A valid file follows, so the refusal comes from the count of parts and not from a missing
  // file.
  for (int i = 0; i < 66000; ++i) crowded += std::string("--") + kBoundary + "\r\n\r\n\r\n";
  crowded += multipart({{"file", "kalabalik.txt", "text/plain", "Kalabalık form."}});
  // A file whose part's head is longer than a request's head may be.
  std::string long_head = multipart({{"file", "uzun.txt", "text/plain", "Uzun başlık."}});
  std::string lines;
  // Each line is three bytes, a header with neither name nor value, so the part's head grows by
  // 90000 bytes while the file's content stays short.
  for (std::size_t i = 0; i < 30000; ++i) lines += ":\r\n";
  long_head.insert(long_head.find("Content-Type: text/plain"), lines);
  struct Case {
    std::string name, type, body;
    int status;
    std::string reply;  // exact body; "" = a created document
  };
  // The rows run in order against one application. Both conflict rows send the text of the first
  // document, once as JSON without a title and once as a file: neither the title nor the way of
  // sending counts for a duplicate, the text does. In the row with other letters the type and the
  // parameter name change case, but the boundary's value must not.
  const std::vector<Case> cases = {
      {"multipart without a file", "multipart/form-data; boundary=sInIr42",
       multipart({{"title", "", "", "Başlık"}}), 400,
       Body("bad_request", "multipart istekte 'file' alanı gerekli")},
      {"multipart whose file part has no file name", "multipart/form-data; boundary=sInIr42",
       multipart({{"file", "", "", "metin"}}), 400,
       Body("bad_request", "multipart istekte 'file' alanı gerekli")},
      {"multipart body that does not parse", "multipart/form-data; boundary=sInIr42",
       "--sInIr42\r\nbozuk", 400, Body("bad_request", "multipart istekte 'file' alanı gerekli")},
      {"multipart of too many parts", "multipart/form-data; boundary=sInIr42", crowded, 400,
       Body("bad_request", kBodyTooManyValues)},
      {"multipart of a part whose head passes the bound of a head",
       "multipart/form-data; boundary=sInIr42", long_head, 400,
       Body("bad_request", kBodyPartHeadTooLarge)},
      {"multipart type in other letters", "MULTIPART/Form-Data; BOUNDARY=sInIr42",
       multipart({{"file", "notlar.md", "text/markdown", "# Notlar\n\nToplantı salı günü."}}), 201,
       ""},
      {"a PDF", "multipart/form-data; boundary=sInIr42",
       multipart({{"file", "rapor.pdf", "application/pdf", "%PDF-1.4 ..."}}), 415,
       Body("bad_request",
            "knowledge: desteklenmeyen dosya biçimi: PDF henüz desteklenmiyor; metne çevirip "
            "yükleyin")},
      {"JSON that does not parse", "application/json", "{\"text\":", 400,
       Body("bad_request", "geçersiz istek gövdesi")},
      {"an empty JSON body", "application/json", "", 400,
       Body("bad_request", "geçersiz istek gövdesi")},
      {"JSON without text", "application/json", "{\"title\":\"Boş\"}", 400,
       R"({"error":{"code":"validation_error","message":"belge geçersiz","fields":[{"field":"text","message":"metin ya da dosya içeriği gerekli"}]}})"},
      {"an object where the project id belongs", "application/json",
       R"({"text":"x","projectId":{"$ne":""}})", 400,
       Body("bad_request", "geçersiz istek gövdesi")},
      {"a text where the tags belong", "application/json", R"({"text":"x","tags":"a,b"})", 400,
       Body("bad_request", "geçersiz istek gövdesi")},
      {"a number among the tags", "application/json", R"({"text":"x","tags":["a",1]})", 400,
       Body("bad_request", "geçersiz istek gövdesi")},
      {"the same text again", "application/json", R"({"text":"Yıllık izin yirmi gündür."})", 409,
       Body("conflict", "aynı içerik zaten yüklü (belge " + first + ")")},
      {"the same text again as a file", "multipart/form-data; boundary=sInIr42",
       multipart({{"file", "izin.txt", "text/plain", "Yıllık izin yirmi gündür."}}), 409,
       Body("conflict", "aynı içerik zaten yüklü (belge " + first + ")")},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Reply r = k.Upload(k.plain, tc.body, tc.type);
    EXPECT_EQ(r.status, tc.status) << r.body;
    if (!tc.reply.empty()) {
      EXPECT_EQ(r.body, tc.reply);
    }
  }
}

TEST(KnowledgeEndpoints, MultipartUploadKeepsTheFilePartsOwnDetails) {
  Knowledge k;
  Reply r = k.Upload(k.plain, multipart({
                                  {"tags", "", "", "Rapor, 2024,,rapor"},
                                  {"projectId", "", "", "p-7"},
                                  {"source", "", "", "paylaşım"},
                                  {"file", "../arsiv/plan.md", "text/markdown",
                                   "# Plan\n\nİlk adım: bütçe."},
                              }));
  ASSERT_EQ(r.status, 201) << r.body;
  json doc = json::parse(r.body)["document"];
  EXPECT_EQ(doc["filename"], "plan.md");
  EXPECT_EQ(doc["contentType"], "text/markdown");
  EXPECT_EQ(doc["projectId"], "p-7");
  EXPECT_EQ(doc["source"], "paylaşım");
  // The field is split at commas, and the pieces are trimmed and put in small letters. The empty
  // piece between the two commas is dropped, and the last rapor repeats the first, which leaves
  // two tags in order of appearance.
  EXPECT_EQ(doc["tags"], json::array({"rapor", "2024"}));
  EXPECT_EQ(doc["userId"], k.plain.id);

  json audit = k.LastAudit();
  EXPECT_EQ(audit["action"], "knowledge.create");
  EXPECT_EQ(audit["result"], "success");
  EXPECT_EQ(audit["userId"], k.plain.id);
  // Rebuilt from the reply, so the audit entry must name the same id and number of chunks the
  // caller was told.
  EXPECT_EQ(audit["detail"], "id=" + doc["id"].get<std::string>() + " chunks=" +
                                 std::to_string(doc["chunkCount"].get<int>()));
}

TEST(KnowledgeEndpoints, TheBodyLimitCoversTheWholeUpload) {
  Knowledge k({.body_limit = 4096});
  // Each part is small; together they pass the limit.
  std::vector<Part> parts;
  // Eight parts of 600 bytes make 4800 bytes of content before any headers, past the limit of
  // 4096, though no single part comes near it.
  for (int i = 0; i < 8; ++i) parts.push_back({"note" + std::to_string(i), "", "", std::string(600, 'n')});
  parts.push_back({"file", "kisa.txt", "text/plain", "Kısa bir metin."});
  Reply r = k.Upload(k.plain, multipart(parts));
  EXPECT_EQ(r.status, 413);
  EXPECT_EQ(r.body, Body("too_large", "Request Entity Too Large"));
  // The same file alone fits.
  EXPECT_EQ(k.Upload(k.plain, multipart({parts.back()})).status, 201);
}

TEST(KnowledgeEndpoints, ReadsListsAndDeletesOnlyTheCallersDocuments) {
  Knowledge k;
  const std::string mine = k.Add(k.plain, "Plan", "Bütçe toplantısı salı.", {{"projectId", "p1"}});
  const std::string other = k.Add(k.admin, "Gizli", "Yönetici notu.");

  const std::vector<std::string> auth = {"Authorization: Bearer " + k.plain.token};
  const std::string missing = Body("not_found", "belge bulunamadı");
  // Another user's document and an unknown id get the same 404 and body, so the reply does not
  // give away that the first one exists.
  RunCases(*k.app,
           {
               {"GET", "/api/knowledge/documents/" + other, auth, 404, missing},
               {"GET", "/api/knowledge/documents/doc_yok", auth, 404, missing},
               {"GET", "/api/knowledge/documents/" + other + "/chunks", auth, 404, missing},
               {"GET", "/api/knowledge/documents/doc_yok/chunks", auth, 404, missing},
               {"DELETE", "/api/knowledge/documents/" + other, auth, 404, missing},
               {"DELETE", "/api/knowledge/documents/doc_yok", auth, 404, missing},
               {"GET", "/api/knowledge/documents/" + mine, auth, 200, ""},
               {"GET", "/api/knowledge/documents?status=done", auth, 400,
                Body("bad_request", "status indexing veya ready olmalı")},
               {"GET", "/api/knowledge/documents?limit=x", auth, 400,
                Body("bad_request", "limit sayı olmalı")},
               {"GET", "/api/knowledge/documents/" + mine + "/chunks?offset=-1", auth, 400,
                Body("bad_request", "offset negatif olamaz")},
           });
  // The newest entry is still the delete of doc_yok, though requests followed it: reads and
  // refused parameters write no entry. The detail is the id and then the service's own error text,
  // not the message of the reply.
  json audit = k.LastAudit();
  EXPECT_EQ(audit["action"], "knowledge.delete");
  EXPECT_EQ(audit["result"], "error");
  EXPECT_EQ(audit["detail"], "doc_yok: knowledge: kayıt bulunamadı");

  struct ListCase {
    std::string query;
    std::vector<std::string> ids;
  };
  // A status of blanks counts as no filter, and a project id is trimmed before it is compared.
  // PLAN finds the title Plan, so letter case does not count, while Gizli, a title of the
  // administrator's, finds nothing. Offset 1 skips the one document there is, which gives an empty
  // list with a count of 0 and not an error.
  const std::vector<ListCase> lists = {
      {"", {mine}},
      {"?status=%20%20", {mine}},
      {"?projectId=%20p1%20", {mine}},
      {"?projectId=p2", {}},
      {"?q=PLAN", {mine}},
      {"?q=Gizli", {}},
      {"?limit=1&offset=1", {}},
  };
  for (const auto& tc : lists) {
    SCOPED_TRACE(tc.query);
    Reply r = k.As(k.plain, "GET", "/api/knowledge/documents" + tc.query);
    ASSERT_EQ(r.status, 200) << r.body;
    json j = json::parse(r.body);
    std::vector<std::string> ids;
    for (const json& d : j["items"]) ids.push_back(d["id"]);
    EXPECT_EQ(ids, tc.ids);
    EXPECT_EQ(j["count"], tc.ids.size());
  }
  json paged = json::parse(k.As(k.plain, "GET", "/api/knowledge/documents?limit=500").body);
  // A limit above 200 is lowered and not refused, and the reply names the limit in use.
  EXPECT_EQ(paged["limit"], 200);
  EXPECT_EQ(paged["offset"], 0);

  json chunks = json::parse(k.As(k.plain, "GET", "/api/knowledge/documents/" + mine + "/chunks").body);
  // A text this short stays in one piece, so the chunk equals the whole text. The check stops the
  // test on failure because the next lines index the first item.
  ASSERT_EQ(chunks["count"], 1);
  EXPECT_EQ(chunks["items"][0]["text"], "Bütçe toplantısı salı.");
  EXPECT_FALSE(chunks["items"][0].contains("embedding"));

  Reply gone = k.As(k.plain, "DELETE", "/api/knowledge/documents/" + mine);
  EXPECT_EQ(gone.status, 204);
  EXPECT_EQ(gone.body, "");
  // A success has the bare id as its detail, where the failed delete above had the id and the
  // error.
  EXPECT_EQ(k.LastAudit()["detail"], mine);
  EXPECT_EQ(k.LastAudit()["result"], "success");
  EXPECT_EQ(k.As(k.plain, "GET", "/api/knowledge/documents/" + mine).status, 404);
  // The other user's document is still there.
  EXPECT_EQ(k.As(k.admin, "GET", "/api/knowledge/documents/" + other).status, 200);
}

// A query of n characters, two-byte letters among them, that finds the "İzin" document.
std::string longQuery(std::size_t n) {
  // Seven characters but nine bytes, since ı takes two; hence the loop starts at 7. For 4000 it
  // adds 3993 letters of two bytes, 7995 bytes in all, which a limit of 4000 bytes would refuse.
  // An n below 7 gives the seven characters alone.
  std::string q = "yıllık ";
  for (std::size_t runes = 7; runes < n; ++runes) q += "ş";
  return q;
}

TEST(KnowledgeEndpoints, Search) {
  Knowledge k;
  const std::string doc = k.Add(k.plain, "İzin", "Yıllık izin yirmi iş günüdür.", {{"tags", json::array({"ik"})}});
  k.Add(k.admin, "İzin", "Yöneticinin yıllık izni otuz gündür.");

  struct Case {
    std::string name, body;
    int status;
    std::string reply;  // exact body when not 200
    std::size_t hits;
    std::string mode;
  };
  // Rows with a wrong type get the plain bad request; the longer query has the right type and
  // fails in validation, which names the field. The longest query is 4004 characters in the body
  // and passes because its four blanks are trimmed before counting. No document has the id doc_x,
  // so narrowing the search to it finds nothing instead of failing.
  const std::vector<Case> cases = {
      {"nothing found", R"({"query":"maaş bordrosu","mode":"keyword"})", 200, "", 0, "keyword"},
      {"own document only", R"({"query":"yıllık izin","mode":"keyword"})", 200, "", 1, "keyword"},
      {"by tag", R"({"query":"izin","mode":"keyword","tags":["ik"]})", 200, "", 1, "keyword"},
      {"by document", R"({"query":"izin","mode":"keyword","documentIds":["doc_x"]})", 200, "", 0,
       "keyword"},
      {"an object as the project", R"({"query":"izin","projectId":{"$exists":true}})", 400,
       Body("bad_request", "geçersiz istek gövdesi"), 0, ""},
      {"a text as the document list", R"({"query":"izin","documentIds":"doc_x"})", 400,
       Body("bad_request", "geçersiz istek gövdesi"), 0, ""},
      {"a fraction as the limit", R"({"query":"izin","limit":1.5})", 400,
       Body("bad_request", "geçersiz istek gövdesi"), 0, ""},
      {"no body", "", 400, Body("bad_request", "geçersiz istek gövdesi"), 0, ""},
      // Characters, not bytes, count; the blanks around the query do not.
      {"the longest query", R"({"query":"  )" + longQuery(4000) + R"(  ","mode":"keyword"})", 200,
       "", 1, "keyword"},
      {"a longer query", R"({"query":")" + longQuery(4001) + R"("})", 400,
       R"({"error":{"code":"validation_error","message":"belge geçersiz","fields":[{"field":"query","message":"arama metni en fazla 4000 karakter olabilir"}]}})",
       0, ""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Reply r = k.As(k.plain, "POST", "/api/knowledge/search", tc.body);
    ASSERT_EQ(r.status, tc.status) << r.body;
    if (tc.status != 200) {
      EXPECT_EQ(r.body, tc.reply);
      continue;
    }
    json j = json::parse(r.body);
    ASSERT_TRUE(j["items"].is_array()) << r.body;
    EXPECT_EQ(j["items"].size(), tc.hits);
    EXPECT_EQ(j["count"], tc.hits);
    EXPECT_EQ(j["mode"], tc.mode);
    if (tc.hits > 0) {
      EXPECT_EQ(j["items"][0]["documentId"], doc);
    }
  }
  // A limit above the most is taken as the most without a word, and a hit of a document without
  // a source leaves the member out.
  Reply big = k.As(k.plain, "POST", "/api/knowledge/search",
                   R"({"query":"yıllık izin","mode":"keyword","limit":51})");
  ASSERT_EQ(big.status, 200) << big.body;
  // Checked access fails at once if there is no hit, where plain indexing could quietly yield a
  // null item.
  const json hit = json::parse(big.body)["items"].at(0);
  EXPECT_FALSE(hit.contains("source")) << hit.dump();
  EXPECT_EQ(hit["title"], "İzin");
  // With no mode the answer names the default; a user without documents finds nothing.
  Mgmt::Account newcomer = k.signUp("yeni");
  Reply none = k.As(newcomer, "POST", "/api/knowledge/search", R"({"query":"izin"})");
  EXPECT_EQ(none.status, 200);
  EXPECT_EQ(none.body, R"({"items":[],"count":0,"mode":"hybrid"})");
  // Searches are not audited.
  EXPECT_EQ(k.LastAudit()["action"], "knowledge.create");
}

TEST(KnowledgeEndpoints, Reindex) {
  Knowledge k;
  k.Add(k.plain, "Bir", "Birinci belge metni.");
  k.Add(k.plain, "İki", "İkinci belge metni.");
  struct Case {
    std::string query;
    int status;
    std::string reply;
    std::string detail;  // audit detail of a success
  };
  // T is taken as true and a 0 between blanks as false, but yes and the mixed letters of tRuE are
  // refused. No value means false. Both documents are counted with force and without it.
  const std::vector<Case> cases = {
      {"?force=yes", 400, Body("bad_request", "force true veya false olmalı"), ""},
      {"?force=tRuE", 400, Body("bad_request", "force true veya false olmalı"), ""},
      {"?force=T", 202, R"({"documents":2,"force":true})", "force=true documents=2"},
      {"?force=%200%20", 202, R"({"documents":2,"force":false})", "force=false documents=2"},
      {"", 202, R"({"documents":2,"force":false})", "force=false documents=2"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.query);
    const std::size_t audits = k.Audit().size();
    Reply r = k.As(k.plain, "POST", "/api/knowledge/reindex" + tc.query);
    EXPECT_EQ(r.status, tc.status);
    EXPECT_EQ(r.body, tc.reply);
    if (tc.status != 202) {
      EXPECT_EQ(k.Audit().size(), audits);  // refused before the service: not audited
      continue;
    }
    EXPECT_EQ(k.LastAudit()["action"], "knowledge.reindex");
    EXPECT_EQ(k.LastAudit()["detail"], tc.detail);
  }
}

// With no embedder the request gets as far as the service, which refuses it, so unlike a bad flag
// it is audited. The audit detail keeps the service's prefix, and the reply drops it.
TEST(KnowledgeEndpoints, ReindexWithoutAnEmbedder) {
  Knowledge k({.embedder = false});
  Reply r = k.As(k.plain, "POST", "/api/knowledge/reindex");
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(r.body, Body("llm_error",
                         "embedding sağlayıcısı yapılandırılmamış (OLLAMA_EMBED_MODEL ayarla)"));
  EXPECT_EQ(k.LastAudit()["result"], "error");
  EXPECT_EQ(k.LastAudit()["detail"],
            "knowledge: embedding sağlayıcısı yapılandırılmamış (OLLAMA_EMBED_MODEL ayarla)");
}

}  // namespace
}  // namespace kuvo::api
