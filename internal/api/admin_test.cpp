/*
 * Drives the administrator routes for behaviour profiles and prompt parts and compares statuses,
 * JSON bodies and log or audit records. Each test builds its own Mgmt, sends requests as its admin
 * account and reads the Reply. Requests to one Mgmt share its state, so their order matters: later
 * expectations can rest on what earlier requests stored. Store failures are provoked either by a
 * fixture option or by FailingWrites, a repository put under the service through the dependency
 * hook.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "internal/api/mgmt_fixture.hpp"
#include "internal/persona/persona.hpp"
#include "internal/storage/readback.hpp"

namespace kuvo::api {
namespace {

using namespace kuvo::api::apitest;
using nlohmann::json;

TEST(PersonaAdmin, CreateListUpdateDelete) {
  Mgmt m;
  // Blanks are trimmed and repeated users dropped, so " Yazar " is stored as "Yazar" and the three
  // entries "u1", " u1 " and "u2" become two.
  Reply made = m.As(m.admin, "POST", "/api/admin/personas",
                    R"({"name":" Yazar ","role":"editör","instructions":"Kısa yaz.",)"
                    R"("assignedUserIds":["u1"," u1 ","u2"]})");
  ASSERT_EQ(made.status, 201) << made.body;
  json p = json::parse(made.body);
  const std::string id = p["id"];
  EXPECT_TRUE(id.starts_with("per")) << id;
  EXPECT_EQ(p["name"], "Yazar");
  EXPECT_EQ(p["assignedUserIds"].dump(), R"(["u1","u2"])");
  EXPECT_TRUE(m.app->cap.sink->Contains("kullanıcı profili oluşturuldu"));

  Reply list = m.As(m.admin, "GET", "/api/admin/personas");
  ASSERT_EQ(list.status, 200);
  json l = json::parse(list.body);
  EXPECT_EQ(l["count"], 1);
  EXPECT_EQ(l["items"][0]["id"], id);

  // The body leaves out role and assignedUserIds, so personaInput passes on their empty defaults
  // and Update overwrites the earlier "editör" and both users with them.
  Reply changed = m.As(m.admin, "PUT", "/api/admin/personas/" + id,
                       R"({"name":"Yazar 2","instructions":"Uzun yaz."})");
  ASSERT_EQ(changed.status, 200) << changed.body;
  json c = json::parse(changed.body);
  EXPECT_EQ(c["name"], "Yazar 2");
  EXPECT_EQ(c["role"], "");  // every field is replaced
  EXPECT_EQ(c["assignedUserIds"], nullptr);

  Reply gone = m.As(m.admin, "DELETE", "/api/admin/personas/" + id);
  EXPECT_EQ(gone.status, 204);
  EXPECT_EQ(gone.body, "");
  // Compared as raw text, which also fixes the member order and the empty array that listPersonas
  // starts from.
  EXPECT_EQ(m.As(m.admin, "GET", "/api/admin/personas").body, R"({"items":[],"count":0})");
  // Profile changes are logged, not audited.
  EXPECT_TRUE(m.Audit().empty());
}

TEST(PersonaAdmin, Errors) {
  Mgmt m;
  // This application's profile store fails with an error that is neither a missing profile nor a
  // storage::Failed one, so its requests end in the last branch of failPersona.
  Mgmt broken(MgmtOptions{.persona_store = false});
  const std::string not_found = Body("not_found", "profil bulunamadı");
  struct Case {
    Mgmt* app;
    std::string method, path, body;
    int status;
    std::string want;
  };
  // The first two bodies fail in personaInput and never reach the service. The third parses, since
  // a missing name is merely empty, and is refused by validation. The PUT carries valid fields,
  // which leaves the unknown id as the reason for refusal.
  const std::vector<Case> cases = {
      {&m, "POST", "/api/admin/personas", "", 400, Body("bad_request", "geçersiz istek gövdesi")},
      {&m, "POST", "/api/admin/personas", R"({"name":7})", 400,
       Body("bad_request", "geçersiz istek gövdesi")},
      {&m, "POST", "/api/admin/personas", R"({"instructions":"Kısa yaz."})", 400,
       R"({"error":{"code":"validation_error","message":"profil geçersiz","fields":)"
       R"([{"field":"name","message":"profil adı zorunludur"}]}})"},
      {&m, "PUT", "/api/admin/personas/per_yok", R"({"name":"a","instructions":"b"})", 404,
       not_found},
      {&m, "DELETE", "/api/admin/personas/per_yok", "", 404, not_found},
      {&broken, "GET", "/api/admin/personas", "", 500,
       Body("internal", "profil işlemi başarısız")},
      {&broken, "DELETE", "/api/admin/personas/per_x", "", 500,
       Body("internal", "profil işlemi başarısız")},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.method + " " + tc.path + " " + tc.body);
    Reply r = tc.app->As(tc.app->admin, tc.method, tc.path, tc.body);
    EXPECT_EQ(r.status, tc.status);
    EXPECT_EQ(r.body, tc.want);
  }
}

// A profile store whose writes end as the database store's do when it cannot tell their fate,
// or could not send them at all.
class FailingWrites final : public persona::MemoryRepository {
 public:
  // Holding the profile per_x, so that an update reaches its write.
  explicit FailingWrites(Error err) : err_(std::move(err)) {
    auto p = persona::New({.Name = "Yazar", .Instructions = "Kısa yaz."});
    EXPECT_TRUE(p.has_value());
    p->ID = "per_x";
    // The call is qualified because a plain Create would pick this class's override, even inside
    // the constructor, and store nothing.
    EXPECT_TRUE(persona::MemoryRepository::Create(Context::Background(), *p).has_value());
  }
  // Only the writes are overridden; lookups still go to the in-memory base and find per_x.
  Result<persona::Profile> Create(const Context&, const persona::Profile&) override {
    return Fail(err_);
  }
  Result<persona::Profile> Update(const Context&, const persona::Profile&) override {
    return Fail(err_);
  }
  Error Delete(const Context&, const std::string&) override { return err_; }

 private:
  Error err_;
};

// A profile write whose fate the store could not tell is answered 503 saying so, never as
// failed; one that was not sent at all is the store's failure it was, in the house's words; any
// other failure keeps the route's own 500.
TEST(PersonaAdmin, AWriteOfUnknownFateIsToldSo) {
  const std::string unknown =
      Body("internal",
           "veritabanı yanıt vermedi; isteğin kaydedilip kaydedilmediği bilinmiyor, aynı isteği "
           "biraz sonra yeniden gönderebilirsiniz");
  const std::string unavailable =
      Body("internal", "veritabanına şu anda ulaşılamıyor; biraz sonra yeniden deneyin");
  const std::string failed = Body("internal", "profil işlemi başarısız");
  struct Case {
    Error err;
    int status;
    std::string want;
  };
  // The first two share their text and differ only in the wrapped sentinel, so the differing
  // replies come from the cause alone. failPersona passes both up to the error handler; the third
  // wraps no sentinel and is answered by failPersona itself.
  const Case cases[] = {
      {errors::WithCause("mongostore: profil eklenemedi", storage::ErrOutcomeUnknown), 503,
       unknown},
      {errors::WithCause("mongostore: profil eklenemedi", storage::ErrNotSent), 503,
       unavailable},
      {errors::New("profil kaydı bozuk"), 500, failed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.err.Message());
    // The hook replaces the profile service with one over the failing store. It captures c by
    // reference, which holds because the loop's element outlives m.
    Mgmt m(MgmtOptions{.extra = [&](Config&, Deps& deps) {
      deps.Personas = std::make_shared<persona::Service>(std::make_shared<FailingWrites>(c.err),
                                                         nullptr);
    }});
    for (const auto& [method, path] : std::vector<std::pair<std::string, std::string>>{
             {"POST", "/api/admin/personas"},
             {"PUT", "/api/admin/personas/per_x"},
             {"DELETE", "/api/admin/personas/per_x"}}) {
      SCOPED_TRACE(method);
      Reply r = m.As(m.admin, method, path, R"({"name":"Yazar","instructions":"Kısa yaz."})");
      EXPECT_EQ(r.status, c.status);
      EXPECT_EQ(r.body, c.want);
    }
  }
}

// Gives a null value when no part has the name. Indexing that result with a key yields null again,
// so an expectation on a missing part fails as a comparison, not with an exception.
json partNamed(const json& reply, const std::string& name) {
  for (const json& p : reply["parts"]) {
    if (p["name"] == name) return p;
  }
  return nullptr;
}

TEST(PromptAdmin, CatalogueWithDefaults) {
  Mgmt m;
  Reply r = m.As(m.admin, "GET", "/api/admin/prompts");
  ASSERT_EQ(r.status, 200) << r.body;
  // Parsed into ordered_json because plain json sorts its keys, which would lose the order checked
  // below.
  nlohmann::ordered_json j = nlohmann::ordered_json::parse(r.body);
  ASSERT_EQ(j["parts"].size(), prompt::Registry().size());
  EXPECT_EQ(j["parts"][0]["name"], prompt::Registry()[0].Name);
  std::vector<std::string> keys;
  for (auto it = j["parts"][0].begin(); it != j["parts"][0].end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"name", "title", "description", "safe", "editable",
                                            "defaultEnabled", "default", "text", "enabled",
                                            "modified"}));
  // No safe part switched off is expected as null, not as an empty array.
  EXPECT_TRUE(j["disabledSafeParts"].is_null());
}

TEST(PromptAdmin, ChangesAndTheirSummaries) {
  Mgmt m;
  // Switch one safe part off.
  Reply off = m.As(m.admin, "PUT", "/api/admin/prompts", R"({"disabled":{"rules":true}})");
  ASSERT_EQ(off.status, 200) << off.body;
  json j = json::parse(off.body);
  EXPECT_EQ(partNamed(j, "rules")["enabled"], false);
  EXPECT_EQ(j["disabledSafeParts"], json::array({"rules"}));
  EXPECT_EQ(m.LastAudit()["action"], "prompts.update");
  EXPECT_EQ(m.LastAudit()["detail"], "rules=kapalı");

  // An empty map switches everything on again.
  ASSERT_EQ(m.As(m.admin, "PUT", "/api/admin/prompts", R"({"disabled":{}})").status, 200);
  EXPECT_EQ(m.LastAudit()["detail"], "rules=açık");

  // Texts are a whole set: sending only identity removes the rules override.
  ASSERT_EQ(m.As(m.admin, "PUT", "/api/admin/prompts",
                 R"({"text":{"identity":"Sen Kuvo'sun.","rules":"Kurallar"}})")
                .status,
            200);
  EXPECT_EQ(m.LastAudit()["detail"], "identity,rules");
  Reply only = m.As(m.admin, "PUT", "/api/admin/prompts", R"({"text":{"identity":"Sen Kuvo."}})");
  json o = json::parse(only.body);
  EXPECT_EQ(partNamed(o, "identity")["text"], "Sen Kuvo.");
  EXPECT_EQ(partNamed(o, "identity")["modified"], true);
  EXPECT_EQ(partNamed(o, "rules")["text"], "");
  // identity is listed for its new text, and rules because its override went from "Kurallar" to
  // empty, though the request never named it.
  EXPECT_EQ(m.LastAudit()["detail"], "identity,rules");

  // A part that cannot be edited cannot be switched off.
  Reply dt = m.As(m.admin, "PUT", "/api/admin/prompts", R"({"disabled":{"datetime":true}})");
  EXPECT_EQ(partNamed(json::parse(dt.body), "datetime")["enabled"], true);
  // The switch is dropped without changing anything, yet the request still leaves an audit entry,
  // which records that nothing changed.
  EXPECT_EQ(m.LastAudit()["detail"], "değişiklik yok");
}

TEST(PromptAdmin, Refusals) {
  Mgmt m;
  EXPECT_EQ(m.As(m.admin, "PUT", "/api/admin/prompts", "{}").body,
            Body("bad_request", "text ya da disabled alanı gönderilmeli"));
  // A null text counts as not sent, so this ends like the empty object above.
  EXPECT_EQ(m.As(m.admin, "PUT", "/api/admin/prompts", R"({"text":null})").body,
            Body("bad_request", "text ya da disabled alanı gönderilmeli"));
  EXPECT_EQ(m.As(m.admin, "PUT", "/api/admin/prompts", R"({"disabled":{"rules":"evet"}})").body,
            Body("bad_request", "geçersiz istek gövdesi"));
  EXPECT_TRUE(m.Audit().empty());
  // Without settings even reading the prompts is answered with an error.
  Mgmt none(MgmtOptions{.settings = false});
  EXPECT_EQ(none.As(none.admin, "GET", "/api/admin/prompts").body,
            Body("internal", "ayarlar yapılandırılmamış"));
}

}  // namespace
}  // namespace kuvo::api
