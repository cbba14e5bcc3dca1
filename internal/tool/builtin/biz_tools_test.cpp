/*
 * Runs the business tools through their handlers, as a caller would, against a real JSON records
 * file in a temporary folder. Each test gets a fixture of its own, which builds the tool
 * definitions from options holding the file path and a fake clock. Tests then add records, ask for
 * forms, confirm, search and report, and compare both the answers and the bytes of the file.
 * Building the definitions again on the same path shows what the file alone has kept. Adds and
 * deletes take two steps, a form first and then the same input with a confirmation, and several
 * tests hang on that order. Two tests run a second thread beside a delete to check that a project
 * and its records go together.
 */
#include <gtest/gtest.h>

#include <sys/inotify.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <thread>

#include "internal/tool/builtin/biz.hpp"
#include "internal/tool/builtin/test_helpers.hpp"
#include "pkg/limits/limits.hpp"
#include "pkg/fsutil/fsutil.hpp"
#include "pkg/json/json.hpp"
#include "pkg/unicode/unicode.hpp"

namespace kuvo::tool::builtin {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// The eight tools over a records file in a folder of their own, on a clock at noon UTC of
// 2024-05-10.
class BizToolsTest : public ::testing::Test {
 protected:
  // mkdtemp writes the folder's final name into the buffer it is given, so tmpl has to be a string
  // of its own that can be changed. The options get the same clock object that clock_ points to,
  // which lets a test move time for tools that are already built. The biz folder under dir_ is not
  // created here; the first stored record brings it into being.
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "biz_tools_test_XXXXXX").string();
    dir_ = ::mkdtemp(tmpl.data());
    clock_ = std::make_shared<timefmt::FakeClock>(
        timefmt::ParseRFC3339("2024-05-10T12:00:00Z").value());
    opts_.Clock = clock_;
    opts_.BizEnabled = true;
    opts_.BizPath = dir_ + "/biz/records.json";
    reload();
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Builds the definitions anew from opts_, so records come from the file again and a path or flag
  // changed in opts_ takes effect. References handed out by def() point into defs_ and die here.
  // The ASSERT leaves only this helper, not the test that called it.
  void reload() {
    auto defs = bizDefinitions(opts_);
    ASSERT_TRUE(defs.has_value()) << defs.error().Message();
    defs_ = std::move(*defs);
  }
  // Puts the clock at noon UTC of the given day, written as YYYY-MM-DD, because the time is
  // appended to the text before parsing. It may go back as well as forward.
  void setToday(const std::string& day) {
    clock_->Set(timefmt::ParseRFC3339(day + "T12:00:00Z").value());
  }

  // Searches by exact name. An unknown name is recorded as a failure and the first definition is
  // returned in its place, since a reference must be returned; the test goes on with the wrong
  // tool but is already failed. defs_ must not be empty at that point.
  const Def& def(const std::string& name) const {
    for (const Def& d : defs_) {
      if (d.Tool.Name == name) return d;
    }
    ADD_FAILURE() << "no tool " << name;
    return defs_.front();
  }
  // Hands the tool over as it was registered, without a user or a seal set by the test. Tests that
  // need either copy the tool, fill its Config and call the handler themselves, as callAs does for
  // a user.
  kuvo::Result<json> call(const std::string& name, const json& input) const {
    const Def& d = def(name);
    return d.Handler(Context::Background(), d.Tool, input);
  }
  // A failed call is recorded and answered with a null value, so the test runs on and later checks
  // on that value fail too. The error is read only when the expectation fails, because gtest
  // evaluates the streamed message just in that case; reading it on success would not be valid.
  json ok(const std::string& name, const json& input) const {
    auto out = call(name, input);
    EXPECT_TRUE(out.has_value()) << name << " " << input.dump() << ": " << out.error().Message();
    return out ? *out : json();
  }
  // The reason of a failed call; empty when it did not fail.
  std::string reason(const std::string& name, const json& input) const {
    auto out = call(name, input);
    if (out) return "";
    // A refusal has to arrive as a FailedError that carries the name of the called tool. If it is
    // some other error, its whole message is returned, so the caller's comparison prints what
    // really came back.
    const FailedError* f = errors::As<FailedError>(out.error());
    EXPECT_NE(f, nullptr) << out.error().Message();
    EXPECT_EQ(f ? f->Tool : "", name);
    return f ? f->Reason : out.error().Message();
  }
  // The call as the executor hands it over for a user.
  kuvo::Result<json> callAs(const std::string& user, const std::string& name,
                            const json& input) const {
    // Works on a copy of the tool, so the user id stays out of defs_ and later calls through
    // call() still run without a user.
    tool::Tool t = def(name).Tool;
    t.Config = {{"userId", user}};
    return def(name).Handler(Context::Background(), t, input);
  }
  // Adds with the confirmation already given, so no form comes in between, and returns the record
  // as stored, with its id, defaults and computed fields. Tests take ids and numbers from this
  // answer instead of assuming them.
  json add(const std::string& coll, const json& data) const {
    return ok("biz.add", {{"collection", coll}, {"data", data}, {"confirmed", true}})["record"];
  }
  // A missing file and one that cannot be read both give an empty text. Tests compare the text
  // from before and after a refused call, which catches any rewrite that changes a byte.
  std::string fileBytes() const {
    auto got = fsutil::ReadFileIfExists(opts_.BizPath);
    return got && *got ? **got : "";
  }
  // Takes one field from every row, in row order, so a single comparison checks both content and
  // sorting. Text is taken bare and other values as their JSON, so a score of 6 becomes "6" and a
  // flag becomes "false". Every row must hold the key, because reading a missing key from a
  // constant object is undefined in nlohmann::json.
  static std::vector<std::string> column(const json& rows, const std::string& key) {
    std::vector<std::string> out;
    for (const json& r : rows) out.push_back(r[key].is_string() ? r[key].get<std::string>()
                                                                 : r[key].dump());
    return out;
  }

  std::string dir_;
  // Kept under its fake type so that tests can call Set and Advance; opts_ shares the same object.
  std::shared_ptr<timefmt::FakeClock> clock_;
  Options opts_;
  std::vector<Def> defs_;
};

TEST_F(BizToolsTest, EightDefinitionsWithTheirSchemas) {
  ASSERT_EQ(defs_.size(), 8u);
  std::vector<std::string> names;
  for (const Def& d : defs_) {
    names.push_back(d.Tool.Name);
    EXPECT_TRUE(d.Enabled);
    EXPECT_EQ(d.Tool.Permissions.size(), 1u);
    EXPECT_EQ(d.Tool.InputSchema["type"], "object");
    // Not every tool works on a collection. Those that do must offer exactly the names of
    // specNames(), in that order, so a collection added to the specs has to show up in each of
    // these schemas.
    if (d.Tool.InputSchema["properties"].contains("collection")) {
      EXPECT_EQ(d.Tool.InputSchema["properties"]["collection"]["enum"], json(specNames()));
    }
  }
  // The names are compared as a list, so the order in which bizDefinitions returns the tools is
  // checked as well.
  EXPECT_EQ(names, (std::vector<std::string>{"biz.add", "biz.find", "biz.update", "biz.delete",
                                             "biz.summary", "biz.vat", "biz.project",
                                             "biz.plan"}));
  // The description of biz.add spells out the fields of the collections, with a star after a
  // required one and the allowed values in braces. The checks look at its end and at the start of
  // the field list, so a text cut short at the end would fail.
  const std::string& desc = def("biz.add").Tool.Description;
  EXPECT_TRUE(desc.ends_with("status{planned|done|cancelled}.")) << desc;
  EXPECT_NE(desc.find("Alanlar — customers (müşteriler): name*, "), std::string::npos);
  const json& confirmed = def("biz.delete").Tool.InputSchema["properties"]["confirmed"];
  EXPECT_EQ(confirmed["type"], "boolean");
  EXPECT_EQ(confirmed["default"], false);
  EXPECT_EQ(def("biz.find").Tool.InputSchema["properties"]["limit"],
            (json{{"type", "integer"}, {"default", 20}, {"minimum", 1}, {"maximum", 100}}));
  EXPECT_EQ(def("biz.vat").Tool.InputSchema["required"], json({"amount"}));
}

// A lone bracket is not valid JSON, so the file cannot be loaded. With the flag off the
// definitions still come back, which shows that the file was not parsed; with the flag on, the
// same path makes the whole set fail, not just the business tools.
TEST_F(BizToolsTest, DisabledBusinessToolsOpenNoFile) {
  Options o = opts_;
  o.BizEnabled = false;
  o.BizPath = dir_ + "/corrupt.json";
  std::ofstream(o.BizPath) << "[";
  auto all = allDefinitions(o);
  ASSERT_TRUE(all.has_value());
  for (const Def& d : *all) EXPECT_FALSE(d.Tool.Name.starts_with("biz.")) << d.Tool.Name;

  o.BizEnabled = true;
  auto failed = allDefinitions(o);
  ASSERT_FALSE(failed.has_value());
  // rfind with position 0 tests for a prefix. The parser's own words after the path are left open,
  // so a different wording there does not break the test.
  EXPECT_EQ(failed.error().Message().rfind("şirket verisi bozuk (" + o.BizPath + "): ", 0), 0u)
      << failed.error().Message();
}

