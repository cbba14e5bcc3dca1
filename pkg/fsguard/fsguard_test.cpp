/*
 * Runs the path guard against a real directory tree that the fixture makes anew for each of its
 * tests. The root lies beside an outside folder, with links from one to the other, so a lookup
 * that strays has something to reach. Tests open a Root first, then look paths up and compare the
 * inode or the error with what the tree holds, or create, truncate and remove through it and check
 * the disk afterwards. CleanFromRoot and Within are checked apart from this, on text alone.
 */
#include "pkg/fsguard/fsguard.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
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
    // The process id and the test's name keep tests that run at the same time in separate trees;
    // remove_all then clears what an earlier run with the same id may have left.
    base_ = fs::temp_directory_path() /
            ("fsguard_test_" + std::to_string(::getpid()) + "_" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(base_);
    root_ = base_ / "root";
    fs::create_directories(root_ / "sub");
    fs::create_directories(base_ / "outside");
    std::ofstream(root_ / "sub" / "a.txt") << "a";
    std::ofstream(base_ / "outside" / "secret.txt") << "secret";
    // out_abs leaves the root by an absolute target and out_dir by a relative one, so both ways of
    // leaving are covered.
    fs::create_symlink(base_ / "outside" / "secret.txt", root_ / "out_abs");
    fs::create_symlink("../outside", root_ / "out_dir");
    fs::create_symlink("sub/a.txt", root_ / "in_link");
    // Neither dangling target exists yet: creating through the first would make a file outside the
    // root, through the second one in sub.
    fs::create_symlink(base_ / "outside" / "new.txt", root_ / "dangling_out");
    fs::create_symlink("sub/later.txt", root_ / "dangling_in");
    // The two links name each other, so following either would never end without a limit on links.
    fs::create_symlink("loop_b", root_ / "loop_a");
    fs::create_symlink("loop_a", root_ / "loop_b");
    // "sub2" resolves to "sub" through a link, so "sub2/../.." must not escape lexically.
    fs::create_symlink("sub", root_ / "sub2");
  }
  void TearDown() override { fs::remove_all(base_); }

  fs::path base_, root_;
};

// A climb above the root is dropped here, not refused: "../../etc/passwd" becomes etc/passwd below
// the root. Lookup refuses such a climb instead.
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
  // web2 begins with the letters of web but is another component; a plain prefix test would let it
  // through.
  EXPECT_FALSE(Within("/srv/web", "/srv/web2"));
  EXPECT_FALSE(Within("/srv/web", "/srv"));
  // The root has the single component "/", which is also the first of "/etc", so one match decides
  // it.
  EXPECT_TRUE(Within("/", "/etc"));
}

// The inode a path names on disk (following links), to compare with what the guard opened.
ino_t inodeOf(const fs::path& p) {
  struct stat st {};
  // A failed stat gives 0, so a wrong expected path shows up as a mismatch of inodes.
  if (::stat(p.c_str(), &st) != 0) return 0;
  return st.st_ino;
}

// Reads until the end of the file. A read error ends the loop in the same way, so the caller then
// sees a shorter text.
std::string readAll(int fd) {
  std::string out;
  char buf[256];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
  return out;
}

