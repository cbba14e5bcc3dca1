#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "internal/api/mgmt_fixture.hpp"
#include "internal/workflow/memory_repo.hpp"
#include "internal/workflow/service.hpp"
#include "internal/workflow/test_fakes.hpp"
#include "pkg/http/server.hpp"
#include "pkg/json/json.hpp"
#include "pkg/limits/limits.hpp"
#include "testing/eventually.hpp"
#include "testing/heap_meter.hpp"

namespace kuvo::api {
namespace {

using namespace kuvo::api::apitest;
using nlohmann::json;

// Made before the application, so that the fixture can hand the service to it.
struct WorkflowService {
  explicit WorkflowService(bool with_llm) {
    workflow::Deps deps;
    if (with_llm) deps.LLM = llm;
    svc = workflow::NewService(store, workflow::Options{.Logger = log::NewCaptureLogger().logger},
                               std::move(deps));
  }
  ~WorkflowService() {
    llm->block = false;
    svc->Close(Context::Background());
  }
  std::shared_ptr<workflow::testfakes::fakeLLM> llm =
      std::make_shared<workflow::testfakes::fakeLLM>();
  std::shared_ptr<workflow::MemoryRepo> store = workflow::NewMemoryRepo();
  std::shared_ptr<workflow::Service> svc;
};

// input -> llm -> output.
const json kAsk = json::parse(R"({
  "name": "Soru",
  "description": "Girdiyi modele sorar",
  "nodes": [
    {"id": "in", "type": "input", "position": {"x": 0, "y": 0}},
    {"id": "ask", "type": "llm", "label": "Modele sor", "config": {"prompt": "{{input}}"}},
    {"id": "out", "type": "output"}
  ],
  "edges": [{"from": "in", "to": "ask"}, {"from": "ask", "to": "out"}]
})");

// The management application with a workflow service in memory.
struct Workflows : WorkflowService, Mgmt {
  explicit Workflows(bool with_llm = true) : WorkflowService(with_llm), Mgmt(options(svc)) {}

  static MgmtOptions options(const std::shared_ptr<workflow::Service>& svc) {
    MgmtOptions o;
    o.extra = [svc](Config&, Deps& deps) { deps.Workflows = svc; };
    return o;
  }

  // A saved workflow of the account; its id.
  std::string Save(const Account& who, const json& body = kAsk) {
    Reply r = As(who, "POST", "/api/workflows", body.dump());
    EXPECT_EQ(r.status, 201) << r.body;
    return r.status == 201 ? json::parse(r.body)["workflow"]["id"].get<std::string>() : "";
  }
  // Starts a run; the execution answered.
  json Run(const Account& who, const std::string& id, const json& body = json::object()) {
    Reply r = As(who, "POST", "/api/workflows/" + id + "/run", body.dump());
    EXPECT_EQ(r.status, 202) << r.body;
    return r.status == 202 ? json::parse(r.body)["execution"] : json();
  }
  json Execution(const Account& who, const std::string& id) {
    Reply r = As(who, "GET", "/api/workflows/runs/" + id);
    EXPECT_EQ(r.status, 200) << r.body;
    return r.status == 200 ? json::parse(r.body)["execution"] : json();
  }
};

const std::string kMissing = Body("not_found", "akış ya da yürütme bulunamadı");

TEST(WorkflowEndpoints, LiteralPathsAreNeverTakenForIds) {
  Workflows w;
  Reply meta = w.As(w.plain, "GET", "/api/workflows/meta");
  ASSERT_EQ(meta.status, 200) << meta.body;
  json m = json::parse(meta.body);
  EXPECT_EQ(m["available"]["llm"], true);
  EXPECT_EQ(m["available"]["rag"], false);
  EXPECT_EQ(m["limits"]["maxConcurrent"], 4);
  EXPECT_EQ(m["reserved"][0], "input");

  Reply runs = w.As(w.plain, "GET", "/api/workflows/runs");
  EXPECT_EQ(runs.status, 200);
  EXPECT_EQ(runs.body, R"({"items":[],"count":0,"limit":50,"offset":0})");
}

TEST(WorkflowEndpoints, SavePathAndItsAuditTrail) {
  Workflows w;
  Reply created = w.As(w.plain, "POST", "/api/workflows", kAsk.dump());
  ASSERT_EQ(created.status, 201) << created.body;
  json saved = json::parse(created.body)["workflow"];
  const std::string id = saved["id"];
  EXPECT_TRUE(id.starts_with("wf_"));
  EXPECT_EQ(saved["userId"], w.plain.id);
  EXPECT_EQ(saved["edges"][0]["id"], "e1-in-ask");
  EXPECT_EQ(w.LastAudit()["action"], "workflow.create");
  EXPECT_EQ(w.LastAudit()["detail"], "name=Soru id=" + id);

  // Ids, owner and times in a body are read but replaced.
  json changed = kAsk;
  changed["name"] = "Yeni ad";
  changed["id"] = "wf_baska";
  changed["userId"] = w.admin.id;
  Reply updated = w.As(w.plain, "PUT", "/api/workflows/" + id, changed.dump());
  ASSERT_EQ(updated.status, 200) << updated.body;
  EXPECT_EQ(json::parse(updated.body)["workflow"]["id"], id);
  EXPECT_EQ(json::parse(updated.body)["workflow"]["userId"], w.plain.id);
  EXPECT_EQ(w.LastAudit()["detail"], "name=Yeni ad id=" + id);

  Reply copy = w.As(w.plain, "POST", "/api/workflows/" + id + "/duplicate");
  ASSERT_EQ(copy.status, 201) << copy.body;
  json dup = json::parse(copy.body)["workflow"];
  EXPECT_EQ(dup["name"], "Yeni ad (kopya)");
  EXPECT_EQ(w.LastAudit()["action"], "workflow.duplicate");
  EXPECT_EQ(w.LastAudit()["detail"], "name=Yeni ad (kopya) id=" + dup["id"].get<std::string>());

  json unnamed = kAsk;
  unnamed["name"] = "  ";
  Reply invalid = w.As(w.plain, "POST", "/api/workflows", unnamed.dump());
  EXPECT_EQ(invalid.status, 400);
  EXPECT_EQ(invalid.body,
            R"({"error":{"code":"validation_error","message":"akış geçersiz","fields":[{"field":"name","message":"ad gerekli"}]}})");
  EXPECT_EQ(w.LastAudit()["action"], "workflow.create");
  EXPECT_EQ(w.LastAudit()["result"], "error");
  EXPECT_EQ(w.LastAudit()["detail"], "workflow: geçersiz: name: ad gerekli");

  json list = json::parse(w.As(w.plain, "GET", "/api/workflows?q=KOPYA").body);
  ASSERT_EQ(list["count"], 1);
  EXPECT_EQ(list["items"][0]["id"], dup["id"]);

  Reply gone = w.As(w.plain, "DELETE", "/api/workflows/" + id);
  EXPECT_EQ(gone.status, 204);
  EXPECT_EQ(gone.body, "");
  EXPECT_EQ(w.LastAudit()["action"], "workflow.delete");
  EXPECT_EQ(w.LastAudit()["detail"], id);
  EXPECT_EQ(w.As(w.plain, "GET", "/api/workflows/" + id).body, kMissing);
}

TEST(WorkflowEndpoints, BodiesAreTypeChecked) {
  Workflows w;
  const std::string id = w.Save(w.plain);
  const std::size_t audits = w.Audit().size();
  const std::string bad = Body("bad_request", "geçersiz istek gövdesi");
  struct Case {
    std::string method, path, body;
  };
  const std::vector<Case> cases = {
      {"POST", "/api/workflows", ""},
      {"POST", "/api/workflows", "{\"name\":"},
      {"POST", "/api/workflows", "[]"},
      {"POST", "/api/workflows", R"({"name":{"$ne":""}})"},
      {"POST", "/api/workflows", R"({"name":"x","nodes":[{"id":"a","type":"input","config":"x"}]})"},
      {"POST", "/api/workflows", R"({"name":"x","edges":[{"from":{"$gt":""},"to":"b"}]})"},
      {"PUT", "/api/workflows/" + id, R"({"nodes":{"id":"a"}})"},
      {"POST", "/api/workflows/validate", R"({"nodes":[{"position":[1,2]}]})"},
      {"POST", "/api/workflows/" + id + "/run", ""},
      {"POST", "/api/workflows/" + id + "/run", R"({"input":{"$ne":""}})"},
      {"POST", "/api/workflows/" + id + "/run", R"({"input":"x","conversationId":["c1"]})"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.method + " " + tc.path + " " + tc.body);
    Reply r = w.As(w.plain, tc.method, tc.path, tc.body);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, bad);
  }
  // Refused before the service: nothing audited, nothing run.
  EXPECT_EQ(w.Audit().size(), audits);
  EXPECT_EQ(json::parse(w.As(w.plain, "GET", "/api/workflows/runs").body)["count"], 0);
}

