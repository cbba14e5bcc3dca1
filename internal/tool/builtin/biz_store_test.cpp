#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <thread>

#include "internal/tool/builtin/biz.hpp"
#include "pkg/fsutil/fsutil.hpp"
#include "pkg/json/json.hpp"

namespace kuvo::tool::builtin {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

class BizStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "biz_store_test_XXXXXX").string();
    dir_ = ::mkdtemp(tmpl.data());
    path_ = dir_ + "/biz/records.json";
  }
  void TearDown() override { fs::remove_all(dir_); }

  static std::string slurp(const std::string& path) {
    auto got = fsutil::ReadFileIfExists(path);
    return got && *got ? **got : "";
  }
  void put(const std::string& content) {
    fs::create_directories(fs::path(path_).parent_path());
    std::ofstream(path_, std::ios::binary) << content;
  }
  std::shared_ptr<bizStore> open() {
    auto s = bizStore::Open(path_);
    EXPECT_TRUE(s.has_value()) << s.error().Message();
    return s ? *s : nullptr;
  }
  static bizStore::Change append(json rec) {
    return [rec](const bizList& cur) -> kuvo::Result<bizList> {
      bizList next = cur;
      next.push_back(rec);
      return next;
    };
  }

  std::string dir_;
  std::string path_;
};

