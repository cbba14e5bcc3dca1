/*
 * Sends requests to the memory endpoints through the management application and checks status,
 * body, stored state and audit entries. Each test builds a Memories, which makes the service,
 * hands it to the application and stores three memories straight through the service, so the audit
 * log is still empty when the first request goes out. The ids kept from that setup name the
 * records in later requests. Steps within a test share one store, so what an earlier one created
 * counts for the later ones.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "internal/api/mgmt_fixture.hpp"
#include "internal/memory/service.hpp"
#include "internal/skill/test_fakes.hpp"

namespace kuvo::api {
namespace {

using namespace kuvo::api::apitest;
using nlohmann::json;

// A base of its own, so that the service is built before Mgmt, which receives it through
// withMemory. The embedder is made as well but stays unconnected unless a test asks for it.
struct MemoryParts {
  std::shared_ptr<memory::Service> svc =
      memory::NewService(std::make_shared<memory::MemoryRepo>(), nullptr,
                         {.Logger = log::NewCaptureLogger().logger, .MaxPerUser = 3});
  std::shared_ptr<skill::testing::FakeEmbedder> embedder =
      std::make_shared<skill::testing::FakeEmbedder>();
};

// Two memories of the plain user and one of the administrator; three is the limit per user.
struct Memories : MemoryParts, Mgmt {
  explicit Memories(bool with_embedder = false) : Mgmt(withMemory(svc)) {
    if (with_embedder) {
      // Connected before the memories are added, so that they get their vectors on the way in. The
      // Reindex test relies on this when it expects an unforced run to queue nothing.
      embedder->SetFallback({1, 0});
      svc->SetEmbedder(embedder, "gomme");
    }
    coffee_id = add(plain.id, "long_term", "Kullanıcı kahveyi şekersiz içer.", {"Kahve"});
    doctor_id = add(plain.id, "episodic", "Kullanıcı dün doktora gitti.", {});
    admin_id = add(admin.id, "long_term", "Yönetici Ankara'da yaşıyor.", {});
  }
  // Runs before either base is destroyed, so the service is closed while the application still
  // exists.
  ~Memories() { (void)svc->Close(Context::Background()); }
  static MgmtOptions withMemory(std::shared_ptr<memory::Service> s) {
    MgmtOptions o;
    o.extra = [s](Config&, Deps& d) { d.Memory = s; };
    return o;
  }
  std::string add(const std::string& user, const std::string& kind, const std::string& content,
                  std::vector<std::string> tags) {
    // Calls the service and not the endpoint, so no audit entry is written and the owner can be
    // chosen freely.
    auto w = svc->Add(Context::Background(),
                      {.UserID = user, .Kind = kind, .Content = content, .Tags = std::move(tags)});
    EXPECT_TRUE(w.has_value());
    return w ? w->Memory.ID : "";
  }
  int count(const Account& who) { return *svc->Count(Context::Background(), who.id); }
  std::string coffee_id, doctor_id, admin_id;
};

const std::string kNoMemory = Body("not_found", "anı bulunamadı");

TEST(MemoryEndpoints, ListFiltersAndPaging) {
  Memories t;
  struct Case {
    std::string query;
    int status;
    std::vector<std::string> ids;  // in any order
    int limit;
    std::string error;
  };
  // Without a limit the reply uses 50, and 500 is lowered to 200. Kind and tag are trimmed. KAHVE
  // finds the tag given as Kahve, and DOKTORA finds doktora in the content, so letter case does
  // not count. The refused rows leave ids and limit unused.
  const std::vector<Case> cases = {
      {"", 200, {t.coffee_id, t.doctor_id}, 50, ""},
      {"?kind=%20episodic%20&limit=10", 200, {t.doctor_id}, 10, ""},
      {"?tag=%20KAHVE%20", 200, {t.coffee_id}, 50, ""},
      {"?q=DOKTORA", 200, {t.doctor_id}, 50, ""},
      {"?limit=500", 200, {t.coffee_id, t.doctor_id}, 200, ""},
      {"?limit=abc", 400, {}, 0, Body("bad_request", "limit sayı olmalı")},
      {"?offset=-2", 400, {}, 0, Body("bad_request", "offset negatif olamaz")},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.query);
    Reply r = t.As(t.plain, "GET", "/api/memories" + tc.query);
    ASSERT_EQ(r.status, tc.status) << r.body;
    if (tc.status != 200) {
      EXPECT_EQ(r.body, tc.error);
      continue;
    }
    json j = json::parse(r.body);
    std::vector<std::string> ids;
    for (const json& m : j["items"]) {
      ids.push_back(m["id"]);
      EXPECT_EQ(m["userId"], t.plain.id);
      // The vector and the hash must stay out of the reply.
      EXPECT_FALSE(m.contains("embedding"));
      EXPECT_FALSE(m.contains("hash"));
    }
    std::sort(ids.begin(), ids.end());
    std::vector<std::string> want = tc.ids;
    std::sort(want.begin(), want.end());
    EXPECT_EQ(ids, want);
    EXPECT_EQ(j["count"], want.size());
    EXPECT_EQ(j["total"], 2);  // every memory of the caller, whatever the filter
    EXPECT_EQ(j["limit"], tc.limit);
  }
}

TEST(MemoryEndpoints, Create) {
  Memories t;
  // The content has blanks at both ends and three in a row inside; it is stored trimmed and with
  // single blanks. Origin and userId are in the body to show that they are ignored.
  Reply made = t.As(t.plain, "POST", "/api/memories",
                    R"({"kind":"semantic","content":"  Türkçe yanıt   ister. ","tags":["dil"],)"
                    R"("importance":0.5,"origin":"auto","userId":"baskasi"})");
  ASSERT_EQ(made.status, 201) << made.body;
  json j = json::parse(made.body);
  EXPECT_EQ(j["outcome"], "created");
  EXPECT_EQ(j["memory"]["content"], "Türkçe yanıt ister.");
  EXPECT_EQ(j["memory"]["origin"], "user");  // the body cannot choose origin or owner
  EXPECT_EQ(j["memory"]["userId"], t.plain.id);
  EXPECT_EQ(j["memory"]["importance"], 0.5);
  json entry = t.LastAudit();
  EXPECT_EQ(entry["action"], "memory.create");
  EXPECT_EQ(entry["result"], "success");
  EXPECT_EQ(entry["detail"], "id=" + j["memory"]["id"].get<std::string>() + " outcome=created");

  // The same fact in other spelling is not stored twice.
  Reply again = t.As(t.plain, "POST", "/api/memories", R"({"content":"TÜRKÇE yanıt ister."})");
  ASSERT_EQ(again.status, 200) << again.body;
  json k = json::parse(again.body);
  // The outcome's exact word is left open; the equal id proves that the stored memory was
  // returned.
  EXPECT_NE(k["outcome"], "created");
  EXPECT_EQ(k["memory"]["id"], j["memory"]["id"]);
  // Two memories from the setup and one made above: the repeat added none. The user now stands at
  // the limit of 3, which the limit row below needs.
  EXPECT_EQ(t.count(t.plain), 3);

  struct Case {
    std::string name, body;
    int status;
    std::string reply;
    bool audited;
  };
  // What the service refuses is audited, and what fails while the body is read is not. The rows
  // with a wrong tag or importance would run into the limit as well, so their 400 shows that types
  // are checked first.
  const std::vector<Case> cases = {
      {"too short", R"({"content":"ab"})", 400,
       R"({"error":{"code":"validation_error","message":"anı geçersiz","fields":)"
       R"([{"field":"content","message":"en az 4 karakter olmalı"}]}})",
       true},
      {"limit reached", R"({"content":"Kullanıcı kedileri sever."})", 409,
       Body("conflict", "anı sınırına ulaşıldı; yenisini eklemek için eskilerden birini sil"),
       true},
      {"content of another type", R"({"content":{"$ne":""}})", 400,
       Body("bad_request", "geçersiz istek gövdesi"), false},
      {"tag of another type", R"({"content":"Kullanıcı kedileri sever.","tags":[{"a":1}]})", 400,
       Body("bad_request", "geçersiz istek gövdesi"), false},
      {"importance as text", R"({"content":"Kullanıcı kedileri sever.","importance":"1"})", 400,
       Body("bad_request", "geçersiz istek gövdesi"), false},
      {"empty body", "", 400, Body("bad_request", "geçersiz istek gövdesi"), false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    const std::size_t before = t.Audit().size();
    Reply r = t.As(t.plain, "POST", "/api/memories", tc.body);
    EXPECT_EQ(r.status, tc.status) << r.body;
    EXPECT_EQ(r.body, tc.reply);
    auto entries = t.Audit();
    ASSERT_EQ(entries.size(), before + (tc.audited ? 1 : 0));
    if (tc.audited) {
      EXPECT_EQ(entries.back()["action"], "memory.create");
      EXPECT_EQ(entries.back()["result"], "error");
    }
  }
}

TEST(MemoryEndpoints, Update) {
  Memories t;
  const std::string path = "/api/memories/" + t.coffee_id;
  const std::string nothing = Body(
      "bad_request", "güncellenecek en az bir alan gerekli (content, kind, tags, importance)");
  // An empty object, a null and an unknown member each amount to no change at all.
  for (const std::string body : {R"({})", R"({"importance":null})", R"({"other":1})"}) {
    SCOPED_TRACE(body);
    Reply r = t.As(t.plain, "PUT", path, body);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, nothing);
  }
  Reply typed = t.As(t.plain, "PUT", path, R"({"kind":["episodic"]})");
  EXPECT_EQ(typed.body, Body("bad_request", "geçersiz istek gövdesi"));
  EXPECT_TRUE(t.Audit().empty());

  // A string is the right type, so this value reaches the service, is refused there and leaves an
  // entry, unlike the four requests before it.
  Reply bad = t.As(t.plain, "PUT", path, R"({"kind":"forever"})");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(json::parse(bad.body)["error"]["code"], "validation_error");
  EXPECT_EQ(t.LastAudit()["result"], "error");
  EXPECT_TRUE(t.LastAudit()["detail"].get<std::string>().starts_with(t.coffee_id + ": "));

  // The empty tag list is accepted as a given field. The content was not sent and must stay as it
  // was.
  Reply ok = t.As(t.plain, "PUT", path, R"({"importance":0.3,"tags":[]})");
  ASSERT_EQ(ok.status, 200) << ok.body;
  json j = json::parse(ok.body);
  EXPECT_FALSE(j.contains("outcome"));
  EXPECT_EQ(j["memory"]["importance"], 0.3);
  EXPECT_EQ(j["memory"]["content"], "Kullanıcı kahveyi şekersiz içer.");
  EXPECT_EQ(t.LastAudit()["detail"], t.coffee_id);
}

TEST(MemoryEndpoints, AnotherUsersMemoryIsMissing) {
  Memories t;
  struct Case {
    std::string method, body, action;
  };
  const std::vector<Case> cases = {
      {"GET", "", ""},
      {"PUT", R"({"content":"Ele geçirildi."})", "memory.update"},
      {"DELETE", "", "memory.delete"},
  };
  // An id of the administrator's and an id that does not exist must look the same to the caller.
  for (const std::string& id : {t.admin_id, std::string("mem_yok")}) {
    for (const auto& tc : cases) {
      SCOPED_TRACE(tc.method + " " + id);
      const std::size_t before = t.Audit().size();
      Reply r = t.As(t.plain, tc.method, "/api/memories/" + id, tc.body);
      EXPECT_EQ(r.status, 404);
      EXPECT_EQ(r.body, kNoMemory);
      // The read has an empty action and adds nothing; the failed change and the failed delete add
      // one entry each.
      EXPECT_EQ(t.Audit().size(), before + (tc.action.empty() ? 0 : 1));
    }
  }
  // The replies alone do not prove it, so the service is asked as the owner to see that neither
  // request changed or removed the memory.
  auto kept = t.svc->Get(Context::Background(), t.admin.id, t.admin_id);
  ASSERT_TRUE(kept.has_value());
  EXPECT_EQ(kept->Content, "Yönetici Ankara'da yaşıyor.");

  Reply own = t.As(t.plain, "GET", "/api/memories/" + t.coffee_id);
  ASSERT_EQ(own.status, 200);
  EXPECT_EQ(json::parse(own.body)["memory"]["id"], t.coffee_id);
  EXPECT_EQ(t.As(t.plain, "DELETE", "/api/memories/" + t.coffee_id).status, 204);
  EXPECT_EQ(t.LastAudit()["detail"], t.coffee_id);
  EXPECT_EQ(t.As(t.plain, "GET", "/api/memories/" + t.coffee_id).body, kNoMemory);
}

TEST(MemoryEndpoints, DeleteAllNeedsTheExactConfirmation) {
  Memories t;
  const std::string refused =
      Body("bad_request", "tüm anıları silmek için ?confirm=true gerekli (geri alınamaz)");
  // A 1 is accepted as true by the force flag of a reindex but does not confirm here, and neither
  // does TRUE.
  for (const std::string query : {"", "?confirm=TRUE", "?confirm=1", "?confirm=yes"}) {
    SCOPED_TRACE(query);
    Reply r = t.As(t.plain, "DELETE", "/api/memories" + query);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, refused);
  }
  EXPECT_EQ(t.count(t.plain), 2);
  EXPECT_TRUE(t.Audit().empty());

  // Blanks around the word are trimmed, so this one passes.
  Reply done = t.As(t.plain, "DELETE", "/api/memories?confirm=%20true%20");
  ASSERT_EQ(done.status, 200) << done.body;
  EXPECT_EQ(done.body, R"({"deleted":2})");
  EXPECT_EQ(t.LastAudit()["action"], "memory.delete_all");
  EXPECT_EQ(t.LastAudit()["detail"], "count=2");
  EXPECT_EQ(t.count(t.plain), 0);
  EXPECT_EQ(t.count(t.admin), 1);  // only the caller's own

  EXPECT_EQ(t.As(t.plain, "DELETE", "/api/memories?confirm=true").body, R"({"deleted":0})");
}

TEST(MemoryEndpoints, Search) {
  Memories t;
  // No embedder is set here, so the hit comes from the words shared with the query, kahveyi and
  // içer; the user's other memory shares none.
  Reply hit = t.As(t.plain, "POST", "/api/memories/search", R"({"query":"kahveyi nasıl içer"})");
  ASSERT_EQ(hit.status, 200) << hit.body;
  json j = json::parse(hit.body);
  ASSERT_EQ(j["count"], 1);
  EXPECT_EQ(j["items"][0]["id"], t.coffee_id);
  EXPECT_GT(j["items"][0]["score"].get<double>(), 0.0);

  // Another user's memories are never searched.
  EXPECT_EQ(t.As(t.plain, "POST", "/api/memories/search", R"({"query":"Ankara"})").body,
            R"({"items":[],"count":0})");

  struct Case {
    std::string body;
    std::string reply;
  };
  // The first two name the field that failed validation; the last two have a wrong type and get
  // the plain bad request. None is audited, as the empty log at the end shows, although a refused
  // create is.
  const std::vector<Case> refused = {
      {R"({"query":"  "})",
       R"({"error":{"code":"validation_error","message":"anı geçersiz","fields":)"
       R"([{"field":"query","message":"arama metni gerekli"}]}})"},
      {R"({"query":"kahve","minScore":2})",
       R"({"error":{"code":"validation_error","message":"anı geçersiz","fields":)"
       R"([{"field":"minScore","message":"minScore 0..1 aralığında olmalı"}]}})"},
      {R"({"query":["kahve"]})", Body("bad_request", "geçersiz istek gövdesi")},
      {R"({"query":"kahve","limit":2.5})", Body("bad_request", "geçersiz istek gövdesi")},
  };
  for (const auto& tc : refused) {
    SCOPED_TRACE(tc.body);
    Reply r = t.As(t.plain, "POST", "/api/memories/search", tc.body);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, tc.reply);
  }
  EXPECT_TRUE(t.Audit().empty());
}

TEST(MemoryEndpoints, Reindex) {
  {
    // In a block of its own, so this fixture without an embedder is gone before the next is built.
    // The missing embedder is reported by the service and audited; the bad flag is not.
    Memories t;
    Reply bad = t.As(t.plain, "POST", "/api/memories/reindex?force=yes");
    EXPECT_EQ(bad.status, 400);
    EXPECT_EQ(bad.body, Body("bad_request", "force true veya false olmalı"));
    EXPECT_TRUE(t.Audit().empty());

    Reply none = t.As(t.plain, "POST", "/api/memories/reindex");
    EXPECT_EQ(none.status, 503);
    EXPECT_EQ(none.body, Body("llm_error",
                              "embedding sağlayıcısı yapılandırılmamış (OLLAMA_EMBED_MODEL ayarla)"));
    EXPECT_EQ(t.LastAudit()["action"], "memory.reindex");
    EXPECT_EQ(t.LastAudit()["result"], "error");
  }
  Memories t(true);
  // Every memory already has a vector of the current model: only a forced run queues them.
  Reply missing_only = t.As(t.plain, "POST", "/api/memories/reindex");
  ASSERT_EQ(missing_only.status, 202) << missing_only.body;
  EXPECT_EQ(missing_only.body, R"({"total":2,"queued":0})");
  // Three memories are stored but the total is 2, because the run keeps to the caller's own. The 1
  // counts as true, and the audit entry spells it out.
  Reply forced = t.As(t.plain, "POST", "/api/memories/reindex?force=1");
  ASSERT_EQ(forced.status, 202) << forced.body;
  EXPECT_EQ(forced.body, R"({"total":2,"queued":2})");
  EXPECT_EQ(t.LastAudit()["detail"], "force=true queued=2");
}

}  // namespace
}  // namespace kuvo::api