// A configuration holding a key no store keeps as it is is refused at save, the field named;
// the numbers beyond the signed range are saved and answered as they were sent.
TEST(WorkflowEndpoints, AKeyNoStoreKeepsIsRefusedWithItsField) {
  Workflows w;
  const std::string id = w.Save(w.plain);
  json bad = kAsk;
  bad["nodes"][1]["config"]["input"] = {{std::string("a\0b", 3), 1}};
  const std::string refused =
      R"({"error":{"code":"validation_error","message":"akış geçersiz","fields":[{"field":"nodes[1].config.input","message":"anahtar boş olamaz ve NUL karakteri içeremez: \"a\\x00b\""}]}})";
  for (const auto& [method, path] : std::vector<std::pair<std::string, std::string>>{
           {"POST", "/api/workflows"}, {"PUT", "/api/workflows/" + id}}) {
    SCOPED_TRACE(method);
    Reply r = w.As(w.plain, method, path, bad.dump());
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, refused);
  }
  Reply checked = w.As(w.plain, "POST", "/api/workflows/validate", bad.dump());
  EXPECT_EQ(json::parse(checked.body)["errors"], json::parse(refused)["error"]["fields"]);
  json list = json::parse(w.As(w.plain, "GET", "/api/workflows").body);
  EXPECT_EQ(list["count"], 1) << "nothing more was stored";

  json big = kAsk;
  const std::string numbers =
      R"({"n":[10000000000000000000,18446744073709551615],"prompt":"{{input}}"})";
  big["nodes"][1]["config"] = json::parse(numbers);
  Reply saved = w.As(w.plain, "PUT", "/api/workflows/" + id, big.dump());
  ASSERT_EQ(saved.status, 200) << saved.body;
  EXPECT_NE(saved.body.find(numbers), std::string::npos) << saved.body;
  EXPECT_NE(w.As(w.plain, "GET", "/api/workflows/" + id).body.find(numbers), std::string::npos);
}