TEST_F(BizToolsTest, UnconfirmedAddShowsTheFormAndStoresNothing) {
  // Only the JSON value true confirms. A missing key, false and the text "true" must all lead to
  // the form. The null value stands for leaving the key out, which the next lines do.
  for (const json& confirmed : {json(), json(false), json("true")}) {
    json input = {{"collection", "invoices"}, {"data", {{"customer", "Acme"}, {"net", 1500}}}};
    if (!confirmed.is_null()) input["confirmed"] = confirmed;
    json out = ok("biz.add", input);
    ASSERT_TRUE(out.contains("confirm")) << out.dump();
    EXPECT_EQ(out["pending"], true);
    const json& form = out["confirm"];
    EXPECT_EQ(form["action"], "add");
    EXPECT_EQ(form["tool"], "biz.add");
    EXPECT_EQ(form["title"], "faturalar kaydı eklensin mi?");
    EXPECT_EQ(form["confirmLabel"], "Kaydet");
    // The payload gives back what the caller sent, without the defaults that the form fills into
    // its rows and without a confirmed key. Whoever answers the form adds the confirmation to this
    // payload.
    EXPECT_EQ(form["payload"], (json{{"collection", "invoices"},
                                     {"data", {{"customer", "Acme"}, {"net", 1500}}}}));
    EXPECT_FALSE(form.value("destructive", false));
  }
  // Three unconfirmed calls and the building of the definitions have left no file behind. The file
  // first appears with a stored record.
  EXPECT_FALSE(fs::exists(opts_.BizPath));

  json form = ok("biz.add", {{"collection", "invoices"},
                             {"data", {{"customer", "Acme"}, {"net", 1500}}}})["confirm"];
  // Rows are keyed by field name, so the size below counts distinct keys, the row for the
  // collection included. The values are text even for numbers. Fields left out of the data show
  // their defaults, here today's date, a rate of 20 and the status draft, and a field with no
  // default shows an empty text.
  std::map<std::string, json> rows;
  for (const json& r : form["fields"]) rows[r["key"]] = r;
  ASSERT_EQ(rows.size(), 9u) << form.dump();
  EXPECT_EQ(rows["collection"]["value"], "invoices (faturalar)");
  EXPECT_FALSE(rows["collection"].value("editable", false));
  EXPECT_EQ(rows["issueDate"]["value"], "2024-05-10");
  EXPECT_EQ(rows["issueDate"]["type"], "date");
  EXPECT_EQ(rows["vatRate"]["value"], "20");
  EXPECT_EQ(rows["net"]["value"], "1500");
  EXPECT_EQ(rows["net"]["required"], true);
  EXPECT_EQ(rows["status"]["value"], "draft");
  EXPECT_EQ(rows["status"]["label"], "status (draft|sent|paid|cancelled)");
  EXPECT_EQ(rows["status"]["options"], json({"draft", "sent", "paid", "cancelled"}));
  EXPECT_EQ(rows["customer"]["value"], "Acme");
  EXPECT_EQ(rows["dueDate"]["value"], "");
}

TEST_F(BizToolsTest, ConfirmedAddStoresTheNormalisedRecord) {
  // In "1.500,5" the dot groups thousands and the comma starts the fraction, giving 1500.5. At the
  // default rate of 20 the tax is 300.1 and the gross 1800.6. The blanks around the customer's
  // name are trimmed before storing.
  json out = ok("biz.add", {{"collection", "invoices"},
                            {"data", {{"customer", " Acme "}, {"net", "1.500,5"}}},
                            {"confirmed", true}});
  EXPECT_EQ(out["created"], true);
  EXPECT_EQ(out["collection"], "invoices");
  const json& rec = out["record"];
  EXPECT_EQ(rec["number"], "FTR-2024-0001");
  EXPECT_EQ(rec["customer"], "Acme");
  EXPECT_EQ(rec["net"], 1500.5);
  EXPECT_EQ(rec["vatAmount"], 300.1);
  EXPECT_EQ(rec["gross"], 1800.6);
  EXPECT_EQ(rec["issueDate"], "2024-05-10");
  EXPECT_EQ(rec["createdAt"], "2024-05-10T12:00:00Z");
  EXPECT_EQ(rec["updatedAt"], rec["createdAt"]);
  EXPECT_TRUE(rec["id"].get<std::string>().starts_with("inv_"));
  // The number is given by the tool and counts up, so the second invoice of the year follows with
  // 0002 although neither input named a number.
  EXPECT_EQ(add("invoices", {{"customer", "B"}, {"net", 1}})["number"], "FTR-2024-0002");

  reload();  // from the file
  json found = ok("biz.find", {{"collection", "invoices"}, {"query", "acme"}});
  ASSERT_EQ(found["count"], 1);
  // The whole record is compared, so every computed field and timestamp must come back from the
  // file just as the add answered it.
  EXPECT_EQ(found["records"][0], rec);
}

// A whole number given to a number field, as a JSON integer or as a text of digits, is stored,
// answered, shown on a form and found as that very number, past 2^53 too, and reads back so from
// the file.
TEST_F(BizToolsTest, IntegersAreKeptAsGiven) {
  // 9007199254740993 is 2^53 + 1, the first whole number that a double cannot hold; it would turn
  // into 9007199254740992. The second number is given as text to take the other way in, through
  // the reading of digits.
  const json data = {{"sku", "VİDA-1"},
                     {"name", "Vida"},
                     {"stock", *kuvo::json::Parse("9007199254740993")},
                     {"minStock", "123456789012345678"},
                     {"unitPrice", 2.5}};
  json form = ok("biz.add", {{"collection", "products"}, {"data", data}})["confirm"];
  std::map<std::string, std::string> shown;
  for (const json& r : form["fields"]) shown[r["key"]] = r["value"];
  EXPECT_EQ(shown["stock"], "9007199254740993");
  EXPECT_EQ(shown["minStock"], "123456789012345678");

  // Compares encoded text instead of JSON values, because comparing an integer with a floating
  // value goes through double and would hide a lost last digit.
  auto numbers = [](const json& rec) {
    return kuvo::json::Encode(
        json{{"stock", rec["stock"]}, {"minStock", rec["minStock"]}, {"unitPrice", rec["unitPrice"]}});
  };
  const std::string want = R"({"minStock":123456789012345678,"stock":9007199254740993,"unitPrice":2.5})";
  EXPECT_EQ(numbers(add("products", data)), want);
  EXPECT_NE(fileBytes().find("\"stock\": 9007199254740993"), std::string::npos) << fileBytes();

  reload();  // from the file
  auto find = [&](const char* stock) {
    return ok("biz.find", {{"collection", "products"},
                           {"filter", {{"stock", *kuvo::json::Parse(stock)}}}})["records"];
  };
  json found = find("9007199254740993");
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(numbers(found[0]), want);
  // The neighbour 9007199254740992 must find nothing. If the filter compared as doubles, the
  // stored 9007199254740993 would round to it and match.
  EXPECT_TRUE(find("9007199254740992").empty());
}

// A whole number written with a zero fraction, in either convention, is stored as that very
// number, as the digits alone would be.
TEST_F(BizToolsTest, WholeNumbersWithAZeroFractionKeepEveryDigit) {
  // Gives each record its own sku, since a second product with the same sku would be refused. The
  // three texts use a decimal comma, a decimal comma with grouping dots, and a decimal point, and
  // all have to end as the same integer. The price shows that a real fraction still becomes 2.5.
  int n = 0;
  for (const char* stock : {"9007199254740993,00", "9.007.199.254.740.993,00",
                            "9007199254740993.0"}) {
    SCOPED_TRACE(stock);
    const json rec = add("products", {{"sku", "S-" + std::to_string(++n)},
                                      {"name", "Vida"},
                                      {"stock", stock},
                                      {"unitPrice", "2,50"}});
    EXPECT_EQ(kuvo::json::Encode(rec["stock"]), "9007199254740993");
    EXPECT_EQ(kuvo::json::Encode(rec["unitPrice"]), "2.5");
  }
}

TEST_F(BizToolsTest, AddRefusals) {
  // The stored sku ÇAY-1 clashes with cay-1 below, so uniqueness is judged on folded text, without
  // regard to case or Turkish letters.
  add("products", {{"sku", "ÇAY-1"}, {"name", "Çay"}});
  const std::string before = fileBytes();
  struct Case {
    json input;
    std::string reason;
  };
  // An unknown collection and empty or non-object data are refused even without a confirmation,
  // before any form. The other cases need the confirmation to be refused: the same unknown field
  // without it still gives a form, as the end of this test shows. In the last case the invalid net
  // is dropped after being reported, so it is named a second time as missing, next to the
  // customer.
  const std::vector<Case> cases = {
      {{{"collection", "invoice"}, {"data", {{"x", 1}}}},
       "bilinmeyen collection; geçerli: customers, tasks, invoices, expenses, products, "
       "employees, notes, projects, milestones, projectTasks, risks, sprints, timeEntries, "
       "meetings"},
      {{{"collection", "customers"}, {"data", json::object()}}, "data boş olamaz"},
      {{{"collection", "customers"}, {"data", "Ali"}}, "data boş olamaz"},
      {{{"collection", "customers"}, {"data", {{"name", "Ali"}, {"vip", true}}}, {"confirmed", true}},
       "geçersiz veri → vip: bilinmeyen alan"},
      {{{"collection", "products"}, {"data", {{"sku", "cay-1"}, {"name", "x"}}}, {"confirmed", true}},
       "sku \"cay-1\" zaten kayıtlı"},
      {{{"collection", "invoices"}, {"data", {{"net", -1}}}, {"confirmed", true}},
       "geçersiz veri → net: negatif olmayan bir sayı olmalı; customer: zorunlu; net: zorunlu"},
  };
  for (const Case& c : cases) EXPECT_EQ(reason("biz.add", c.input), c.reason) << c.input.dump();
  EXPECT_EQ(fileBytes(), before);

  // The unknown key is not shown as a row but stays in the payload.
  json form = ok("biz.add", {{"collection", "customers"}, {"data", {{"name", "Ali"}, {"vip", 1}}}});
  EXPECT_EQ(form["confirm"]["payload"]["data"]["vip"], 1);
  for (const json& r : form["confirm"]["fields"]) EXPECT_NE(r["key"], "vip");
}