TEST_F(BizStoreTest, FileBytesAreSortedIndentedAndEscaped) {
  auto store = open();
  ASSERT_TRUE(store);
  ASSERT_FALSE(store->mutate({}, "products", append({{"sku", "A<1>&"},
                                                 {"name", "Çay \"özel\"\n"},
                                                 {"stock", 20.0},
                                                 {"unitPrice", 1234.56},
                                                 {"big", 1e21},
                                                 {"tiny", 1e-7},
                                                 {"none", nullptr}})));
  ASSERT_FALSE(store->mutate({}, "customers", append({{"name", "Ali"}})));
  ASSERT_FALSE(store->mutate({}, "tasks", [](const bizList&) { return kuvo::Result<bizList>(); }));
  const std::string want =
      "{\n"
      "  \"customers\": [\n"
      "    {\n"
      "      \"name\": \"Ali\"\n"
      "    }\n"
      "  ],\n"
      "  \"products\": [\n"
      "    {\n"
      "      \"big\": 1e+21,\n"
      "      \"name\": \"Çay \\\"özel\\\"\\n\",\n"
      "      \"none\": null,\n"
      "      \"sku\": \"A\\u003c1\\u003e\\u0026\",\n"
      "      \"stock\": 20,\n"
      "      \"tiny\": 1e-7,\n"
      "      \"unitPrice\": 1234.56\n"
      "    }\n"
      "  ],\n"
      "  \"tasks\": []\n"
      "}";
  EXPECT_EQ(slurp(path_), want);
  EXPECT_FALSE(fs::exists(path_ + ".tmp"));
  EXPECT_EQ(fs::status(path_).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(fs::status(dir_ + "/biz").permissions() & fs::perms::all, fs::perms::owner_all);

  // What was written reads back the same, a whole number as the integer its text is.
  auto again = open();
  ASSERT_TRUE(again);
  EXPECT_EQ(*again->read("products"), *store->read("products"));
  EXPECT_TRUE((*again->read("products"))[0]["stock"].is_number_integer());
}

// Written a record at a time, the file is what the whole state indented at once would be, nested
// values included, and each record's counted bytes are its share of the file.
TEST(BizDataTest, RecordsAreWrittenAsTheWholeStateIndented) {
  const json nested = {{"id", "prj_1"},
                       {"tags", {"a", {{"b", nullptr}}, json::array(), json::object()}},
                       {"owner", {{"name", "Ayşe"}, {"rates", {1.5, 2}}}}};
  std::map<std::string, bizListPtr> data = {
      {"projects", std::make_shared<const bizList>(bizList{nested, {{"id", "prj_2"}}})},
      {"empty", std::make_shared<const bizList>()},
      {"notes", std::make_shared<const bizList>(bizList{json::object()})}};
  json doc = json::object();
  std::int64_t counted = 0;
  for (const auto& [name, list] : data) {
    doc[name] = json(*list);
    for (const json& r : *list) counted += bizRecordBytes(r);
  }
  const std::string file = encodeBizData(data);
  EXPECT_EQ(file, kuvo::json::EncodeIndent(doc, "", "  "));
  EXPECT_EQ(encodeBizData({}), "{}");
  // The rest is the collections' own lines.
  EXPECT_GT(std::ssize(file), counted);
  EXPECT_LT(std::ssize(file), counted + 3 * 20);
}

TEST_F(BizStoreTest, OpeningReadsWhatTheFileHolds) {
  struct Case {
    std::string name;
    std::optional<std::string> content;  // nullopt: no file
    std::string error;                   // start of the open error; empty: opens
    std::size_t customers = 0;
  };
  const std::vector<Case> cases = {
      {"no file", std::nullopt, "", 0},
      {"blank", "  \n\t\n", "", 0},
      {"null", "null", "", 0},
      {"records", R"({"customers":[{"name":"A","n":3}],"other":[{"x":1}]})", "", 1},
      {"null list", R"({"customers":null})", "", 0},
      {"list", "[]", "şirket verisi bozuk (" + path_ + "): json: cannot unmarshal array", 0},
      {"bad json", "{\"customers\":[", "şirket verisi bozuk (" + path_ + "): ", 0},
      {"list of texts", R"({"customers":["a"]})", "şirket verisi bozuk (" + path_ + "): ", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir_ + "/biz");
    if (c.content) put(*c.content);
    auto store = bizStore::Open(path_);
    if (!c.error.empty()) {
      ASSERT_FALSE(store.has_value());
      const std::string msg = store.error().Message();
      EXPECT_EQ(msg.rfind(c.error, 0), 0u) << msg;
      EXPECT_NE(msg.find(" — dosyayı yedekleyip düzelt ya da kaldır"), std::string::npos) << msg;
      EXPECT_EQ(slurp(path_), *c.content) << "the file is left untouched";
      continue;
    }
    ASSERT_TRUE(store.has_value()) << store.error().Message();
    EXPECT_EQ((*store)->read("customers")->size(), c.customers);
  }

  // Collections the tools do not know are kept and written back.
  put(R"({"other":[{"x":1}]})");
  auto store = open();
  ASSERT_FALSE(store->mutate({}, "customers", append({{"name", "B"}})));
  EXPECT_NE(slurp(path_).find("\"other\""), std::string::npos);

  // A folder where the file should be cannot be read.
  fs::remove_all(dir_ + "/biz");
  fs::create_directories(path_);
  auto unreadable = bizStore::Open(path_);
  ASSERT_FALSE(unreadable.has_value());
  EXPECT_EQ(unreadable.error().Message(),
            "şirket verisi okunamadı (" + path_ + "): read " + path_ + ": is a directory");
}

TEST_F(BizStoreTest, FailedChangesLeaveFileAndMemoryAsTheyWere) {
  auto store = open();
  ASSERT_FALSE(store->mutate({}, "customers", append({{"name", "A"}})));
  const std::string before = slurp(path_);

  // The change itself refuses.
  Error err = store->mutate({}, "customers", [](const bizList&) -> kuvo::Result<bizList> {
    return kuvo::Fail(errors::New("sku \"X\" zaten kayıtlı"));
  });
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "sku \"X\" zaten kayıtlı");
  EXPECT_EQ(slurp(path_), before);

  // The file cannot be written: the temporary name is taken by a folder.
  fs::create_directories(path_ + ".tmp/inner");
  err = store->mutate({}, "customers", append({{"name", "B"}}));
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message().rfind("kayıt dosyaya yazılamadı: open " + path_ + ".tmp: ", 0), 0u)
      << err.Message();
  EXPECT_EQ(slurp(path_), before);
  EXPECT_EQ(store->read("customers")->size(), 1u);
  fs::remove_all(path_ + ".tmp");
  ASSERT_FALSE(store->mutate({}, "customers", append({{"name", "B"}})));
  EXPECT_EQ(store->read("customers")->size(), 2u);
}