// A key that is not UTF-8 as it was sent (a raw byte, a lone surrogate escape) is refused at
// save with its field, as it was sent: never stored repaired, nor merged with its U+FFFD twin.
TEST(WorkflowEndpoints, AKeyNotUTF8AsSentIsRefusedNeverRepairedOrMerged) {
  Workflows w;
  const std::string id = w.Save(w.plain);
  const std::string before = w.As(w.plain, "GET", "/api/workflows/" + id).body;
  json shape = kAsk;
  shape["nodes"][1]["config"]["input"] = "@@";
  const std::string text = shape.dump();
  struct Case {
    const char* name;
    std::string input;   // the node input's JSON text, as sent
    std::string quoted;  // the key as the message quotes it
  };
  const std::vector<Case> cases = {
      {"raw byte beside its U+FFFD twin", "{\"a\xff" "b\":1,\"a\xef\xbf\xbd" "b\":2}",
       R"("a\xffb")"},
      {"escaped twin", "{\"a\\ufffdb\":2,\"a\xff" "b\":1}", R"("a\xffb")"},
      {"lone surrogate", R"({"a\ud800b":1})", R"("a\ud800b")"},
      {"lone low surrogate beside its U+FFFD twin", R"({"\udc00":1,"\ufffd":2})",
       R"("\udc00")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string body = text;
    body.replace(body.find("\"@@\""), 4, c.input);
    const json fields = json::array(
        {{{"field", "nodes[1].config.input"},
          {"message", "anahtar geçerli UTF-8 değil: " + c.quoted}}});
    for (const auto& [method, path] : std::vector<std::pair<std::string, std::string>>{
             {"POST", "/api/workflows"}, {"PUT", "/api/workflows/" + id}}) {
      SCOPED_TRACE(method);
      Reply r = w.As(w.plain, method, path, body);
      EXPECT_EQ(r.status, 400) << r.body;
      EXPECT_EQ(json::parse(r.body),
                (json{{"error",
                       {{"code", "validation_error"}, {"message", "akış geçersiz"},
                        {"fields", fields}}}}));
    }
    Reply checked = w.As(w.plain, "POST", "/api/workflows/validate", body);
    EXPECT_EQ(json::parse(checked.body)["errors"], fields) << checked.body;
  }
  EXPECT_EQ(json::parse(w.As(w.plain, "GET", "/api/workflows").body)["count"], 1);
  EXPECT_EQ(w.As(w.plain, "GET", "/api/workflows/" + id).body, before);

  // Valid keys, escaped or not, are read as before.
  std::string fine = text;
  fine.replace(fine.find("\"@@\""), 4, R"({"\u00e7":1,"\ud83d\ude00":2,"ş":3})");
  Reply saved = w.As(w.plain, "PUT", "/api/workflows/" + id, fine);
  ASSERT_EQ(saved.status, 200) << saved.body;
  EXPECT_EQ(json::parse(saved.body)["workflow"]["nodes"][1]["config"]["input"],
            (json{{"ç", 1}, {"😀", 2}, {"ş", 3}}));
}

// An integer beyond both 64-bit ranges is read as the nearest 64-bit float and kept as that
// float, answered in its shortest form; those within the ranges keep every digit.
TEST(WorkflowEndpoints, AnIntegerBeyondBothRangesIsKeptAsTheNearestFloat) {
  Workflows w;
  std::string body = kAsk.dump();
  const std::string config = R"("config":{"prompt":"{{input}}"})";
  body.replace(body.find(config), config.size(),
               R"("config":{"n":[-9223372036854775809,18446744073709551616,)"
               R"(-9223372036854775808,18446744073709551615],"prompt":"{{input}}"})");
  Reply saved = w.As(w.plain, "POST", "/api/workflows", body);
  ASSERT_EQ(saved.status, 201) << saved.body;
  const std::string id = json::parse(saved.body)["workflow"]["id"];
  const std::string kept =
      R"("n":[-9223372036854776000,18446744073709552000,-9223372036854775808,18446744073709551615])";
  EXPECT_NE(saved.body.find(kept), std::string::npos) << saved.body;
  const std::string read = w.As(w.plain, "GET", "/api/workflows/" + id).body;
  EXPECT_NE(read.find(kept), std::string::npos) << read;
}

TEST(WorkflowEndpoints, Validate) {
  Workflows w;
  Reply ok = w.As(w.plain, "POST", "/api/workflows/validate", kAsk.dump());
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, R"({"valid":true,"runnable":true,"errors":[],"runErrors":[]})");

  const std::size_t audits = w.Audit().size();
  json cycle = kAsk;
  cycle["edges"].push_back({{"from", "out"}, {"to", "ask"}});
  Reply r = w.As(w.plain, "POST", "/api/workflows/validate", cycle.dump());
  ASSERT_EQ(r.status, 200) << r.body;
  json j = json::parse(r.body);
  EXPECT_EQ(j["valid"], false);
  EXPECT_EQ(j["runnable"], false);
  ASSERT_EQ(j["errors"].size(), 1u) << r.body;
  EXPECT_EQ(j["errors"][0]["field"], "edges");
  EXPECT_EQ(j["runErrors"], json::array());

  json no_output = kAsk;
  no_output["nodes"].erase(2);
  no_output["edges"].erase(1);
  json k = json::parse(w.As(w.plain, "POST", "/api/workflows/validate", no_output.dump()).body);
  EXPECT_EQ(k["valid"], true);
  EXPECT_EQ(k["runnable"], false);
  EXPECT_EQ(k["runErrors"][0]["field"], "nodes");
  // Validation stores and audits nothing.
  EXPECT_EQ(json::parse(w.As(w.plain, "GET", "/api/workflows").body)["count"], 0);
  EXPECT_EQ(w.Audit().size(), audits);
}

