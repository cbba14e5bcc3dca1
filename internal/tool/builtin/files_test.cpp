/*
 * Runs the file-tool handlers against a real temporary directory tree and compares results, error
 * texts and the files left on disk. The fixture builds a fresh tree for each test, with links that
 * lead both inside and outside the root, and hands its path to the handlers through
 * `opts_.FSRoot`. Tests then adjust limits or account settings in `opts_`, run a handler directly
 * through a small wrapper, and inspect the returned JSON together with the disk. Error reasons are
 * compared as exact text nearly everywhere, so a changed message breaks tests here. The path rule,
 * account folder names and small converters are checked without a tree.
 */
#include "internal/tool/builtin/files.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "internal/tool/builtin/test_helpers.hpp"

namespace kuvo::tool::builtin {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testutil::reasonOf;

using FileHandler = kuvo::Result<json> (*)(const Context&, const Options&, const Tool&,
                                           const json&);

// Reads all bytes unchanged. A file that can't be opened yields "" just like an empty one, so only
// a comparison with non-empty text also proves that the file exists.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// root/ holds notes, a folder, links that stay inside, links that lead out, a dangling link and
// a named pipe; outside/ beside it holds what must never be read, written, listed or removed.
class FileToolsTest : public ::testing::Test {
 protected:
  // The order matters: the folders must exist before the files and links are placed in them, and
  // `opts_` gets the root last. A failed `mkfifo` stops the test before its body runs.
  void SetUp() override {
    // The process id and the test name keep test processes running side by side out of each
    // other's trees.
    base_ = fs::temp_directory_path() /
            ("builtin_files_" + std::to_string(::getpid()) + "_" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // A run that died before `TearDown` may have left a tree under the same process id; old
    // entries would make creating the links fail.
    fs::remove_all(base_);
    root_ = base_ / "root";
    outside_ = base_ / "outside";
    fs::create_directories(root_ / "notlar");
    fs::create_directories(outside_ / "deep");
    write("notlar/plan.txt", "plan");
    write(outside_ / "secret.txt", "gizli FIXME");
    write(outside_ / "deep" / "inner.txt", "iç");
    fs::create_symlink(outside_ / "secret.txt", root_ / "out_file");
    // A relative target is resolved from the folder holding the link, so from `root/` this reaches
    // `outside/`. Together with the absolute link above, both ways of writing a link out are
    // covered.
    fs::create_symlink("../outside", root_ / "out_dir");
    // The target does not exist: a write that followed this link would create `new.txt` outside,
    // which `expectOutsideUntouched` looks for.
    fs::create_symlink(outside_ / "new.txt", root_ / "dangling_out");
    fs::create_symlink("notlar/plan.txt", root_ / "in_link");
    fs::create_symlink("notlar", root_ / "in_dir");
    fs::create_symlink("notlar/yok.txt", root_ / "dangling_in");
    ASSERT_EQ(::mkfifo((root_ / "pipe").c_str(), 0600), 0);
    opts_.FSRoot = root_.string();
  }
  // `remove_all` removes symbolic links themselves and does not follow them, so the links in the
  // tree are no danger to their targets.
  void TearDown() override { fs::remove_all(base_); }

  // A relative path lands below `root_`, an absolute one is used as it is, which is how `SetUp`
  // fills `outside_`. Parent folders are made on the way and an existing file is replaced.
  void write(const fs::path& rel, std::string_view content) {
    const fs::path p = rel.is_absolute() ? rel : root_ / rel;
    fs::create_directories(p.parent_path());
    // The stream is a temporary, so it is flushed and closed at the end of this statement and a
    // handler called next sees the whole content.
    std::ofstream(p, std::ios::binary) << content;
  }

  // Passes a tool without any user in its configuration, so it suits only tests that leave
  // `AccountFolders` off. It reads `opts_` at call time; limits must be set before it.
  kuvo::Result<json> call(FileHandler h, std::string name, const json& input) {
    Tool t;
    t.Name = std::move(name);
    return h(Context::Background(), opts_, t, input);
  }

  // The outside tree is as it was made.
  void expectOutsideUntouched() {
    EXPECT_EQ(slurp(outside_ / "secret.txt"), "gizli FIXME");
    EXPECT_EQ(slurp(outside_ / "deep" / "inner.txt"), "iç");
    EXPECT_FALSE(fs::exists(outside_ / "new.txt"));
    // Counting the entries also catches files added under names the checks above don't know.
    std::size_t n = 0;
    for (auto it = fs::recursive_directory_iterator(outside_);
         it != fs::recursive_directory_iterator(); ++it) {
      ++n;
    }
    // The three are `secret.txt`, `deep` and `deep/inner.txt`.
    EXPECT_EQ(n, 3u);
  }

  // `base_` holds the other two, so removing it clears everything. GoogleTest builds a new fixture
  // object for each test, so limits set in `opts_` don't carry over.
  fs::path base_, root_, outside_;
  Options opts_;
};

TEST(PathRuleTest, Table) {
  // `want` is the cleaned path, or nothing for a refusal. In "a/../../x" the first ".." cancels
  // "a" and the second climbs out, while "a/.." ends at the root itself and gives ".". "..a" is an
  // ordinary name, and a backslash is no separator, so that path stays one name.
  struct Case {
    std::string requested;
    std::optional<std::string> want;
  } cases[] = {
      {"a.txt", "a.txt"},      {" a/b.txt ", "a/b.txt"}, {"a/../b", "b"},
      {".", "."},              {"a/..", "."},             {"a//b/./c/", "a/b/c"},
      {"../x", std::nullopt},  {"a/../../x", std::nullopt}, {"/etc/passwd", std::nullopt},
      {"", std::nullopt},      {"  ", std::nullopt},      {"..", std::nullopt},
      {"..a", "..a"},          {"a\\..\\..\\x", "a\\..\\..\\x"},
  };
  for (const Case& c : cases) EXPECT_EQ(resolvePath(c.requested), c.want) << c.requested;
}

// Every tool refuses a path the rule refuses, and one that a link leads out of the root.
TEST_F(FileToolsTest, NothingOutsideTheRootIsReached) {
  // Hides the `Tool` of the enclosing namespace inside this test. `extra` carries the other fields
  // a handler needs, such as `content` or `query`, so that the path is the only reason left to
  // refuse the call.
  struct Tool {
    std::string name;
    FileHandler h;
    json extra;
  };
  const std::vector<Tool> tools = {
      {"fs.read_text", readTextHandler, json::object()},
      {"fs.write_text", writeTextHandler, {{"content", "yeni"}}},
      {"fs.delete", deleteHandler, {{"recursive", true}}},
      {"fs.list", listHandler, json::object()},
      {"fs.search", searchHandler, {{"query", "secret"}}},
      {"fs.stat", statHandler, json::object()},
  };
  // The last path names a file that does exist beside the root, so its refusal can't be mistaken
  // for a file that wasn't found.
  const std::vector<std::string> lexical = {"../x", "a/../../x", "/etc/passwd",
                                            "../outside/secret.txt"};
  // Covers a link as the last part of the path, a link in the middle of it, and a link whose
  // target does not exist.
  const std::vector<std::string> through_links = {"out_file", "out_dir", "out_dir/secret.txt",
                                                  "out_dir/deep", "dangling_out"};
  for (const Tool& t : tools) {
    for (const std::string& p : lexical) {
      json input = t.extra;
      input["path"] = p;
      auto got = call(t.h, t.name, input);
      ASSERT_FALSE(got) << t.name << " " << p;
      // The reason quotes the path as the caller gave it, not its cleaned form.
      EXPECT_EQ(reasonOf(got.error()), "yol kök dışına çıkıyor: \"" + p + "\"") << t.name;
    }
    if (t.name == "fs.delete") continue;  // removing a link is inside the root: see below
    for (const std::string& p : through_links) {
      json input = t.extra;
      input["path"] = p;
      auto got = call(t.h, t.name, input);
      // Listing or searching a file (not a folder) fails or finds nothing; it never reads.
      if (got) {
        EXPECT_TRUE(t.name == "fs.list" || t.name == "fs.search") << t.name << " " << p;
        continue;
      }
      EXPECT_EQ(reasonOf(got.error()), "yol kök dışına çıkıyor: \"" + p + "\"")
          << t.name << " " << p;
    }
  }
  // `fs.write_text` and `fs.delete` ran above too; a refusal that came only after a change would
  // show here.
  expectOutsideUntouched();
}

TEST_F(FileToolsTest, LinksThatLeaveTheRootAreRemovedAsLinks) {
  // `fs.delete` acts on the link itself, so a link that other tools refuse can still be removed,
  // whether it points to a file, a folder or nothing.
  for (std::string p : {"out_file", "out_dir", "dangling_out"}) {
    for (bool recursive : {false, true}) {
      auto got = call(deleteHandler, "fs.delete", {{"path", p}, {"recursive", recursive}});
      ASSERT_TRUE(got) << p << " " << reasonOf(got.error());
      // `symlink_status` looks at the link itself. A plain `exists(path)` follows it and would
      // report a dangling link as gone while it is still there.
      EXPECT_FALSE(fs::exists(fs::symlink_status(root_ / p)));
      // The new link points to the folder `outside_` whatever the name says, so the recursive run
      // always meets a link to a full folder, the case where following it would do the most
      // damage.
      if (!recursive) fs::create_symlink(outside_, root_ / p);  // again for the recursive run
    }
  }
  // A folder holding a link out goes with the link, never with what it points to.
  fs::create_directories(root_ / "kutu");
  fs::create_symlink(outside_, root_ / "kutu" / "disari");
  // The recursive delete has to remove `disari` as an entry of `kutu` without descending into it.
  ASSERT_TRUE(call(deleteHandler, "fs.delete", {{"path", "kutu"}, {"recursive", true}}));
  EXPECT_FALSE(fs::exists(root_ / "kutu"));
  expectOutsideUntouched();
}

TEST_F(FileToolsTest, SearchNeverReadsOrWalksOutside) {
  auto got = call(searchHandler, "fs.search", {{"query", "FIXME"}, {"contentRegex", true}});
  ASSERT_TRUE(got) << reasonOf(got.error());
  EXPECT_EQ((*got)["count"], 0);

  auto names = call(searchHandler, "fs.search", {{"query", "inner"}});
  ASSERT_TRUE(names);
  EXPECT_EQ((*names)["count"], 0);  // out_dir is a link, not a folder to walk into

  // Content behind a link inside the root is read.
  write("notlar/plan.txt", "bir\niki FIXME\n");
  auto inside = call(searchHandler, "fs.search", {{"query", "FIXME"}, {"contentRegex", true}});
  ASSERT_TRUE(inside);
  std::vector<std::string> paths;
  for (const json& m : (*inside)["matches"]) paths.push_back(m["path"]);
  // The file shows up under its own name and through the file link, but not as "in_dir/plan.txt":
  // a link to a file is read, a link to a folder is not walked even when it stays inside.
  EXPECT_EQ(paths, (std::vector<std::string>{"in_link", "notlar/plan.txt"}));
}

TEST_F(FileToolsTest, LinksInsideTheRootAreFollowed) {
  auto read = call(readTextHandler, "fs.read_text", {{"path", "in_link"}});
  ASSERT_TRUE(read) << reasonOf(read.error());
  EXPECT_EQ((*read)["content"], "plan");

  auto stat = call(statHandler, "fs.stat", {{"path", "in_dir"}});
  ASSERT_TRUE(stat);
  EXPECT_EQ((*stat)["kind"], "klasör");

  // A link whose missing target lies inside the root is reported as not existing, whereas
  // `dangling_out` is refused as leading out.
  auto dangling = call(statHandler, "fs.stat", {{"path", "dangling_in"}});
  ASSERT_TRUE(dangling);
  EXPECT_EQ(*dangling, (json{{"path", "dangling_in"}, {"exists", false}}));

  auto list = call(listHandler, "fs.list", {{"path", "in_dir"}});
  ASSERT_TRUE(list) << reasonOf(list.error());
  // The path keeps the name the caller used, `in_dir`, and not the folder the link resolves to.
  EXPECT_EQ((*list)["entries"][0]["path"], "in_dir/plan.txt");

  // Writing through a dangling link that stays inside creates its target, so the new file is
  // `notlar/yok.txt`.
  auto made = call(writeTextHandler, "fs.write_text", {{"path", "dangling_in"}, {"content", "x"}});
  ASSERT_TRUE(made) << reasonOf(made.error());
  EXPECT_EQ(slurp(root_ / "notlar" / "yok.txt"), "x");
}

// A named pipe would block an open or a read forever: it is refused at once.
TEST_F(FileToolsTest, PipesAreRefusedWithoutBlocking) {
  const std::string not_regular = "dosya açılamadı: düzenli dosya ya da klasör değil";
  auto read = call(readTextHandler, "fs.read_text", {{"path", "pipe"}});
  ASSERT_FALSE(read);
  EXPECT_EQ(reasonOf(read.error()), not_regular);
  // Both ways of opening for writing have to refuse the pipe, the replacing one and the appending
  // one.
  for (bool append : {false, true}) {
    auto write = call(writeTextHandler, "fs.write_text",
                      {{"path", "pipe"}, {"content", "x"}, {"append", append}});
    ASSERT_FALSE(write);
    EXPECT_EQ(reasonOf(write.error()), not_regular);
  }
  // As a pattern "." matches any line with a character in it. The name "pipe" holds no dot, so it
  // can't match by name either, and the test finishing at all shows that the search did not block
  // on it.
  auto search = call(searchHandler, "fs.search", {{"query", "."}, {"contentRegex", true}});
  ASSERT_TRUE(search);
  for (const json& m : (*search)["matches"]) EXPECT_NE(m["name"], "pipe");

  auto list = call(listHandler, "fs.list", {{"path", "pipe"}});
  ASSERT_FALSE(list);
  EXPECT_EQ(reasonOf(list.error()), "klasör okunamadı: not a directory");
  auto stat = call(statHandler, "fs.stat", {{"path", "pipe"}});
  ASSERT_TRUE(stat);
  // `fs.stat` knows the kinds file and folder here and reports the pipe as a file.
  EXPECT_EQ((*stat)["kind"], "dosya");
  // Deleting needs no open of the pipe, so it works where reading and writing are refused.
  ASSERT_TRUE(call(deleteHandler, "fs.delete", {{"path", "pipe"}}));
  EXPECT_FALSE(fs::exists(fs::symlink_status(root_ / "pipe")));
}

TEST_F(FileToolsTest, ReadLimitsAndText) {
  // The limit is inclusive: 8 bytes pass and 9 are refused. `bom.txt` is exactly 8 as well, 3
  // bytes of byte order mark and 5 of text.
  opts_.MaxReadBytes = 8;
  write("bos.txt", "");
  write("tam.txt", "12345678");
  write("fazla.txt", "123456789");
  write("bom.txt", "\xEF\xBB\xBFmetin");
  write("ikili.bin", "\xff\xfe");
  // An empty `reason` means success. The byte order mark stays part of the content. The last two
  // rows keep apart a name that does not exist and a path that goes on below a regular file.
  struct Case {
    std::string path;
    std::string content;  // when reason is empty
    std::string reason;
  } cases[] = {
      {"bos.txt", "", ""},
      {"tam.txt", "12345678", ""},
      {"fazla.txt", "", "dosya çok büyük (9 bayt, sınır 8)"},
      {"bom.txt", "\xEF\xBB\xBFmetin", ""},
      {"ikili.bin", "", "dosya metin değil (geçersiz UTF-8)"},
      {"notlar", "", "\"notlar\" bir klasör"},
      {"yok.txt", "", "dosya açılamadı: no such file or directory"},
      {"notlar/plan.txt/x", "", "dosya açılamadı: not a directory"},
  };
  for (const Case& c : cases) {
    auto got = call(readTextHandler, "fs.read_text", {{"path", c.path}});
    if (!c.reason.empty()) {
      ASSERT_FALSE(got) << c.path;
      EXPECT_EQ(reasonOf(got.error()), c.reason) << c.path;
      continue;
    }
    ASSERT_TRUE(got) << c.path << ": " << reasonOf(got.error());
    // `bytes` counts bytes and not characters. Comparing the whole object also rejects any extra
    // field.
    EXPECT_EQ(*got, (json{{"path", c.path},
                          {"content", c.content},
                          {"bytes", static_cast<std::int64_t>(c.content.size())}}));
  }
}

TEST_F(FileToolsTest, WriteCreatesFoldersAppendsAndKeepsItsLimit) {
  // Exactly 4 bytes are accepted by the nested write, 5 are refused further down.
  opts_.MaxWriteBytes = 4;
  auto nested = call(writeTextHandler, "fs.write_text", {{"path", "a/b/c.txt"}, {"content", "abcd"}});
  ASSERT_TRUE(nested) << reasonOf(nested.error());
  EXPECT_EQ(*nested, (json{{"path", "a/b/c.txt"}, {"bytes", 4}}));
  EXPECT_EQ(slurp(root_ / "a" / "b" / "c.txt"), "abcd");
  // New files are for their owner alone, mode 0600. The mask limits the comparison to the nine
  // permission bits.
  EXPECT_EQ(fs::status(root_ / "a" / "b" / "c.txt").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);

  auto over = call(writeTextHandler, "fs.write_text", {{"path", "../x"}, {"content", "abcde"}});
  ASSERT_FALSE(over);  // the size comes before the path rule
  EXPECT_EQ(reasonOf(over.error()), "içerik sınırı aşıyor (5 bayt, sınır 4)");

  // The first append finds no file and creates it, the second adds to it, giving "ab" and then
  // "abcd".
  ASSERT_TRUE(call(writeTextHandler, "fs.write_text",
                   {{"path", "ek.txt"}, {"content", "ab"}, {"append", true}}));
  ASSERT_TRUE(call(writeTextHandler, "fs.write_text",
                   {{"path", "ek.txt"}, {"content", "cd"}, {"append", true}}));
  EXPECT_EQ(slurp(root_ / "ek.txt"), "abcd");
  // Without `append` the old content goes completely: "z" alone remains, not "zbcd".
  ASSERT_TRUE(call(writeTextHandler, "fs.write_text", {{"path", "ek.txt"}, {"content", "z"}}));
  EXPECT_EQ(slurp(root_ / "ek.txt"), "z");

  // Here the parent is a regular file, so making the folders fails before any open. Below, the
  // parent is fine and the target itself is a folder, so the open fails; the two reasons start
  // differently.
  auto file_parent =
      call(writeTextHandler, "fs.write_text", {{"path", "ek.txt/x.txt"}, {"content", "z"}});
  ASSERT_FALSE(file_parent);
  EXPECT_EQ(reasonOf(file_parent.error()), "klasör oluşturulamadı: not a directory");
  auto folder = call(writeTextHandler, "fs.write_text", {{"path", "notlar"}, {"content", "z"}});
  ASSERT_FALSE(folder);
  EXPECT_EQ(reasonOf(folder.error()), "dosya açılamadı: is a directory");
}

TEST_F(FileToolsTest, WriteMakesAMissingRoot) {
  // Neither `yeni` nor `kok` exists yet, so the write has to create the root with its parents
  // before the file.
  opts_.FSRoot = (base_ / "yeni" / "kok").string();
  ASSERT_TRUE(call(writeTextHandler, "fs.write_text", {{"path", "a.txt"}, {"content", "x"}}));
  EXPECT_EQ(slurp(base_ / "yeni" / "kok" / "a.txt"), "x");
}

TEST_F(FileToolsTest, Delete) {
  write("dolu/a.txt", "a");
  fs::create_directories(root_ / "bos");
  // The rows share one tree and run in order: `dolu` must be refused without `recursive` before
  // the next row removes it. "notlar/.." cleans to the root and is refused like ".". A path that
  // does not exist counts as deleted when `recursive` is true and is an error when it is false.
  struct Case {
    std::string path;
    bool recursive;
    std::string reason;  // "" for success
  } cases[] = {
      {".", true, "kök dizinin kendisi silinemez"},
      {"notlar/..", false, "kök dizinin kendisi silinemez"},
      {"yok", true, ""},
      {"yok/daha/derin", true, ""},
      {"yok", false, "silinemedi: no such file or directory"},
      {"dolu", false, "klasör boş değil; silmek için recursive=true gerekir"},
      {"dolu", true, ""},
      {"bos", false, ""},
      {"in_link", false, ""},
  };
  for (const Case& c : cases) {
    auto got = call(deleteHandler, "fs.delete", {{"path", c.path}, {"recursive", c.recursive}});
    if (!c.reason.empty()) {
      ASSERT_FALSE(got) << c.path;
      EXPECT_EQ(reasonOf(got.error()), c.reason) << c.path;
      continue;
    }
    ASSERT_TRUE(got) << c.path << ": " << reasonOf(got.error());
    // The answer is the same whether something was removed or, as with "yok", nothing was there.
    EXPECT_EQ(*got, (json{{"path", c.path}, {"deleted", true}}));
    EXPECT_FALSE(fs::exists(fs::symlink_status(root_ / c.path))) << c.path;
  }
  EXPECT_TRUE(fs::exists(root_ / "notlar" / "plan.txt"));  // the link went, not its target
}

TEST_F(FileToolsTest, Stat) {
  auto file = call(statHandler, "fs.stat", {{"path", "notlar/plan.txt"}});
  ASSERT_TRUE(file);
  EXPECT_EQ((*file)["exists"], true);
  EXPECT_EQ((*file)["kind"], "dosya");
  // The size of "plan" in bytes.
  EXPECT_EQ((*file)["size"], 4);
  EXPECT_EQ((*file)["modified"].get<std::string>().size(), 19u);  // YYYY-MM-DD HH:MM:SS

  auto root = call(statHandler, "fs.stat", {{"path", "."}});
  ASSERT_TRUE(root);
  EXPECT_EQ((*root)["kind"], "klasör");

  // A missing file and a missing parent folder give the same answer, and neither is an error.
  for (std::string p : {"yok.txt", "yok/a.txt"}) {
    auto missing = call(statHandler, "fs.stat", {{"path", p}});
    ASSERT_TRUE(missing) << p;
    EXPECT_EQ(*missing, (json{{"path", p}, {"exists", false}}));
  }
}

TEST_F(FileToolsTest, ListOrdersFoldersFirst) {
  // The fixture's links and pipe would appear in the listing, so the root is built again with
  // known entries only.
  fs::remove_all(root_);
  fs::create_directories(root_ / "Zeta");
  fs::create_directories(root_ / "alfa");
  write("b.txt", "12345");
  write("C.txt", "1");
  write("a.txt", "123");
  write(".gizli", "");

  // A blank path means the root for `fs.list`, although `resolvePath` itself returns nothing for
  // blank input.
  auto byName = call(listHandler, "fs.list", {{"path", "  "}});
  ASSERT_TRUE(byName) << reasonOf(byName.error());
  std::vector<std::string> names;
  for (const json& e : (*byName)["entries"]) names.push_back(e["name"]);
  // Folders come first, and within each group case is ignored: "alfa" before "Zeta", "b.txt"
  // before "C.txt", where plain byte order would put the capitals first. ".gizli" is left out
  // because `includeHidden` was not given.
  EXPECT_EQ(names, (std::vector<std::string>{"alfa", "Zeta", "a.txt", "b.txt", "C.txt"}));
  EXPECT_EQ((*byName)["path"], "");
  EXPECT_EQ((*byName)["count"], 5);
  EXPECT_EQ((*byName)["entries"][0]["kind"], "klasör");
  EXPECT_EQ((*byName)["entries"][2]["path"], "a.txt");
  // A listing shows a shorter time than `fs.stat`, 16 characters against 19.
  EXPECT_EQ((*byName)["entries"][2]["modified"].get<std::string>().size(), 16u);

  // Folders keep the first two places when sorting by size too. The files follow from small to
  // large: ".gizli" with 0 bytes, then 1, 3 and 5, so "b.txt" is last.
  auto bySize = call(listHandler, "fs.list", {{"sortBy", "size"}, {"includeHidden", true}});
  ASSERT_TRUE(bySize);
  names.clear();
  for (const json& e : (*bySize)["entries"]) names.push_back(e["name"]);
  ASSERT_EQ(names.size(), 6u);
  EXPECT_EQ(names[2], ".gizli");
  EXPECT_EQ(names.back(), "b.txt");

  auto sub = call(listHandler, "fs.list", {{"path", " alfa/../Zeta "}});
  ASSERT_TRUE(sub);
  // The path comes back trimmed but not cleaned, unlike the one used for the lookup.
  EXPECT_EQ((*sub)["path"], "alfa/../Zeta");

  auto missing = call(listHandler, "fs.list", {{"path", "yok"}});
  ASSERT_FALSE(missing);
  EXPECT_EQ(reasonOf(missing.error()), "klasör okunamadı: no such file or directory");
}

TEST_F(FileToolsTest, SearchByNameAndContent) {
  // Sets which files a content search reads: `buyuk.txt` has 405 bytes and is skipped, while
  // `uzun.txt` with 2 + 250 + 5 + 2 = 259 bytes still fits. `ikili.txt` is small enough but is not
  // valid UTF-8.
  opts_.MaxReadBytes = 300;
  write("plan.txt", "x");
  write("PLAN.md", "x");
  write("alt/plan-b.txt", "x");
  write("notes.txt", "bir\niki\nüç FIXME burada\nFIXME yine\n");
  write("buyuk.txt", std::string(400, 'a') + "FIXME");
  write("ikili.txt", "\xff FIXME");
  write("uzun.txt", "  " + std::string(250, 'u') + "FIXME  ");

  // The query is trimmed and compared without regard to case.
  auto byName = call(searchHandler, "fs.search", {{"query", " Plan "}});
  ASSERT_TRUE(byName);
  std::vector<std::string> paths;
  for (const json& m : (*byName)["matches"]) paths.push_back(m["path"]);
  // Rows are in byte order of their paths, so the capital "P" sorts before the small letters.
  EXPECT_EQ(paths, (std::vector<std::string>{"PLAN.md", "alt/plan-b.txt", "notlar/plan.txt",
                                             "plan.txt"}));
  EXPECT_FALSE((*byName)["matches"][0].contains("line"));
  EXPECT_EQ((*byName)["matches"][0]["size"], 1);

  auto content = call(searchHandler, "fs.search", {{"query", "FIXME"}, {"contentRegex", true}});
  ASSERT_TRUE(content);
  const json& rows = (*content)["matches"];
  ASSERT_EQ(rows.size(), 2u) << rows.dump();
  EXPECT_EQ(rows[0]["path"], "notes.txt");
  EXPECT_EQ(rows[0]["line"], 3);
  EXPECT_EQ(rows[0]["match"], "üç FIXME burada");
  EXPECT_EQ(rows[1]["path"], "uzun.txt");
  // The line is trimmed and then cut to 200 bytes. The hit starts after 250 letters, so the text
  // shown doesn't contain it.
  EXPECT_EQ(rows[1]["match"], std::string(200, 'u') + "...(kısaltıldı)");

  auto inSub = call(searchHandler, "fs.search", {{"query", "plan"}, {"path", "alt"}});
  ASSERT_TRUE(inSub);
  // Paths stay relative to the root, not to the folder the search began in.
  EXPECT_EQ((*inSub)["matches"][0]["path"], "alt/plan-b.txt");

  auto nameWithRegex = call(searchHandler, "fs.search", {{"query", "notes"}, {"contentRegex", true}});
  ASSERT_TRUE(nameWithRegex);
  EXPECT_EQ((*nameWithRegex)["matches"][0]["line"], 0);
  EXPECT_EQ((*nameWithRegex)["matches"][0]["match"], "");

  auto blank = call(searchHandler, "fs.search", {{"query", "  "}});
  ASSERT_FALSE(blank);
  EXPECT_EQ(reasonOf(blank.error()), "query boş olamaz");
  // The group is never closed. Only the start of the reason is compared because the rest is the
  // regex engine's own wording.
  auto bad = call(searchHandler, "fs.search", {{"query", "(a"}, {"contentRegex", true}});
  ASSERT_FALSE(bad);
  EXPECT_EQ(reasonOf(bad.error()).rfind("geçersiz regex: ", 0), 0u);
}

// A name is found in any case of its Turkish letters, and only its case is folded.
TEST_F(FileToolsTest, SearchByNameCoversTurkishCapitals) {
  for (const char* name : {"IŞIK SOKAĞI.txt", "ığdır.md", "DİYARBAKIR.pdf", "sise.txt"}) {
    write(name, "x");
  }
  struct Case {
    std::string query;
    std::vector<std::string> paths;
  };
  // "ışık" and "sokaği" both match names written with a capital I, so that letter stands for the
  // dotless and the dotted small one alike. Other Turkish letters keep their marks: "şişe" must
  // not find `sise.txt`.
  const std::vector<Case> cases = {
      {"ışık", {"IŞIK SOKAĞI.txt"}},
      {"IĞ", {"ığdır.md"}},
      {"bakır.", {"DİYARBAKIR.pdf"}},
      {"sokaği", {"IŞIK SOKAĞI.txt"}},
      {"şişe", {}},  // ş and s stay apart
  };
  for (const Case& c : cases) {
    auto got = call(searchHandler, "fs.search", {{"query", c.query}});
    ASSERT_TRUE(got) << c.query;
    std::vector<std::string> paths;
    for (const json& m : (*got)["matches"]) paths.push_back(m["path"]);
    EXPECT_EQ(paths, c.paths) << c.query;
  }
}

TEST_F(FileToolsTest, SearchCaps) {
  // More files than `kSearchMaxRows`, so the requested limit of 1000 can't be the one that ends
  // the search.
  for (int i = 0; i < 600; ++i) write("eş/" + std::to_string(1000 + i) + ".txt", "");
  auto capped = call(searchHandler, "fs.search", {{"query", ".txt"}, {"limit", 1000}});
  ASSERT_TRUE(capped);
  // 500 rows and one marker row; `count` includes the marker. The marker is last and has a `name`
  // only, so a reader of the rows can't rely on the other fields being there.
  EXPECT_EQ((*capped)["count"], 501);
  const json& marker = (*capped)["matches"][500];
  EXPECT_EQ(marker.size(), 1u);
  EXPECT_TRUE(marker["name"].get<std::string>().starts_with("(sonuçlar sınırlandı, ~"));

  // An absent, zero, negative or non-numeric limit falls back to 50 rows. 7.9 loses its fraction
  // and gives 7.
  struct Case {
    json limit;
    std::size_t rows;
  } limits[] = {{nullptr, 50}, {0, 50}, {-3, 50}, {"7", 50}, {7.9, 7}};
  for (const Case& c : limits) {
    json input{{"query", ".txt"}, {"path", "eş"}};
    if (!c.limit.is_null()) input["limit"] = c.limit;
    auto got = call(searchHandler, "fs.search", input);
    ASSERT_TRUE(got);
    // The folder has 600 hits, so each of these limits cuts the search short and adds the marker
    // row.
    EXPECT_EQ((*got)["count"], static_cast<std::int64_t>(c.rows + 1)) << c.limit.dump();
  }

  // 5000 entries at most are visited: the root, eş and its 600 files, then these.
  for (int i = 0; i < 4500; ++i) write("çok/" + std::to_string(10000 + i), "");
  // No name matches, so the visit cap alone can stop this search. The root, `eş` with its files
  // and `çok` with its files make 1 + 601 + 4501 = 5103 entries, and the search ends on entry
  // 5001, the first one past the cap.
  auto walked = call(searchHandler, "fs.search", {{"query", "hiçbiri"}});
  ASSERT_TRUE(walked);
  EXPECT_EQ((*walked)["matches"],
            json::array({{{"name", "(sonuçlar sınırlandı, ~5001 girdi tarandı)"}}}));
}

// Below a certain depth the walk stops holding folders open and finds them again from the
// root; the rows are the same.
TEST_F(FileToolsTest, SearchReachesDeepFolders) {
  std::string deep = "d";
  // Gives 81 nested folders, one from the line above and 80 from the loop.
  for (int i = 0; i < 80; ++i) deep += "/d";
  write(deep + "/dip.txt", "en dipte FIXME");
  fs::create_symlink(outside_ / "secret.txt", root_ / deep / "kacis.txt");
  auto got = call(searchHandler, "fs.search", {{"query", "FIXME"}, {"contentRegex", true}});
  ASSERT_TRUE(got);
  ASSERT_EQ((*got)["count"], 1);
  EXPECT_EQ((*got)["matches"][0]["path"], deep + "/dip.txt");
  EXPECT_EQ((*got)["matches"][0]["line"], 1);
}

// With accounts on, each user works in a folder of its own below the tool root: bob reaches
// nothing alice wrote, nor what lies in the shared root, whatever tool or path he tries.
TEST_F(FileToolsTest, AccountsKeepTheirFilesApart) {
  opts_.AccountFolders = true;
  // Both ids have the form that `accountFolder` keeps unchanged, so the tests can build the folder
  // paths straight from them.
  const std::string alice = "usr_0123456789abcdef01234567";
  const std::string bob = "usr_89abcdef0123456789abcdef";
  // Does what `call` does but names the user under `userId` in the tool's configuration, which is
  // where the handlers find the account.
  auto as = [&](const std::string& user, FileHandler h, std::string name, const json& input) {
    Tool t;
    t.Name = std::move(name);
    t.Config = {{"userId", user}};
    return h(Context::Background(), opts_, t, input);
  };
  auto wrote = as(alice, writeTextHandler, "fs.write_text",
                  {{"path", "alice/maas.txt"}, {"content", "maaş: 100"}});
  ASSERT_TRUE(wrote) << reasonOf(wrote);
  // The text has 9 characters, but "ş" takes two bytes in UTF-8, hence 10.
  EXPECT_EQ(*wrote, (json{{"path", "alice/maas.txt"}, {"bytes", 10}}));
  const fs::path alice_file = root_ / "users" / alice / "alice" / "maas.txt";
  EXPECT_EQ(slurp(alice_file), "maaş: 100");
  // The mask can only be read by setting it, so it is set to 0 and put back at once. It is needed
  // because the system removes its bits from the 0700 asked for when the folders are made.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  // The shared `users` folder has to be as private as the account's own, or others on the machine
  // could list the accounts.
  for (const fs::path& dir : {root_ / "users", root_ / "users" / alice}) {
    struct stat st {};
    ASSERT_EQ(::stat(dir.c_str(), &st), 0) << dir;
    EXPECT_EQ(st.st_mode & 0777, 0700 & ~mask) << dir;
  }
  // Paths are shown relative to the account's own folder.
  auto listed = as(alice, listHandler, "fs.list", {{"path", "alice"}});
  ASSERT_TRUE(listed) << reasonOf(listed);
  // The path shows nothing of `users` or the account id, so it can be passed back to the tools
  // unchanged.
  EXPECT_EQ((*listed)["entries"][0]["path"], "alice/maas.txt");
  auto found = as(alice, searchHandler, "fs.search", {{"query", "maas"}});
  ASSERT_TRUE(found) << reasonOf(found);
  EXPECT_EQ((*found)["matches"][0]["path"], "alice/maas.txt");

  // A link bob's folder holds towards alice's leads out of his root.
  fs::create_directories(root_ / "users" / bob);
  // The target lies inside the tool root but outside bob's folder. A check against the tool root
  // alone would let it through.
  fs::create_symlink("../" + alice, root_ / "users" / bob / "komsu");

  const json none{{"matches", json::array()}, {"count", 0}};
  // The rows share bob's folder and run in order. The write comes last because it gives him an
  // `alice/maas.txt` of his own, after which the rows that expect nothing there would fail. The
  // recursive delete of "alice" succeeds since the path doesn't exist in his folder.
  struct Case {
    std::string tool;
    FileHandler h;
    json input;
    std::string reason;  // "" when the call succeeds with `out`
    json out;
  } cases[] = {
      {"fs.read_text", readTextHandler, {{"path", "alice/maas.txt"}},
       "dosya açılamadı: no such file or directory", {}},
      {"fs.read_text", readTextHandler, {{"path", "notlar/plan.txt"}},
       "dosya açılamadı: no such file or directory", {}},
      {"fs.read_text", readTextHandler, {{"path", "../" + alice + "/alice/maas.txt"}},
       "yol kök dışına çıkıyor: \"../" + alice + "/alice/maas.txt\"", {}},
      {"fs.read_text", readTextHandler, {{"path", "komsu/alice/maas.txt"}},
       "yol kök dışına çıkıyor: \"komsu/alice/maas.txt\"", {}},
      {"fs.stat", statHandler, {{"path", "alice/maas.txt"}}, "",
       {{"path", "alice/maas.txt"}, {"exists", false}}},
      {"fs.stat", statHandler, {{"path", "komsu"}}, "yol kök dışına çıkıyor: \"komsu\"", {}},
      {"fs.list", listHandler, {{"path", "alice"}},
       "klasör okunamadı: no such file or directory", {}},
      {"fs.list", listHandler, {{"path", "komsu"}}, "yol kök dışına çıkıyor: \"komsu\"", {}},
      {"fs.search", searchHandler, {{"query", "maas"}}, "", none},
      {"fs.search", searchHandler, {{"query", "maaş"}, {"contentRegex", true}}, "", none},
      {"fs.search", searchHandler, {{"query", "plan"}}, "", none},
      {"fs.delete", deleteHandler, {{"path", "alice/maas.txt"}},
       "silinemedi: no such file or directory", {}},
      {"fs.delete", deleteHandler, {{"path", "komsu/alice"}, {"recursive", true}},
       "yol kök dışına çıkıyor: \"komsu/alice\"", {}},
      {"fs.delete", deleteHandler, {{"path", "alice"}, {"recursive", true}}, "",
       {{"path", "alice"}, {"deleted", true}}},
      {"fs.write_text", writeTextHandler, {{"path", "alice/maas.txt"}, {"content", "bob"}}, "",
       {{"path", "alice/maas.txt"}, {"bytes", 3}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tool + " " + c.input.dump());
    auto got = as(bob, c.h, c.tool, c.input);
    // A successful result has the reason "", so this one comparison covers both outcomes.
    EXPECT_EQ(reasonOf(got), c.reason);
    // The value may be read only from a successful result; an unexpected failure was already
    // reported by the line above.
    if (got && c.reason.empty()) {
      EXPECT_EQ(*got, c.out);
    }
  }
  // bob wrote into his own folder; alice's file and the shared root are as they were.
  EXPECT_EQ(slurp(alice_file), "maaş: 100");
  EXPECT_EQ(slurp(root_ / "users" / bob / "alice" / "maas.txt"), "bob");
  EXPECT_EQ(slurp(root_ / "notlar" / "plan.txt"), "plan");
  auto read = as(alice, readTextHandler, "fs.read_text", {{"path", "alice/maas.txt"}});
  ASSERT_TRUE(read) << reasonOf(read);
  EXPECT_EQ((*read)["content"], "maaş: 100");
  // The account folder itself is the root of its own tools.
  EXPECT_EQ(reasonOf(as(bob, deleteHandler, "fs.delete", {{"path", "."}, {"recursive", true}})),
            "kök dizinin kendisi silinemez");
  EXPECT_TRUE(fs::is_directory(root_ / "users" / bob));
}

// With accounts on, a call that names no user reaches no folder at all.
TEST_F(FileToolsTest, AccountsOnRefuseACallWithoutAUser) {
  opts_.AccountFolders = true;
  const std::pair<std::string, FileHandler> tools[] = {
      {"fs.read_text", readTextHandler}, {"fs.write_text", writeTextHandler},
      {"fs.delete", deleteHandler},      {"fs.list", listHandler},
      {"fs.search", searchHandler},      {"fs.stat", statHandler},
  };
  // One input with every field the six handlers need, so the absent user is the only thing left to
  // refuse.
  const json input{{"path", "notlar/plan.txt"}, {"content", "x"}, {"query", "plan"}};
  // No configuration, one without `userId`, and one whose `userId` is blank all count as no user.
  for (const json& config : {json(nullptr), json::object(), json{{"userId", "  "}}}) {
    for (const auto& [name, h] : tools) {
      Tool t;
      t.Name = name;
      t.Config = config;
      EXPECT_EQ(reasonOf(h(Context::Background(), opts_, t, input)),
                "hesaplar açıkken bu araç yalnızca bir kullanıcı adına çalışır")
          << name << " " << config;
    }
  }
  EXPECT_EQ(slurp(root_ / "notlar" / "plan.txt"), "plan");
  // The refusal comes before any folder is made, so even the one that holds the accounts' folders
  // is absent.
  EXPECT_FALSE(fs::exists(root_ / "users"));
}

TEST(FileHelpersTest, AccountFolderNames) {
  // An empty `want` means that only the form of the hashed name is checked. Those rows each miss
  // the accepted form: a path, capital digits, 23 digits instead of 24, and a valid id with "/x"
  // after it.
  struct Case {
    std::string id, want;
  } cases[] = {
      {"usr_0123456789abcdef01234567", "usr_0123456789abcdef01234567"},
      // Anything else is hashed, so no id can name a path of its own.
      {"local", "id_25bf8e1a2393f1108d37029b3df55932"},
      {"../../etc", ""},
      {"usr_0123456789ABCDEF01234567", ""},
      {"usr_0123456789abcdef0123456", ""},
      {"usr_0123456789abcdef01234567/x", ""},
  };
  for (const Case& c : cases) {
    const std::string got = accountFolder(c.id);
    if (!c.want.empty()) {
      EXPECT_EQ(got, c.want) << c.id;
      continue;
    }
    EXPECT_TRUE(got.starts_with("id_")) << c.id << " " << got;
    // 3 characters of "id_" and 32 hexadecimal digits.
    EXPECT_EQ(got.size(), 35u) << c.id;
    // The search starts at index 3 because "id_" itself is not hexadecimal. Nothing else may
    // follow, so no "/" or "." from the id can reach the folder name.
    EXPECT_EQ(got.find_first_not_of("0123456789abcdef", 3), std::string::npos) << got;
  }
  EXPECT_NE(accountFolder("a"), accountFolder("b"));
}

TEST(FileHelpersTest, CapAndToInt) {
  EXPECT_EQ(cap("abc", 3), "abc");
  // The limit counts the bytes kept from the text; the suffix comes on top, so the result may be
  // longer than `n`.
  EXPECT_EQ(cap("abcd", 3), "abc...(kısaltıldı)");
  EXPECT_EQ(toInt(json(3)), 3);
  // The fraction is dropped towards zero, so -3.9 becomes -3 and not -4.
  EXPECT_EQ(toInt(json(-3.9)), -3);
  // A value too large for 64 bits is held at the maximum, since converting such a float directly
  // is undefined in C++.
  EXPECT_EQ(toInt(json(1e30)), INT64_MAX);
  EXPECT_EQ(toInt(json("3")), std::nullopt);
  // A boolean is not taken as 1 or 0.
  EXPECT_EQ(toInt(json(true)), std::nullopt);
}

}  // namespace
}  // namespace kuvo::tool::builtin