// A change of several collections sees them at one moment and lands in one write, or not at all.
TEST_F(BizStoreTest, AChangeOfSeveralCollectionsLandsWhole) {
  auto store = open();
  ASSERT_FALSE(store->mutate({}, "projects", append({{"id", "prj_1"}})));
  ASSERT_FALSE(store->mutate({}, "projectTasks", append({{"id", "pts_1"}, {"project", "prj_1"}})));
  const std::string before = slurp(path_);
  auto dropBoth = [](const bizView& now) -> kuvo::Result<bizStore::Lists> {
    EXPECT_EQ(now.list("projects").size(), 1u);
    EXPECT_EQ(now.list("projectTasks").size(), 1u);
    EXPECT_TRUE(now.list("risks").empty());
    return bizStore::Lists{{"projects", {}}, {"projectTasks", {}}, {"risks", {}}};
  };

  // The second collection's part fails: the first stays too.
  Error err = store->mutateMany({}, [](const bizView&) -> kuvo::Result<bizStore::Lists> {
    return kuvo::Fail(errors::New("bağlı kayıtlar değişti"));
  });
  EXPECT_EQ(err.Message(), "bağlı kayıtlar değişti");
  fs::create_directories(path_ + ".tmp/inner");
  err = store->mutateMany({}, dropBoth);
  EXPECT_EQ(err.Message().rfind("kayıt dosyaya yazılamadı: ", 0), 0u) << err.Message();
  EXPECT_EQ(slurp(path_), before);
  EXPECT_EQ(store->read("projects")->size(), 1u);
  EXPECT_EQ(store->read("projectTasks")->size(), 1u);
  fs::remove_all(path_ + ".tmp");

  const bizView taken = store->view();
  ASSERT_FALSE(store->mutateMany({}, dropBoth));
  EXPECT_EQ(slurp(path_), "{\n  \"projectTasks\": [],\n  \"projects\": [],\n  \"risks\": []\n}");
  EXPECT_EQ(store->bytes(), 0);
  EXPECT_EQ(taken.list("projects").size(), 1u) << "a view taken earlier is a snapshot";
}

TEST_F(BizStoreTest, ReadListsAreSnapshots) {
  auto store = open();
  ASSERT_FALSE(store->mutate({}, "tasks", append({{"title", "a"}})));
  bizListPtr before = store->read("tasks");
  ASSERT_FALSE(store->mutate({}, "tasks", append({{"title", "b"}})));
  EXPECT_EQ(before->size(), 1u);
  EXPECT_EQ(store->read("tasks")->size(), 2u);
  EXPECT_TRUE(store->read("nothing")->empty());
}

TEST_F(BizStoreTest, WithoutAPathNothingIsWritten) {
  auto store = bizStore::Open("   ");
  ASSERT_TRUE(store.has_value());
  ASSERT_FALSE((*store)->mutate({}, "customers", append({{"name", "A"}})));
  EXPECT_EQ((*store)->read("customers")->size(), 1u);
  EXPECT_FALSE(fs::exists(dir_ + "/biz"));
}

TEST_F(BizStoreTest, ConcurrentChangesAllLand) {
  auto store = open();
  constexpr int kThreads = 8, kEach = 10;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        EXPECT_FALSE(store->mutate({}, "tasks", append({{"id", newBizID("tsk")}, {"t", t}})));
      }
    });
  }
  for (auto& th : threads) th.join();
  auto reopened = open();
  const bizListPtr list = reopened->read("tasks");
  ASSERT_EQ(list->size(), static_cast<std::size_t>(kThreads * kEach));
  std::set<std::string> ids;
  for (const json& r : *list) ids.insert(r["id"].get<std::string>());
  EXPECT_EQ(ids.size(), list->size());
}