// A node setting its node cannot read as written (a list for a system text, a boolean for a
// limit) is refused at save and by validate with its field; one it reads as written (a number
// for a prompt, a number written as text for a temperature) is saved and answered as sent.
TEST(WorkflowEndpoints, ASettingOfAnotherTypeIsReadAsWrittenOrRefusedWithItsField) {
  Workflows w;
  const std::string id = w.Save(w.plain);
  const std::string before = w.As(w.plain, "GET", "/api/workflows/" + id).body;
  json list_system = kAsk;
  list_system["nodes"][1]["config"]["system"] = json::array({"x"});
  json bool_limit = kAsk;
  bool_limit["nodes"][1]["type"] = "memory";
  bool_limit["nodes"][1]["config"]["limit"] = true;
  // A consent a run would fill in is no consent of the owner's.
  json filled_consent = kAsk;
  filled_consent["nodes"][1]["type"] = "tool";
  filled_consent["nodes"][1]["config"] = {
      {"name", "biz.delete"}, {"input", {{"ref", "{{input}}"}, {"confirmed", "{{input}}"}}}};
  struct Case {
    json body;
    const char* field;
    const char* message;
  };
  for (const Case& c : std::vector<Case>{
           {list_system, "nodes[1].config.system",
            "metin olmalı (sayı ve true/false da yazılabilir)"},
           {bool_limit, "nodes[1].config.limit", "sayı olmalı"},
           {filled_consent, "nodes[1].config.input.confirmed",
            "onay yer tutucuyla verilemez; onayı akışın sahibi buraya true yazarak verir"}}) {
    SCOPED_TRACE(c.field);
    const json fields = json::array({{{"field", c.field}, {"message", c.message}}});
    for (const auto& [method, path] : std::vector<std::pair<std::string, std::string>>{
             {"POST", "/api/workflows"}, {"PUT", "/api/workflows/" + id}}) {
      SCOPED_TRACE(method);
      Reply r = w.As(w.plain, method, path, c.body.dump());
      EXPECT_EQ(r.status, 400) << r.body;
      EXPECT_EQ(json::parse(r.body),
                (json{{"error",
                       {{"code", "validation_error"}, {"message", "akış geçersiz"},
                        {"fields", fields}}}}));
    }
    Reply checked = w.As(w.plain, "POST", "/api/workflows/validate", c.body.dump());
    ASSERT_EQ(checked.status, 200) << checked.body;
    EXPECT_EQ(json::parse(checked.body),
              (json{{"valid", false}, {"runnable", false}, {"errors", fields},
                    {"runErrors", json::array()}}));
  }
  EXPECT_EQ(json::parse(w.As(w.plain, "GET", "/api/workflows").body)["count"], 1);
  EXPECT_EQ(w.As(w.plain, "GET", "/api/workflows/" + id).body, before);

  json written = kAsk;
  written["nodes"][1]["config"] = {{"prompt", 5}, {"temperature", "0.7"}};
  Reply saved = w.As(w.plain, "PUT", "/api/workflows/" + id, written.dump());
  ASSERT_EQ(saved.status, 200) << saved.body;
  const std::string as_sent = R"("config":{"prompt":5,"temperature":"0.7"})";
  EXPECT_NE(saved.body.find(as_sent), std::string::npos) << saved.body;
  EXPECT_NE(w.As(w.plain, "GET", "/api/workflows/" + id).body.find(as_sent), std::string::npos);
  Reply valid = w.As(w.plain, "POST", "/api/workflows/validate", written.dump());
  EXPECT_EQ(valid.body, R"({"valid":true,"runnable":true,"errors":[],"runErrors":[]})");
}

TEST(WorkflowEndpoints, ARunAnswersAtOnceAndItsStepsAppearUnderRuns) {
  Workflows w;
  const std::string id = w.Save(w.plain);
  json started = w.Run(w.plain, id, {{"input", "  merhaba "}, {"conversationId", "conv_1"}});
  ASSERT_TRUE(started.is_object());
  const std::string exec = started["id"];
  EXPECT_EQ(started["status"], "running");
  EXPECT_EQ(started["steps"], json::array());
  EXPECT_EQ(started["workflowId"], id);
  EXPECT_EQ(started["conversationId"], "conv_1");
  EXPECT_FALSE(started["startedAt"].get<std::string>().empty());
  EXPECT_EQ(w.LastAudit()["action"], "workflow.run");
  EXPECT_EQ(w.LastAudit()["detail"], "workflow=" + id + " execution=" + exec);

  json done;
  ASSERT_TRUE(kuvo::testing::Eventually([&] {
    done = w.Execution(w.plain, exec);
    return done.value("status", "") != "running";
  }));
  EXPECT_EQ(done["status"], "succeeded") << done.dump();
  EXPECT_NE(done["output"].get<std::string>().find("yanıt: "), std::string::npos) << done.dump();
  EXPECT_NE(done["output"].get<std::string>().find("merhaba"), std::string::npos);
  ASSERT_EQ(done["steps"].size(), 3u) << done.dump();
  EXPECT_EQ(done["steps"][1]["nodeId"], "ask");
  EXPECT_EQ(done["steps"][1]["status"], "ok");
  EXPECT_EQ(done["promptTokens"], 7);

  // An empty object starts a run with an empty input.
  json empty = w.Run(w.plain, id, json::object());
  EXPECT_EQ(empty["status"], "running");
  EXPECT_FALSE(empty.contains("input"));

  struct ListCase {
    std::string query;
    int status;
    std::string error;  // exact body when not 200
    std::size_t count = 0;
  };
  const std::vector<ListCase> lists = {
      {"?workflowId=%20" + id + "%20", 200, "", 2},
      {"?workflowId=wf_yok", 200, "", 0},
      {"?status=SUCCEEDED&limit=1", 200, "", 1},
      {"?status=done", 400,
       Body("bad_request", "status running, succeeded, failed veya cancelled olmalı")},
      {"?limit=-1", 400, Body("bad_request", "limit negatif olamaz")},
  };
  for (const auto& tc : lists) {
    SCOPED_TRACE(tc.query);
    Reply r = w.As(w.plain, "GET", "/api/workflows/runs" + tc.query);
    ASSERT_EQ(r.status, tc.status) << r.body;
    if (tc.status != 200) {
      EXPECT_EQ(r.body, tc.error);
      continue;
    }
    EXPECT_EQ(json::parse(r.body)["count"], tc.count);
  }
}