TEST_F(FsGuardTest, LookupStaysBeneathTheRoot) {
  // The target is made canonical because the temporary directory may itself be reached through
  // links, and an absolute target counts as inside only below the root's resolved location.
  fs::create_symlink(fs::canonical(root_) / "sub", root_ / "abs_in");  // absolute, inside
  fs::create_symlink("sub/..", root_ / "up_in");                        // ends at the root
  auto root = Root::Open(root_);
  ASSERT_TRUE(root) << root.error().Message();
  // The row with a NUL passes its length, 14, to the string; without it the text would end at
  // "sub/a.txt" and name a file that exists.
  struct Case {
    std::string rel;
    std::string want;  // path below root_ that the entry is; "" when refused
    Error err;         // the refusal's sentinel, when known
  } cases[] = {
      {"", ".", {}},
      {".", ".", {}},
      {"sub/a.txt", "sub/a.txt", {}},
      {"sub/../sub/a.txt", "sub/a.txt", {}},
      {"sub//./a.txt", "sub/a.txt", {}},
      {"in_link", "sub/a.txt", {}},
      {"sub2/a.txt", "sub/a.txt", {}},
      {"abs_in/a.txt", "sub/a.txt", {}},
      {"up_in/sub/a.txt", "sub/a.txt", {}},
      {"up_in", ".", {}},
      {"..", "", ErrOutsideRoot},
      {"../outside/secret.txt", "", ErrOutsideRoot},
      {"sub/../../outside/secret.txt", "", ErrOutsideRoot},
      {"/etc/passwd", "", ErrOutsideRoot},
      {"out_abs", "", ErrOutsideRoot},
      {"out_dir", "", ErrOutsideRoot},
      {"out_dir/secret.txt", "", ErrOutsideRoot},
      {"dangling_out", "", ErrOutsideRoot},
      {"sub2/../../outside/secret.txt", "", ErrOutsideRoot},
      {std::string("sub/a.txt\0.png", 14), "", ErrInvalidPath},
      {"loop_a", "", {}},
      {"sub/a.txt/x", "", {}},
      {"missing/x", "", {}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.rel);
    auto got = root->Lookup(tc.rel, Links::kFollow);
    if (tc.want.empty()) {
      ASSERT_FALSE(got);
      // Refused rows without a sentinel are the operating system's refusals: a link loop, a file
      // used as a folder and a missing earlier folder. They need an OSError on the chain, whatever
      // its number.
      if (tc.err) {
        EXPECT_TRUE(errors::Is(got.error(), tc.err)) << got.error().Message();
      } else {
        EXPECT_NE(errors::As<OSError>(got.error()), nullptr) << got.error().Message();
      }
      continue;
    }
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_TRUE(got->Exists);
    // Inodes are compared, not names, because several spellings must reach one file: "in_link",
    // "sub2/a.txt" and "abs_in/a.txt" all end at sub/a.txt.
    EXPECT_EQ(got->Stat.st_ino, inodeOf(root_ / tc.want));
    // up_in reaches the root through its target "sub/..", and must be recognised as the root just
    // as "" and "." are.
    EXPECT_EQ(got->IsRoot, tc.want == ".");
  }
}

TEST_F(FsGuardTest, RootReachedThroughALinkAndARelativeRoot) {
  fs::create_symlink(root_, base_ / "root_link");
  auto linked = Root::Open(base_ / "root_link");
  ASSERT_TRUE(linked) << linked.error().Message();
  // Open resolves links in the directory it is given, so the root is known by where it really lies
  // and not as root_link.
  EXPECT_EQ(linked->Path(), fs::canonical(root_));
  auto file = linked->Lookup("sub/a.txt", Links::kFollow);
  ASSERT_TRUE(file) << file.error().Message();
  EXPECT_EQ(file->Stat.st_ino, inodeOf(root_ / "sub" / "a.txt"));
  // An absolute link into the root is read against the root's resolved location.
  fs::create_symlink(fs::canonical(root_) / "sub", root_ / "abs_sub");
  EXPECT_TRUE(linked->Lookup("abs_sub/a.txt", Links::kFollow));

  // The working directory is changed only around Open and put back before the lookup, so the
  // lookup succeeds only if the relative path was settled when Open ran.
  const fs::path old = fs::current_path();
  fs::current_path(base_);
  auto rel = Root::Open("root");
  fs::current_path(old);
  ASSERT_TRUE(rel) << rel.error().Message();
  auto in = rel->Lookup("in_link", Links::kFollow);
  ASSERT_TRUE(in) << in.error().Message();
  EXPECT_EQ(in->Stat.st_ino, inodeOf(root_ / "sub" / "a.txt"));

  auto missing = Root::Open(base_ / "nowhere");
  ASSERT_FALSE(missing);
  EXPECT_EQ(errors::As<OSError>(missing.error())->Errno, ENOENT);
}