// Small bounds, so that a few records of about 5 KB reach them.
constexpr bizBounds kSmall{
    .PerHolder = 40000, .Total = 100000, .SmallHolder = 10000, .Ceiling = 130000};

json note(int size = 5000) { return {{"id", newBizID("not")}, {"content", std::string(size, 'n')}}; }

// Adds notes for the holder until one is refused: how many were stored, and the refusal.
std::pair<int, Error> fillAs(bizStore& store, const std::string& holder, int most = 100) {
  for (int i = 0; i < most; ++i) {
    Error err = store.mutate({}, "notes", [](const bizList& cur) -> kuvo::Result<bizList> {
      bizList next = cur;
      next.push_back(note());
      return next;
    }, holder);
    if (err) return {i, err};
  }
  return {most, {}};
}

// Every holder keeps its share; past the total the holders of more than a little are refused
// while small holders still add, until the ceiling refuses everyone; nothing stored is dropped
// for it, and a delete makes room again.
TEST_F(BizStoreTest, PastTheTotalOnlySmallHoldersAddUntilTheCeiling) {
  auto opened = bizStore::Open(path_, kSmall);
  ASSERT_TRUE(opened.has_value());
  bizStore& store = **opened;
  const auto refusedFor = [](const Error& err, std::string_view words) {
    return errors::Is(err, ErrBizRecordsFull) && err.Message().find(words) != std::string::npos;
  };

  for (const char* holder : {"a", "b"}) {
    auto [stored, err] = fillAs(store, holder);
    EXPECT_GT(stored, 5) << holder;
    EXPECT_TRUE(refusedFor(err, "bu hesabın yeri doldu (en fazla 40000 bayt)")) << err.Message();
    EXPECT_LE(store.heldBy(holder), kSmall.PerHolder);
  }
  auto [c_stored, c_err] = fillAs(store, "c");
  EXPECT_GT(c_stored, 1);
  EXPECT_TRUE(refusedFor(c_err, "toplam yeri doldu")) << c_err.Message();
  EXPECT_GT(store.heldBy("c"), kSmall.SmallHolder);
  EXPECT_LE(store.bytes(), kSmall.Total);

  // Newcomers each get in with a little until the ceiling; then not even the first add of one.
  int newcomers = 0;
  Error last;
  for (; newcomers < 20; ++newcomers) {
    auto [stored, err] = fillAs(store, "yeni" + std::to_string(newcomers));
    last = err;
    if (stored == 0) break;
    EXPECT_LE(store.heldBy("yeni" + std::to_string(newcomers)), kSmall.SmallHolder);
    EXPECT_LE(store.bytes(), kSmall.Ceiling);
  }
  EXPECT_GT(newcomers, 1);
  EXPECT_TRUE(refusedFor(last, "yeri tamamen doldu")) << last.Message();

  // Nothing was lost for any refusal: the file holds every record counted.
  const std::string file = slurp(path_);
  EXPECT_GE(std::ssize(file), store.bytes());
  EXPECT_LE(std::ssize(file), store.bytes() + 64);
  std::int64_t held = 0;
  for (const char* h : {"a", "b", "c"}) held += store.heldBy(h);
  for (int i = 0; i < newcomers; ++i) held += store.heldBy("yeni" + std::to_string(i));
  EXPECT_EQ(held, store.bytes());

  // A delete, by anyone, gives its holder's bytes back and makes room below the ceiling.
  const std::int64_t a_held = store.heldBy("a");
  ASSERT_FALSE(store.mutate({}, "notes", [](const bizList& cur) -> kuvo::Result<bizList> {
    return bizList(cur.begin() + 1, cur.end());
  }, "c"));
  EXPECT_LT(store.heldBy("a"), a_held);
  EXPECT_EQ(fillAs(store, "son", 1).first, 1);

  // Read again at the start, every record is the company's and counts in the total only.
  auto reopened = bizStore::Open(path_, kSmall);
  ASSERT_TRUE(reopened.has_value());
  EXPECT_EQ((*reopened)->bytes(), store.bytes());
  EXPECT_EQ((*reopened)->heldBy("a"), 0);
}