TEST(WorkflowEndpoints, RunRefusals) {
  Workflows w;
  const std::string id = w.Save(w.plain);

  Reply too_long =
      w.As(w.plain, "POST", "/api/workflows/" + id + "/run",
           json{{"input", std::string(20001, 'a')}}.dump());
  EXPECT_EQ(too_long.status, 400);
  json err = json::parse(too_long.body)["error"];
  EXPECT_EQ(err["code"], "validation_error");
  EXPECT_EQ(err["message"], "akış geçersiz");
  EXPECT_EQ(err["fields"][0]["field"], "input");
  EXPECT_EQ(w.LastAudit()["action"], "workflow.run");
  EXPECT_EQ(w.LastAudit()["result"], "error");
  EXPECT_TRUE(w.LastAudit()["detail"].get<std::string>().starts_with(id + ": workflow: geçersiz"));

  json no_output = kAsk;
  no_output["nodes"].erase(2);
  no_output["edges"].erase(1);
  const std::string unfinished = w.Save(w.plain, no_output);
  Reply not_runnable = w.As(w.plain, "POST", "/api/workflows/" + unfinished + "/run", "{}");
  EXPECT_EQ(not_runnable.status, 409);
  err = json::parse(not_runnable.body)["error"];
  EXPECT_EQ(err["code"], "validation_error");
  EXPECT_EQ(err["message"], "akış kaydedilebilir ama çalıştırılamaz");
  EXPECT_EQ(err["fields"][0]["field"], "nodes");
  EXPECT_EQ(json::parse(w.As(w.plain, "GET", "/api/workflows/runs").body)["count"], 0);
}

TEST(WorkflowEndpoints, NodeTypesThisServerCannotRun) {
  Workflows w(/*with_llm=*/false);
  const std::string id = w.Save(w.plain);  // saving needs no capability
  Reply r = w.As(w.plain, "POST", "/api/workflows/" + id + "/run", "{}");
  EXPECT_EQ(r.status, 501);
  EXPECT_EQ(r.body,
            Body("not_implemented", "workflow: bu sunucuda şu node türleri çalıştırılamıyor: llm"));
}

TEST(WorkflowEndpoints, TheFifthConcurrentRunIsRefusedAndCancelFollowsTheRun) {
  Workflows w;
  w.llm->block = true;
  const std::string id = w.Save(w.plain);
  const std::string admins = w.Save(w.admin);
  // Two accounts, each within its share of two slots.
  std::vector<std::string> runs;
  for (int i = 0; i < 2; ++i) runs.push_back(w.Run(w.plain, id)["id"]);
  for (int i = 0; i < 2; ++i) w.Run(w.admin, admins);
  Reply fifth = w.As(w.plain, "POST", "/api/workflows/" + id + "/run", "{}");
  EXPECT_EQ(fifth.status, 429);
  EXPECT_EQ(fifth.body,
            Body("conflict", "workflow: çok fazla eşzamanlı yürütme var, biraz sonra tekrar dene"));
  EXPECT_EQ(json::parse(w.As(w.plain, "GET", "/api/workflows/runs").body)["count"], 2);

  // Cancelling answers the record read before the run stops; reading again shows the end.
  ASSERT_TRUE(kuvo::testing::Eventually([&] { return w.llm->waiting == 4; }));
  Reply cancelled = w.As(w.plain, "POST", "/api/workflows/runs/" + runs[0] + "/cancel");
  ASSERT_EQ(cancelled.status, 200) << cancelled.body;
  EXPECT_EQ(json::parse(cancelled.body)["execution"]["status"], "running");
  EXPECT_EQ(w.LastAudit()["action"], "workflow.cancel");
  EXPECT_EQ(w.LastAudit()["detail"], runs[0]);
  EXPECT_TRUE(kuvo::testing::Eventually([&] { return w.Execution(w.plain, runs[0])["status"] == "cancelled"; }));

  Reply again = w.As(w.plain, "POST", "/api/workflows/runs/" + runs[0] + "/cancel");
  EXPECT_EQ(again.status, 409);
  EXPECT_EQ(again.body, Body("conflict", "yürütme zaten bitmiş"));
  EXPECT_EQ(w.LastAudit()["result"], "error");
  EXPECT_EQ(w.LastAudit()["detail"], runs[0] + ": workflow: yürütme zaten bitmiş");
}

TEST(WorkflowEndpoints, AnAccountOverItsShareOfRunsIsRefusedWhileOthersStart) {
  Workflows w;
  w.llm->block = true;
  const std::string id = w.Save(w.plain);
  for (int i = 0; i < 2; ++i) w.Run(w.plain, id);
  Reply third = w.As(w.plain, "POST", "/api/workflows/" + id + "/run", "{}");
  EXPECT_EQ(third.status, 429);
  EXPECT_EQ(third.body, Body("conflict", "workflow: bu hesap aynı anda en çok 2 yürütme "
                                         "çalıştırabilir, biraz sonra tekrar dene"));
  EXPECT_EQ(w.LastAudit()["result"], "error");
  EXPECT_EQ(json::parse(w.As(w.plain, "GET", "/api/workflows/runs").body)["count"], 2);
  w.Run(w.admin, w.Save(w.admin));
}

