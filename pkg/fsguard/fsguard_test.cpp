#include "pkg/fsguard/fsguard.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <string>

namespace kuvo::fsguard {
namespace {

namespace fs = std::filesystem;

// root/ with a file, a folder and links that stay inside or point out; outside/ beside it.
class FsGuardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    base_ = fs::temp_directory_path() /
            ("fsguard_test_" + std::to_string(::getpid()) + "_" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(base_);
    root_ = base_ / "root";
    fs::create_directories(root_ / "sub");
    fs::create_directories(base_ / "outside");
    std::ofstream(root_ / "sub" / "a.txt") << "a";
    std::ofstream(base_ / "outside" / "secret.txt") << "secret";
    fs::create_symlink(base_ / "outside" / "secret.txt", root_ / "out_abs");
    fs::create_symlink("../outside", root_ / "out_dir");
    fs::create_symlink("sub/a.txt", root_ / "in_link");
    fs::create_symlink(base_ / "outside" / "new.txt", root_ / "dangling_out");
    fs::create_symlink("sub/later.txt", root_ / "dangling_in");
    fs::create_symlink("loop_b", root_ / "loop_a");
    fs::create_symlink("loop_a", root_ / "loop_b");
    // "sub2" resolves to "sub" through a link, so "sub2/../.." must not escape lexically.
    fs::create_symlink("sub", root_ / "sub2");
  }
  void TearDown() override { fs::remove_all(base_); }

  fs::path base_, root_;
};

TEST(CleanFromRootTest, Table) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", ""},
      {"/", ""},
      {"/index.html", "index.html"},
      {"/../index.html", "index.html"},
      {"../../etc/passwd", "etc/passwd"},
      {"/a//b/./c/..", "a/b"},
      {"a/b/", "a/b"},
      {"/..", ""},
      {"/a/../../..", ""},
      {"..\\..\\etc", "..\\..\\etc"},  // a back-slash is a plain character here
  };
  for (const auto& tc : cases) EXPECT_EQ(CleanFromRoot(tc.in), tc.want) << tc.in;
}

TEST(WithinTest, ComparesWholeComponents) {
  EXPECT_TRUE(Within("/srv/web", "/srv/web"));
  EXPECT_TRUE(Within("/srv/web/", "/srv/web"));
  EXPECT_TRUE(Within("/srv/web", "/srv/web/a/b"));
  EXPECT_FALSE(Within("/srv/web", "/srv/web2"));
  EXPECT_FALSE(Within("/srv/web", "/srv"));
  EXPECT_TRUE(Within("/", "/etc"));
}

TEST_F(FsGuardTest, ResolvesInsideAndRefusesEverythingElse) {
  const fs::path real_root = fs::canonical(root_);
  struct Case {
    std::string rel;
    std::string want;  // path below the resolved root; "" when refused
    Error err;         // the refusal's sentinel, when known
  } cases[] = {
      {"", ".", {}},
      {"sub/a.txt", "sub/a.txt", {}},
      {"sub/../sub/a.txt", "sub/a.txt", {}},
      {"sub/missing/new.txt", "sub/missing/new.txt", {}},
      {"in_link", "sub/a.txt", {}},
      {"dangling_in", "sub/later.txt", {}},
      {"sub2/a.txt", "sub/a.txt", {}},
      {"..", "", ErrOutsideRoot},
      {"../outside/secret.txt", "", ErrOutsideRoot},
      {"sub/../../outside/secret.txt", "", ErrOutsideRoot},
      {"/etc/passwd", "", ErrOutsideRoot},
      {"out_abs", "", ErrOutsideRoot},
      {"out_dir/secret.txt", "", ErrOutsideRoot},
      {"dangling_out", "", ErrOutsideRoot},
      {"sub2/../../outside/secret.txt", "", ErrOutsideRoot},
      {std::string("sub/a.txt\0.png", 14), "", ErrInvalidPath},
      {"loop_a", "", {}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.rel);
    auto got = Resolve(root_, tc.rel);
    if (tc.want.empty()) {
      ASSERT_FALSE(got) << got->string();
      if (tc.err) {
        EXPECT_TRUE(errors::Is(got.error(), tc.err)) << got.error().Message();
      }
      continue;
    }
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(*got, tc.want == "." ? real_root : real_root / tc.want);
  }
}

TEST_F(FsGuardTest, RootReachedThroughALinkAndARelativeRoot) {
  fs::create_symlink(root_, base_ / "root_link");
  auto got = Resolve(base_ / "root_link", "sub/a.txt");
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*got, fs::canonical(root_ / "sub" / "a.txt"));

  const fs::path old = fs::current_path();
  fs::current_path(base_);
  auto rel = Resolve("root", "in_link");
  fs::current_path(old);
  ASSERT_TRUE(rel) << rel.error().Message();
  EXPECT_EQ(*rel, fs::canonical(root_ / "sub" / "a.txt"));
}

}  // namespace
}  // namespace kuvo::fsguard
