/*
 * Drives the skill routes through the whole application with an in-memory skill store and fake
 * tools, checking the reply and the audit entry of each outcome. The fixture builds the skill
 * service first, hands it to the application and registers three skills directly, so tests can
 * change the state through the service and watch it through HTTP, or the reverse. A request
 * refused before the service leaves no audit entry, while a change or a run the service refuses
 * leaves one with result "error". One test also covers the tool catalogue, which shares the rule
 * on keys.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "internal/api/mgmt_fixture.hpp"
#include "internal/skill/memory_repo.hpp"
#include "internal/skill/service.hpp"
#include "internal/skill/test_fakes.hpp"

namespace kuvo::api {
namespace {

using namespace kuvo::api::apitest;
using nlohmann::json;

// The skill service, built before the application that serves it.
struct SkillParts {
  // The turns of searching of the skill store; a search waits for one 50 ms at most.
  std::shared_ptr<limits::Turns> skill_searches = std::make_shared<limits::Turns>();
  // Built from skill_searches above, so that member must stay declared first: members are
  // initialised in the order of declaration. Sharing the object lets a test take up a caller's
  // turns and make the store wait for one.
  std::shared_ptr<skill::Service> svc = skill::NewService(
      std::make_shared<skill::MemoryRepo>(nullptr, skill_searches, std::chrono::milliseconds(50)),
      nullptr);
  // Names web.search, the tool that the fixture's tool skills are configured to run.
  std::shared_ptr<skill::testing::FakeChecker> checker =
      std::make_shared<skill::testing::FakeChecker>(std::set<std::string>{"web.search"});
  std::shared_ptr<skill::testing::FakeToolExecutor> runner =
      std::make_shared<skill::testing::FakeToolExecutor>();
  std::shared_ptr<skill::testing::FakeEmbedder> embedder =
      std::make_shared<skill::testing::FakeEmbedder>();
};

// A catalogue of an active tool skill ("web_search", tagged web), a draft and an active skill
// of the llm executor.
struct Skills : SkillParts, Mgmt {
  // SkillParts stands before Mgmt in the base list because svc must exist when it is passed to the
  // Mgmt constructor here. Without an embedder, semantic search and reindexing answer 503.
  explicit Skills(MgmtOptions o = {}, bool with_embedder = false)
      : Mgmt(withSkills(std::move(o), svc)) {
    svc->SetTools(checker, runner);
    if (with_embedder) {
      embedder->SetFallback({1, 0});
      svc->SetEmbedder(embedder);
    }
    // Other tests lean on these details: the tag has a capital letter, the description holds the
    // searched phrase "arama yapar", and the required parameter lets a run fail for want of an
    // argument.
    web_id = add(R"({"name":"web_search","description":"İnternette arama yapar.",
                     "status":"active","executorType":"tool",
                     "executorConfig":{"tool":"web.search"},"tags":["Web"],
                     "parameters":[{"name":"query","type":"string","required":true}]})");
    // No status is given, so the skill is stored as a draft, which can be read and copied but not
    // run.
    draft_id = add(R"({"name":"taslak","description":"Henüz bitmedi.",
                       "executorConfig":{"tool":"web.search"}})");
    // Active, so a run gets past the status check and is then refused because of its executor.
    llm_id = add(R"({"name":"ozetle","description":"Metni özetler.","status":"active",
                     "executorType":"llm","executorConfig":{"prompt":"Özetle."}})");
  }
  // Static, because it runs while the bases are still being constructed. It replaces any extra
  // hook already set in the options, and the hook holds its own shared pointer to the service.
  static MgmtOptions withSkills(MgmtOptions o, std::shared_ptr<skill::Service> s) {
    o.extra = [s](Config&, Deps& d) { d.Skills = s; };
    return o;
  }
  // Registers through the service and not over HTTP, so the fixture leaves no audit entries and
  // tests can expect an empty log at the start. The checks are EXPECT because ASSERT cannot be
  // used in a function that returns a value; a refused record gives an empty id.
  std::string add(const std::string& body) {
    auto s = skill::DecodeSkill(json::parse(body));
    EXPECT_TRUE(s.has_value());
    auto stored = svc->Register(Context::Background(), *s);
    EXPECT_TRUE(stored.has_value()) << (stored ? "" : stored.error().Message());
    return stored ? stored->ID : "";
  }
  std::string web_id, draft_id, llm_id;
};

// Takes both reply shapes: search results hold the skill under "skill" beside its score, listings
// hold it directly.
std::vector<std::string> names(const json& items) {
  std::vector<std::string> out;
  for (const json& item : items) {
    out.push_back(item.contains("skill") ? item["skill"]["name"] : item["name"]);
  }
  return out;
}

TEST(SkillEndpoints, ListFiltersAndPaging) {
  // The expected names below are written in alphabetical order, since the replies are sorted
  // before they are compared.
  Skills t;
  struct Case {
    std::string query;
    int status;
    std::vector<std::string> names;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"", 200, {"ozetle", "taslak", "web_search"}, ""},
      {"?tag=%20Web%20", 200, {"web_search"}, ""},
      {"?status=draft", 200, {"taslak"}, ""},
      {"?q=Metni", 200, {"ozetle"}, ""},
      {"?limit=1&offset=1", 200, {"taslak"}, ""},
      {"?status=archived", 400, {}, Body("bad_request", "status draft, active veya disabled olmalı")},
      {"?status=Active", 400, {}, Body("bad_request", "status draft, active veya disabled olmalı")},
      {"?limit=abc", 400, {}, Body("bad_request", "limit sayı olmalı")},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.query);
    Reply r = t.As(t.plain, "GET", "/api/skills" + tc.query);
    ASSERT_EQ(r.status, tc.status) << r.body;
    if (tc.status != 200) {
      EXPECT_EQ(r.body, tc.error);
      continue;
    }
    json j = json::parse(r.body);
    std::vector<std::string> got = names(j["items"]);
    // Sorting keeps the test from depending on the order in which the store lists skills.
    std::sort(got.begin(), got.end());
    // Which skill stands second depends on the store's order, so the paged case checks only the
    // page size and the echoed numbers; the name in its row is not compared.
    if (tc.query.starts_with("?limit")) {
      EXPECT_EQ(got.size(), 1u);
      EXPECT_EQ(j["limit"], 1);
      EXPECT_EQ(j["offset"], 1);
    } else {
      EXPECT_EQ(got, tc.names);
      // The page size used when the request names none.
      EXPECT_EQ(j["limit"], 50);
    }
    EXPECT_EQ(j["count"], j["items"].size());
    for (const json& item : j["items"]) EXPECT_FALSE(item.contains("embedding"));
  }
}

TEST(SkillEndpoints, CatalogueChangesNeedAnAdministrator) {
  Skills t;
  const std::string hidden = Body("not_found", "bulunamadı");
  // Name and description are enough for a record. With no status it is stored as a draft, as
  // checked for the administrator at the end.
  const std::string def = R"({"name":"yeni_skill","description":"Yeni."})";
  struct Case {
    std::string method, path, body;
  };
  // Each is a request an administrator could make on an existing skill, so the 404 comes from the
  // caller's role and not from a wrong path or body.
  const std::vector<Case> writes = {
      {"POST", "/api/skills", def},
      {"PUT", "/api/skills/" + t.draft_id, def},
      {"PUT", "/api/skills/" + t.draft_id + "/status", R"({"status":"disabled"})"},
      {"POST", "/api/skills/" + t.draft_id + "/duplicate", ""},
      {"DELETE", "/api/skills/" + t.draft_id, ""},
      {"POST", "/api/skills/reindex?force=true", ""},
  };
  for (const auto& w : writes) {
    SCOPED_TRACE(w.method + " " + w.path);
    Reply r = t.As(t.plain, w.method, w.path, w.body);
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(r.body, hidden);
  }
  EXPECT_TRUE(t.Audit().empty());  // refused before the service: nothing recorded
  // One look at the draft covers two of the refused writes: it still exists, so the delete did
  // nothing, and its status is not "disabled".
  auto draft = t.svc->Get(Context::Background(), t.draft_id);
  ASSERT_TRUE(draft.has_value());
  EXPECT_EQ(draft->Status, "draft");

  // Reading, checking, searching and running stay open to every user.
  EXPECT_EQ(t.As(t.plain, "GET", "/api/skills/" + t.web_id).status, 200);
  EXPECT_EQ(t.As(t.plain, "POST", "/api/skills/validate", def).status, 200);
  EXPECT_EQ(t.As(t.plain, "POST", "/api/skills/search", R"({"query":"arama"})").status, 200);
  // The query argument is required by the fixture's skill; without it the run would be refused
  // with 400 for a reason that has nothing to do with the caller's role.
  EXPECT_EQ(t.As(t.plain, "POST", "/api/skills/" + t.web_id + "/execute",
                 R"({"arguments":{"query":"hava"}})")
                .status,
            200);

  // The administrator changes the catalogue.
  Reply made = t.As(t.admin, "POST", "/api/skills", def);
  ASSERT_EQ(made.status, 201) << made.body;
  const json stored = json::parse(made.body)["skill"];
  EXPECT_EQ(stored["name"], "yeni_skill");
  EXPECT_EQ(stored["status"], "draft");
  json entry = t.LastAudit();
  EXPECT_EQ(entry["action"], "skill.create");
  EXPECT_EQ(entry["result"], "success");
  EXPECT_EQ(entry["userId"], t.admin.id);
  EXPECT_EQ(entry["detail"], "name=yeni_skill id=" + stored["id"].get<std::string>());
}

TEST(SkillEndpoints, WithAccountsOffEveryCallerAdministers) {
  // With accounts off a request carries no user, yet it may change the catalogue, and its audit
  // entry is written under the fixed id "local".
  Skills t(MgmtOptions{.users = false});
  Reply r = t.app->Do("PUT", "/api/skills/" + t.draft_id + "/status", kJSONType,
                      R"({"status":"disabled"})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(json::parse(r.body)["skill"]["status"], "disabled");
  EXPECT_EQ(t.LastAudit()["userId"], "local");
}

TEST(SkillEndpoints, WritesAnswerTheirErrorsAndRecordThem) {
  Skills t;
  struct Case {
    std::string name, method, path, body;
    int status;
    std::string reply;   // exact body; "" = not checked
    std::string action;  // the failure recorded; "" = none
    std::string detail_prefix;
  };
  // An id that no skill has.
  const std::string missing = "sk_yok";
  // Two kinds of refusal are mixed here. A body that is not JSON, has a field of the wrong type or
  // a blank status is stopped in the handler and has an empty action. A taken name, an invalid
  // record, an unknown status or a missing id is refused by the service and names the action
  // recorded.
  const std::vector<Case> cases = {
      {"taken name", "POST", "/api/skills", R"({"name":"web_search","description":"İkinci."})",
       409, Body("conflict", "bu ada sahip bir skill zaten var"), "skill.create",
       "skill: bu ada sahip"},
      {"invalid record", "POST", "/api/skills", R"({"name":"Kötü Ad","description":""})", 400,
       "", "skill.create", "skill geçersiz"},
      {"blank status", "PUT", "/api/skills/" + t.draft_id + "/status", R"({"status":"   "})",
       400, Body("bad_request", "status gerekli"), "", ""},
      {"status of another type", "PUT", "/api/skills/" + t.draft_id + "/status",
       R"({"status":{"$ne":"draft"}})", 400, Body("bad_request", "geçersiz istek gövdesi"), "",
       ""},
      {"name of another type", "POST", "/api/skills", R"({"name":{"$gt":""}})", 400,
       Body("bad_request", "geçersiz istek gövdesi"), "", ""},
      {"tags of another type", "PUT", "/api/skills/" + t.draft_id, R"({"tags":[{"a":1}]})", 400,
       Body("bad_request", "geçersiz istek gövdesi"), "", ""},
      {"body not JSON", "POST", "/api/skills", "{", 400,
       Body("bad_request", "geçersiz istek gövdesi"), "", ""},
      {"unknown status", "PUT", "/api/skills/" + t.draft_id + "/status",
       R"({"status":"archived"})", 400,
       R"({"error":{"code":"validation_error","message":"skill geçersiz","fields":)"
       R"([{"field":"status","message":"draft, active veya disabled olmalı"}]}})",
       "skill.status", ""},
      {"delete of a missing id", "DELETE", "/api/skills/" + missing, "", 404,
       Body("not_found", "skill bulunamadı"), "skill.delete", missing + ": "},
      {"update of a missing id", "PUT", "/api/skills/" + missing,
       R"({"name":"baska","description":"Başka."})", 404, Body("not_found", "skill bulunamadı"),
       "skill.update", ""},
      {"copy of a missing id", "POST", "/api/skills/" + missing + "/duplicate", "", 404,
       Body("not_found", "skill bulunamadı"), "skill.duplicate", ""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // Entries pile up over the cases, so each case is measured against the count just before its
    // request.
    const std::size_t before = t.Audit().size();
    Reply r = t.As(t.admin, tc.method, tc.path, tc.body);
    EXPECT_EQ(r.status, tc.status) << r.body;
    if (!tc.reply.empty()) {
      EXPECT_EQ(r.body, tc.reply);
    }
    auto entries = t.Audit();
    if (tc.action.empty()) {
      EXPECT_EQ(entries.size(), before);
      continue;
    }
    // Exactly one more: a refusal recorded twice would fail here as well as one not recorded.
    ASSERT_EQ(entries.size(), before + 1);
    EXPECT_EQ(entries.back()["action"], tc.action);
    EXPECT_EQ(entries.back()["result"], "error");
    // An empty prefix matches any detail, so rows without one check only the action and the
    // result.
    EXPECT_TRUE(entries.back()["detail"].get<std::string>().starts_with(tc.detail_prefix))
        << entries.back()["detail"];
  }
}

TEST(SkillEndpoints, DuplicateStatusAndDelete) {
  Skills t;
  Reply copy = t.As(t.admin, "POST", "/api/skills/" + t.web_id + "/duplicate");
  ASSERT_EQ(copy.status, 201) << copy.body;
  const json dup = json::parse(copy.body)["skill"];
  // The copy takes the name with "_copy" added and starts as a draft although its source is
  // active, so it is not in use until someone switches it on.
  EXPECT_EQ(dup["name"], "web_search_copy");
  EXPECT_EQ(dup["status"], "draft");
  EXPECT_EQ(t.LastAudit()["action"], "skill.duplicate");

  Reply on = t.As(t.admin, "PUT", "/api/skills/" + t.draft_id + "/status",
                  R"({"status":"disabled"})");
  ASSERT_EQ(on.status, 200) << on.body;
  EXPECT_EQ(json::parse(on.body)["skill"]["status"], "disabled");

  // Deletes the copy made above, so the source skill is not involved.
  const std::string id = dup["id"];
  Reply gone = t.As(t.admin, "DELETE", "/api/skills/" + id);
  EXPECT_EQ(gone.status, 204);
  EXPECT_TRUE(gone.body.empty());
  json entry = t.LastAudit();
  EXPECT_EQ(entry["action"], "skill.delete");
  EXPECT_EQ(entry["result"], "success");
  // The detail of a delete is the bare id, unlike the "name=... id=..." written for the other
  // changes, which have a stored skill to name.
  EXPECT_EQ(entry["detail"], id);
  EXPECT_EQ(t.As(t.admin, "GET", "/api/skills/" + id).body, Body("not_found", "skill bulunamadı"));
}

// Once taslak_copy and taslak_copy2 to taslak_copy100 all exist, the next copy has no name
// left: the caller's limit, answered with its reason and recorded, not a failure of the server.
TEST(SkillEndpoints, ACopyPastTheLastFreeNameIsRefusedWithItsReason) {
  Skills t;
  // One plain "_copy" and the numbers 2 to 100 make 1 + 99 = 100 names, so exactly this many
  // copies succeed and the next one, over HTTP, is the first to be refused.
  for (int n = 1; n <= 100; ++n) {
    ASSERT_TRUE(t.svc->Duplicate(Context::Background(), t.draft_id, t.admin.id)) << n;
  }
  // Clears the lines logged so far, so the check for ERROR below sees only this request.
  t.app->cap.sink->Clear();
  Reply r = t.As(t.admin, "POST", "/api/skills/" + t.draft_id + "/duplicate");
  EXPECT_EQ(r.status, 409);
  // The quotes around the name are escaped here because the reply is compared as JSON text. The
  // audit detail further down has already been parsed and shows them plain.
  EXPECT_EQ(r.body, Body("conflict", R"(skill: \"taslak\" için boş bir kopya adı bulunamadı)"));
  EXPECT_FALSE(t.app->cap.sink->Contains("level=ERROR")) << t.app->cap.sink->Text();
  json entry = t.LastAudit();
  EXPECT_EQ(entry["action"], "skill.duplicate");
  EXPECT_EQ(entry["result"], "error");
  EXPECT_EQ(entry["detail"], R"(skill: "taslak" için boş bir kopya adı bulunamadı)");
}

TEST(SkillEndpoints, ValidateIsADryRun) {
  Skills t;
  // The skill's own name is no clash when its id is given.
  const json stored = json::parse(t.As(t.plain, "GET", "/api/skills/" + t.web_id).body)["skill"];
  // Sends back the record exactly as the API returned it, so a client can validate what it has
  // read without removing fields. The %20 on both sides checks that the id is trimmed.
  Reply own = t.As(t.plain, "POST", "/api/skills/validate?id=%20" + t.web_id + "%20",
                   stored.dump());
  ASSERT_EQ(own.status, 200) << own.body;
  EXPECT_EQ(own.body, R"({"valid":true,"errors":[]})");

  Reply clash = t.As(t.plain, "POST", "/api/skills/validate",
                     R"({"name":"web_search","description":"Başka."})");
  // A clash is still a 200: the request to check succeeded, and the finding is in the body.
  ASSERT_EQ(clash.status, 200) << clash.body;
  json j = json::parse(clash.body);
  EXPECT_EQ(j["valid"], false);
  ASSERT_EQ(j["errors"].size(), 1u);
  EXPECT_EQ(j["errors"][0]["field"], "name");
  // The fixture's three skills and no more, so neither dry run stored its record. The zero limit
  // does not cut the list here.
  EXPECT_EQ(t.svc->List(Context::Background(), {}, 0, 0)->size(), 3u);
  EXPECT_TRUE(t.Audit().empty());
}

// Every save of free-form JSON in the catalogues refuses a key that is not UTF-8 as it was sent
// (a raw byte beside its U+FFFD twin, a lone surrogate escape) with its field, as a workflow's
// does; nothing is stored, and a dry run tells the same.
TEST(CatalogueSaves, AKeyNotUTF8AsSentIsRefusedNeverRepairedOrMerged) {
  Skills t;
  // Gives the PUT on a tool in the table below something to update. It is registered before the
  // first snapshot, so the baseline already includes it.
  tool::Tool custom;
  custom.Name = "x.kayit";
  custom.Description = "Deneme aracı.";
  custom.Kind = "custom";
  custom.Status = "enabled";
  auto made = t.registry->Register(Context::Background(), custom);
  ASSERT_TRUE(made.has_value());
  const std::string tool_id = made->ID;
  // Both listings joined as raw text, so a changed field in either catalogue, and not just a new
  // record, makes the comparison at the end fail.
  const auto snapshot = [&] {
    return t.As(t.admin, "GET", "/api/skills").body + t.As(t.admin, "GET", "/api/tools").body;
  };
  const std::string before = snapshot();
  const std::size_t audits = t.Audit().size();

  struct Key {
    const char* name;
    std::string object;  // JSON text of an object holding the key, as sent
    std::string quoted;  // the key as the message quotes it
  };
  // The first literal is split after \xff because a hex escape takes every hex digit that follows,
  // and the "b" would become part of it. Its two keys differ only until the raw byte is replaced
  // by U+FFFD; then they would be the same key and one value would be lost. The quoted form is raw
  // text: the message spells the byte as backslash, x, f, f.
  const std::vector<Key> keys = {
      {"raw byte beside its U+FFFD twin", "{\"a\xff" "b\":1,\"a\\ufffdb\":2}", R"("a\xffb")"},
      {"lone surrogate", R"({"a\ud800b":1})", R"("a\ud800b")"},
  };
  struct Save {
    const char* name;
    std::string method, path;
    std::string body;  // "@@" stands for the object holding the key
    std::string invalid, field;
    std::string dry;  // the dry run of the same record
  };
  // These openings end in a comma with the object still open; each row adds its own members and
  // the closing brace. The updates keep the name their record already has, and the creates use a
  // new one, so no name clash adds a second problem.
  const std::string new_skill = R"({"name":"anahtar","description":"Dener.",)";
  const std::string skill = R"({"name":"taslak","description":"Dener.",)";
  const std::string tool = R"({"name":"x.kayit","description":"Dener.","kind":"custom",)";
  const std::string skill_dry = "/api/skills/validate";
  const std::string tool_dry = "/api/tools/validate";
  // The field names the outermost place that holds the key, with an index for list members, as in
  // parameters[0].default.
  const std::vector<Save> saves = {
      {"skill executor config", "POST", "/api/skills",
       new_skill + R"("executorConfig":{"tool":"web.search","args":@@}})", "skill geçersiz",
       "executorConfig.args", skill_dry},
      {"skill parameter default", "PUT", "/api/skills/" + t.draft_id,
       skill + R"("executorConfig":{"tool":"web.search"},)"
               R"("parameters":[{"name":"q","type":"object","default":@@}]})",
       "skill geçersiz", "parameters[0].default", skill_dry + "?id=" + t.draft_id},
      {"skill schema", "PUT", "/api/skills/" + t.draft_id,
       skill + R"("executorConfig":{"tool":"web.search"},)"
               R"("inputSchema":{"type":"object","properties":@@}})",
       "skill geçersiz", "inputSchema.properties", skill_dry + "?id=" + t.draft_id},
      {"skill example arguments", "POST", "/api/skills",
       new_skill + R"("executorConfig":{"tool":"web.search"},)"
                   R"("examples":[{"input":"dene","arguments":@@}]})",
       "skill geçersiz", "examples[0].arguments", skill_dry},
      {"tool config", "POST", "/api/tools",
       R"({"name":"x.yeni","description":"Dener.","kind":"custom","config":@@})",
       "tool geçersiz", "config", tool_dry},
      {"tool schema", "PUT", "/api/tools/" + tool_id,
       tool + R"("inputSchema":{"type":"object","properties":@@}})", "tool geçersiz",
       "inputSchema.properties", tool_dry + "?id=" + tool_id},
  };
  for (const Save& save : saves) {
    for (const Key& key : keys) {
      SCOPED_TRACE(std::string(save.name) + ", " + key.name);
      std::string body = save.body;
      body.replace(body.find("@@"), 2, key.object);
      // The array is asked for by name because nested braces alone can be read by the library as
      // an object instead of a list with one entry.
      const json fields = json::array(
          {{{"field", save.field},
            {"message", "anahtar geçerli UTF-8 değil: " + key.quoted}}});
      Reply r = t.As(t.admin, save.method, save.path, body);
      EXPECT_EQ(r.status, 400) << r.body;
      // Compared as parsed JSON, so the order of the members does not matter. The list holds this
      // one problem only, which shows that the rest of the record was accepted.
      EXPECT_EQ(json::parse(r.body),
                (json{{"error",
                       {{"code", "validation_error"}, {"message", save.invalid},
                        {"fields", fields}}}}));
      // The same body goes to the dry run, which must report the same fields. It writes no audit
      // entry, and the total below depends on that.
      Reply checked = t.As(t.admin, "POST", save.dry, body);
      EXPECT_EQ(json::parse(checked.body), (json{{"valid", false}, {"errors", fields}}));
    }
  }
  EXPECT_EQ(snapshot(), before) << "nothing was stored";
  // Six saves with two keys each make 12 new entries; the 12 dry runs add none.
  EXPECT_EQ(t.Audit().size(), audits + saves.size() * keys.size()) << "each refusal recorded";
}

TEST(SkillEndpoints, SearchWithoutEmbedder) {
  Skills t;
  struct Case {
    std::string body;
    int status;
    std::string reply;  // exact; "" = checked below
  };
  // Only an explicit "semantic" mode needs the embedder and gets 503. With no mode the search
  // still works on the text alone. The limit "5" is refused because a string is not turned into a
  // number.
  const std::vector<Case> cases = {
      {R"({"mode":"keyword"})", 400,
       R"({"error":{"code":"validation_error","message":"skill geçersiz","fields":)"
       R"([{"field":"query","message":"arama metni gerekli"}]}})"},
      {R"({"query":"arama","mode":"semantic"})", 503,
       Body("llm_error", "embedding sağlayıcısı yapılandırılmamış (OLLAMA_EMBED_MODEL ayarla)")},
      {R"({"query":{"$regex":"."}})", 400, Body("bad_request", "geçersiz istek gövdesi")},
      {R"({"query":"arama","limit":"5"})", 400, Body("bad_request", "geçersiz istek gövdesi")},
      {R"({"query":"arama yapar"})", 200, ""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.body);
    Reply r = t.As(t.plain, "POST", "/api/skills/search", tc.body);
    EXPECT_EQ(r.status, tc.status) << r.body;
    if (!tc.reply.empty()) {
      EXPECT_EQ(r.body, tc.reply);
    }
  }
  json j = json::parse(t.As(t.plain, "POST", "/api/skills/search",
                            R"({"query":"arama yapar"})")
                           .body);
  EXPECT_EQ(j["mode"], "hybrid");
  // Of the fixture's skills only web_search has the phrase in its description.
  EXPECT_EQ(names(j["items"]), std::vector<std::string>{"web_search"});
  EXPECT_EQ(j["count"], 1);
  EXPECT_GT(j["items"][0]["score"].get<double>(), 0.0);
}

// A listing by a phrase and a search read every skill: each is one of the caller's searches at
// once, and one beyond the caller's share is answered 503 with the reason, while the caller's
// plain listings and other callers' searches go on.
TEST(SkillEndpoints, ListingsByAPhraseAndSearchesAreTheCallersSearches) {
  Skills t;
  std::vector<limits::Turns::Turn> searching;
  // Takes every turn the plain user may hold at once. The vector keeps them held, so that user's
  // next search finds none free until an element is destroyed.
  for (int i = 0; i < limits::kAccountTextSearches; ++i) {
    searching.push_back(*t.skill_searches->Take(t.plain.id, Context::Background(),
                                                limits::Turns::Clock::now(),
                                                limits::ErrSearchesBusy));
  }
  const std::string busy = Body("internal", limits::ErrSearchesBusy.Message());
  // The store waits up to the fixture's 50 ms for a turn before this is refused, which keeps the
  // test short.
  Reply listed = t.As(t.plain, "GET", "/api/skills?q=Metni");
  EXPECT_EQ(listed.status, 503);
  EXPECT_EQ(listed.body, busy);
  Reply searched = t.As(t.plain, "POST", "/api/skills/search", R"({"query":"arama yapar"})");
  EXPECT_EQ(searched.status, 503);
  EXPECT_EQ(searched.body, busy);
  // A filter by status alone is not a search by phrase and needs no turn, so it passes while the
  // user's share is used up.
  EXPECT_EQ(t.As(t.plain, "GET", "/api/skills?status=active").status, 200);
  // The share is counted for each account, so the administrator's searches are not held up by the
  // plain user's.
  EXPECT_EQ(t.As(t.admin, "GET", "/api/skills?q=Metni").status, 200);
  EXPECT_EQ(
      t.As(t.admin, "POST", "/api/skills/search", R"({"query":"arama yapar"})").status, 200);
  // Destroying one Turn gives it back, and the same listing that was refused above now passes.
  searching.pop_back();
  EXPECT_EQ(t.As(t.plain, "GET", "/api/skills?q=Metni").status, 200);
  // One fewer than the full share, the turns still in the vector: the listing has returned its own
  // turn after answering.
  EXPECT_EQ(t.skill_searches->Held(t.plain.id), limits::kAccountTextSearches - 1);
}

TEST(SkillEndpoints, Reindex) {
  {
    // This fixture has no embedder. The bad flag is stopped in the handler and leaves no entry,
    // while the call without a flag reaches the service, fails there and is recorded.
    Skills t;
    Reply bad = t.As(t.admin, "POST", "/api/skills/reindex?force=yes");
    EXPECT_EQ(bad.status, 400);
    EXPECT_EQ(bad.body, Body("bad_request", "force true veya false olmalı"));
    EXPECT_TRUE(t.Audit().empty());

    Reply none = t.As(t.admin, "POST", "/api/skills/reindex");
    EXPECT_EQ(none.status, 503);
    EXPECT_EQ(none.body, Body("llm_error",
                              "embedding sağlayıcısı yapılandırılmamış (OLLAMA_EMBED_MODEL ayarla)"));
    json entry = t.LastAudit();
    EXPECT_EQ(entry["action"], "skill.reindex");
    EXPECT_EQ(entry["result"], "error");
  }
  Skills t({}, true);
  // The flag arrives as " T ", so this covers both the trimming and a short spelling of true.
  Reply forced = t.As(t.admin, "POST", "/api/skills/reindex?force=%20T%20");
  ASSERT_EQ(forced.status, 200) << forced.body;
  // All three skills are embedded, the draft included, and force leaves none skipped.
  EXPECT_EQ(forced.body, R"({"total":3,"embedded":3,"skipped":0,"failed":0})");
  EXPECT_EQ(t.LastAudit()["detail"], "force=true total=3 embedded=3 failed=0");

  // Has to follow the forced run: the vectors stored there are why all three skills are now
  // skipped and none embedded.
  Reply missing_only = t.As(t.admin, "POST", "/api/skills/reindex?force=False");
  ASSERT_EQ(missing_only.status, 200) << missing_only.body;
  EXPECT_EQ(missing_only.body, R"({"total":3,"embedded":0,"skipped":3,"failed":0})");
}

TEST(SkillEndpoints, Execute) {
  Skills t;
  struct Case {
    std::string name, id, body;
    int status;
    std::string reply;   // exact; "" = not checked
    bool audited_error;  // a failure entry written
  };
  // None of these reaches the tool. An unknown id or a malformed body is answered before anything
  // is recorded; a draft, an executor that is not supported and a missing required argument are
  // refused by the service and leave an entry.
  const std::vector<Case> cases = {
      {"missing id", "sk_yok", "", 404, Body("not_found", "skill bulunamadı"), false},
      {"draft", t.draft_id, "", 409, Body("conflict", "skill çalıştırılamaz durumda"), true},
      {"llm executor", t.llm_id, "", 501,
       Body("not_implemented", "bu yürütücü henüz desteklenmiyor"), true},
      {"required argument missing", t.web_id, R"({"arguments":{}})", 400, "", true},
      {"arguments not an object", t.web_id, R"({"arguments":"hava"})", 400,
       Body("bad_request", "geçersiz istek gövdesi"), false},
      {"conversation of another type", t.web_id, R"({"conversationId":{"$ne":""}})", 400,
       Body("bad_request", "geçersiz istek gövdesi"), false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    const std::size_t before = t.Audit().size();
    Reply r = t.As(t.plain, "POST", "/api/skills/" + tc.id + "/execute", tc.body);
    EXPECT_EQ(r.status, tc.status) << r.body;
    if (!tc.reply.empty()) {
      EXPECT_EQ(r.body, tc.reply);
    }
    auto entries = t.Audit();
    ASSERT_EQ(entries.size(), before + (tc.audited_error ? 1 : 0));
    if (tc.audited_error) {
      EXPECT_EQ(entries.back()["action"], "skill.execute");
      EXPECT_EQ(entries.back()["result"], "error");
      // The entry starts with the id that was asked for, since a failed run has no result to take
      // a skill name from.
      EXPECT_TRUE(entries.back()["detail"].get<std::string>().starts_with(tc.id + ": "));
    }
  }
  // Checked once after all the refused cases: a call made in any of them would still be in the
  // list.
  EXPECT_TRUE(t.runner->calls.empty());

  // The conversation id is accepted when it is a string, but it does not appear in what the tool
  // receives, as the check of the arguments below shows.
  Reply ran = t.As(t.plain, "POST", "/api/skills/" + t.web_id + "/execute",
                   R"({"arguments":{"query":"hava"},"conversationId":"c1"})");
  ASSERT_EQ(ran.status, 200) << ran.body;
  json j = json::parse(ran.body);
  EXPECT_EQ(j["skillId"], t.web_id);
  EXPECT_EQ(j["skillName"], "web_search");
  EXPECT_EQ(j["tool"], "web.search");
  EXPECT_EQ(j["output"], json({{"echo", "ok"}}));
  ASSERT_EQ(t.runner->calls.size(), 1u);
  EXPECT_EQ(t.runner->calls[0].user, t.plain.id);  // the caller's own policy applies
  EXPECT_EQ(t.runner->calls[0].args, json({{"query", "hava"}}));
  EXPECT_EQ(t.LastAudit()["detail"], "skill=web_search tool=web.search");

  // The tool's own refusal keeps its meaning.
  t.runner->fail = tool::ErrForbidden;
  Reply refused = t.As(t.plain, "POST", "/api/skills/" + t.web_id + "/execute",
                       R"({"arguments":{"query":"hava"}})");
  // The tool's refusal comes back through the skill service as 403 with the tool's own message,
  // not as a general failure of the skill.
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(refused.body, Body("permission_denied", "bu tool için yetkiniz yok"));
}

}  // namespace
}  // namespace kuvo::api