TEST(WorkflowEndpoints, ForeignRecordsAnswerExactlyAsMissingOnes) {
  Workflows w;
  const std::string theirs = w.Save(w.admin);
  const std::string their_run = w.Run(w.admin, theirs)["id"];
  const std::vector<std::string> auth = {"Content-Type: application/json",
                                         "Authorization: Bearer " + w.plain.token};
  for (const std::string& wf : {theirs, std::string("wf_yok")}) {
    for (const std::string& exec : {their_run, std::string("exec_yok")}) {
      SCOPED_TRACE(wf + " / " + exec);
      std::size_t audits = w.Audit().size();
      for (const auto& [method, path, body] : std::vector<std::tuple<std::string, std::string,
                                                                    std::string>>{
               {"GET", "/api/workflows/" + wf, ""},
               {"PUT", "/api/workflows/" + wf, kAsk.dump()},
               {"DELETE", "/api/workflows/" + wf, ""},
               {"POST", "/api/workflows/" + wf + "/duplicate", ""},
               {"POST", "/api/workflows/" + wf + "/run", "{}"},
               {"GET", "/api/workflows/runs/" + exec, ""},
               {"POST", "/api/workflows/runs/" + exec + "/cancel", ""},
           }) {
        SCOPED_TRACE(method + " " + path);
        Reply r = w.app->Do(method, path, auth, body);
        EXPECT_EQ(r.status, 404);
        EXPECT_EQ(r.body, kMissing);
      }
      // Every refused change is audited as the caller's failure (update, delete, duplicate,
      // run, cancel).
      auto trail = w.Audit();
      ASSERT_EQ(trail.size(), audits + 5);
      for (std::size_t i = audits; i < trail.size(); ++i) {
        EXPECT_EQ(trail[i]["result"], "error");
        EXPECT_EQ(trail[i]["userId"], w.plain.id);
      }
      EXPECT_EQ(trail[audits + 1]["detail"], wf + ": workflow: bulunamadı");  // the delete
    }
  }
  // The owner still has both.
  EXPECT_EQ(w.As(w.admin, "GET", "/api/workflows/" + theirs).status, 200);
  EXPECT_EQ(w.As(w.admin, "GET", "/api/workflows/runs/" + their_run).status, 200);
}

TEST(WorkflowEndpoints, AfterCloseRunsAreRefused) {
  Workflows w;
  const std::string id = w.Save(w.plain);
  ASSERT_FALSE(w.svc->Close(Context::Background()));
  Reply r = w.As(w.plain, "POST", "/api/workflows/" + id + "/run", "{}");
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(r.body, Body("internal", "workflow: servis kapanıyor"));
}

// A run of the account with 20 steps of 4000-byte previews, whose outputs start with `output`.
workflow::Execution longRun(const std::string& user_id, const std::string& output) {
  workflow::Execution big;
  big.UserID = user_id;
  big.WorkflowName = "Uzun geçmiş";
  for (int i = 0; i < 20; ++i) {
    big.Steps.push_back(workflow::Step{.Index = i + 1,
                                       .NodeID = "a",
                                       .NodeType = "transform",
                                       .Status = "ok",
                                       .Input = std::string(4000, 'g'),
                                       .Output = output + std::string(4000, 'c')});
  }
  return big;
}

// Every piece of an answer written as its client reads it, joined.
std::string allPieces(http::BodyPieces& pieces) {
  std::string got;
  for (bool done = false; !done;) {
    std::string piece;
    auto made = pieces(piece, limits::kAnswerPieceBytes);
    EXPECT_TRUE(made) << made.error().Message();
    if (!made) break;
    done = *made;
    got += piece;
  }
  return got;
}

// What making every piece of an answer took from the heap at most, the pieces made and the
// bytes written.
struct PiecesCost {
  std::int64_t peak = 0;
  int pieces = 0;
  std::size_t written = 0;
};
PiecesCost costOfPieces(const std::function<Result<http::BodyPieces>()>& make) {
  PiecesCost cost;
  testing::HeapMeter m;
  auto pieces = make();
  EXPECT_TRUE(pieces);
  if (!pieces) return cost;
  for (bool done = false; !done; ++cost.pieces) {
    std::string piece;
    auto made = (*pieces)(piece, limits::kAnswerPieceBytes);
    EXPECT_TRUE(made);
    if (!made) break;
    done = *made;
    cost.written += piece.size();
  }
  cost.peak = m.Peak();
  return cost;
}