TEST_F(BizToolsTest, DeleteAsksFirstAndThenRemoves) {
  // The reference "ornek sirket" finds Örnek Şirket, so names are matched in folded form here too.
  json cus = add("customers", {{"name", "Örnek Şirket"}, {"email", "info@ornek.com"}});
  json form = ok("biz.delete", {{"collection", "customers"}, {"ref", "ornek sirket"}})["confirm"];
  EXPECT_EQ(form["title"], "müşteriler silinsin mi?");
  EXPECT_EQ(form["message"], "Bu işlem GERİ ALINAMAZ.");
  EXPECT_EQ(form["destructive"], true);
  EXPECT_EQ(form["confirmLabel"], "Sil");
  // The payload keeps the reference as the caller wrote it, not the id it was resolved to. The
  // record number is shown as a row of its own, so the person sees which record is meant.
  EXPECT_EQ(form["payload"], (json{{"collection", "customers"}, {"ref", "ornek sirket"}}));
  ASSERT_EQ(form["fields"].size(), 9u);
  std::map<std::string, json> rows;
  for (const json& r : form["fields"]) {
    rows[r["key"]] = r;
    EXPECT_FALSE(r.value("editable", false));
  }
  EXPECT_EQ(rows["name"]["label"], "name *");
  EXPECT_EQ(rows["id"]["label"], "Kayıt no");
  EXPECT_EQ(rows["id"]["value"], cus["id"]);
  EXPECT_EQ(rows["status"]["value"], "active");
  // Asking for the form has removed nothing.
  EXPECT_EQ(ok("biz.find", {{"collection", "customers"}})["count"], 1);

  json out = ok("biz.delete", {{"collection", "customers"}, {"ref", "ornek sirket"},
                               {"confirmed", true}});
  EXPECT_EQ(out["deleted"], true);
  // The answer carries the full record as it was. The cascade key is absent because a customer
  // takes no other records with it.
  EXPECT_EQ(out["record"], cus);
  EXPECT_FALSE(out.contains("cascade"));
  EXPECT_EQ(ok("biz.find", {{"collection", "customers"}})["count"], 0);
  EXPECT_NE(fileBytes().find("\"customers\": []"), std::string::npos);

  EXPECT_EQ(reason("biz.delete", {{"collection", "customers"}, {"ref", "ornek sirket"},
                                  {"confirmed", true}}),
            "customers içinde kayıt bulunamadı: \"ornek sirket\"");
  EXPECT_EQ(reason("biz.delete", {{"collection", "customers"}}),
            "ref (kayıt kimliği) boş olamaz");
  // Customer names need not be unique, and both of these fold to "ali". A reference that fits two
  // records is refused even with the confirmation, and neither is deleted; the id is the way to
  // tell them apart.
  add("customers", {{"name", "Ali"}});
  add("customers", {{"name", "ALİ"}});
  EXPECT_EQ(reason("biz.delete", {{"collection", "customers"}, {"ref", "ali"}, {"confirmed", true}}),
            "\"ali\" için 2 kayıt eşleşti; kesin olması için id kullan");
  EXPECT_EQ(ok("biz.find", {{"collection", "customers"}})["count"], 2);
}

TEST_F(BizToolsTest, DeletingAProjectTakesItsRecords) {
  // The tasks name the project in lower case and the delete uses its code, yet both lead to the
  // same project. The last task names a project that does not exist; it is accepted all the same
  // and must survive the delete.
  json prj = add("projects", {{"name", "Web Sitesi"}, {"code", "WEB"}});
  for (const char* t : {"Tasarım", "Kodlama", "Test"}) {
    add("projectTasks", {{"title", t}, {"project", "web sitesi"}});
  }
  add("projectTasks", {{"title", "Başka"}, {"project", "Diğer"}});
  json form = ok("biz.delete", {{"collection", "projects"}, {"ref", "WEB"}})["confirm"];
  EXPECT_EQ(form["message"], "Bu işlem GERİ ALINAMAZ. Projeye bağlı 3 görev de silinecek.");

  json out = ok("biz.delete", {{"collection", "projects"}, {"ref", "WEB"}, {"confirmed", true}});
  // The cascade counts only collections that lost something, so risks or sprints with nothing to
  // delete are not listed as zero.
  EXPECT_EQ(out["cascade"], (json{{"projectTasks", 3}}));
  json left = ok("biz.find", {{"collection", "projectTasks"}});
  ASSERT_EQ(left["count"], 1);
  EXPECT_EQ(left["records"][0]["title"], "Başka");
  const std::string bytes = fileBytes();
  // Nothing was added to these collections, and the file still has each of them as an empty array.
  for (const char* coll : {"\"milestones\": []", "\"risks\": []", "\"sprints\": []"}) {
    EXPECT_NE(bytes.find(coll), std::string::npos) << coll;
  }
}

TEST_F(BizToolsTest, DeletingOneOfTwoProjectsWithTheSameNameKeepsTheOthersRecords) {
  json a = add("projects", {{"name", "Alfa"}, {"code", "A1"}});
  json b = add("projects", {{"name", "ALFA"}, {"code", "A2"}});
  // The names Alfa and ALFA fold to the same word, while the codes and ids stay distinct. A record
  // that says just Alfa could belong to either project and so is tied to neither. Deleting the
  // first takes the task by id and the task by code, two in all, and leaves the third.
  const std::string a_id = a["id"], b_id = b["id"];
  add("projectTasks", {{"title", "a by id"}, {"project", a_id}});
  add("projectTasks", {{"title", "a by code"}, {"project", "a1"}});
  add("projectTasks", {{"title", "by shared name"}, {"project", "Alfa"}});
  add("risks", {{"title", "b risk"}, {"project", b_id}});
  add("milestones", {{"title", "b by code"}, {"project", "A2"}});

  json form = ok("biz.delete", {{"collection", "projects"}, {"ref", a_id}})["confirm"];
  EXPECT_EQ(form["message"], "Bu işlem GERİ ALINAMAZ. Projeye bağlı 2 görev de silinecek.");
  json out = ok("biz.delete", {{"collection", "projects"}, {"ref", a_id}, {"confirmed", true}});
  EXPECT_EQ(out["cascade"], (json{{"projectTasks", 2}}));

  EXPECT_EQ(column(ok("biz.find", {{"collection", "projectTasks"}})["records"], "title"),
            std::vector<std::string>{"by shared name"});
  EXPECT_EQ(ok("biz.find", {{"collection", "risks"}})["count"], 1);
  EXPECT_EQ(ok("biz.find", {{"collection", "milestones"}})["count"], 1);

  // With its twin gone, the name is the remaining project's own again.
  out = ok("biz.delete", {{"collection", "projects"}, {"ref", "alfa"}, {"confirmed", true}});
  // The task that was ambiguous before now counts, together with the milestone tied by code and
  // the risk tied by id. Ownership is therefore worked out when the delete runs, not fixed when a
  // record is added.
  EXPECT_EQ(out["cascade"], (json{{"projectTasks", 1}, {"milestones", 1}, {"risks", 1}}));
}

// How many times the records file was replaced while fn ran.
int fileWrites(const std::string& path, const std::function<void()>& fn) {
  // Non-blocking, so that reading an empty queue fails at once and ends the loop below instead of
  // waiting. The events are queued by the time fn returns, so reading them afterwards is enough.
  const int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  EXPECT_GE(fd, 0);
  // Watches the folder and not the file, because a replacement moves a new file over the old name
  // and a watch on the file would stay with the old one. A write in place is not counted. The
  // folder must exist already, so callers store something first.
  EXPECT_GE(::inotify_add_watch(fd, fs::path(path).parent_path().c_str(), IN_MOVED_TO), 0);
  fn();
  int writes = 0;
  // The buffer is read as inotify_event structures and needs their alignment.
  alignas(inotify_event) char buf[4096];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) {
    for (char* p = buf; p < buf + n;) {
      const auto* e = reinterpret_cast<const inotify_event*>(p);
      // len is zero for an event without a name. Events for other names, such as a temporary file,
      // are passed over.
      if (e->len > 0 && fs::path(path).filename() == e->name) ++writes;
      // An event is its fixed part plus len bytes of padded name, so the step to the next one
      // differs from event to event.
      p += sizeof(inotify_event) + e->len;
    }
  }
  ::close(fd);
  return writes;
}

// A project and everything its deletion takes are one change: one write of the file, all of it
// or none of it.
TEST_F(BizToolsTest, AProjectsDeleteIsOneChangeOfTheFile) {
  // Runs twice. The task of the other project survives the first delete, so after the second run
  // there are four project tasks: that leftover and three new ones.
  auto seed = [&] {
    add("projects", {{"name", "Web Sitesi"}, {"code", "WEB"}});
    add("projectTasks", {{"title", "Tasarım"}, {"project", "WEB"}});
    add("projectTasks", {{"title", "Kodlama"}, {"project", "WEB"}});
    add("risks", {{"title", "Gecikme"}, {"project", "WEB"}});
    add("projectTasks", {{"title", "Başka"}, {"project", "Diğer"}});
  };
  const json confirmed = {{"collection", "projects"}, {"ref", "WEB"}, {"confirmed", true}};
  seed();
  json out;
  EXPECT_EQ(fileWrites(opts_.BizPath, [&] { out = ok("biz.delete", confirmed); }), 1);
  EXPECT_EQ(out["cascade"], (json{{"projectTasks", 2}, {"risks", 1}}));
  EXPECT_EQ(column(ok("biz.find", {{"collection", "projectTasks"}})["records"], "title"),
            std::vector<std::string>{"Başka"});

  // The write fails: the temporary name is taken by a folder. Memory and file keep the project
  // and every record of it.
  seed();
  const std::string before = fileBytes();
  // A folder cannot be opened for writing, so the store fails at its temporary file, before the
  // records file is touched.
  fs::create_directories(opts_.BizPath + ".tmp/inner");
  const std::string why = reason("biz.delete", confirmed);
  EXPECT_EQ(why.rfind("kayıt dosyaya yazılamadı: open " + opts_.BizPath + ".tmp: ", 0), 0u) << why;
  EXPECT_EQ(fileBytes(), before);
  // These counts come from the tools' memory, while the comparison above covers the file. A delete
  // that changed memory first and did not restore it after the failed write would show up here.
  EXPECT_EQ(ok("biz.find", {{"collection", "projects"}})["count"], 1);
  EXPECT_EQ(ok("biz.find", {{"collection", "projectTasks"}})["count"], 4);
  EXPECT_EQ(ok("biz.find", {{"collection", "risks"}})["count"], 1);
  fs::remove_all(opts_.BizPath + ".tmp");
  // The same delete succeeds once the name is free, and with the full cascade, so the failed
  // attempt left nothing half removed.
  EXPECT_EQ(ok("biz.delete", confirmed)["cascade"], (json{{"projectTasks", 2}, {"risks", 1}}));
}

