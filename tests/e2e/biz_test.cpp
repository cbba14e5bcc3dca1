/*
 * Checks that the business tools change the records file only after the user answers a
 * confirmation form, and that a broken file stops the server from starting. Files are written into
 * the working folder and the model's replies scripted before the server starts. A chat message
 * then triggers the scripted tool call, the form arrives as a tool.confirm frame, answer() replies
 * with its confirmId, and the file is read back from disk once tool.confirm.resolved has come.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <sstream>

#include "tests/e2e/server_fixture.hpp"

namespace kuvo::e2e {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
using testing::Chunk;
using testing::Done;
using testing::FakeToolCall;
using testing::ToolCalls;

// The business tools against the records file at its default place in the working folder.
class BizTest : public ServerTest {
 protected:
  std::filesystem::path recordsPath() const { return dir_ / "data" / "biz" / "records.json"; }

  void writeFile(const std::filesystem::path& path, const std::string& content) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << content;
  }
  // A missing or malformed file gives a discarded value here, not a parse exception.
  json records() const {
    std::ifstream in(recordsPath(), std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return json::parse(ss.str(), nullptr, /*allow_exceptions=*/false);
  }
  // Uses EXPECT because gtest's fatal assertions need a function returning void; on a failure the
  // caller gets an empty id and goes on.
  std::string conversation() {
    HttpReply r = HttpDo("POST", URL("/api/conversations"), R"({"title":"Şirket"})");
    EXPECT_EQ(r.status, 201) << r.body;
    return r.Json()["conversation"].value("id", "");
  }
  static json message(const std::string& id, const std::string& conv, const std::string& text) {
    return {{"type", "text.message"},
            {"id", id},
            {"conversationId", conv},
            {"payload", {{"text", text}}}};
  }
  // Always confirms. The values hold just the fields edited in the form; an empty object edits
  // nothing.
  static json answer(const std::string& conv, const std::string& confirm_id, json values) {
    return {{"type", "tool.confirm.answer"},
            {"id", "a-" + confirm_id},
            {"conversationId", conv},
            {"payload", {{"confirmId", confirm_id}, {"confirmed", true}, {"values", values}}}};
  }
  // Tasks and risks carry a title while projects carry a name, so one helper serves all three. The
  // order of the file is kept.
  static std::vector<std::string> titles(const json& list) {
    std::vector<std::string> out;
    for (const json& r : list) out.push_back(r.value("title", r.value("name", "")));
    return out;
  }
};

TEST_F(BizTest, AddedRecordCarriesTheValueEditedInTheForm) {
  // Written before StartServer so that the server comes up with confirmMode "always"; the delete
  // test below gets its form without writing this setting.
  writeFile(dir_ / "settings.json",
            R"({"model":"kuvo-test","temperature":0.7,"topP":0.9,"confirmMode":"always"})");
  // The model proposes phone "555" and the answer below sends "0212 555 01 01", so the stored
  // phone tells which one won. The name is not in the answer and must survive from this input.
  json add = {{"collection", "customers"}, {"data", {{"name", "Örnek Ltd"}, {"phone", "555"}}}};
  // One user message leads to two model requests: the first is answered with the tool call, the
  // second with the closing text. The scripts are therefore queued in that order.
  ollama_.ScriptChat({ToolCalls({FakeToolCall{"biz.add", add}}), Done(5, 1)});
  ollama_.ScriptChat({Chunk("Onay formunu bekliyorum."), Done(9, 2)});
  StartServer();
  const std::string conv = conversation();
  auto ws = DialWS();
  ASSERT_TRUE(ws);
  ASSERT_TRUE(ws->SendText(message("r1", conv, "Örnek Ltd müşterisini ekle").dump()));

  auto confirm = ReadUntil(*ws, "tool.confirm");
  ASSERT_TRUE(confirm.has_value()) << proc_->Stdout();
  // A reference into *confirm, so confirm must stay alive and unchanged for as long as form is
  // used.
  const json& form = (*confirm)["payload"];
  EXPECT_EQ(form.value("tool", ""), "biz.add");
  EXPECT_EQ(form.value("title", ""), "müşteriler kaydı eklensin mi?");
  const std::string confirm_id = form.value("confirmId", "");
  ASSERT_FALSE(confirm_id.empty()) << confirm->dump();
  // Reading to the end of the turn first makes the next check meaningful: the tool call has been
  // handled by then, and still no file exists.
  ASSERT_TRUE(ReadUntil(*ws, "assistant.text.final").has_value());
  EXPECT_FALSE(std::filesystem::exists(recordsPath())) << "nothing is stored before the answer";

  ASSERT_TRUE(ws->SendText(answer(conv, confirm_id, {{"phone", "0212 555 01 01"}}).dump()));
  auto resolved = ReadUntil(*ws, "tool.confirm.resolved");
  ASSERT_TRUE(resolved.has_value()) << proc_->Stdout();
  EXPECT_EQ((*resolved)["payload"].value("confirmed", false), true) << resolved->dump();

  json stored = records();
  ASSERT_EQ(stored["customers"].size(), 1u) << stored.dump();
  const json& customer = stored["customers"][0];
  EXPECT_EQ(customer["name"], "Örnek Ltd");
  EXPECT_EQ(customer["phone"], "0212 555 01 01");
  // Neither the model's input nor the answer gave a status or an id; the server filled in both.
  // rfind with position 0 matches at the start only, so it tests for the prefix.
  EXPECT_EQ(customer["status"], "active");
  EXPECT_EQ(customer["id"].get<std::string>().rfind("cus_", 0), 0u);
}