// The execution list is written a piece at a time, each run read as its piece is due: the same
// bytes as the page of records encoded whole, at the cost of about one piece and a run, not of
// the answer, the records and a JSON tree besides.
TEST(WorkflowEndpoints, ExecutionListCostsAboutItsAnswer) {
  using namespace std::chrono_literals;
  auto store = workflow::NewMemoryRepo();
  auto svc = workflow::NewService(
      store, workflow::Options{.Logger = log::NewCaptureLogger().logger}, workflow::Deps{});
  const Context bg = Context::Background();
  workflow::Execution big = longRun("u1", "c");
  for (int i = 0; i < 40; ++i) {
    big.ID = "exec_" + std::to_string(100 + i);
    big.WorkflowID = i % 2 ? "wf_a" : "wf_b";
    big.Status = i % 3 ? "succeeded" : "failed";
    big.StartedAt = timefmt::Time{} + 1000h + i * 1s;
    big.FinishedAt = big.StartedAt + 1s;
    ASSERT_FALSE(store->CreateExecution(bg, big));
  }
  ASSERT_FALSE(store->CreateExecution(bg, workflow::Execution{.ID = "exec_x", .UserID = "u2"}));
  // No steps, and the text that splits a run around its steps inside a value.
  ASSERT_FALSE(store->CreateExecution(
      bg, workflow::Execution{.ID = "exec_y", .UserID = "u1", .Input = R"(a","steps":[1])"}));

  struct Case {
    workflow::ExecutionFilter filter;
    Server::Paging paging;
  };
  const Case cases[] = {
      {{}, {200, 0}},
      {{.WorkflowID = "wf_a", .Status = "failed"}, {5, 1}},
      {{}, {50, 40}},
      {{.Status = "running"}, {50, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.filter.WorkflowID + "/" + c.filter.Status);
    auto page = svc->ListExecutions(bg, "u1", c.filter, c.paging.Limit, pageOffset(c.paging));
    ASSERT_TRUE(page);
    nlohmann::ordered_json records = nlohmann::ordered_json::array();
    for (const auto& e : *page) records.push_back(e);
    auto pieces = executionsPagePieces(svc, bg, "u1", c.filter, c.paging);
    ASSERT_TRUE(pieces);
    EXPECT_EQ(allPieces(*pieces), kuvo::json::Encode(pageBody(std::move(records), c.paging)));
  }

  if (!testing::HeapMeter::Available()) GTEST_SKIP() << "heap counting needs the sanitizer build";
  const std::int64_t one_run = static_cast<std::int64_t>(kuvo::json::Encode(big).size());
  const PiecesCost cost =
      costOfPieces([&] { return executionsPagePieces(svc, bg, "u1", {}, {200, 0}); });
  EXPECT_GT(cost.pieces, 4);
  // One piece with room for a step past it, and one step's JSON tree besides: no run.
  EXPECT_LT(cost.peak, static_cast<std::int64_t>(limits::kAnswerPieceBytes) + one_run / 2)
      << cost.written;
  ASSERT_FALSE(svc->Close(bg));
}

// A long list of runs goes out as its client reads it, in chunks, with the bytes the page
// encoded whole gives; the request's line carries the bytes written.
TEST(WorkflowEndpoints, ALongRunListIsSentAsTheClientReadsIt) {
  using namespace std::chrono_literals;
  Workflows app;
  const Context bg = Context::Background();
  workflow::Execution big = longRun(app.plain.id, "<ç>c");
  big.WorkflowID = "wf_a";
  big.Status = "succeeded";
  for (int i = 0; i < 30; ++i) {
    big.ID = "exec_" + std::to_string(100 + i);
    big.StartedAt = timefmt::Time{} + 1000h + i * 1s;
    big.FinishedAt = big.StartedAt + 1s;
    ASSERT_FALSE(app.store->CreateExecution(bg, big));
  }
  auto page = app.svc->ListExecutions(bg, app.plain.id, {}, 200, 0);
  ASSERT_TRUE(page);
  nlohmann::ordered_json records = nlohmann::ordered_json::array();
  for (const auto& e : *page) records.push_back(e);
  const std::string want = kuvo::json::Encode(pageBody(std::move(records), {200, 0}));
  ASSERT_GT(want.size(), 2 * limits::kAnswerPieceBytes);

  Reply r = app.As(app.plain, "GET", "/api/workflows/runs?limit=200");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.Header("Transfer-Encoding"), "chunked");
  EXPECT_EQ(r.Header("Content-Type"), "application/json");
  EXPECT_TRUE(r.body == want) << r.body.size() << " bytes, want " << want.size();
  const std::string line = "path=/api/workflows/runs status=200 ms=";
  const std::string bytes = " bytes=" + std::to_string(want.size()) + " ";
  EXPECT_TRUE(testing::Eventually([&] {
    for (const auto& l : app.app->cap.sink->Lines()) {
      if (l.find(line) != std::string::npos && l.find(bytes) != std::string::npos) return true;
    }
    return false;
  })) << app.app->cap.sink->Text();

  // A short page is an ordinary answer with its length.
  Reply one = app.As(app.plain, "GET", "/api/workflows/runs?limit=1");
  EXPECT_EQ(one.Header("Content-Length"), std::to_string(one.body.size()));
  EXPECT_EQ(nlohmann::json::parse(one.body)["count"], 1);
}

// The workflow list encoded whole, as a page of records.
std::string wholeWorkflowPage(workflow::Service& svc, const std::string& user_id,
                              const workflow::ListFilter& filter, const Server::Paging& p) {
  auto page = svc.List(Context::Background(), user_id, filter, p.Limit, pageOffset(p));
  EXPECT_TRUE(page);
  nlohmann::ordered_json records = nlohmann::ordered_json::array();
  if (page) {
    for (const auto& w : *page) records.push_back(w);
  }
  return kuvo::json::Encode(pageBody(std::move(records), p));
}

// A workflow of the account weighing about 60 KB, in its description and a node's settings.
workflow::Workflow heavyWorkflow(const std::string& user_id, const std::string& id, int i) {
  using namespace std::chrono_literals;
  workflow::Workflow w;
  w.ID = id;
  w.UserID = user_id;
  w.Name = (i % 2 ? "Rapor <" : "Özet ") + std::to_string(i);
  w.Description = std::string(30000, 'd');
  w.Nodes = {{"in", "input", "", nullptr, {0, 0}},
             {"t", "transform", "Dönüştür", {{"template", std::string(30000, 't')}}, {1.5, 2}},
             {"out", "output", "", nullptr, {3, 0}}};
  w.Edges = {{"e1", "in", "t", ""}, {"e2", "t", "out", ""}};
  w.CreatedAt = timefmt::Time{} + 1000h;
  w.UpdatedAt = w.CreatedAt + (i % 7) * 1s;
  return w;
}

// The workflow list is written a piece at a time, each workflow read as its piece is due: the
// same bytes as the page of records encoded whole, at the cost of about one piece, not of the
// page; one deleted after the page was chosen is left out and not counted.
TEST(WorkflowEndpoints, WorkflowListCostsAboutOnePiece) {
  auto store = workflow::NewMemoryRepo();
  auto svc = workflow::NewService(
      store, workflow::Options{.Logger = log::NewCaptureLogger().logger}, workflow::Deps{});
  const Context bg = Context::Background();
  for (int i = 0; i < 40; ++i) {
    ASSERT_FALSE(store->Create(bg, heavyWorkflow("u1", "wf_" + std::to_string(100 + i), i)));
  }
  ASSERT_FALSE(store->Create(bg, heavyWorkflow("u2", "wf_x", 1)));

  struct Case {
    std::string query;
    Server::Paging paging;
  };
  const Case cases[] = {
      {"", {200, 0}}, {"rapor", {5, 2}}, {" ÖZET ", {200, 0}}, {"", {50, 40}}, {"yok", {50, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query + " " + std::to_string(c.paging.Offset));
    const std::string want = wholeWorkflowPage(*svc, "u1", {c.query}, c.paging);
    auto pieces = workflowsPagePieces(svc, bg, "u1", {c.query}, c.paging);
    ASSERT_TRUE(pieces);
    EXPECT_TRUE(allPieces(*pieces) == want) << want.substr(0, 200);
  }

  // Deleted between the page's ids and its piece: left out, and the count says so.
  auto pieces = workflowsPagePieces(svc, bg, "u1", {}, {3, 0});
  ASSERT_TRUE(pieces);
  const std::string first = (*store->ListIDs(bg, "u1", {}, 3, 0))[1];
  ASSERT_FALSE(store->Delete(bg, "u1", first));
  const std::string want = wholeWorkflowPage(*svc, "u1", {}, {2, 0});
  const std::string got = allPieces(*pieces);
  EXPECT_TRUE(got == want.substr(0, want.find(R"(],"count":2,)")) + R"(],"count":2,"limit":3,"offset":0})")
      << got.substr(got.size() - 100);

  if (!testing::HeapMeter::Available()) GTEST_SKIP() << "heap counting needs the sanitizer build";
  const std::int64_t one = static_cast<std::int64_t>(
      kuvo::json::Encode(nlohmann::ordered_json(heavyWorkflow("u1", "wf_1", 1))).size());
  const PiecesCost cost =
      costOfPieces([&] { return workflowsPagePieces(svc, bg, "u1", {}, {200, 0}); });
  EXPECT_GT(cost.written, 4 * limits::kAnswerPieceBytes);
  EXPECT_GT(cost.pieces, 4);
  // One piece with room for a workflow past it, and one workflow's copy and JSON tree besides.
  EXPECT_LT(cost.peak, static_cast<std::int64_t>(limits::kAnswerPieceBytes) + 5 * one)
      << cost.written;
  ASSERT_FALSE(svc->Close(bg));
}

// A long list of workflows goes out as its client reads it, in chunks, with the bytes the page
// encoded whole gives; a client that reads none of it makes the server hold about one piece.
TEST(WorkflowEndpoints, ALongWorkflowListIsSentAsTheClientReadsIt) {
  Workflows app;
  const Context bg = Context::Background();
  for (int i = 0; i < 200; ++i) {
    ASSERT_FALSE(
        app.store->Create(bg, heavyWorkflow(app.plain.id, "wf_" + std::to_string(100 + i), i)));
  }
  const std::string want = wholeWorkflowPage(*app.svc, app.plain.id, {}, {200, 0});
  // More than the kernel's buffers take for a client, so that a server writing to one that does
  // not read has to wait for it.
  ASSERT_GT(want.size(), std::size_t{8} << 20);

  Reply r = app.As(app.plain, "GET", "/api/workflows?limit=200");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.Header("Transfer-Encoding"), "chunked");
  EXPECT_EQ(r.Header("Content-Type"), "application/json");
  EXPECT_TRUE(r.body == want) << r.body.size() << " bytes, want " << want.size();

  // A client that reads nothing: the server waits for it holding one piece, passed by one
  // workflow at most, and lets it go when the client leaves.
  {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    int window = 64 << 10;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &window, sizeof window);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(app.app->Port()));
    ::inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    const std::string request = "GET /api/workflows?limit=200 HTTP/1.1\r\nHost: localhost\r\n"
                                "Authorization: Bearer " + app.plain.token + "\r\n\r\n";
    ASSERT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(request.size()));
    const http::Server& server = app.app->srv->httpServer();
    EXPECT_TRUE(testing::Eventually([&] { return server.UnsentAnswerBytes() > 0; }));
    ::close(fd);
    EXPECT_TRUE(testing::Eventually([&] { return server.UnsentAnswerBytes() == 0; }));
    const std::size_t one =
        kuvo::json::Encode(nlohmann::ordered_json(heavyWorkflow(app.plain.id, "wf_1", 1))).size();
    EXPECT_LE(server.MostUnsentAnswerBytes(), limits::kAnswerPieceBytes + one);
  }

  // A short page is an ordinary answer with its length.
  Reply one = app.As(app.plain, "GET", "/api/workflows?q=rapor&limit=1");
  EXPECT_EQ(one.Header("Content-Length"), std::to_string(one.body.size()));
  EXPECT_EQ(one.body, wholeWorkflowPage(*app.svc, app.plain.id, {"rapor"}, {1, 0}));
}

}  // namespace
}  // namespace kuvo::api