// A person confirms the project's delete on its form while others keep editing the tasks the
// form showed: the answer deletes the project with every shown task or deletes nothing and says
// why, never the project alone.
TEST_F(BizToolsTest, ASealedProjectDeleteRacingEditsOfItsTasksIsAllOrNothing) {
  int deleted = 0, refused = 0;
  for (int round = 0; round < 60; ++round) {
    const std::string code = "P" + std::to_string(round);
    add("projects", {{"name", "Proje " + code}, {"code", code}});
    std::vector<std::string> tasks;
    for (int i = 0; i < 3; ++i) {
      tasks.push_back(add("projectTasks", {{"title", code + " görev " + std::to_string(i)},
                                           {"project", code}})["id"]);
    }
    json form = ok("biz.delete", {{"collection", "projects"}, {"ref", code}})["confirm"];
    tool::Tool answering = def("biz.delete").Tool;
    // The seal from the form goes in through Config and not through the input. It ties the answer
    // to the records as the form showed them.
    answering.Config = {{"seal", form["seal"]}};

    // Every third answer comes after an edit; the others while the first edits are under way.
    std::atomic<bool> started{false}, stop{false};
    std::atomic<int> edits{0};
    // Keeps changing the notes of the three tasks in turn until told to stop. The result is
    // ignored, because an update fails once its task has been deleted. started is set before the
    // first update and edits after each one, which gives the main thread two different points to
    // wait for.
    std::thread editor([&] {
      for (int n = 0; !stop; ++n) {
        started = true;
        (void)call("biz.update", {{"collection", "projectTasks"},
                                  {"ref", tasks[n % tasks.size()]},
                                  {"changes", {{"notes", "not " + std::to_string(n)}}}});
        ++edits;
      }
    });
    // Rounds 0, 3, 6 and so on wait until one update has finished, so there the answer comes after
    // a change. The other rounds wait just for the editor to begin, which leaves it to timing
    // whether the delete or an update gets in first.
    json input = form["payload"];
    input["confirmed"] = true;
    while (!started || (round % 3 == 0 && edits == 0)) std::this_thread::yield();
    auto got = def("biz.delete").Handler(Context::Background(), answering, input);
    // The editor is stopped and joined before anything is searched, so the state checked below no
    // longer moves.
    stop = true;
    editor.join();

    std::set<std::string> left;
    const json found = ok("biz.find", {{"collection", "projectTasks"}, {"limit", 100}});
    for (const json& r : found["records"]) left.insert(r["id"].get<std::string>());
    // The project is looked up by the code of this round, which no other round uses.
    const bool project_left =
        ok("biz.find", {{"collection", "projects"}, {"filter", {{"code", code}}}})["count"] == 1;
    if (got) {
      ++deleted;
      EXPECT_FALSE(project_left) << round;
      for (const std::string& id : tasks) EXPECT_FALSE(left.contains(id)) << round;
      EXPECT_EQ((*got)["cascade"], (json{{"projectTasks", 3}})) << round;
    } else {
      ++refused;
      EXPECT_EQ(testutil::reasonOf(got.error()),
                "projeyle silinecek bağlı kayıtlar onay formundan beri değişti; hiçbir şey "
                "silinmedi. Güncel hâliyle silmek için silmeyi yeniden isteyin");
      EXPECT_TRUE(project_left) << round;
      for (const std::string& id : tasks) EXPECT_TRUE(left.contains(id)) << round;
      // Clears the round with a plain confirmed delete. It has no seal, so it is not held to the
      // state of a form and works despite the edits.
      ASSERT_TRUE(ok("biz.delete", {{"collection", "projects"}, {"ref", code}, {"confirmed", true}})
                      ["deleted"]);
    }
  }
  // How many rounds fall on each side depends on thread timing, so only the sum is fixed.
  EXPECT_EQ(deleted + refused, 60);
}

// Only the executor hands a seal, and always as an object; anything else is no seal of a form
// and deletes nothing.
TEST_F(BizToolsTest, ASealThatIsNoObjectDeletesNothing) {
  add("customers", {{"name", "Ali"}});
  tool::Tool t = def("biz.delete").Tool;
  // A text, an array and a number must each be refused. This differs from having no seal at all,
  // which is accepted: a malformed one must not be treated as if it were absent.
  for (const json& seal : {json("x"), json::array(), json(1)}) {
    t.Config = {{"seal", seal}};
    auto got = def("biz.delete").Handler(
        Context::Background(), t, {{"collection", "customers"}, {"ref", "Ali"}, {"confirmed", true}});
    ASSERT_FALSE(got) << seal.dump();
    EXPECT_EQ(testutil::reasonOf(got.error()), "onay formunun mührü okunamadı; hiçbir şey silinmedi");
  }
  EXPECT_EQ(ok("biz.find", {{"collection", "customers"}})["count"], 1);
}

