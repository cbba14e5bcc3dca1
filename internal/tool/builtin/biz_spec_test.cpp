/*
 * Checks the rules a record of one kind passes through: the kind is looked up by name, supplied
 * values are coerced and normalized, uniqueness is checked, references are resolved and derived
 * fields are computed. Most tests are tables of cases run in a loop, with the input under test
 * added to the failure trace. Expected texts are the exact Turkish messages, so rewording one in
 * the tool means changing it here too. Dates are passed in as fixed strings, and only the last
 * test reads a clock, a fake one, so results don't change from day to day. The tests share no
 * changing state and can run in any order.
 */
#include <gtest/gtest.h>

#include "internal/tool/builtin/biz.hpp"
#include "pkg/json/json.hpp"

namespace kuvo::tool::builtin {
namespace {

using nlohmann::json;

// The reference is to the object specFor points at, not to a copy, so callers can keep it for the
// length of a test.
const bizSpec& kind(const std::string& name) {
  const bizSpec* s = specFor(json(name));
  EXPECT_NE(s, nullptr) << name;
  return *s;
}

// Goes through kind() first, so a failure tells a missing kind from a missing field. Field names
// are given exactly as the spec spells them.
const bizField& fieldOf(const std::string& kind_name, const std::string& field) {
  const bizField* f = kind(kind_name).field(field);
  EXPECT_NE(f, nullptr) << kind_name << "." << field;
  return *f;
}

TEST(BizSpecTest, KindsAreFoundByTrimmedNameInAnyCase) {
  // Vector equality checks order as well as content, so a new kind has to be added here at the
  // same position it takes in specNames().
  EXPECT_EQ(specNames(), (std::vector<std::string>{
                             "customers", "tasks", "invoices", "expenses", "products", "employees",
                             "notes", "projects", "milestones", "projectTasks", "risks", "sprints",
                             "timeEntries", "meetings"}));
  // Whatever case or padding came in, Name is the canonical spelling, inner capitals included, as
  // projectTasks shows.
  EXPECT_EQ(specFor(json("Invoices"))->Name, "invoices");
  EXPECT_EQ(specFor(json("  PROJECTS \n"))->Name, "projects");
  EXPECT_EQ(specFor(json("PROJECTTASKS"))->Name, "projectTasks");
  // The whole name has to match: a singular form finds nothing, and a value that isn't a string
  // gives null instead of throwing.
  EXPECT_EQ(specFor(json("invoice")), nullptr);
  EXPECT_EQ(specFor(json(3)), nullptr);
  EXPECT_EQ(specByName("projects").Prefix, "prj");
  // Unlike specFor, specByName returns a usable spec for an unknown name: prefix "gen" and no
  // fields.
  bizSpec bare = specByName("nothing");
  EXPECT_EQ(bare.Prefix, "gen");
  EXPECT_TRUE(bare.Fields.empty());
  // Order matters here because the refusal for a bad status lists the allowed values in this same
  // order.
  EXPECT_EQ(fieldOf("invoices", "status").Enum,
            (std::vector<std::string>{"draft", "sent", "paid", "cancelled"}));
}

TEST(BizSpecTest, FieldGuideNamesEveryKind) {
  const std::string guide = describeSpecs();
  // rfind with start position 0 can match only at the beginning, so this is a starts-with test. In
  // the guide a star marks a required field, square brackets give a type and braces list the
  // allowed values.
  EXPECT_EQ(guide.rfind("customers (müşteriler): name*, company, email, phone, taxNo, "
                        "status{lead|active|inactive}, notes. tasks (görevler): title*, ",
                        0),
            0u)
      << guide;
  EXPECT_NE(guide.find("net*[sayı], vatRate[sayı]"), std::string::npos);
  EXPECT_NE(guide.find("issueDate[tarih]"), std::string::npos);
  const std::string tail =
      "meetings (toplantılar): title*, project, date[tarih], attendees, decisions, "
      "status{planned|done|cancelled}.";
  // Sizes are unsigned, so a guide shorter than the tail would make the subtraction below wrap
  // around. The assertion stops the test first.
  ASSERT_GE(guide.size(), tail.size());
  EXPECT_EQ(guide.substr(guide.size() - tail.size()), tail);
}

// Coercion has three outcomes: a stored value, a refusal message, or empty for null and blank
// input. Empty is not a refusal here; whether a field may be empty is settled in normalize.
TEST(BizSpecTest, CoercionOfSuppliedValues) {
  struct Case {
    std::string kind, field;
    json in;
    json want;             // the stored value, when one is stored
    std::string message;   // the refusal, when refused
    bool empty = false;
  };
  // With a comma present, the comma is the decimal mark and dots or spaces only group digits, so
  // "1.234,56" is 1234.56. Without one, a single dot is the decimal mark, so "1.234" is 1.234, and
  // "1.234.567" is refused. Fractions are rounded to four places: 2.123456 becomes 2.1235. "Inf"
  // and "NaN" do parse as numbers and are turned away by the range check, hence their different
  // message. Dotted and slashed dates are read day first, and the day must exist, so 29.02 passes
  // in 2024 but not in 2023.
  const std::vector<Case> cases = {
      {"invoices", "net", "1.234,56", 1234.56, ""},
      {"invoices", "net", "1 234,5", 1234.5, ""},
      {"invoices", "net", "1.234", 1.234, ""},
      {"invoices", "net", "12,5", 12.5, ""},
      {"invoices", "net", "1e3", 1000.0, ""},
      {"invoices", "net", "+7", 7.0, ""},
      {"invoices", "net", 2.123456, 2.1235, ""},
      {"invoices", "net", 5, 5.0, ""},
      // A whole number keeps every digit whatever zero fraction it carries.
      {"products", "stock", "9007199254740993", *kuvo::json::Parse("9007199254740993"), ""},
      {"products", "stock", "9007199254740993,00", *kuvo::json::Parse("9007199254740993"), ""},
      {"products", "stock", "9.007.199.254.740.993,00", *kuvo::json::Parse("9007199254740993"),
       ""},
      {"products", "stock", "9007199254740993.0", *kuvo::json::Parse("9007199254740993"), ""},
      {"invoices", "net", "2,50", 2.5, ""},
      {"invoices", "net", "2,05", 2.05, ""},
      {"invoices", "net", "1.234.567", nullptr, "sayı olmalı"},
      {"invoices", "net", "abc", nullptr, "sayı olmalı"},
      {"invoices", "net", "1e400", nullptr, "sayı olmalı"},
      {"invoices", "net", true, nullptr, "sayı olmalı"},
      {"invoices", "net", json::array(), nullptr, "sayı olmalı"},
      {"invoices", "net", "-3", nullptr, "negatif olmayan bir sayı olmalı"},
      {"invoices", "net", "Inf", nullptr, "negatif olmayan bir sayı olmalı"},
      {"invoices", "net", "NaN", nullptr, "negatif olmayan bir sayı olmalı"},
      {"invoices", "net", "   ", nullptr, "", true},
      {"invoices", "net", nullptr, nullptr, "", true},
      {"invoices", "vatRate", 150, nullptr, "en çok 100 olabilir"},
      {"invoices", "vatRate", 100, 100.0, ""},
      {"employees", "leaveBalance", "366,5", nullptr, "en çok 366 olabilir"},
      {"customers", "name", 42, "42", ""},
      {"customers", "name", 0.25, "0.25", ""},
      {"customers", "name", 1e21, "1000000000000000000000", ""},
      {"customers", "name", 1e23, "100000000000000000000000", ""},
      {"customers", "name", true, nullptr, "metin olmalı"},
      {"customers", "name", "  Örnek  ", "Örnek", ""},
      {"customers", "name", " \t ", nullptr, "", true},
      {"customers", "phone", std::string(40, '5'), std::string(40, '5'), ""},
      {"customers", "phone", std::string(41, '5'), nullptr, "en çok 40 karakter olabilir"},
      {"customers", "name", std::string(2001, 'a'), nullptr, "en çok 2000 karakter olabilir"},
      {"customers", "taxNo", "ğğğğğğğğğğğğğğğğğğğğ", "ğğğğğğğğğğğğğğğğğğğğ", ""},
      {"tasks", "due", "5.3.2024", "2024-03-05", ""},
      {"tasks", "due", "05.03.2024", "2024-03-05", ""},
      {"tasks", "due", "5/3/2024", "2024-03-05", ""},
      {"tasks", "due", " 2024-03-05 ", "2024-03-05", ""},
      {"tasks", "due", "29.02.2024", "2024-02-29", ""},
      {"tasks", "due", "2024-3-5", nullptr, "tarih YYYY-MM-DD (ya da GG.AA.YYYY) olmalı"},
      {"tasks", "due", "2024-02-30", nullptr, "tarih YYYY-MM-DD (ya da GG.AA.YYYY) olmalı"},
      {"tasks", "due", "29.02.2023", nullptr, "tarih YYYY-MM-DD (ya da GG.AA.YYYY) olmalı"},
      {"tasks", "due", "2024-03-05T10:00:00Z", nullptr,
       "tarih YYYY-MM-DD (ya da GG.AA.YYYY) olmalı"},
      {"tasks", "due", "5.3.24", nullptr, "tarih YYYY-MM-DD (ya da GG.AA.YYYY) olmalı"},
      {"projects", "status", "onHold", "onHold", ""},
      {"projects", "status", "OnHold", "onHold", ""},
      {"projects", "status", "ONHOLD", "onHold", ""},
      {"invoices", "status", "PAID", "paid", ""},
      {"invoices", "status", "unpaid", nullptr,
       "şunlardan biri olmalı: draft | sent | paid | cancelled"},
      {"customers", "email", "  Ali.Veli@Ornek.COM ", "ali.veli@ornek.com", ""},
      {"customers", "email", "ali@ornek", nullptr, "geçerli bir e-posta olmalı"},
      {"customers", "email", "ali veli@ornek.com", nullptr, "geçerli bir e-posta olmalı"},
      {"customers", "email", "a@b@c.com", nullptr, "geçerli bir e-posta olmalı"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind + "." + c.field + " <- " + c.in.dump());
    bizCoerced got = fieldOf(c.kind, c.field).coerce(c.in);
    EXPECT_EQ(got.message, c.message);
    EXPECT_EQ(got.empty, c.empty);
    // For refused and empty rows want is just a null filler, so the value is compared only when
    // one should have been stored.
    if (c.message.empty() && !c.empty) {
      // Compared by the values held: nlohmann's == would find 2^53 + 1 equal to 2^53.
      EXPECT_TRUE(kuvo::json::Equal(got.value, c.want)) << got.value.dump();
    }
  }
}

TEST(BizSpecTest, NormalizeForAddAndUpdate) {
  struct Case {
    std::string name, kind;
    json data;
    bool updating;
    json want;
    std::vector<std::string> msgs;
  };
  // An add fills defaults and demands required fields; an update handles only the keys supplied,
  // and a blank optional one becomes null so that the stored value is cleared. Messages on
  // supplied keys come first in key order, then the required fields left without a value. So net
  // "x" is reported twice, as not a number and as missing, while the refused vatRate 150 still
  // leaves the default 20 in the result. Field keys are case-sensitive, unlike kind names: "Name"
  // is unknown.
  const std::vector<Case> cases = {
      {"invoice defaults", "invoices", {{"customer", "Acme"}, {"net", "1000"}}, false,
       {{"customer", "Acme"},
        {"net", 1000.0},
        {"issueDate", "2024-05-10"},
        {"vatRate", 20.0},
        {"status", "draft"}},
       {}},
      {"unknown key beside required", "customers", {{"Name", "Ali"}}, false,
       {{"status", "active"}}, {"Name: bilinmeyen alan", "name: zorunlu"}},
      {"blank required on add", "customers", {{"name", "  "}}, false, {{"status", "active"}},
       {"name: boş olamaz", "name: zorunlu"}},
      {"messages sorted by key", "invoices", {{"vatRate", 150}, {"net", "x"}, {"customer", "A"}},
       false, {{"customer", "A"}, {"issueDate", "2024-05-10"}, {"status", "draft"}, {"vatRate", 20.0}},
       {"net: sayı olmalı", "vatRate: en çok 100 olabilir", "net: zorunlu"}},
      {"update empties optional", "invoices", {{"dueDate", ""}, {"net", "5"}}, true,
       {{"dueDate", nullptr}, {"net", 5.0}}, {}},
      {"update refuses empty required", "customers", {{"name", ""}}, true, json::object(),
       {"name: boş olamaz"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The last argument stands for today and is where the default issueDate comes from.
    auto [clean, msgs] = kind(c.kind).normalize(c.data, c.updating, "2024-05-10");
    EXPECT_EQ(clean, c.want);
    EXPECT_EQ(msgs, c.msgs);
  }
}

TEST(BizSpecTest, UniquenessComparesFoldedValuesOfOtherRecords) {
  const bizSpec& products = kind("products");
  const bizList existing = {{{"id", "prd_1"}, {"sku", "ŞİŞE-1"}}, {{"id", "prd_2"}, {"sku", ""}}};
  // The third argument is the id of the record being saved. Folding lowers case and drops Turkish
  // marks, so "ŞİŞE-1" and "sise-1" collide, and the message quotes the value supplied, not the
  // one stored.
  Error err = products.checkUnique({{"sku", "sise-1"}}, existing, "prd_new");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "sku \"sise-1\" zaten kayıtlı");
  // Same folded value, but the match is the record itself. Without this exception a product could
  // not be saved again with its own sku.
  EXPECT_FALSE(products.checkUnique({{"sku", "SISE-1"}}, existing, "prd_1")) << "itself";
  EXPECT_FALSE(products.checkUnique({{"sku", "other"}}, existing, "prd_new"));
  EXPECT_FALSE(products.checkUnique({{"name", "x"}}, existing, "prd_new"));
  // Customer names carry no uniqueness rule, so two customers may share one.
  EXPECT_FALSE(kind("customers").checkUnique({{"name", "x"}}, {{{"name", "x"}}}, "cus_1"));
}

TEST(BizSpecTest, ResolveFindsOneRecordByIdThenByFoldedReference) {
  const bizSpec& customers = kind("customers");
  // The second customer is named after the first one's id, to show that an exact id wins before
  // names are looked at. "Örnek" and "ORNEK" both fold to "ornek", which makes that reference
  // ambiguous.
  const bizList list = {{{"id", "cus_1"}, {"name", "Örnek Şirket"}},
                        {{"id", "cus_2"}, {"name", "cus_1"}},
                        {{"id", "cus_3"}, {"name", "Örnek"}, {"email", "a@b.co"}},
                        {{"id", "cus_4"}, {"name", "ORNEK"}}};
  struct Case {
    std::string ref;
    long want;  // index, or -1 for an error
    std::string error;
  };
  for (const Case& c : {Case{"cus_1", 0, ""}, Case{"  ornek sirket ", 0, ""},
                        Case{"A@B.CO", 2, ""},
                        Case{"örnek", -1, "\"örnek\" için 2 kayıt eşleşti; kesin olması için id kullan"},
                        Case{"yok", -1, "customers içinde kayıt bulunamadı: \"yok\""},
                        Case{"   ", -1, "ref (kayıt kimliği) boş olamaz"}}) {
    SCOPED_TRACE(c.ref);
    auto got = customers.resolve(list, c.ref);
    if (c.want >= 0) {
      // Asserted rather than expected, since the next line dereferences the result and must not
      // run without a value.
      ASSERT_TRUE(got.has_value()) << got.error().Message();
      EXPECT_EQ(*got, static_cast<std::size_t>(c.want));
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().Message(), c.error);
    }
  }
  const bizList expenses = {{{"id", "exp_1"}, {"description", "Kira"}}};
  // A description is not a reference field for expenses, so even a single exact match is not
  // found; only the id works.
  EXPECT_FALSE(kind("expenses").resolve(expenses, "Kira").has_value());
  EXPECT_TRUE(kind("expenses").resolve(expenses, "exp_1").has_value());
}

TEST(BizSpecTest, InvoiceNumbersAndAmounts) {
  const bizSpec& invoices = kind("invoices");
  struct Case {
    std::vector<std::string> existing;
    std::string want;
  };
  // The next number is the highest suffix of the current year plus one, padded to four digits and
  // growing beyond that when needed. "FTR-2025-0012-A" is skipped because its suffix isn't a plain
  // number and "FTR-2024-0099" for its year, so 0007 leads to 0008. The lowercase "ftr-" entry
  // doesn't count, but "+0004" reads as 4 and gives 0005. A suffix too large for 64 bits is
  // ignored, so numbering starts at 0001.
  for (const Case& c : {Case{{}, "FTR-2025-0001"},
                        Case{{"FTR-2025-0007", "FTR-2025-0012-A", "FTR-2024-0099"}, "FTR-2025-0008"},
                        Case{{"FTR-2025-0099"}, "FTR-2025-0100"},
                        Case{{"FTR-2025-12345"}, "FTR-2025-12346"},
                        Case{{"ftr-2025-0005", "FTR-2025-+0004"}, "FTR-2025-0005"},
                        Case{{"FTR-2025-99999999999999999999"}, "FTR-2025-0001"}}) {
    bizList list;
    for (const std::string& n : c.existing) list.push_back({{"number", n}});
    json rec = {{"net", 1000.0}, {"vatRate", 18.0}};
    // derive writes into rec and returns an error that is false on success. The true marks an add,
    // which is what assigns a number.
    ASSERT_FALSE(invoices.derive(rec, list, true, "2025-06-01"));
    EXPECT_EQ(rec["number"], c.want);
    EXPECT_EQ(rec["vatAmount"], 180.0);
    EXPECT_EQ(rec["gross"], 1180.0);
  }

  // The highest suffix leaves no next number: refused, never wrapped around.
  json rec = {{"net", 1.0}};
  // This suffix is the largest signed 64-bit value, so unlike the longer one above it is read, and
  // adding one would overflow.
  Error err =
      invoices.derive(rec, {{{"number", "FTR-2025-9223372036854775807"}}}, true, "2025-06-01");
  ASSERT_TRUE(err);
  EXPECT_NE(err.Message().find("FTR-2025-"), std::string::npos) << err.Message();

  // An update recomputes the amounts and never numbers.
  json updated = {{"net", 50.0}};
  ASSERT_FALSE(invoices.derive(updated, {}, false, "2025-06-01"));
  EXPECT_FALSE(updated.contains("number"));
  // No vatRate is given, so the amounts use 20 percent: 50 gives 10 of VAT and 60 gross.
  EXPECT_EQ(updated["vatAmount"], 10.0);
  EXPECT_EQ(updated["gross"], 60.0);
}

TEST(BizSpecTest, ProjectPlanDays) {
  const bizSpec& projects = kind("projects");
  struct Case {
    json rec;
    json want;
  };
  // The count is the difference between the dates, not counting both ends: 31 days of January plus
  // 28 of February make 59, and equal dates make 0. An end before the start gives null, not a
  // negative number.
  for (const Case& c : {Case{{{"startDate", "2025-01-01"}, {"plannedEnd", "2025-03-01"}}, 59.0},
                        Case{{{"startDate", "2025-01-01"}, {"plannedEnd", "2025-01-01"}}, 0.0},
                        Case{{{"startDate", "2025-01-01"}, {"plannedEnd", "2024-12-31"}}, nullptr},
                        Case{{{"startDate", "2025-01-01"}}, nullptr}}) {
    // The case is const and derive modifies its argument, so it works on a copy.
    json rec = c.rec;
    ASSERT_FALSE(projects.derive(rec, {}, true, "2025-01-01"));
    EXPECT_EQ(rec["planGün"], c.want) << c.rec.dump();
  }
}

TEST(BizSpecTest, RecordsBelongToProjectsByIdCodeOrName) {
  const bizList one = {{{"id", "prj_1"}, {"code", "ALFA-1"}, {"name", "Şişli Ofis"}}};
  const projectOwnership owner(one);
  struct Case {
    json record;
    bool want;
  };
  // Matching is trimmed and folded for id, code and name alike. A missing, empty or non-string
  // project belongs to nobody and raises no error.
  for (const Case& c : {Case{{{"project", "prj_1"}}, true}, Case{{{"project", "PRJ_1"}}, true},
                        Case{{{"project", "alfa-1"}}, true},
                        Case{{{"project", " sisli ofis "}}, true},
                        Case{{{"project", "Beta"}}, false}, Case{{{"project", ""}}, false},
                        Case{{{"project", 3}}, false}, Case{json::object(), false}}) {
    EXPECT_EQ(owner.owns(0, c.record), c.want) << c.record.dump();
  }
  const bizList nameless = {{{"name", ""}}};
  // An empty reference must not match an empty name, or records without a project would be
  // credited to a nameless one.
  EXPECT_FALSE(projectOwnership(nameless).ownerOf({{"project", ""}}));
}

// A word that two projects hold, whether as id, code or name, names neither; an exact id names
// its project whatever others hold.
TEST(BizSpecTest, AReferenceTwoProjectsCouldMeanNamesNeither) {
  // Each clash is built on purpose: "alfa" is the name of two projects, "beta" is one's name and
  // another's code, and "PRJ_1" folds to the first one's id while being the fifth one's code.
  // "epsilon" is both code and name of the same project, which is no clash.
  const bizList projects = {
      {{"id", "prj_1"}, {"code", "A1"}, {"name", "Alfa"}},
      {{"id", "prj_2"}, {"code", "A2"}, {"name", "ALFA"}},
      {{"id", "prj_3"}, {"name", "Beta"}},
      {{"id", "prj_4"}, {"code", "beta"}, {"name", "Gamma"}},
      {{"id", "prj_5"}, {"code", "PRJ_1"}, {"name", "Delta"}},
      {{"id", "prj_6"}, {"code", "Epsilon"}, {"name", "epsilon"}},
  };
  const projectOwnership owner(projects);
  struct Case {
    std::string ref;
    std::optional<std::size_t> want;
  };
  // Expected values are zero-based positions in the list. "prj_1" finds the first project through
  // its exact id, while "PRJ_1" matches only after folding and so is ambiguous.
  for (const Case& c : {
           Case{"prj_1", 0}, Case{"a1", 0}, Case{"A2", 1}, Case{"alfa", std::nullopt},
           Case{"Beta", std::nullopt}, Case{"gamma", 3}, Case{"PRJ_1", std::nullopt},
           Case{"delta", 4}, Case{"EPSILON", 5}, Case{"prj_9", std::nullopt},
       }) {
    EXPECT_EQ(owner.ownerOf({{"project", c.ref}}), c.want) << c.ref;
  }

  // A plan's new project, not stored, owns what names it and no stored project holds.
  const json fresh = {{"name", "Yeni proje"}};
  // The unsaved project has no position in the list, so it is reported as one past the last stored
  // index, here 6. Callers must check for that before indexing.
  EXPECT_EQ(projectOwnership(projects, &fresh).ownerOf({{"project", "yeni proje"}}),
            projects.size());
  bizList taken = projects;
  // Once a stored project folds to the same name, the word names neither of them, and the new
  // project gets no precedence.
  taken.push_back({{"id", "prj_7"}, {"name", "YENİ PROJE"}});
  EXPECT_FALSE(projectOwnership(taken, &fresh).ownerOf({{"project", "yeni proje"}}));
}

TEST(BizSpecTest, DateHelpers) {
  EXPECT_EQ(todayPlus("2024-01-31", 1), "2024-02-01");
  EXPECT_EQ(todayPlus("2024-03-01", -1), "2024-02-29");
  // Text that isn't a date comes back unchanged.
  EXPECT_EQ(todayPlus("yarın", 3), "yarın");
  // The result is second minus first, so it is negative when the second date is earlier. An
  // unreadable date gives 0, the same as two equal dates.
  EXPECT_EQ(daysBetween("2024-03-10", "2024-03-01"), -9);
  EXPECT_EQ(daysBetween("2024-03-10", "x"), 0);
  // Elements that aren't objects are dropped, a lone object becomes a list of one, and any other
  // value such as a string gives an empty list.
  EXPECT_EQ(asSlice(json::array({{{"a", 1}}, 3, {{"b", 2}}})).size(), 2u);
  EXPECT_EQ(asSlice(json{{"a", 1}}).size(), 1u);
  EXPECT_TRUE(asSlice("x").empty());
}

TEST(BizSpecTest, TodayIsTheClockDateInTheLocalZone) {
  // Noon UTC falls on the same calendar day for offsets from -12:00 up to just under +12:00, so
  // the expected date holds in most local zones. A time near midnight would make the test depend
  // on the machine.
  auto clock = std::make_shared<timefmt::FakeClock>(
      timefmt::ParseRFC3339("2024-05-10T12:00:00Z").value());
  Options o;
  o.Clock = clock;
  EXPECT_EQ(bizToday(o), "2024-05-10");
}

}  // namespace
}  // namespace kuvo::tool::builtin
