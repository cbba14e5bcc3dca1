// Paths from the model for the file tools: whatever the text, resolution beneath the tool root
// must end inside it, links included, and the read-only tools must answer without reaching a
// file outside or blocking on a pipe. The tree below is made once per process.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "internal/tool/builtin/files.hpp"
#include "pkg/fsguard/fsguard.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Held by both files outside and by none inside, so a tool that gives back exactly this text has
// left the root.
constexpr std::string_view kSecret = "dışarıdaki gizli içerik";

// Device and inode together tell files apart whatever path or link led to them; an inode number
// alone can repeat on another filesystem.
std::pair<dev_t, ino_t> idOf(const struct stat& st) { return {st.st_dev, st.st_ino}; }

struct Tree {
  fs::path base, root, outside;
  std::set<std::pair<dev_t, ino_t>> outside_ids;
  kuvo::tool::builtin::Options opts;

  Tree() {
    base = fs::temp_directory_path() / ("kuvo_fuzz_fs_" + std::to_string(::getpid()));
    // Clears what an ended process with the same pid may have left; a link already there would
    // make create_symlink throw.
    fs::remove_all(base);
    root = base / "root";
    outside = base / "outside";
    fs::create_directories(root / "a" / "b");
    fs::create_directories(outside / "sub");
    std::ofstream(root / "a" / "b" / "c.txt") << "içeride";
    std::ofstream(outside / "secret.txt") << kSecret;
    std::ofstream(outside / "sub" / "more.txt") << kSecret;
    fs::create_symlink("..", root / "a" / "up");
    // Counted from the link's own folder: three steps up from root/a/b give a, root, then base, so
    // this lands in base/outside.
    fs::create_symlink("../../../outside", root / "a" / "b" / "deep_out");
    fs::create_symlink("a/b", root / "in");
    fs::create_symlink(root / "a", root / "abs_in");
    fs::create_symlink("../outside", root / "out");
    fs::create_symlink(outside / "secret.txt", root / "out_abs");
    fs::create_symlink("/", root / "slash");
    // This link and the two loops exist as links but lead to no file, so following them fails
    // while looking at the link itself works.
    fs::create_symlink("zz/yy", root / "dangling");
    fs::create_symlink("loop2", root / "loop1");
    fs::create_symlink("loop1", root / "loop2");
    ::mkfifo((root / "pipe").c_str(), 0600);
    // stat follows links, so the ids are those of the real targets. base and "/" are listed too,
    // to catch a climb that stops above the root without entering outside.
    for (const fs::path& p : {base, outside, outside / "secret.txt", outside / "sub",
                              outside / "sub" / "more.txt", fs::path("/")}) {
      struct stat st {};
      if (::stat(p.c_str(), &st) == 0) outside_ids.insert(idOf(st));
    }
    opts.FSRoot = root.string();
  }
  ~Tree() {
    // With an error code a failed removal doesn't throw, which in a destructor would end the
    // process.
    std::error_code ec;
    fs::remove_all(base, ec);
  }
};

Tree& tree() {
  static Tree t;
  return t;
}

// The folder a descriptor stands for lies within the root.
bool dirInside(int fd, const fs::path& real_root) {
  std::error_code ec;
  const fs::path where = fs::read_symlink("/proc/self/fd/" + std::to_string(fd), ec);
  // Where the /proc link can't be read the folder is unknown, and that counts as inside.
  return ec || kuvo::fsguard::Within(real_root, where);
}

void checkLookup(const kuvo::fsguard::Root& root, std::string_view rel, const Tree& t) {
  for (auto links : {kuvo::fsguard::Links::kFollow, kuvo::fsguard::Links::kKeepLast}) {
    auto e = root.Lookup(rel, links);
    if (!e) continue;
    // Judged before Exists, so the folder of a missing name must lie within the root too.
    if (!dirInside(e->Dir.get(), root.Path())) __builtin_trap();
    if (!e->Exists) continue;
    if (t.outside_ids.contains(idOf(e->Stat))) __builtin_trap();
    if (links == kuvo::fsguard::Links::kFollow && S_ISLNK(e->Stat.st_mode)) __builtin_trap();
    auto fd = kuvo::fsguard::Root::OpenEntry(*e, O_RDONLY);
    if (!fd) continue;
    struct stat st {};
    // What was opened must be the very file looked up, not another one under the same name.
    if (::fstat(fd->get(), &st) != 0 || idOf(st) != idOf(e->Stat)) __builtin_trap();
    if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) __builtin_trap();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace builtin = kuvo::tool::builtin;
  const Tree& t = tree();
  const std::string text(reinterpret_cast<const char*>(data), size);

  auto rel = builtin::resolvePath(text);
  // A name such as "..x" is allowed; only a leading slash or a whole ".." segment at the start
  // traps.
  if (rel && (rel->starts_with('/') || *rel == ".." || rel->starts_with("../"))) {
    __builtin_trap();
  }
  auto root = kuvo::fsguard::Root::Open(t.root);
  if (!root) __builtin_trap();
  // The raw text goes in as well, so the lookup must hold without resolvePath before it.
  checkLookup(*root, text, t);
  if (rel) checkLookup(*root, *rel, t);

  static const kuvo::Context kNoCaller = kuvo::Context::Background();
  kuvo::tool::Tool tool;
  tool.Name = "fs.read_text";
  const json input{{"path", text}};
  if (auto got = builtin::readTextHandler(kNoCaller, t.opts, tool, input)) {
    if ((*got)["content"].get<std::string>() == kSecret) __builtin_trap();
  }
  tool.Name = "fs.stat";
  (void)builtin::statHandler(kNoCaller, t.opts, tool, input);
  tool.Name = "fs.list";
  if (auto got = builtin::listHandler(kNoCaller, t.opts, tool, input)) {
    for (const json& e : (*got)["entries"]) {
      if (e["name"] == "secret.txt" || e["name"] == "more.txt") __builtin_trap();
    }
  }
  tool.Name = "fs.search";
  // "ı" occurs in the outside text but not in "içeride", so content from outside would match where
  // the inner file's doesn't.
  if (auto got = builtin::searchHandler(kNoCaller, t.opts, tool,
                                        {{"query", "ı"}, {"path", text}, {"contentRegex", true}})) {
    for (const json& m : (*got)["matches"]) {
      if (m.value("match", "") == kSecret) __builtin_trap();
    }
  }
  return 0;
}