TEST_F(FsGuardTest, LookupKeepsTheLastLinkOrAMissingName) {
  auto root = Root::Open(root_);
  ASSERT_TRUE(root);
  // With kKeepLast the link itself is the entry, so its target outside is no reason to refuse; the
  // same name with kFollow gives ErrOutsideRoot.
  auto link = root->Lookup("out_abs", Links::kKeepLast);
  ASSERT_TRUE(link) << link.error().Message();
  EXPECT_TRUE(S_ISLNK(link->Stat.st_mode));
  EXPECT_EQ(link->Name, "out_abs");

  // A link that stays inside may name a file still to be made.
  auto later = root->Lookup("dangling_in", Links::kFollow);
  ASSERT_TRUE(later) << later.error().Message();
  EXPECT_FALSE(later->Exists);
  // The name is that of the link's target, not of the link, so creating through this entry makes
  // the file that the link points to.
  EXPECT_EQ(later->Name, "later.txt");
}

TEST_F(FsGuardTest, OpenReadsOnlyRegularFilesAndFoldersWithoutBlocking) {
  // Nobody holds the other end of this pipe, so an ordinary blocking open for reading would wait
  // for a writer and hang the test.
  ASSERT_EQ(::mkfifo((root_ / "pipe").c_str(), 0600), 0);
  auto root = Root::Open(root_);
  ASSERT_TRUE(root);

  auto file = root->OpenFile("in_link", O_RDONLY);
  ASSERT_TRUE(file) << file.error().Message();
  EXPECT_EQ(readAll(file->get()), "a");

  auto dir = root->OpenFile("sub2", O_RDONLY);
  ASSERT_TRUE(dir) << dir.error().Message();
  // Linux reports O_DIRECTORY among the flags of a descriptor opened with it, which shows that the
  // folder was opened as one.
  EXPECT_EQ(::fcntl(dir->get(), F_GETFL) & O_DIRECTORY, O_DIRECTORY);

  for (int flags : {O_RDONLY, O_WRONLY, O_WRONLY | O_CREAT}) {
    auto pipe = root->OpenFile("pipe", flags, 0600);
    ASSERT_FALSE(pipe);
    EXPECT_TRUE(errors::Is(pipe.error(), ErrNotRegular)) << pipe.error().Message();
  }
  auto missing = root->OpenFile("sub/none.txt", O_RDONLY);
  ASSERT_FALSE(missing);
  EXPECT_EQ(errors::As<OSError>(missing.error())->Errno, ENOENT);
  auto folder_write = root->OpenFile("sub", O_WRONLY);
  ASSERT_FALSE(folder_write);
  // A folder can be opened, but only for reading, so asking to write gives EISDIR and not
  // ErrNotRegular.
  EXPECT_EQ(errors::As<OSError>(folder_write.error())->Errno, EISDIR);
}