TEST_F(BizTest, DeletingOneOfTwoProjectsWithTheSameNameKeepsTheOthersRecords) {
  // Both projects are named Alfa, so only an id or a code tells them apart. pts_1 points at prj_a
  // by id and pts_2 by its code in lower case, while pts_4 uses the shared name and could belong
  // to either.
  writeFile(recordsPath(), R"({
  "projects": [
    {"id": "prj_a", "name": "Alfa", "code": "A1"},
    {"id": "prj_b", "name": "Alfa", "code": "A2"}
  ],
  "projectTasks": [
    {"id": "pts_1", "title": "a by id", "project": "prj_a"},
    {"id": "pts_2", "title": "a by code", "project": "a1"},
    {"id": "pts_3", "title": "b by id", "project": "prj_b"},
    {"id": "pts_4", "title": "shared name", "project": "Alfa"}
  ],
  "risks": [{"id": "rsk_1", "title": "b risk", "project": "A2"}]
})");
  // The model claims the user already confirmed; only the form may say so.
  json del = {{"collection", "projects"}, {"ref", "prj_a"}, {"confirmed", true}};
  ollama_.ScriptChat({ToolCalls({FakeToolCall{"biz.delete", del}}), Done(5, 1)});
  ollama_.ScriptChat({Chunk("Onay formunu bekliyorum."), Done(9, 2)});
  StartServer();
  const std::string conv = conversation();
  auto ws = DialWS();
  ASSERT_TRUE(ws);
  ASSERT_TRUE(ws->SendText(message("r1", conv, "Alfa projesini sil").dump()));

  auto confirm = ReadUntil(*ws, "tool.confirm");
  ASSERT_TRUE(confirm.has_value()) << proc_->Stdout();
  const json& form = (*confirm)["payload"];
  // The count is 2, from pts_1 and pts_2. The ambiguous pts_4 is not counted, and it is still in
  // the file after the delete.
  EXPECT_EQ(form.value("message", ""),
            "Bu işlem GERİ ALINAMAZ. Projeye bağlı 2 görev de silinecek.");
  EXPECT_EQ(form.value("destructive", false), true);
  ASSERT_TRUE(ReadUntil(*ws, "assistant.text.final").has_value());
  EXPECT_EQ(records()["projects"].size(), 2u) << "nothing is deleted before the answer";

  ASSERT_TRUE(ws->SendText(answer(conv, form.value("confirmId", ""), json::object()).dump()));
  auto resolved = ReadUntil(*ws, "tool.confirm.resolved");
  ASSERT_TRUE(resolved.has_value()) << proc_->Stdout();
  EXPECT_EQ((*resolved)["payload"].value("confirmed", false), true) << resolved->dump();

  json stored = records();
  EXPECT_EQ(titles(stored["projects"]), std::vector<std::string>{"Alfa"});
  EXPECT_EQ(stored["projects"][0]["id"], "prj_b");
  EXPECT_EQ(titles(stored["projectTasks"]), (std::vector<std::string>{"b by id", "shared name"}));
  EXPECT_EQ(titles(stored["risks"]), std::vector<std::string>{"b risk"});
}

TEST_F(BizTest, UnreadableRecordsFileStopsTheStart) {
  writeFile(recordsPath(), "[");
  // Started directly with the fixture's environment, because the exit itself is what is tested
  // here.
  testing::Process p(KUVO_BINARY, Env(), dir_.string());
  auto st = p.Wait(30s);
  ASSERT_TRUE(st.has_value());
  EXPECT_EQ(st->code, 1);
  const std::string err = p.Stderr();
  // Only the start of the message is fixed; the text after the last colon is left free.
  EXPECT_EQ(err.rfind("kuvo-ai: builtin tool kaydı başarısız: şirket verisi bozuk (data/biz/"
                      "records.json): ",
                      0),
            0u)
      << err;
  EXPECT_NE(err.find("dosyayı yedekleyip düzelt ya da kaldır"), std::string::npos) << err;

  std::ifstream in(recordsPath());
  // The extra parentheses around the first iterator keep this from being parsed as a function
  // declaration.
  std::string left((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(left, "[") << "the file is left for the user to repair";
}

}  // namespace
}  // namespace kuvo::e2e