// A change that makes a record larger is held by whoever made it so, within that one's share;
// one that makes it no larger leaves it with its holder.
TEST_F(BizStoreTest, ARecordMadeLargerIsHeldByItsWriter) {
  auto opened = bizStore::Open(path_, kSmall);
  ASSERT_TRUE(opened.has_value());
  bizStore& store = **opened;
  const json theirs = note(1000);
  auto put = [&](int size) {
    return [&, size](const bizList& cur) -> kuvo::Result<bizList> {
      bizList next = cur;
      next.front()["content"] = std::string(size, 'y');
      return next;
    };
  };
  ASSERT_FALSE(store.mutate({}, "notes", [&](const bizList&) -> kuvo::Result<bizList> {
    return bizList{theirs};
  }, "a"));
  EXPECT_EQ(store.heldBy("a"), bizRecordBytes(theirs));
  EXPECT_EQ(fillAs(store, "b", 7).first, 7);  // 35 KB of b's 40 KB
  const std::int64_t b_held = store.heldBy("b");
  const std::string before = slurp(path_);

  Error err = store.mutate({}, "notes", put(9000), "b");
  EXPECT_TRUE(errors::Is(err, ErrBizRecordsFull)) << err.Message();
  EXPECT_TRUE(slurp(path_) == before) << "a refused change changed the file";

  ASSERT_FALSE(store.mutate({}, "notes", put(500), "b"));
  EXPECT_EQ(store.heldBy("b"), b_held);
  const std::int64_t small = bizRecordBytes((*store.read("notes"))[0]);
  EXPECT_EQ(store.heldBy("a"), small);

  ASSERT_FALSE(store.mutate({}, "notes", put(3000), "b"));
  EXPECT_EQ(store.heldBy("a"), 0);
  EXPECT_EQ(store.heldBy("b"), b_held + bizRecordBytes((*store.read("notes"))[0]));
  EXPECT_EQ(store.bytes(), store.heldBy("b"));
}

TEST(BizIDTest, PrefixAndSixteenHexDigits) {
  const std::string id = newBizID("cus");
  ASSERT_EQ(id.size(), 20u);
  EXPECT_EQ(id.substr(0, 4), "cus_");
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef", 4), std::string::npos) << id;
  EXPECT_NE(newBizID("cus"), id);
}

// A process killed at any moment while it rewrites the file leaves a file that opens, holding
// one complete state.
TEST_F(BizStoreTest, KilledWriterNeverLeavesATornFile) {
  for (int round = 0; round < 3; ++round) {
    fs::remove_all(dir_ + "/biz");
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(ready[0]);
      auto store = bizStore::Open(path_);
      if (!store) ::_exit(2);
      const std::string padding(4096, 'x');
      for (int i = 0;; ++i) {
        (*store)->mutate({}, "notes", [&](const bizList& cur) -> kuvo::Result<bizList> {
          bizList next = cur;
          next.push_back({{"title", std::to_string(i)}, {"content", padding}});
          return next;
        });
        if (i == 20 + round * 15) (void)!::write(ready[1], "r", 1);
      }
    }
    ::close(ready[1]);
    char c;
    ASSERT_EQ(::read(ready[0], &c, 1), 1) << "the writer never got going";
    ::close(ready[0]);
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status));

    auto store = bizStore::Open(path_);
    ASSERT_TRUE(store.has_value()) << store.error().Message();
    const bizListPtr notes = (*store)->read("notes");
    ASSERT_GE(notes->size(), 21u);
    for (std::size_t i = 0; i < notes->size(); ++i) {
      EXPECT_EQ((*notes)[i]["title"], std::to_string(i));
    }
  }
}

}  // namespace
}  // namespace kuvo::tool::builtin