TEST_F(FsGuardTest, CreatesOnlyInside) {
  auto root = Root::Open(root_);
  ASSERT_TRUE(root);
  // sub2 is a link to sub, so new and deeper are made in sub. MakeParents stops at the folders;
  // f.txt comes into being only with the O_CREAT below.
  auto e = root->MakeParents("sub2/new/deeper/f.txt", 0755);
  ASSERT_TRUE(e) << e.error().Message();
  auto fd = Root::OpenEntry(*e, O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_TRUE(fd) << fd.error().Message();
  ASSERT_EQ(::write(fd->get(), "x", 1), 1);
  EXPECT_TRUE(fs::is_regular_file(root_ / "sub" / "new" / "deeper" / "f.txt"));

  // Through the dangling link inside, the file it names is made.
  auto later = root->OpenFile("dangling_in", O_WRONLY | O_CREAT, 0600);
  ASSERT_TRUE(later) << later.error().Message();
  EXPECT_TRUE(fs::exists(root_ / "sub" / "later.txt"));

  // The first path leaves the root by its last component, the other two by an earlier one. The
  // refusal must come before anything is made, which the two checks after the loop confirm.
  for (std::string rel : {"dangling_out", "out_dir/new.txt", "out_dir/x/y.txt"}) {
    SCOPED_TRACE(rel);
    auto made = root->MakeParents(rel, 0755);
    ASSERT_FALSE(made);
    EXPECT_TRUE(errors::Is(made.error(), ErrOutsideRoot)) << made.error().Message();
  }
  EXPECT_FALSE(fs::exists(base_ / "outside" / "new.txt"));
  EXPECT_FALSE(fs::exists(base_ / "outside" / "x"));
}

// The folders MakeParents makes go to the owner named; those that were there keep theirs.
TEST_F(FsGuardTest, MadeFoldersGoToTheOwnerNamed) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root gives folders to another user";
  auto root = Root::Open(root_);
  ASSERT_TRUE(root);
  // The id only has to differ from 0: sub was made by SetUp as root and must still read 0, while
  // the two new folders must read 65534.
  const Owner owner{65534, 65534};
  auto e = root->MakeParents("sub/new/deeper/f.txt", 0755, &owner);
  ASSERT_TRUE(e) << e.error().Message();
  auto ownerOf = [](const fs::path& p) {
    struct stat st {};
    // A failed lstat gives the largest uid_t, which matches neither expected owner.
    return ::lstat(p.c_str(), &st) == 0 ? st.st_uid : static_cast<uid_t>(-1);
  };
  EXPECT_EQ(ownerOf(root_ / "sub"), 0U);
  EXPECT_EQ(ownerOf(root_ / "sub" / "new"), 65534U);
  EXPECT_EQ(ownerOf(root_ / "sub" / "new" / "deeper"), 65534U);
}

TEST_F(FsGuardTest, SubdirIsARealFolderBelowTheRoot) {
  auto root = Root::Open(root_);
  ASSERT_TRUE(root);

  // Made on first use with the bits asked for, found again afterwards.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  // The umask can be read only by setting it, hence the pair of calls above that puts it straight
  // back.
  auto made = root->Subdir("yeni", 0700);
  ASSERT_TRUE(made) << made.error().Message();
  struct stat st {};
  ASSERT_EQ(::stat((root_ / "yeni").c_str(), &st), 0);
  // The expected bits follow the umask in force: 022 leaves 0700 whole, while 0277 would leave
  // 0500.
  EXPECT_EQ(st.st_mode & 0777, 0700 & ~mask);
  EXPECT_EQ(made->Path(), fs::canonical(root_) / "yeni");
  auto again = root->Subdir("sub", 0700);
  ASSERT_TRUE(again) << again.error().Message();
  auto file = again->OpenFile("a.txt", O_RDONLY);
  EXPECT_TRUE(file) << file.error().Message();

  // The new root holds what lies beside it out, links included.
  fs::create_symlink("../in_link", root_ / "sub" / "up");
  // The link up leads to in_link, which lies inside the outer root but beside sub. With sub as the
  // root the boundary has moved, so it is refused.
  for (std::string rel : {"../in_link", "up"}) {
    auto out = again->Lookup(rel, Links::kFollow);
    ASSERT_FALSE(out) << rel;
    EXPECT_TRUE(errors::Is(out.error(), ErrOutsideRoot)) << rel;
  }

  // The last name is given its length, 3, so that the NUL and the b after it stay part of it.
  struct Case {
    std::string name;
    Error want;
  } cases[] = {
      {"sub2", ErrOutsideRoot},     // a link, though it stays inside
      {"out_dir", ErrOutsideRoot},  // a link that leads out
      {"", ErrInvalidPath},
      {".", ErrInvalidPath},
      {"..", ErrInvalidPath},
      {"sub/x", ErrInvalidPath},
      {std::string("a\0b", 3), ErrInvalidPath},
  };
  for (const Case& c : cases) {
    auto got = root->Subdir(c.name, 0700);
    ASSERT_FALSE(got) << c.name;
    EXPECT_TRUE(errors::Is(got.error(), c.want)) << c.name << ": " << got.error().Message();
  }
  EXPECT_FALSE(fs::exists(base_ / "outside" / "sub"));
  // in_link leads to a file, yet the error is ErrOutsideRoot and not ENOTDIR: the link is refused
  // as a link, whatever it names.
  auto not_dir = root->Subdir("in_link", 0700);
  ASSERT_FALSE(not_dir);
  EXPECT_TRUE(errors::Is(not_dir.error(), ErrOutsideRoot));
  std::ofstream(root_ / "plain") << "p";
  auto plain = root->Subdir("plain", 0700);
  ASSERT_FALSE(plain);
  // Asserted first, because the next line dereferences the pointer and As gives null when no
  // OSError is on the chain.
  ASSERT_NE(errors::As<OSError>(plain.error()), nullptr);
  EXPECT_EQ(errors::As<OSError>(plain.error())->Errno, ENOTDIR);
}