TEST_F(BizToolsTest, FindFiltersSortsAndLimits) {
  add("tasks", {{"title", "Rapor yaz"}, {"due", "2024-05-20"}, {"status", "open"}});
  add("tasks", {{"title", "Şirket toplantısı"}, {"due", "2024-05-12"}, {"priority", "high"}});
  add("tasks", {{"title", "Tarihsiz iş"}});
  add("tasks", {{"title", "Bitti"}, {"due", "2024-05-01"}, {"status", "done"}});
  add("expenses", {{"description", "Kira"}, {"amount", 12.5}, {"date", "2024-04-01"}});
  add("expenses", {{"description", "Yemek"}, {"amount", 30}, {"date", "2024-05-02"}});
  // Sonra is updated at 12:01 and Önce, after the clock goes back, at 11:56. Önce is stored second
  // but has the older time, so the expected order can come only from the time of the update and
  // not from insertion or its reverse.
  clock_->Advance(std::chrono::minutes(1));
  json later = add("customers", {{"name", "Sonra"}});
  clock_->Advance(-std::chrono::minutes(5));
  add("customers", {{"name", "Önce"}});

  struct Case {
    std::string name;
    json input;
    std::vector<std::string> titles;
    // The column that names a record in the answer. Expenses use description and customers use
    // name.
    std::string field = "title";
  };
  // Tasks left without a status are open by default, which is why the filter OPEN finds three of
  // them. The query "2024-05-2" matches 2024-05-20 as text but not the 12th, while "12" does not
  // match the amount 12.5. In the range, "12.5.2024" is read as 2024-05-12 and both end days are
  // included. A bound on one side is enough to drop the task without a date.
  const std::vector<Case> cases = {
      {"tasks soonest first, undated last", {{"collection", "tasks"}},
       {"Bitti", "Şirket toplantısı", "Rapor yaz", "Tarihsiz iş"}},
      {"folded query", {{"collection", "tasks"}, {"query", "SIRKET"}}, {"Şirket toplantısı"}},
      {"query matches dates as text", {{"collection", "tasks"}, {"query", "2024-05-2"}},
       {"Rapor yaz"}},
      {"query never matches numbers", {{"collection", "expenses"}, {"query", "12"}}, {}, "description"},
      {"query equal to an id", {{"collection", "customers"}, {"query", unicode::ToUpper(later["id"].get<std::string>())}},
       {"Sonra"}, "name"},
      {"exact filter folded", {{"collection", "tasks"}, {"filter", {{"status", "OPEN"}}}},
       {"Şirket toplantısı", "Rapor yaz", "Tarihsiz iş"}},
      {"blank filter ignored", {{"collection", "tasks"}, {"filter", {{"status", ""}}}},
       {"Bitti", "Şirket toplantısı", "Rapor yaz", "Tarihsiz iş"}},
      {"number filter coerced", {{"collection", "expenses"}, {"filter", {{"amount", "12,5"}}}},
       {"Kira"}, "description"},
      {"range inclusive", {{"collection", "tasks"}, {"from", "12.5.2024"}, {"to", "2024-05-20"}},
       {"Şirket toplantısı", "Rapor yaz"}},
      {"only to drops undated", {{"collection", "tasks"}, {"to", "2024-05-12"}},
       {"Bitti", "Şirket toplantısı"}},
      {"expenses latest first", {{"collection", "expenses"}}, {"Yemek", "Kira"}, "description"},
      {"customers most recently updated first", {{"collection", "customers"}},
       {"Sonra", "Önce"}, "name"},
      {"limit", {{"collection", "tasks"}, {"limit", 2}}, {"Bitti", "Şirket toplantısı"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    json out = ok("biz.find", c.input);
    EXPECT_EQ(column(out["records"], c.field), c.titles);
    // count is the number of rows returned. Below, total stays at four although the limit of two
    // cuts the rows, so a caller can tell that there is more.
    EXPECT_EQ(out["count"], c.titles.size());
  }
  json limited = ok("biz.find", {{"collection", "tasks"}, {"limit", 2}});
  EXPECT_EQ(limited["total"], 4);
  EXPECT_FALSE(limited.contains("note"));
}

TEST_F(BizToolsTest, FindExplainsEmptyResultsAndRefusesBadFilters) {
  // An empty result is a success with a note, and the note depends on the cause. First the
  // collection has no records, then a query misses, then a filter misses.
  json none = ok("biz.find", {{"collection", "risks"}});
  EXPECT_EQ(none["empty"], true);
  EXPECT_EQ(none["collectionTotal"], 0);
  EXPECT_EQ(none["note"],
            "'risks' koleksiyonunda HİÇ KAYIT YOK. Kayıt yoksa bu bir hata değil; kullanıcı bilgi "
            "verdiyse önce biz.add ile kaydet. Olmayan veriyi uydurma.");
  add("risks", {{"title", "Gecikme"}});
  // The note shows the query in its folded form, so Şirket appears as sirket.
  EXPECT_EQ(ok("biz.find", {{"collection", "risks"}, {"query", "Şirket"}})["note"],
            "'risks' koleksiyonunda 1 kayıt var ama 'sirket' araması eşleşmedi. Benzer kayıt için "
            "query'yi kısaltmayı dene ya da filtreyi gevşet.");
  EXPECT_EQ(ok("biz.find", {{"collection", "risks"}, {"filter", {{"status", "closed"}}}})["note"],
            "'risks' koleksiyonunda 1 kayıt var ama verilen filtreye uyan kayıt yok. Filtre "
            "alanlarını gözden geçir.");

  struct Case {
    json input;
    std::string reason;
  };
  // Bad filters fail instead of finding nothing. The id cannot be used as a filter field, though a
  // query may equal an id. A value outside the allowed list is named together with the list. Risks
  // offer no date range at all, and a word such as dün is not accepted as a date.
  for (const Case& c : {
           Case{{{"collection", "risks"}, {"filter", {{"id", "x"}}}}, "filter: id bilinmeyen alan"},
           Case{{{"collection", "risks"}, {"filter", {{"status", "x"}}}},
                "filter status: şunlardan biri olmalı: open | mitigated | closed"},
           Case{{{"collection", "risks"}, {"from", "2024-01-01"}},
                "risks koleksiyonunda tarih aralığı süzgeci yok"},
           Case{{{"collection", "tasks"}, {"to", "dün"}}, "to tarihi YYYY-MM-DD olmalı"},
       }) {
    EXPECT_EQ(reason("biz.find", c.input), c.reason) << c.input.dump();
  }
}

TEST_F(BizToolsTest, UpdateSetsAndIncrements) {
  json prd = add("products", {{"sku", "S1"}, {"name", "Kalem"}, {"stock", 2}, {"unit", "adet"}});
  add("products", {{"sku", "S2"}, {"name", "Silgi"}});
  add("employees", {{"name", "Ayşe"}, {"leaveBalance", 360}});
  json inv = add("invoices", {{"customer", "Acme"}, {"net", 100}});
  clock_->Advance(std::chrono::hours(1));

  // The stock starts at 2, changes sets it to 10 and the increment then adds 5, giving 15; in the
  // other order it would end at 10. minStock was not given at the add and counts from zero, so
  // "2,5" makes it 2.5. An empty text removes the optional unit.
  json out = ok("biz.update", {{"collection", "products"},
                               {"ref", "s1"},
                               {"changes", {{"stock", 10}, {"unit", ""}}},
                               {"increment", {{"stock", 5}, {"minStock", "2,5"}}}});
  EXPECT_EQ(out["updated"], true);
  const json& rec = out["record"];
  EXPECT_EQ(rec["stock"], 15.0);
  EXPECT_EQ(rec["minStock"], 2.5);
  EXPECT_FALSE(rec.contains("unit"));
  EXPECT_EQ(rec["id"], prd["id"]);
  EXPECT_EQ(rec["createdAt"], prd["createdAt"]);
  EXPECT_EQ(rec["updatedAt"], "2024-05-10T13:00:00Z");
  // Opens a second store on the same path, which reads the file itself and owes nothing to the
  // memory of the tools.
  auto file = bizStore::Open(opts_.BizPath);
  ASSERT_TRUE(file.has_value());
  EXPECT_EQ(column(json(*(*file)->read("products")), "sku"), (std::vector<std::string>{"S1", "S2"}))
      << "the record keeps its place in the file";
  json stored = ok("biz.find", {{"collection", "products"}, {"filter", {{"sku", "S1"}}}});
  EXPECT_EQ(stored["records"][0], rec);

  // The reference is the invoice number. A new net of 200 brings the tax to 40 and the gross to
  // 240, so computed fields follow the change and are not left at their old values.
  json invoice = ok("biz.update", {{"collection", "invoices"},
                                   {"ref", inv["number"]},
                                   {"changes", {{"net", 200}}}})["record"];
  EXPECT_EQ(invoice["vatAmount"], 40.0);
  EXPECT_EQ(invoice["gross"], 240.0);
  EXPECT_EQ(invoice["number"], inv["number"]);
  // Changes the sku S2 to s2 on the same record. The uniqueness check must leave out the record
  // being updated, or a mere change of case would clash with itself.
  EXPECT_TRUE(ok("biz.update", {{"collection", "products"}, {"ref", "S2"},
                                {"changes", {{"sku", "s2"}}}})
                  .contains("record"));

  const std::string before = fileBytes();
  struct Case {
    json input;
    std::string reason;
  };
  // By now the stock is 15, so -16 would leave -1. Adding 1.7e308 to 1.7e308 overflows a double,
  // and 360 + 7 passes the limit of 366. An empty object and a bare number both count as nothing
  // given. No customer x exists, yet the reason is the empty name: changes are checked before the
  // record is looked up.
  const std::vector<Case> cases = {
      {{{"collection", "products"}, {"ref", "S1"}}, "changes ya da increment verilmeli"},
      {{{"collection", "products"}, {"ref", "S1"}, {"changes", json::object()}, {"increment", 3}},
       "changes ya da increment verilmeli"},
      {{{"collection", "products"}, {"ref", "S1"}, {"increment", {{"stock", -16}}}},
       "stock eksiye düşemez (mevcut 15, değişim -16)"},
      {{{"collection", "products"}, {"ref", "S1"}, {"increment", {{"stock", "abc"}}}},
       "geçersiz veri → stock: increment sayı olmalı"},
      {{{"collection", "products"}, {"ref", "S1"}, {"increment", {{"name", 1}, {"id", 1}}}},
       "geçersiz veri → id: increment yalnızca sayısal alanlar için; name: increment yalnızca "
       "sayısal alanlar için"},
      {{{"collection", "products"}, {"ref", "S1"}, {"increment", {{"stock", 1.7e308}}},
        {"changes", {{"stock", 1.7e308}}}},
       "stock için değişim sonucu geçerli bir sayı değil"},
      {{{"collection", "employees"}, {"ref", "ayse"}, {"increment", {{"leaveBalance", 7}}}},
       "leaveBalance en çok 366 olabilir"},
      {{{"collection", "customers"}, {"ref", "x"}, {"changes", {{"name", ""}}}},
       "geçersiz veri → name: boş olamaz"},
      {{{"collection", "products"}, {"ref", "S2"}, {"changes", {{"sku", "s1"}}}},
       "sku \"s1\" zaten kayıtlı"},
      {{{"collection", "products"}, {"ref", "S9"}, {"changes", {{"name", "x"}}}},
       "products içinde kayıt bulunamadı: \"S9\""},
  };
  for (const Case& c : cases) EXPECT_EQ(reason("biz.update", c.input), c.reason) << c.input.dump();
  // None of the refused updates has rewritten the file, not even those that combine valid changes
  // with a bad increment.
  EXPECT_EQ(fileBytes(), before);
}

TEST_F(BizToolsTest, VatBothWays) {
  struct Case {
    json input;
    json want;
  };
  // From a gross of 100 at 18, the net is 100 / 1.18, rounded to 84.75, and the tax is the
  // remaining 15.25, so the two still add up to the gross. Without a rate 20 applies, but a given
  // 0 is kept as 0. An amount that is no number counts as zero and does not fail.
  for (const Case& c : {
           Case{{{"amount", 100}}, {{"net", 100.0}, {"vat", 20.0}, {"gross", 120.0}, {"rate", 20.0}}},
           Case{{{"amount", 100}, {"rate", 18}, {"from", "gross"}},
                {{"net", 84.75}, {"vat", 15.25}, {"gross", 100.0}, {"rate", 18.0}}},
           Case{{{"amount", "1000,5"}, {"rate", 0}, {"from", "net"}},
                {{"net", 1000.5}, {"vat", 0.0}, {"gross", 1000.5}, {"rate", 0.0}}},
           Case{{{"amount", "x"}}, {{"net", 0.0}, {"vat", 0.0}, {"gross", 0.0}, {"rate", 20.0}}},
       }) {
    EXPECT_EQ(ok("biz.vat", c.input), c.want) << c.input.dump();
  }
}

TEST_F(BizToolsTest, SummaryOfTheCompany) {
  json empty = ok("biz.summary", json::object());
  EXPECT_EQ(empty["nonEmptyCollections"], json::array());
  EXPECT_TRUE(empty.contains("note"));
  EXPECT_EQ(empty["collections"].size(), 14u);

  // A day in January puts the previous month into the year before, so lastMonth has to cross the
  // turn of the year.
  setToday("2024-01-15");
  add("customers", {{"name", "A"}});
  add("customers", {{"name", "B"}, {"status", "lead"}});
  add("tasks", {{"title", "geç"}, {"due", "2024-01-10"}});
  add("tasks", {{"title", "bugün"}, {"due", "2024-01-15"}, {"status", "doing"}});
  add("tasks", {{"title", "bitti"}, {"due", "2024-01-01"}, {"status", "done"}});
  add("tasks", {{"title", "tarihsiz"}});
  add("invoices", {{"customer", "A"}, {"net", 100}, {"status", "draft"}});
  add("invoices", {{"customer", "A"}, {"net", 100}, {"status", "cancelled"}});
  add("invoices", {{"customer", "A"}, {"net", 50}, {"status", "sent"}, {"dueDate", "2024-01-15"}});
  add("invoices", {{"customer", "A"}, {"net", 10}, {"status", "sent"}, {"dueDate", "2024-01-14"},
                   {"issueDate", "2023-12-01"}});
  add("invoices", {{"customer", "A"}, {"net", 1000}, {"status", "paid"}, {"issueDate", "2023-12-01"}});
  for (const char* cat : {"Kira", "Ulaşım", "Yemek"}) {
    add("expenses", {{"description", "x"}, {"amount", 10}, {"category", cat}, {"date", "2024-01-03"}});
  }
  add("expenses", {{"description", "x"}, {"amount", 5}, {"date", "2024-01-04"}});
  add("expenses", {{"description", "x"}, {"amount", 7}, {"date", "2023-12-20"}});
  add("expenses", {{"description", "x"}, {"amount", 9}, {"date", "2023-11-30"}});
  add("products", {{"sku", "P1"}, {"name", "az"}, {"stock", 5}, {"minStock", 5}});
  add("products", {{"sku", "P2"}, {"name", "hiç"}, {"stock", 0}});
  json prj = add("projects", {{"name", "Web"}, {"code", "W"}, {"status", "active"},
                              {"plannedEnd", "2024-01-20"}});
  add("projects", {{"name", "Dur"}, {"status", "onHold"}});
  const std::string pid = prj["id"];
  add("projectTasks", {{"title", "t1"}, {"project", pid}, {"status", "done"}, {"estimate", 3}});
  add("projectTasks", {{"title", "t2"}, {"project", pid}, {"estimate", 1}, {"due", "2024-01-01"}});
  add("projectTasks", {{"title", "t3"}, {"project", pid}, {"status", "blocked"}, {"due", "2024-01-02"}});
  add("projectTasks", {{"title", "by code"}, {"project", "W"}, {"due", "2024-01-02"}});
  add("employees", {{"name", "E"}});

  json s = ok("biz.summary", json::object());
  EXPECT_EQ(s["date"], "2024-01-15");
  EXPECT_EQ(s["customers"], (json{{"total", 2}, {"byStatus", {{"active", 1}, {"lead", 1}}}}));
  // The undated task counts as open but does not appear in nextUp, and the finished one counts
  // nowhere here although its date has passed.
  EXPECT_EQ(s["tasks"]["open"], 3);
  EXPECT_EQ(s["tasks"]["overdue"], 1);
  EXPECT_EQ(s["tasks"]["dueToday"], 1);
  EXPECT_EQ(column(s["tasks"]["nextUp"], "title"), (std::vector<std::string>{"geç", "bugün"}));
  EXPECT_EQ(s["tasks"]["nextUp"][0]["overdue"], true);
  // Invoices without an issue date get today's. The month therefore holds the draft of 100 and the
  // sent 50; the cancelled one is left out and the others were issued in December. Outstanding is
  // the gross of both sent ones, 60 + 12. Only the 12 is overdue, since an invoice due today is
  // not late yet.
  EXPECT_EQ(s["invoices"]["billedNetThisMonth"], 150.0);
  EXPECT_EQ(s["invoices"]["outstanding"], 72.0);
  EXPECT_EQ(s["invoices"]["overdue"], 12.0);
  EXPECT_EQ(s["invoices"]["paidTotal"], 1200.0);
  EXPECT_EQ(s["invoices"]["byStatus"],
            (json{{"cancelled", 1}, {"draft", 1}, {"paid", 1}, {"sent", 2}}));
  // Three times 10 plus 5 makes 35, and 7 falls in December; the expense of November is in
  // neither. The one without a category is listed as kategorisiz. The profit below is the billed
  // net less these expenses, 150 - 35 = 115.
  EXPECT_EQ(s["expenses"]["thisMonth"], 35.0);
  EXPECT_EQ(s["expenses"]["lastMonth"], 7.0);
  EXPECT_EQ(column(s["expenses"]["topCategoriesThisMonth"], "category"),
            (std::vector<std::string>{"Kira", "Ulaşım", "Yemek", "kategorisiz"}));
  // A stock equal to its minimum counts as low. The product with zero stock has no minimum set and
  // is not listed.
  EXPECT_EQ(column(s["stock"]["lowStock"], "sku"), std::vector<std::string>{"P1"});
  EXPECT_EQ(s["employees"]["headcount"], 1);
  EXPECT_EQ(s["estimates"]["profitThisMonth"], 115.0);
  EXPECT_EQ(s["projects"]["byStatus"], (json{{"active", 1}, {"onHold", 1}}));
  ASSERT_EQ(s["projects"]["active"].size(), 1u);
  const json& active = s["projects"]["active"][0];
  // Progress is weighted by estimate: 3 done out of 3 + 1 gives 75. The blocked task has no
  // estimate and does not enter the ratio, though it does count as open.
  EXPECT_EQ(active["percent"], 75.0);
  EXPECT_EQ(active["tasksOpen"], 2) << "the task naming the project by its code is not counted";
  EXPECT_EQ(active["tasksDone"], 1);
  EXPECT_EQ(active["daysLeft"], 5);
  EXPECT_EQ(active["overdue"], false);
  // The blocked t3 is past its date as well but is not listed here. The project report differs in
  // this, since it does list a blocked task as overdue.
  EXPECT_EQ(column(s["projects"]["overdueTasks"], "title"), std::vector<std::string>{"t2"});
  EXPECT_FALSE(s.contains("note"));
  // The order is that of the collections, not of the adds: the employee was stored last and still
  // stands before the projects.
  EXPECT_EQ(s["nonEmptyCollections"],
            json({"customers", "tasks", "invoices", "expenses", "products", "employees", "projects",
                  "projectTasks"}));
}

TEST_F(BizToolsTest, ProjectStatus) {
  json prj = add("projects", {{"name", "Mobil Uygulama"}, {"code", "MOB"}, {"budget", 5000},
                              {"plannedEnd", "2024-05-05"}});
  add("projects", {{"name", "İkiz"}});
  add("projects", {{"name", "ikiz"}});
  // These tasks name the project by code, name or id in differing case, and five of them belong to
  // it. The task with an empty project belongs to none. The due dates lie around today,
  // 2024-05-10, to mark the edges: yesterday is overdue, today and the 17th are within the week,
  // the 18th is outside.
  add("projectTasks", {{"title", "dün"}, {"project", "mob"}, {"due", "2024-05-09"},
                       {"status", "blocked"}, {"estimate", 6}});
  add("projectTasks", {{"title", "bugün"}, {"project", "mobil uygulama"}, {"due", "2024-05-10"}});
  add("projectTasks", {{"title", "hafta"}, {"project", prj["id"]}, {"due", "2024-05-17"}});
  add("projectTasks", {{"title", "sonra"}, {"project", "MOB"}, {"due", "2024-05-18"}});
  add("projectTasks", {{"title", "bitti"}, {"project", "MOB"}, {"due", "2024-05-01"},
                       {"status", "done"}, {"estimate", 2}});
  add("projectTasks", {{"title", "başka"}, {"project", ""}});
  add("milestones", {{"title", "M-tarihsiz"}, {"project", "MOB"}});
  add("milestones", {{"title", "M2"}, {"project", "MOB"}, {"due", "2024-06-01"}});
  add("milestones", {{"title", "M1"}, {"project", "MOB"}, {"due", "2024-05-20"}});
  add("milestones", {{"title", "M0"}, {"project", "MOB"}, {"status", "done"}});
  add("risks", {{"title", "b"}, {"project", "MOB"}, {"impact", "high"}, {"likelihood", "medium"}});
  add("risks", {{"title", "a"}, {"project", "MOB"}, {"impact", "medium"}, {"likelihood", "high"}});
  add("risks", {{"title", "kapalı"}, {"project", "MOB"}, {"status", "closed"}});
  add("risks", {{"title", "düşük"}, {"project", "MOB"}, {"impact", "low"}, {"status", "mitigated"}});
  add("sprints", {{"name", "S1"}, {"project", "MOB"}, {"status", "active"}});
  // None of the entries names a project, and the report adds up all of them, including the one
  // whose task speaks of another project: 2.5 + 1 for Ali and 4 for Can.
  add("timeEntries", {{"person", "Ali"}, {"hours", 2.5}});
  add("timeEntries", {{"person", "Ali"}, {"hours", 1}, {"task", "başka proje"}});
  add("timeEntries", {{"person", "Can"}, {"hours", 4}});

  json out = ok("biz.project", {{"ref", "mob"}});
  EXPECT_EQ(out["project"]["id"], prj["id"]);
  const json& p = out["progress"];
  EXPECT_EQ(p["tasksTotal"], 5);
  EXPECT_EQ(p["tasksDone"], 1);
  EXPECT_EQ(p["estimateDone"], 2.0);
  EXPECT_EQ(p["estimateOpen"], 6.0);
  // 2 done out of 2 + 6 estimated gives 25. Tasks without an estimate are in the total and in
  // byStatus but carry no weight here.
  EXPECT_EQ(p["percent"], 25.0);
  EXPECT_EQ(p["byStatus"], (json{{"blocked", 1}, {"done", 1}, {"todo", 3}}));
  // The planned end lies five days back, so daysLeft goes below zero instead of stopping there.
  EXPECT_EQ(p["remaining"], (json{{"plannedEnd", "2024-05-05"}, {"daysLeft", -5}}));
  EXPECT_EQ(column(out["overdue"], "title"), std::vector<std::string>{"dün"});
  EXPECT_EQ(out["overdue"][0]["flag"], "gecikti");
  EXPECT_EQ(column(out["dueThisWeek"], "title"), (std::vector<std::string>{"bugün", "hafta"}));
  EXPECT_EQ(column(out["milestones"], "title"),
            (std::vector<std::string>{"M1", "M2", "M-tarihsiz"}));
  // The scores fit a product of impact and likelihood with low as 1, medium as 2 and high as 3,
  // and with medium when the likelihood is not given. Both a and b reach 6, and a comes first
  // although b was stored first. The closed risk is dropped, the mitigated one stays.
  EXPECT_EQ(column(out["risks"], "title"), (std::vector<std::string>{"a", "b", "düşük"}));
  EXPECT_EQ(column(out["risks"], "score"), (std::vector<std::string>{"6", "6", "2"}));
  EXPECT_EQ(out["budget"], (json{{"planned", 5000.0}, {"currency", "TRY"}}));
  EXPECT_EQ(out["time"], (json{{"totalHours", 7.5}, {"byPerson", {{"Ali", 3.5}, {"Can", 4.0}}}}));
  EXPECT_EQ(out["activeSprint"], "S1");

  EXPECT_EQ(reason("biz.project", json::object()), "ref (proje referansı) gerekli");
  EXPECT_EQ(reason("biz.project", {{"ref", "ikiz"}}),
            "\"ikiz\" için 2 kayıt eşleşti; kesin olması için id kullan");
  // The two names fold to the same word, so the project can be reached only by an id taken from a
  // search. Either of the two will do, as neither has records. The report has to manage without
  // tasks, planned end and sprint: 0 percent, null and an empty text.
  json twin = ok("biz.project", {{"ref", ok("biz.find", {{"collection", "projects"},
                                                         {"query", "İkiz"}})["records"][0]["id"]}});
  EXPECT_EQ(twin["progress"]["percent"], 0.0);
  EXPECT_EQ(twin["progress"]["remaining"], nullptr);
  EXPECT_EQ(twin["activeSprint"], "");
}

// The dashboard, the plan and the project's delete tie the same records to a project: those
// naming its id, or its id, code or name in any letter case, unless another project holds that
// word too (as its id, code or name), which makes it name neither. The company summary counts
// only those naming the id.
TEST_F(BizToolsTest, ReportsCountTheRecordsTheDeleteTakes) {
  struct Case {
    std::string name;
    std::vector<json> projects;
    std::size_t target;
    // Title and "project" of each task in stored order; "#i" stands for the id of project i.
    std::vector<std::pair<std::string, std::string>> tasks;
    std::vector<std::string> owned;  // the target's, in stored order
  };
  // The name of the first project is the code of the second, so the word beta names neither. That
  // leaves Beta nothing but its id, while Gamma keeps its own name too. The same data serves two
  // cases, one for each target.
  const std::vector<json> beta_gamma = {{{"name", "Beta"}}, {{"name", "Gamma"}, {"code", "beta"}}};
  const std::vector<std::pair<std::string, std::string>> beta_gamma_tasks = {
      {"Beta's id", "#0"}, {"Gamma's id", "#1"}, {"the shared word", "BETA"},
      {"Gamma's name", "gamma"}};
  const std::vector<Case> cases = {
      {"two projects of one name",
       {{{"name", "Alfa"}, {"code", "A1"}}, {{"name", "ALFA"}, {"code", "A2"}}},
       0,
       {{"by id", "#0"},
        {"by code", "a1"},
        {"by the shared name", "alfa"},
        {"the other's id", "#1"},
        {"the other's code", "A2"}},
       {"by id", "by code"}},
      {"a name that is another's code", beta_gamma, 0, beta_gamma_tasks, {"Beta's id"}},
      {"a code that is another's name", beta_gamma, 1, beta_gamma_tasks,
       {"Gamma's id", "Gamma's name"}},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    // Each case gets a file of its own, so projects from an earlier case cannot make a word
    // ambiguous.
    opts_.BizPath = dir_ + "/case" + std::to_string(i) + "/records.json";
    reload();
    std::vector<std::string> ids;
    for (const json& p : c.projects) ids.push_back(add("projects", p)["id"]);
    std::vector<std::string> kept;
    for (const auto& [title, ref] : c.tasks) {
      // "#1" becomes the id of the second project; any other text is stored as it stands.
      const std::string project = ref.starts_with('#') ? ids[std::stoul(ref.substr(1))] : ref;
      // All tasks are due today. That puts every owned one into dueThisWeek, and with equal dates
      // the sorted lists keep the stored order that owned and kept are written in.
      add("projectTasks", {{"title", title}, {"project", project}, {"due", "2024-05-10"}});
      if (std::find(c.owned.begin(), c.owned.end(), title) == c.owned.end()) kept.push_back(title);
    }
    const std::string id = ids[c.target];

    json status = ok("biz.project", {{"ref", id}});
    EXPECT_EQ(column(status["dueThisWeek"], "title"), c.owned);
    EXPECT_EQ(status["progress"]["tasksTotal"], c.owned.size());
    EXPECT_EQ(column(ok("biz.plan", {{"ref", id}})["schedule"], "title"), c.owned);
    const json summary = ok("biz.summary", json::object());
    // The summary is held to the tasks whose reference is the target's id. In the first case that
    // is one task, while the other reports count two.
    const std::string by_id = "#" + std::to_string(c.target);
    const auto named_by_id = std::count_if(c.tasks.begin(), c.tasks.end(),
                                           [&](const auto& task) { return task.second == by_id; });
    int listed = 0;
    for (const json& p : summary["projects"]["active"]) {
      if (p["id"] != id) continue;
      ++listed;
      EXPECT_EQ(p["tasksOpen"], named_by_id);
    }
    // Without this count a project missing from the summary would pass unnoticed, because the loop
    // would skip every entry.
    EXPECT_EQ(listed, 1);

    json form = ok("biz.delete", {{"collection", "projects"}, {"ref", id}})["confirm"];
    EXPECT_EQ(form["message"], "Bu işlem GERİ ALINAMAZ. Projeye bağlı " +
                                   std::to_string(c.owned.size()) + " görev de silinecek.");
    json out = ok("biz.delete", {{"collection", "projects"}, {"ref", id}, {"confirmed", true}});
    EXPECT_EQ(out["cascade"], (json{{"projectTasks", c.owned.size()}}));
    EXPECT_EQ(column(ok("biz.find", {{"collection", "projectTasks"}})["records"], "title"), kept);
  }
}

// The dashboard and the plan read a project and its records at one moment: beside the
// project's delete they find it with all its tasks or no project at all, never the project
// without its tasks. Many other projects make finding it take a while, which is when a delete
// would land between the project and its tasks if they were read apart.
TEST_F(BizToolsTest, ReportsBesideAProjectsDeleteSeeItWholeOrNotAtAll) {
  {
    // Written straight into the file, which is quicker to set up than 300 adds. The definitions
    // must be built again afterwards, since those from SetUp were made before this file existed.
    json filler = json::array();
    for (int i = 0; i < 300; ++i) {
      filler.push_back({{"id", "prj_f" + std::to_string(i)},
                        {"code", "F" + std::to_string(i)},
                        {"name", "Dolgu projesi " + std::to_string(i)}});
    }
    fs::create_directories(fs::path(opts_.BizPath).parent_path());
    std::ofstream(opts_.BizPath) << json{{"projects", filler}}.dump();
    reload();
  }
  for (int round = 0; round < 6; ++round) {
    const std::string code = "H" + std::to_string(round);
    add("projects", {{"name", "Hedef " + code}, {"code", code}});
    for (int i = 0; i < 3; ++i) {
      add("projectTasks", {{"title", code + "-" + std::to_string(i)}, {"project", code}});
    }
    std::atomic<bool> started{false}, deleted{false};
    // Asks for reports until the project is gone or the delete has returned. An ASSERT in here
    // ends just this thread's function, and the join below still goes through. started is set
    // after the first report, so the delete begins while the reader is already in its loop.
    std::thread reader([&] {
      for (int n = 0; !deleted; ++n) {
        // Either report may be the one in flight when the delete lands.
        const bool status = (n + round) % 2 == 0;
        auto got = call(status ? "biz.project" : "biz.plan", {{"ref", code}});
        started = true;
        // The one failure allowed is that the project is not found. Any other reason, such as a
        // read that met a half finished delete, fails the test.
        if (!got) {
          EXPECT_EQ(testutil::reasonOf(got.error()),
                    "projects içinde kayıt bulunamadı: \"" + code + "\"");
          return;
        }
        const std::size_t tasks = status ? (*got)["progress"]["tasksTotal"].get<std::size_t>()
                                         : (*got)["schedule"].size();
        ASSERT_EQ(tasks, 3u) << (status ? "biz.project" : "biz.plan") << " round " << round;
      }
    });
    while (!started) std::this_thread::yield();
    ok("biz.delete", {{"collection", "projects"}, {"ref", code}, {"confirmed", true}});
    deleted = true;
    reader.join();
  }
}

TEST_F(BizToolsTest, PlanRows) {
  setToday("2024-06-03");
  struct Case {
    std::string name;
    json input;
    std::vector<std::string> dates;
    json expect;  // keys of the output checked exactly
  };
  // neededDays is the total estimate divided by the capacity, 3 / 1 or 1 / 0.5, and the finish is
  // the start plus that many days. Tasks of one assignee follow each other day by day, different
  // assignees work side by side, and unassigned tasks may share a date. Estimates of 0 and -2
  // count as 1 each, and the entry 3, not being an object, is dropped. An unreadable capacity
  // becomes 1. With no tasks, an unreadable start date is handed back as it came.
  const std::vector<Case> cases = {
      {"unassigned items", {{"tasks", json::array({{{"title", "A"}, {"estimate", 2}},
                                                   {{"title", "B"}, {"estimate", 1}}})}},
       {"2024-06-04", "2024-06-04"},
       {{"startDate", "2024-06-03"}, {"totalEstimate", 3.0}, {"neededDays", 3},
        {"finishDate", "2024-06-06"}, {"taskCount", 2}}},
      {"one assignee", {{"tasks", json::array({{{"title", "1"}, {"assignee", "X"}},
                                               {{"title", "2"}, {"assignee", "X"}},
                                               {{"title", "3"}, {"assignee", "X"}}})}},
       {"2024-06-03", "2024-06-04", "2024-06-05"}, {{"neededDays", 3}}},
      {"two assignees", {{"tasks", json::array({{{"title", "1"}, {"assignee", "X"}},
                                                {{"title", "2"}, {"assignee", "Y"}},
                                                {{"title", "3"}, {"assignee", "X"}}})}},
       {"2024-06-03", "2024-06-03", "2024-06-04"}, json::object()},
      {"half capacity", {{"tasks", json::array({{{"title", "1"}, {"estimate", 1}}})}, {"capacity", 0.5}},
       {"2024-06-04"}, {{"neededDays", 2}, {"dailyCapacity", 0.5}}},
      {"bad estimates count as one", {{"tasks", json::array({{{"estimate", 0}}, {{"estimate", -2}}, 3})},
                                      {"capacity", "abc"}},
       {"2024-06-03", "2024-06-03"}, {{"totalEstimate", 2.0}, {"dailyCapacity", 1.0}}},
      {"deadline too close",
       {{"tasks", json::array({{{"estimate", 12}}})}, {"deadline", "2024-06-13"}},
       {"2024-06-04"},
       {{"deadline", "2024-06-13"}, {"availableDays", 10}, {"requiredCapacity", 1.2},
        {"feasible", false}, {"shortfallDays", 2},
        {"advice", "Bu kapasiteyle 12 gün gerekiyor, hedefe 10 gün var: 2 gün gecikme ya da günde "
                   "1.20 kişi-gün gerekir."}}},
      {"deadline on the start", {{"tasks", json::array({{{"estimate", 2}}})}, {"capacity", 2},
                                 {"deadline", "2024-06-03"}},
       {"2024-06-03"}, {{"availableDays", 0}, {"requiredCapacity", 2.0}, {"feasible", false}}},
      {"nothing to plan", {{"startDate", "sonra"}}, {},
       {{"neededDays", 0}, {"finishDate", "sonra"}, {"taskCount", 0}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    json out = ok("biz.plan", c.input);
    EXPECT_EQ(column(out["schedule"], "date"), c.dates) << out.dump();
    // Checks just the keys a case names. The deadline case needs 12 days and has 10, so it lacks 2
    // and would require 12 / 10 = 1.2 per day. A deadline on the start day leaves 0 days, and the
    // required capacity is then the whole estimate of 2, without a division by zero.
    for (const auto& [k, v] : c.expect.items()) EXPECT_EQ(out[k], v) << k;
    if (!c.input.contains("deadline")) {
      EXPECT_FALSE(out.contains("feasible"));
    }
    EXPECT_EQ(out["note"],
              "Bu bir PLAN ÖNERİSİDİR, kaydedilmedi. Kaydetmek için biz.add collection=projects "
              "startDate/plannedEnd.");
  }
  // An estimate this large gives a number of days that no date can hold, and the plan is refused.
  // Only the start of the reason is compared.
  EXPECT_EQ(reason("biz.plan", {{"tasks", json::array({{{"estimate", 1e300}}})}}).rfind(
                "plan hesaplanamadı: ", 0),
            0u);
}

TEST_F(BizToolsTest, PlanOfAStoredProject) {
  setToday("2024-06-03");
  // The clock stands in June while the project starts in July, so a start date taken from the
  // clock would show in the plan.
  add("projects", {{"name", "Depo"}, {"code", "DP"}, {"startDate", "2024-07-01"},
                   {"plannedEnd", "2024-07-03"}});
  add("projectTasks", {{"title", "undated"}, {"project", "dp"}, {"estimate", 1}});
  add("projectTasks", {{"title", "late"}, {"project", "Depo"}, {"due", "2024-07-01"},
                       {"estimate", 1}, {"assignee", "Z"}});
  add("projectTasks", {{"title", "early"}, {"project", "DP"}, {"due", "2024-07-01"},
                       {"estimate", 1}, {"assignee", "Z"}});
  add("projectTasks", {{"title", "done"}, {"project", "DP"}, {"status", "done"}});
  add("projectTasks", {{"title", "other"}, {"project", "Başka"}});

  json out = ok("biz.plan", {{"ref", "DP"}, {"tasks", json::array({{{"title", "extra"}}})}});
  EXPECT_EQ(out["startDate"], "2024-07-01");
  // Dated tasks come first, in stored order when the dates are equal, followed by the undated
  // ones, where the task from the input precedes the stored one. The finished task and the one of
  // another project are left out.
  EXPECT_EQ(column(out["schedule"], "title"),
            (std::vector<std::string>{"late", "early", "extra", "undated"}));
  // Both dated tasks belong to Z and are due on 2024-07-01. The first gets that day and is on
  // time; the second moves to the next day and is late. The flag thus runs opposite to the titles.
  EXPECT_EQ(column(out["schedule"], "late"), (std::vector<std::string>{"false", "true", "false",
                                                                       "false"}));
  // The planned end serves as the deadline when the input gives none. Four tasks of one day each
  // do not fit into the two days up to it.
  EXPECT_EQ(out["deadline"], "2024-07-03");
  EXPECT_EQ(out["feasible"], false);

  // A start date in the input goes before the one stored with the project.
  EXPECT_EQ(ok("biz.plan", {{"ref", "DP"}, {"startDate", "2024-06-10"}})["startDate"],
            "2024-06-10");
  EXPECT_EQ(reason("biz.plan", {{"ref", "yok"}}), "projects içinde kayıt bulunamadı: \"yok\"");
}

// One caller adding large notes is refused once it holds its share of the records, before the
// file passes that share, and loses nothing: the file is as it was, every note it and another
// account stored is there, another account still adds, and a delete makes room again. With
// accounts off every caller is one, bounded by the total only.
TEST_F(BizToolsTest, AddsStopAtTheAccountsShareAndLoseNothing) {
  // A note of 120 KB in the file: each "<" is written as \u003c.
  const std::string content(20000, '<');
  const std::int64_t share = limits::kBizRecordBytesPerAccount;
  for (bool accounts : {true, false}) {
    SCOPED_TRACE(accounts ? "accounts on" : "accounts off");
    // The second pass must start without the records of the first. The folder goes before the
    // reload, so neither the file nor the memory keeps anything.
    fs::remove_all(dir_ + "/biz");
    opts_.AccountFolders = accounts;
    reload();
    // Returns the result itself and not just the record, because a refusal is an expected answer
    // here.
    auto addAs = [&](const std::string& user, const std::string& coll, const json& data) {
      return callAs(user, "biz.add",
                    {{"collection", coll}, {"data", data}, {"confirmed", true}});
    };
    // Stored before the large notes, so that another account has something that a refused add
    // could damage.
    ASSERT_TRUE(addAs("usr_b", "customers", {{"name", "Başka Hesap A.Ş."}}));
    std::vector<std::string> ids;
    std::string refused;
    // Without accounts it is enough to pass what one account may hold.
    auto room = [&] { return accounts || std::ssize(fileBytes()) <= share; };
    // With accounts the loop ends at the first refusal, without them once the file has grown past
    // the share. About eight notes of 120 KB fit into 1 MiB, so the limit of 20 rounds is there to
    // stop a loop that would otherwise run on.
    for (int i = 0; refused.empty() && room() && i < 20; ++i) {
      auto got = addAs("usr_a", "notes", {{"title", "not " + std::to_string(i)},
                                          {"content", content}});
      if (got) {
        ids.push_back((*got)["record"]["id"].get<std::string>());
      } else {
        refused = testutil::reasonOf(got.error());
      }
    }
    if (!accounts) {
      EXPECT_EQ(refused, "");
      EXPECT_GT(std::ssize(fileBytes()), share) << "one caller holds more than one account may";
      continue;
    }
    EXPECT_EQ(refused,
              "şirket kayıtlarında bu hesabın yeri doldu (en fazla 1 MiB); kayıt silinince yer "
              "açılır");
    EXPECT_GT(ids.size(), 5u);
    const std::string before = fileBytes();
    // The file also holds the other account's customer and the JSON around the records, so it may
    // be a little larger than the share itself.
    EXPECT_LE(std::ssize(before), share + 4096);
    EXPECT_FALSE(addAs("usr_a", "notes", {{"title", "bir daha"}, {"content", content}}));
    // Compared inside EXPECT_TRUE, so a failure does not print two texts of about a megabyte each.
    EXPECT_TRUE(fileBytes() == before) << "a refused add changed the file";

    auto file = bizStore::Open(opts_.BizPath);
    ASSERT_TRUE(file.has_value());
    // Each note whose add was answered with success must be in the file, no more and no fewer.
    EXPECT_EQ((*file)->read("notes")->size(), ids.size());
    EXPECT_EQ(column(json(*(*file)->read("customers")), "name"),
              std::vector<std::string>{"Başka Hesap A.Ş."});

    EXPECT_TRUE(addAs("usr_b", "customers", {{"name", "İkinci Müşteri"}}));
    // The other account deletes the note, and the room goes back to the account that added it: the
    // next add by usr_a succeeds. The share follows who stored a record, not who removes it.
    ASSERT_TRUE(callAs("usr_b", "biz.delete",
                       {{"collection", "notes"}, {"ref", ids.front()}, {"confirmed", true}}));
    EXPECT_TRUE(addAs("usr_a", "notes", {{"title", "yer açıldı"}, {"content", content}}));
  }
}

}  // namespace
}  // namespace kuvo::tool::builtin
