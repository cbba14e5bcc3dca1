/*
 * Checks path splitting on plain strings and the other functions against the real file system,
 * often down to the exact error text. Each FsutilTest case gets a fresh folder from SetUp, and
 * TearDown deletes it with its contents, so cases cannot see each other's files. An Error converts
 * to true on failure, hence ASSERT_FALSE around calls that must succeed.
 */
#include "pkg/fsutil/fsutil.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace kuvo::fsutil {
namespace {

namespace fs = std::filesystem;

class FsutilTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the six X characters in place, so the template has to be a writable string
    // and not a literal.
    std::string tmpl = (fs::temp_directory_path() / "fsutil_test_XXXXXX").string();
    dir_ = ::mkdtemp(tmpl.data());
  }
  void TearDown() override { fs::remove_all(dir_); }

  static std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  std::string dir_;
};

TEST(DirTest, FolderPartOfAPath) {
  struct Case {
    std::string path, want;
  };
  for (const Case& c : {Case{"records.json", "."}, Case{"data/biz/records.json", "data/biz"},
                        Case{"/records.json", "/"}, Case{"data//x", "data"},
                        Case{"/a/b/", "/a/b"}}) {
    EXPECT_EQ(Dir(c.path), c.want) << c.path;
  }
}

TEST_F(FsutilTest, MkdirAllCreatesParentsWithTheGivenBits) {
  std::string deep = dir_ + "/a/b/c";
  ASSERT_FALSE(MkdirAll(deep, 0700));
  EXPECT_TRUE(fs::is_directory(deep));
  EXPECT_EQ(fs::status(dir_ + "/a").permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_FALSE(MkdirAll(deep, 0700)) << "an existing folder is fine";

  std::ofstream(dir_ + "/file") << "x";
  // stat on "file/sub" fails, so MkdirAll recurses to "file", finds it is no folder, and the
  // message names that parent rather than the path asked for.
  Error err = MkdirAll(dir_ + "/file/sub", 0700);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "mkdir " + dir_ + "/file: not a directory");
}

TEST_F(FsutilTest, ReadFileTellsMissingFromFailed) {
  auto missing = ReadFileIfExists(dir_ + "/none");
  ASSERT_TRUE(missing.has_value());
  EXPECT_FALSE(missing->has_value());

  // The explicit length 3 keeps the zero byte; without it the string would end after "a".
  std::ofstream(dir_ + "/f", std::ios::binary) << std::string("a\0b", 3);
  auto got = ReadFileIfExists(dir_ + "/f");
  ASSERT_TRUE(got.has_value() && got->has_value());
  EXPECT_EQ(**got, std::string("a\0b", 3));

  // Opening a folder read-only succeeds and the first read fails, so the message begins with
  // "read", not "open".
  auto folder = ReadFileIfExists(dir_);
  ASSERT_FALSE(folder.has_value());
  EXPECT_EQ(folder.error().Message(), "read " + dir_ + ": is a directory");
}

TEST_F(FsutilTest, WriteFileAtomicReplacesTheFileAndLeavesNoTemporary) {
  std::string path = dir_ + "/state.json";
  ASSERT_FALSE(WriteFileAtomic(path, "first", 0600));
  ASSERT_FALSE(WriteFileAtomic(path, "second", 0600));
  EXPECT_EQ(slurp(path), "second");
  EXPECT_FALSE(fs::exists(path + ".tmp"));
  EXPECT_EQ(fs::status(path).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(FsutilTest, FailedWriteLeavesTheOldFile) {
  std::string path = dir_ + "/state.json";
  ASSERT_FALSE(WriteFileAtomic(path, "old", 0600));

  // The temporary name is taken by a folder: the write cannot start.
  fs::create_directory(path + ".tmp");
  Error err = WriteFileAtomic(path, "new", 0600);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "open " + path + ".tmp: is a directory");
  EXPECT_EQ(slurp(path), "old");
  // The unlink in the failure path does not delete folders, so the blocking one is still there to
  // remove.
  fs::remove(path + ".tmp");

  // The target is a folder with contents: the rename fails and the temporary file goes.
  std::string blocked = dir_ + "/blocked";
  fs::create_directories(blocked + "/inner");
  err = WriteFileAtomic(blocked, "new", 0600);
  ASSERT_TRUE(err);
  // Only the start of the message is compared, which leaves the system's reason for the refusal
  // open.
  EXPECT_EQ(err.Message().rfind("rename " + blocked + ".tmp " + blocked + ": ", 0), 0u)
      << err.Message();
  EXPECT_FALSE(fs::exists(blocked + ".tmp"));

  // A missing folder is the caller's to create.
  EXPECT_TRUE(WriteFileAtomic(dir_ + "/no/such/file", "x", 0600));
}

}  // namespace
}  // namespace kuvo::fsutil