TEST_F(FsGuardTest, TruncatesOnlyRegularFiles) {
  auto root = Root::Open(root_);
  ASSERT_TRUE(root);
  auto fd = root->OpenFile("in_link", O_WRONLY | O_TRUNC);
  ASSERT_TRUE(fd) << fd.error().Message();
  // Read from the file and not the link: the one byte SetUp wrote is gone, so the truncation
  // reached the target.
  EXPECT_EQ(fs::file_size(root_ / "sub" / "a.txt"), 0u);
}

TEST_F(FsGuardTest, RemovesLinksNotTheirTargets) {
  fs::create_directories(root_ / "tree" / "inner");
  // A recursive removal that followed this link would delete secret.txt, which is looked for once
  // the tree is gone.
  fs::create_symlink(base_ / "outside", root_ / "tree" / "inner" / "out");
  std::ofstream(root_ / "tree" / "inner" / "f.txt") << "f";
  auto root = Root::Open(root_);
  ASSERT_TRUE(root);

  auto link = root->Lookup("out_dir", Links::kKeepLast);
  ASSERT_TRUE(link);
  // Remove returns an Error, so false means that it succeeded.
  EXPECT_FALSE(Root::Remove(*link, false));
  // symlink_status looks at the link itself. A plain exists would follow it to the outside folder,
  // which is still there, if the link had not been removed.
  EXPECT_FALSE(fs::exists(fs::symlink_status(root_ / "out_dir")));

  auto tree = root->Lookup("tree", Links::kKeepLast);
  ASSERT_TRUE(tree);
  // The refused attempt must leave the tree whole; the same entry then serves the recursive
  // removal, so one lookup is enough for both.
  Error not_empty = Root::Remove(*tree, false);
  ASSERT_TRUE(not_empty);
  EXPECT_EQ(errors::As<OSError>(not_empty)->Errno, ENOTEMPTY);
  EXPECT_FALSE(Root::Remove(*tree, true));
  EXPECT_FALSE(fs::exists(root_ / "tree"));
  EXPECT_TRUE(fs::exists(base_ / "outside" / "secret.txt"));

  auto self = root->Lookup(".", Links::kKeepLast);
  ASSERT_TRUE(self);
  // Asking for a recursive removal makes no difference for the root: it is refused, and the
  // directory must still be there afterwards.
  EXPECT_TRUE(errors::Is(Root::Remove(*self, true), ErrOutsideRoot));
  EXPECT_TRUE(fs::exists(root_));
}

}  // namespace
}  // namespace kuvo::fsguard
