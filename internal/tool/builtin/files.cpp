/*
 * Answers the fs.* tool calls, reading, writing, deleting, describing, listing and searching files
 * under one root folder. A call starts in a bound handler, which asks withoutAccount for a
 * refusal, cleans the requested path with resolvePath, opens the root or the caller's own folder
 * in it through callRoot, and from then on works on entries and descriptors obtained from that
 * root. The order matters: the text checks come before the disk is touched, and the two changing
 * tools call BeginChange before they alter the tree. A search keeps its counters and rows in one
 * SearchState that its recursive walk shares. Failures become messages carrying the tool's name,
 * with baseErr supplying the cause.
 */
#include "internal/tool/builtin/files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <ctime>
#include <filesystem>
#include <functional>
#include <memory>

#include <re2/re2.h>

#include "internal/tool/builtin/exec_launch.hpp"
#include "internal/tool/builtin/make_def.hpp"
#include "pkg/digest/digest.hpp"
#include "pkg/fsguard/fsguard.hpp"
#include "pkg/oserr/oserr.hpp"
#include "pkg/text/text.hpp"
#include "pkg/unicode/unicode.hpp"

namespace kuvo::tool::builtin {

namespace {

using nlohmann::json;
using fsguard::Links;
using fsguard::Root;
using fsguard::UniqueFd;

// Shown both when the path text is refused by resolvePath and when a lookup reports leaving the
// root; %q takes the path as the caller wrote it.
constexpr std::string_view kOutside = "yol kök dışına çıkıyor: %q";
// The two kinds that stat and list report. Whatever is not a folder counts as kKindFile, so a
// socket or an unfollowed link does too.
constexpr std::string_view kKindDir = "klasör";
constexpr std::string_view kKindFile = "dosya";
// Folders of a search whose descriptors stay open while the walk is below them; deeper ones are
// opened again from the root, so a deep tree cannot use up the process's descriptors.
constexpr int kSearchHeldDepth = 64;

// Gives 0 for an error that carries no OSError, so a comparison with ENOENT is simply false for
// it.
int errnoOf(const Error& err) {
  const auto* os = errors::As<fsguard::OSError>(err);
  return os ? os->Errno : 0;
}

// Handlers ask this before they fall back to baseErr, so an invalid path and one that leaves the
// root get the same answer.
bool outside(const Error& err) {
  return errors::Is(err, fsguard::ErrOutsideRoot) || errors::Is(err, fsguard::ErrInvalidPath);
}

// Goes by the wording of baseErr in English or Turkish, not by the number. If that wording
// changes, deleteHandler loses its hint about recursive=true and gives the general failure
// instead.
bool isNotEmpty(const Error& err) {
  const std::string text = unicode::ToLower(baseErr(err));
  return text.find("not empty") != std::string::npos ||
         text.find("dizin boş değil") != std::string::npos;
}

// Only a JSON true counts. A missing key, the string "true" or the number 1 all give false, so a
// destructive option such as recursive is never switched on by a loosely typed value.
bool inputBool(const json& input, std::string_view key) {
  auto it = input.find(std::string(key));
  return it != input.end() && it->is_boolean() && it->get<bool>();
}

// Keeps just the text of inputString's pair; the handlers judge the text itself, as resolvePath
// does when it refuses an empty path.
std::string inputText(const json& input, std::string_view key) {
  return inputString(input, key).first;
}

// Formats in UTC and drops the nanoseconds; the text has no zone mark. tv_sec = 0 gives
// "1970-01-01 00:00:00" with seconds and "1970-01-01 00:00" without.
std::string utcText(const struct timespec& ts, bool seconds) {
  const std::time_t t = ts.tv_sec;
  struct tm tm {};
  ::gmtime_r(&t, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, seconds ? "%Y-%m-%d %H:%M:%S" : "%Y-%m-%d %H:%M", &tm);
  return buf;
}

bool isDir(const struct stat& st) { return S_ISDIR(st.st_mode); }

// True for an empty view as well, so accountFolder checks the length first.
bool isLowerHex(std::string_view s) {
  return std::all_of(s.begin(), s.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// Reads the rest of fd, at most limit + 1 bytes, so a file that grew shows as too long.
kuvo::Result<std::string> readCapped(int fd, std::int64_t limit) {
  std::string out;
  // One byte over the limit is enough to prove the excess without reading on: with limit 10 and a
  // file of 25 bytes, 11 bytes come back and the caller sees 11 > 10.
  const std::size_t want = static_cast<std::size_t>(limit) + 1;
  char buf[65536];
  while (out.size() < want) {
    const std::size_t n = std::min(sizeof buf, want - out.size());
    const ssize_t got = ::read(fd, buf, n);
    if (got < 0) {
      // A signal may interrupt the read before any byte arrives; that is no failure, so the same
      // read is tried again.
      if (errno == EINTR) continue;
      return kuvo::Fail(errors::Typed(fsguard::OSError{errno}, oserr::ErrnoText(errno)));
    }
    if (got == 0) break;
    out.append(buf, static_cast<std::size_t>(got));
  }
  return out;
}

// A whole small text file: regular, at most limit bytes, valid UTF-8; nothing otherwise.
std::optional<std::string> readSmall(kuvo::Result<UniqueFd> fd, std::int64_t limit) {
  // Taking the Result lets callers pass an open straight in; a failed open ends as "no text", just
  // like a file of the wrong sort.
  if (!fd) return std::nullopt;
  struct stat st {};
  // The check is made on the open descriptor, so it speaks of the very file that is read next.
  // Testing st_size here spares reading a big file, and the length is tested again afterwards
  // because the file may have grown in between.
  if (::fstat(fd->get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > limit) {
    return std::nullopt;
  }
  auto body = readCapped(fd->get(), limit);
  if (!body || static_cast<std::int64_t>(body->size()) > limit || !unicode::ValidUTF8(*body)) {
    return std::nullopt;
  }
  return std::move(*body);
}

// The entries of an open folder in name order, without "." and "..".
std::vector<std::string> entryNames(UniqueFd dir) {
  std::vector<std::string> names;
  // Takes the descriptor over only when it succeeds. On failure dir still owns it and closes it,
  // and the folder looks empty to the caller.
  DIR* d = ::fdopendir(dir.get());
  if (d == nullptr) return names;
  // Without the release both dir and closedir would close the same number, which by then might
  // belong to another open file.
  dir.release();  // owned by d now
  while (const dirent* ent = ::readdir(d)) {
    const std::string_view n = ent->d_name;
    // The name is copied because the next readdir may overwrite the entry it points into.
    if (n != "." && n != "..") names.emplace_back(n);
  }
  ::closedir(d);
  // Byte order, so "B" comes before "a". It makes a search visit entries in a repeatable order and
  // settles the ties of the stable sort in listHandler.
  std::sort(names.begin(), names.end());
  return names;
}

// Keeps paths under the root free of a leading "./": "." and "a.txt" give "a.txt", "notlar" and
// "plan.txt" give "notlar/plan.txt".
std::string joinRel(const std::string& dir, const std::string& name) {
  return dir == "." ? name : dir + "/" + name;
}

// ---- definitions ----

DefParts fileParts(std::string name, std::string title, std::string description,
                   std::string_view risk, std::int64_t timeout, std::string permission,
                   std::string ui, json input, json output) {
  // Designated initialisers have to follow the order in which DefParts declares its fields. Each
  // tool built here gets exactly one permission and the tag "fs".
  return {.Name = std::move(name),
          .Title = std::move(title),
          .Description = std::move(description),
          .UI = std::move(ui),
          .Risk = risk,
          .TimeoutMs = timeout,
          .Permissions = {std::move(permission)},
          .Tags = {"fs"},
          .Input = std::move(input),
          .Output = std::move(output)};
}

json prop(std::string_view type, std::string_view description) {
  return json{{"type", type}, {"description", description}};
}

using FileHandler = kuvo::Result<json> (*)(const Context&, const Options&, const tool::Tool&,
                                           const json&);

// The options are captured by copy, so the handler stays usable after the caller's Options are
// gone. Each call passes that copy on by reference.
tool::Handler bind(const Options& o, FileHandler h) {
  return [o, h](const Context& ctx, const tool::Tool& t, const json& input) {
    return h(ctx, o, t, input);
  };
}

// ---- search ----

struct SearchState {
  // This reference and root are borrowed from the running searchHandler call, so a SearchState
  // must not outlive it.
  const Options& opts;
  const Root& root;
  // In a content search this is the expression's own text, folded, and names are still compared
  // with it as plain text.
  std::string pattern;                // name pattern, text::FoldCase'd
  // Borrowed from the unique_ptr in searchHandler. Null means that only names are compared and no
  // file is opened.
  const RE2* content = nullptr;       // set when the query is a content expression
  std::int64_t limit = 0;
  // Entries looked at so far, folders and the starting point included. It bounds the work even
  // when nothing matches.
  std::int64_t visits = 0;
  // Set when the walk stops early, by the row limit or the visit limit, and turned into a closing
  // notice row by searchHandler.
  bool cut = false;
  json rows = json::array();
};

// Without st the row has only path and name. The path is relative to the root, so it can be given
// to the other tools.
json matchRow(const std::string& rel, const std::string& name, const struct stat* st) {
  json row{{"path", rel}, {"name", name}};
  if (st != nullptr) {
    row["size"] = static_cast<std::int64_t>(st->st_size);
    row["modified"] = utcText(st->st_mtim, false);
  }
  return row;
}

// The first line of the file that the expression matches: its number and its text.
std::optional<std::pair<std::int64_t, std::string>> firstMatchingLine(const std::string& body,
                                                                      const RE2& re) {
  std::int64_t n = 0;
  std::size_t start = 0;
  for (;;) {
    ++n;
    // The last line has no newline: end is npos and the rest of the body is taken. A body that
    // ends in a newline has one more, empty line, which is tested too.
    const std::size_t end = body.find('\n', start);
    const std::string_view line =
        std::string_view(body).substr(start, end == std::string::npos ? end : end - start);
    // The match may lie anywhere in the line, and it is tried before trimming, so leading spaces
    // or a '\r' count for the expression. Trimming and the cut at 200 bytes affect only the text
    // shown.
    if (RE2::PartialMatch(line, re)) {
      return std::make_pair(n, cap(unicode::TrimSpace(line), 200));
    }
    if (end == std::string::npos) return std::nullopt;
    start = end + 1;
  }
}

// Visits one entry that is not a folder. parent is the open folder holding it, or -1 when the
// walk no longer holds one. False when the walk must stop.
bool visitFile(SearchState& s, int parent, const std::string& rel, const std::string& name,
               const struct stat& st) {
  json row;
  // Any case of a Turkish name: "IŞIK.txt" is found by "ışık".
  if (text::FoldCase(name).find(s.pattern) != std::string::npos) {
    row = matchRow(rel, name, &st);
    if (s.content != nullptr) {
      row["line"] = 0;
      row["match"] = "";
    }
  } else if (s.content != nullptr) {
    std::optional<std::string> body;
    if (S_ISREG(st.st_mode) && parent >= 0) {
      fsguard::Entry e;
      // The entry owns its Dir and closes it, while parent is still needed for the remaining names
      // of the folder, so the entry gets a duplicate.
      e.Dir = UniqueFd(::fcntl(parent, F_DUPFD_CLOEXEC, 0));
      e.Name = name;
      e.Exists = true;
      e.Stat = st;
      body = readSmall(Root::OpenEntry(e, O_RDONLY), s.opts.maxRead());
    } else if (S_ISREG(st.st_mode) || S_ISLNK(st.st_mode)) {
      // A link is read only where it leads inside the root.
      body = readSmall(s.root.OpenFile(rel, O_RDONLY), s.opts.maxRead());
    }
    // Binary, oversized, unreadable or special files yield no body. They are passed over and the
    // search goes on.
    if (!body) return true;
    auto hit = firstMatchingLine(*body, *s.content);
    if (!hit) return true;
    row = matchRow(rel, name, &st);
    row["line"] = hit->first;
    row["match"] = std::move(hit->second);
  } else {
    return true;
  }
  // Tested only once a further match is in hand, so cut means that something was really left out.
  // With limit 2, exactly two matches leave cut false; the third sets it and is not stored.
  if (static_cast<std::int64_t>(s.rows.size()) >= s.limit) {
    s.cut = true;
    return false;
  }
  s.rows.push_back(std::move(row));
  return true;
}

// The information of the entry name of the folder held open (or, deeper down, found again
// from the root at rel), without following a link.
bool statChild(const SearchState& s, const UniqueFd& held, const std::string& name,
               const std::string& rel, struct stat& st) {
  // Not following links means that a link to a folder is no folder for walkDir. The walk does not
  // descend into it and so cannot run in circles through links.
  if (held) return ::fstatat(held.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
  auto e = s.root.Lookup(rel, Links::kKeepLast);
  if (!e || !e->Exists) return false;
  st = e->Stat;
  return true;
}

kuvo::Result<UniqueFd> openChildDir(const SearchState& s, const UniqueFd& held,
                                    const std::string& name, const std::string& rel) {
  if (!held) return s.root.OpenFile(rel, O_RDONLY);
  // O_NOFOLLOW and O_DIRECTORY make the open fail if the folder was replaced by a link or a file
  // after statChild looked at it.
  const int fd =
      ::openat(held.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return kuvo::Fail(errors::Typed(fsguard::OSError{errno}, "open " + rel));
  return UniqueFd(fd);
}

// Walks the folder dir (open, at rel) after it has been counted. False when the walk must stop.
bool walkDir(SearchState& s, UniqueFd dir, const std::string& rel, int depth) {
  UniqueFd held;
  // entryNames consumes dir, so a duplicate is kept for reaching the children by name. Depths 0 to
  // 63 hold one; from depth 64 on held stays empty and children are found again from the root. A
  // failed duplicate takes the same way.
  if (depth < kSearchHeldDepth) held = UniqueFd(::fcntl(dir.get(), F_DUPFD_CLOEXEC, 0));
  for (const std::string& name : entryNames(std::move(dir))) {
    const std::string child = joinRel(rel, name);
    struct stat st {};
    // The entry may have vanished since the names were read; it is skipped and not counted.
    if (!statChild(s, held, name, child, st)) continue;
    // Counted before the entry is used, so the one that goes over the maximum is neither matched
    // nor entered.
    if (++s.visits > kSearchMaxVisits) {
      s.cut = true;
      return false;
    }
    if (isDir(st)) {
      auto sub = openChildDir(s, held, name, child);
      // A folder that cannot be opened is passed over, while false from below is handed up through
      // all levels to end the whole walk. Folders themselves make no row; only visitFile adds
      // rows.
      if (sub && !walkDir(s, std::move(*sub), child, depth + 1)) return false;
      continue;
    }
    if (!visitFile(s, held ? held.get() : -1, child, name, st)) return false;
  }
  return true;
}

}  // namespace

// The order sets the priority: an operating system error is named by its number first, then the
// guard's own errors get fixed texts, and anything else keeps its own message.
std::string baseErr(const Error& err) {
  if (const auto* os = errors::As<fsguard::OSError>(err)) return oserr::ErrnoText(os->Errno);
  if (errors::Is(err, fsguard::ErrNotRegular)) return "düzenli dosya ya da klasör değil";
  if (errors::Is(err, fsguard::ErrInvalidPath)) return oserr::ErrnoText(EINVAL);
  return err.Message();
}

namespace {

// Reads from the tool's configuration, not from the call's input, so the arguments of a call
// cannot choose the account. A missing key, a value that is no string and one of blanks alone all
// end as "", which means no caller.
std::string callerKey(const tool::Tool& t, const char* key) {
  if (!t.Config.is_object()) return "";
  auto it = t.Config.find(key);
  if (it == t.Config.end() || !it->is_string()) return "";
  return unicode::TrimSpace(it->get<std::string>());
}

}  // namespace

std::string callerOf(const tool::Tool& t) { return callerKey(t, "userId"); }

std::string addressGroupOf(const tool::Tool& t) { return callerKey(t, "addressGroup"); }

// Turns an id into a single folder name. "usr_" with 24 lower-case hex digits, 28 characters in
// all, is kept as it is; any other id, say one with a slash or "..", becomes "id_" and the hex of
// the first 16 digest bytes. The differing prefixes keep the two forms from meeting.
std::string accountFolder(std::string_view user_id) {
  constexpr std::string_view kPrefix = "usr_";
  if (user_id.size() == kPrefix.size() + 24 && user_id.starts_with(kPrefix) &&
      isLowerHex(user_id.substr(kPrefix.size()))) {
    return std::string(user_id);
  }
  const digest::SHA256Sum sum = digest::SHA256(user_id);
  return "id_" + digest::Hex(sum.data(), 16);
}

// Nothing means the call may go on. Every handler asks this first, so a call without a user gets a
// clear message instead of the general one that callRoot's error would lead to.
std::optional<Error> withoutAccount(const Options& o, const tool::Tool& t) {
  if (!o.AccountFolders || !callerOf(t).empty()) return std::nullopt;
  return Fail(t.Name, "hesaplar açıkken bu araç yalnızca bir kullanıcı adına çalışır");
}

// Without account folders this is the shared root; with them it is the user's folder inside
// kAccountsFolder, so the same relative path means different files for different users. An error
// from opening the root is returned unchanged, because handlers look for ENOENT in it.
kuvo::Result<Root> callRoot(const Options& o, const tool::Tool& t) {
  auto root = Root::Open(o.fsRoot());
  if (!root || !o.AccountFolders) return root;
  const std::string user = callerOf(t);
  if (user.empty()) return kuvo::Fail(fsguard::ErrOutsideRoot);
  auto accounts = root->Subdir(kAccountsFolder, 0700);
  if (!accounts) return accounts;
  return accounts->Subdir(accountFolder(user), 0700);
}

// Refuses empty and absolute paths, and those that still climb after cleaning. The climb is tested
// after cleanPath because ".." may stand in the middle of the request. A link may still lead out,
// which handlers learn from the error of the lookup.
std::optional<std::string> resolvePath(std::string_view requested) {
  const std::string p = unicode::TrimSpace(requested);
  if (p.empty() || p[0] == '/') return std::nullopt;
  std::string clean = cleanPath(p);
  // The slash in "../" matters: a plain name such as "..notlar" only looks like a climb and stays
  // allowed.
  if (clean == ".." || clean.starts_with("../")) return std::nullopt;
  return clean;
}

std::optional<std::int64_t> toInt(const json& value) {
  // Has to come before is_number_integer, which is true for unsigned values as well; a value above
  // INT64_MAX would turn negative there instead of being held at the maximum.
  if (value.is_number_unsigned()) {
    const auto u = value.get<std::uint64_t>();
    return u > static_cast<std::uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<std::int64_t>(u);
  }
  if (value.is_number_integer()) return value.get<std::int64_t>();
  if (value.is_number_float()) {
    // Fractions are cut toward zero: 2.9 gives 2 and -2.9 gives -2.
    const double d = std::trunc(value.get<double>());
    if (std::isnan(d)) return std::nullopt;
    // INT64_MAX has no exact double, so the comparison is with 2^63, the first value that no
    // longer fits. -2^63 fits exactly, hence the strict comparison below. Casting a double outside
    // this range would be undefined.
    if (d >= 9223372036854775808.0) return INT64_MAX;
    if (d < -9223372036854775808.0) return INT64_MIN;
    return static_cast<std::int64_t>(d);
  }
  return std::nullopt;
}

// n counts bytes, and the mark is added on top of them: cap("abcdef", 4) gives
// "abcd...(kısaltıldı)". Text of exactly n bytes is left whole.
std::string cap(std::string_view text, std::size_t n) {
  if (n >= text.size()) return std::string(text);
  return std::string(text.substr(0, n)) + "...(kısaltıldı)";
}

kuvo::Result<json> readTextHandler(const Context&, const Options& o, const tool::Tool& t,
                                   const json& input) {
  if (auto refused = withoutAccount(o, t)) return kuvo::Fail(*refused);
  const std::string path = inputText(input, "path");
  const auto rel = resolvePath(path);
  if (!rel) return kuvo::Fail(Fail(t.Name, kOutside, path));
  auto root = callRoot(o, t);
  if (!root) return kuvo::Fail(Fail(t.Name, "dosya açılamadı: %s", baseErr(root.error())));
  auto e = root->Lookup(*rel, Links::kFollow);
  if (!e) {
    if (outside(e.error())) return kuvo::Fail(Fail(t.Name, kOutside, path));
    return kuvo::Fail(Fail(t.Name, "dosya açılamadı: %s", baseErr(e.error())));
  }
  // Only an existing folder is refused here. A missing file goes on to OpenEntry, whose error then
  // says what is wrong.
  if (e->Exists && isDir(e->Stat)) return kuvo::Fail(Fail(t.Name, "%q bir klasör", path));
  auto fd = Root::OpenEntry(*e, O_RDONLY);
  if (!fd) return kuvo::Fail(Fail(t.Name, "dosya açılamadı: %s", baseErr(fd.error())));
  struct stat st {};
  // The size is taken from the opened file, not from the earlier lookup, which may be out of date
  // by now.
  if (::fstat(fd->get(), &st) != 0) {
    return kuvo::Fail(Fail(t.Name, "dosya okunamadı: %s", oserr::ErrnoText(errno)));
  }
  const std::int64_t limit = o.maxRead();
  if (st.st_size > limit) {
    return kuvo::Fail(Fail(t.Name, "dosya çok büyük (%d bayt, sınır %d)",
                           static_cast<std::int64_t>(st.st_size), limit));
  }
  auto body = readCapped(fd->get(), limit);
  if (!body) return kuvo::Fail(Fail(t.Name, "içerik okunamadı: %s", baseErr(body.error())));
  if (static_cast<std::int64_t>(body->size()) > limit) {
    return kuvo::Fail(Fail(t.Name, "içerik sınırı aşıyor (%d bayt)", limit));
  }
  // The content goes into a JSON string, which has to be UTF-8; by default the library throws when
  // it writes out anything else.
  if (!unicode::ValidUTF8(*body)) {
    return kuvo::Fail(Fail(t.Name, "dosya metin değil (geçersiz UTF-8)"));
  }
  // Taken before the body is moved into the result, after which its size no longer tells anything.
  const auto bytes = static_cast<std::int64_t>(body->size());
  return json{{"path", path}, {"content", std::move(*body)}, {"bytes", bytes}};
}

kuvo::Result<json> writeTextHandler(const Context& ctx, const Options& o, const tool::Tool& t,
                                    const json& input) {
  if (auto refused = withoutAccount(o, t)) return kuvo::Fail(*refused);
  const std::string path = inputText(input, "path");
  const std::string content = inputText(input, "content");
  const bool append = inputBool(input, "append");
  const std::int64_t limit = o.maxWrite();
  const auto size = static_cast<std::int64_t>(content.size());
  // Too much content is refused before BeginChange and before any folder is made, so such a call
  // leaves no trace in the tree.
  if (size > limit) {
    return kuvo::Fail(Fail(t.Name, "içerik sınırı aşıyor (%d bayt, sınır %d)", size, limit));
  }
  const auto rel = resolvePath(path);
  if (!rel) return kuvo::Fail(Fail(t.Name, kOutside, path));
  // Everything below may change the tree (the folders made for the file, the file itself).
  if (Error gone = BeginChange(ctx)) return kuvo::Fail(gone);

  auto root = callRoot(o, t);
  // Only a missing root is repaired, and only once. Other errors, such as a lack of permission,
  // are reported as they are.
  if (!root && errnoOf(root.error()) == ENOENT) {
    // The root is one of the parents of the file.
    std::error_code ec;
    std::filesystem::create_directories(o.fsRoot(), ec);
    if (ec) return kuvo::Fail(Fail(t.Name, "klasör oluşturulamadı: %s", ec.message()));
    root = callRoot(o, t);
  }
  if (!root) return kuvo::Fail(Fail(t.Name, "klasör oluşturulamadı: %s", baseErr(root.error())));
  // A root server's programs run as a user of their own, which gets what is written here as it
  // is written, so a run has nothing to hand over below its folder.
  std::optional<fsguard::Owner> owner;
  // Without a separate program user, or with no program allowed to run, owner stays empty and
  // nothing is handed over.
  if (auto user = programUser(); user && !o.ExecAllowed.empty()) {
    owner = fsguard::Owner{user->uid, user->gid};
  }
  // Makes the missing folders above the file and returns the entry for the last name, which is
  // opened next.
  auto e = root->MakeParents(*rel, 0755, owner ? &*owner : nullptr);
  if (!e) {
    if (outside(e.error())) return kuvo::Fail(Fail(t.Name, kOutside, path));
    return kuvo::Fail(Fail(t.Name, "klasör oluşturulamadı: %s", baseErr(e.error())));
  }
  // O_TRUNC empties an existing file right at the open, so every refusal that should leave the old
  // content alone has to come before this line. The mode 0600 applies only to a file created here.
  auto fd = Root::OpenEntry(*e, O_WRONLY | O_CREAT | (append ? O_APPEND : O_TRUNC), 0600);
  if (!fd) return kuvo::Fail(Fail(t.Name, "dosya açılamadı: %s", baseErr(fd.error())));
  if (owner) handOverWritten(fd->get(), root->Fd(), {owner->uid, owner->gid});
  std::size_t done = 0;
  while (done < content.size()) {
    // write may take fewer bytes than it was given, so done moves on by what was taken: of 10
    // bytes, 6 may go first and the loop then sends the other 4. Empty content skips the loop and
    // still creates or empties the file.
    const ssize_t n = ::write(fd->get(), content.data() + done, content.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return kuvo::Fail(Fail(t.Name, "yazılamadı: %s", oserr::ErrnoText(errno)));
    }
    done += static_cast<std::size_t>(n);
  }
  // The bytes of this call's content; when appending, that is not the length of the whole file.
  return json{{"path", path}, {"bytes", size}};
}

kuvo::Result<json> deleteHandler(const Context& ctx, const Options& o, const tool::Tool& t,
                                 const json& input) {
  if (auto refused = withoutAccount(o, t)) return kuvo::Fail(*refused);
  const std::string path = inputText(input, "path");
  const bool recursive = inputBool(input, "recursive");
  const auto rel = resolvePath(path);
  if (!rel) return kuvo::Fail(Fail(t.Name, kOutside, path));
  // Catches a path that cleans to the root itself before anything is opened.
  if (*rel == ".") return kuvo::Fail(Fail(t.Name, "kök dizinin kendisi silinemez"));
  const json done{{"path", path}, {"deleted", true}};

  auto root = callRoot(o, t);
  if (!root) {
    // With recursive the wish is that nothing is left, so something already missing counts as
    // deleted. Without it the absence is reported as a failure.
    if (recursive && errnoOf(root.error()) == ENOENT) return done;
    return kuvo::Fail(Fail(t.Name, "silinemedi: %s", baseErr(root.error())));
  }
  // A link in the last place is kept as a link, so the link is removed and not what it points to.
  auto e = root->Lookup(*rel, Links::kKeepLast);
  if (!e) {
    if (outside(e.error())) return kuvo::Fail(Fail(t.Name, kOutside, path));
    if (recursive && errnoOf(e.error()) == ENOENT) return done;
    return kuvo::Fail(Fail(t.Name, "silinemedi: %s", baseErr(e.error())));
  }
  // The earlier check went by the text of the path; this one goes by where the lookup ended.
  if (e->IsRoot) return kuvo::Fail(Fail(t.Name, "kök dizinin kendisi silinemez"));
  // Placed after all refusals and directly before the removal, so a call that is turned down never
  // counts as a change.
  if (Error gone = BeginChange(ctx)) return kuvo::Fail(gone);
  if (Error err = Root::Remove(*e, recursive)) {
    // The hint makes sense only when recursive was not given; with it, the same error is reported
    // in the general form.
    if (!recursive && isNotEmpty(err)) {
      return kuvo::Fail(Fail(t.Name, "klasör boş değil; silmek için recursive=true gerekir"));
    }
    return kuvo::Fail(Fail(t.Name, "silinemedi: %s", baseErr(err)));
  }
  return done;
}

kuvo::Result<json> statHandler(const Context&, const Options& o, const tool::Tool& t,
                               const json& input) {
  if (auto refused = withoutAccount(o, t)) return kuvo::Fail(*refused);
  const std::string path = inputText(input, "path");
  const auto rel = resolvePath(path);
  if (!rel) return kuvo::Fail(Fail(t.Name, kOutside, path));
  const json missing{{"path", path}, {"exists", false}};
  auto root = callRoot(o, t);
  if (!root) {
    // A root that does not exist yet holds no file, so the answer is "exists": false and not an
    // error.
    if (errnoOf(root.error()) == ENOENT) return missing;
    return kuvo::Fail(Fail(t.Name, "dosya bilgisi alınamadı: %s", baseErr(root.error())));
  }
  // A link counts for what it points to, and only while that lies inside the root.
  auto e = root->Lookup(*rel, Links::kFollow);
  if (!e) {
    if (outside(e.error())) return kuvo::Fail(Fail(t.Name, kOutside, path));
    if (errnoOf(e.error()) == ENOENT) return missing;
    return kuvo::Fail(Fail(t.Name, "dosya bilgisi alınamadı: %s", baseErr(e.error())));
  }
  if (!e->Exists) return missing;
  return json{{"path", path},
              {"exists", true},
              {"kind", isDir(e->Stat) ? kKindDir : kKindFile},
              {"size", static_cast<std::int64_t>(e->Stat.st_size)},
              {"modified", utcText(e->Stat.st_mtim, true)}};
}

kuvo::Result<json> listHandler(const Context&, const Options& o, const tool::Tool& t,
                               const json& input) {
  if (auto refused = withoutAccount(o, t)) return kuvo::Fail(*refused);
  const std::string requested = inputText(input, "path");
  const std::string trimmed = unicode::TrimSpace(requested);
  // An absent or blank path means the root here, unlike in resolvePath, which refuses empty text;
  // that is why the blank case is sorted out first.
  std::string rel = ".";
  if (!trimmed.empty()) {
    auto r = resolvePath(requested);
    if (!r) return kuvo::Fail(Fail(t.Name, kOutside, requested));
    rel = std::move(*r);
  }
  auto root = callRoot(o, t);
  if (!root) return kuvo::Fail(Fail(t.Name, "klasör okunamadı: %s", baseErr(root.error())));
  auto e = root->Lookup(rel, Links::kFollow);
  if (!e) {
    if (outside(e.error())) return kuvo::Fail(Fail(t.Name, kOutside, requested));
    return kuvo::Fail(Fail(t.Name, "klasör okunamadı: %s", baseErr(e.error())));
  }
  // A file gets the system's "not a folder" text here. A missing path goes on to OpenEntry, which
  // supplies its own error.
  if (e->Exists && !isDir(e->Stat)) {
    return kuvo::Fail(Fail(t.Name, "klasör okunamadı: %s", oserr::ErrnoText(ENOTDIR)));
  }
  auto dir = Root::OpenEntry(*e, O_RDONLY);
  if (!dir) return kuvo::Fail(Fail(t.Name, "klasör okunamadı: %s", baseErr(dir.error())));
  // entryNames takes dir and closes it, but the entries are examined afterwards, so a second
  // descriptor has to exist before that call.
  const int dfd = ::fcntl(dir->get(), F_DUPFD_CLOEXEC, 0);
  UniqueFd stat_dir(dfd);
  if (!stat_dir) {
    return kuvo::Fail(Fail(t.Name, "klasör okunamadı: %s", oserr::ErrnoText(errno)));
  }

  const bool hidden = inputBool(input, "includeHidden");
  const std::string sort_by = inputText(input, "sortBy");
  struct Item {
    std::string name;
    struct stat st;
  };
  std::vector<Item> items;
  for (std::string& name : entryNames(std::move(*dir))) {
    if (!hidden && name.starts_with('.')) continue;
    struct stat st {};
    // Links are described as themselves, with their own size and time. An entry that vanished
    // after the names were read is left out.
    if (::fstatat(stat_dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    items.push_back({std::move(name), st});
  }
  auto mtime = [](const struct stat& st) {
    return std::make_pair(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
  };
  // Folders come first whatever the sort, and equal sizes or times fall back to the name without
  // regard to case. By size, folder b, a.txt (5), c.txt (5) and d.txt (2) come out as b, d.txt,
  // a.txt, c.txt. An unknown sort_by sorts by name.
  std::stable_sort(items.begin(), items.end(), [&](const Item& a, const Item& b) {
    if (isDir(a.st) != isDir(b.st)) return isDir(a.st);
    if (sort_by == "size" && a.st.st_size != b.st.st_size) return a.st.st_size < b.st.st_size;
    if (sort_by == "modified" && mtime(a.st) != mtime(b.st)) return mtime(a.st) < mtime(b.st);
    return unicode::ToLower(a.name) < unicode::ToLower(b.name);
  });
  json entries = json::array();
  for (const Item& it : items) {
    entries.push_back({{"name", it.name},
                       {"kind", isDir(it.st) ? kKindDir : kKindFile},
                       {"path", cleanPath(trimmed.empty() ? it.name : trimmed + "/" + it.name)},
                       {"size", static_cast<std::int64_t>(it.st.st_size)},
                       {"modified", utcText(it.st.st_mtim, false)}});
  }
  // Counted before entries is moved into the result.
  const auto count = static_cast<std::int64_t>(entries.size());
  return json{{"path", trimmed}, {"entries", std::move(entries)}, {"count", count}};
}

kuvo::Result<json> searchHandler(const Context&, const Options& o, const tool::Tool& t,
                                 const json& input) {
  if (auto refused = withoutAccount(o, t)) return kuvo::Fail(*refused);
  const std::string query = unicode::TrimSpace(inputText(input, "query"));
  if (query.empty()) return kuvo::Fail(Fail(t.Name, "query boş olamaz"));
  std::unique_ptr<RE2> re;
  if (inputBool(input, "contentRegex")) {
    RE2::Options opts;
    // A faulty expression comes from the caller and is answered with its error text, so the
    // library need not log it as well.
    opts.set_log_errors(false);
    // RE2 does not backtrack, so matching time grows linearly with the text even for an awkward
    // expression.
    re = std::make_unique<RE2>(query, opts);
    if (!re->ok()) return kuvo::Fail(Fail(t.Name, "geçersiz regex: %s", re->error()));
  }
  const std::string requested = inputText(input, "path");
  std::string start = ".";
  if (!unicode::TrimSpace(requested).empty()) {
    auto r = resolvePath(requested);
    if (!r) return kuvo::Fail(Fail(t.Name, kOutside, requested));
    start = std::move(*r);
  }
  std::int64_t limit = 50;
  auto it = input.find("limit");
  if (it != input.end()) {
    // Zero, negative and non-numeric values leave the default of 50, and so does 0.5, which toInt
    // cuts to 0. Larger values are held at kSearchMaxRows.
    if (auto n = toInt(*it); n && *n > 0) limit = std::min(*n, kSearchMaxRows);
  }

  json out{{"matches", json::array()}, {"count", 0}};
  auto root = callRoot(o, t);
  if (!root) return out;  // an unreadable start is passed over like any entry
  SearchState s{o, *root, text::FoldCase(query), re.get(), limit};
  // The starting point may be a link and is followed, while links met during the walk are not
  // entered.
  auto e = root->Lookup(start, Links::kFollow);
  // Leaving the root is the one lookup failure that is reported; any other gives a result without
  // matches.
  if (!e && outside(e.error())) return kuvo::Fail(Fail(t.Name, kOutside, requested));
  if (e && e->Exists) {
    ++s.visits;
    if (isDir(e->Stat)) {
      // The return value is not needed, since an early stop has already been noted in s.cut.
      if (auto dir = Root::OpenEntry(*e, O_RDONLY)) walkDir(s, std::move(*dir), start, 0);
    } else {
      // Without a slash rfind gives npos, and adding 1 wraps to 0, so "plan.txt" stays whole;
      // "notlar/plan.txt" gives "plan.txt". With -1 as parent, visitFile opens the file from the
      // root.
      const std::string name = start.substr(start.rfind('/') + 1);
      visitFile(s, -1, start, name, e->Stat);
    }
  }
  // The notice is a row of its own with nothing but a name, and it comes on top of the limit: 50
  // matches and the notice give a count of 51.
  if (s.cut) {
    s.rows.push_back(
        {{"name", "(sonuçlar sınırlandı, ~" + std::to_string(s.visits) + " girdi tarandı)"}});
  }
  const auto count = static_cast<std::int64_t>(s.rows.size());
  return json{{"matches", std::move(s.rows)}, {"count", count}};
}

// Reading, writing and deleting, with risk rising from low to high. The names, timeouts in
// milliseconds and schemas stated here belong to the handlers bound beside them, so a new input
// key has to be added in both places.
std::vector<Def> fsCoreDefinitions(const Options& o) {
  std::vector<Def> defs;
  defs.push_back(makeDef(fileParts(
      "fs.read_text", "Dosya oku",
      "TOOL_FS_ROOT altındaki bir metin dosyasını okur (kök dışına çıkış reddedilir).",
      tool::kRiskLow, 10000, "read", "",
      {{"type", "object"},
       {"properties",
        {{"path", prop("string", "Köke göreli yol (örn. notlar/plan.txt)")}}},
       {"required", {"path"}}},
      {{"type", "object"},
       {"properties",
        {{"path", prop("string", "Okunan yol")},
         {"content", prop("string", "Dosya içeriği")},
         {"bytes", {{"type", "integer"}}}}}}),
                         bind(o, readTextHandler)));
  // The JSON library reads a brace list as an object only if every item is a pair that starts with
  // a string. {"path", "content"} holds plain strings and therefore becomes the array that
  // "required" needs.
  defs.push_back(makeDef(fileParts(
      "fs.write_text", "Dosya yaz", "TOOL_FS_ROOT altında metin dosyası oluşturur/üzerine yazar.",
      tool::kRiskMedium, 10000, "write", "",
      {{"type", "object"},
       {"properties",
        {{"path", prop("string", "Köke göreli yol")},
         {"content", prop("string", "Yazılacak metin")},
         {"append",
          {{"type", "boolean"}, {"description", "true ise sona ekler"}, {"default", false}}}}},
       {"required", {"path", "content"}}},
      {{"type", "object"},
       {"properties",
        {{"path", prop("string", "Yazılan yol")}, {"bytes", {{"type", "integer"}}}}}}),
                         bind(o, writeTextHandler)));
  defs.push_back(makeDef(fileParts(
      "fs.delete", "Dosya sil",
      "TOOL_FS_ROOT altındaki bir dosyayı ya da klasörü siler (klasör için recursive=true "
      "gerekir).",
      tool::kRiskHigh, 20000, "delete", "",
      {{"type", "object"},
       {"properties",
        {{"path", prop("string", "Köke göreli yol")},
         {"recursive",
          {{"type", "boolean"},
           {"description", "true ise klasör içeriğiyle silinir"},
           {"default", false}}}}},
       {"required", {"path"}}},
      {{"type", "object"},
       {"properties",
        {{"path", prop("string", "Silinen yol")}, {"deleted", {{"type", "boolean"}}}}}}),
                         bind(o, deleteHandler)));
  return defs;
}

// The three tools that look at the tree without writing files, all of low risk and with the
// permission "read".
std::vector<Def> fsDefinitions(const Options& o) {
  std::vector<Def> defs;
  // Shared by list and search, whose results are both arrays of row objects shown as a table.
  const json rows{{"type", "array"}, {"items", {{"type", "object"}}}};
  defs.push_back(makeDef(fileParts(
      "fs.list", "Klasörü listele",
      "TOOL_FS_ROOT altındaki bir klasörün içeriğini listeler. 'ls' karşılığıdır; bir dosyanın "
      "yolunu bilmeden önce bunu çağır.",
      tool::kRiskLow, 10000, "read", "table",
      {{"type", "object"},
       {"properties",
        {{"path", prop("string", "Köke göreli klasör yolu; boşsa kökün kendisi")},
         {"includeHidden",
          {{"type", "boolean"},
           {"description", "true ise . ile başlayanlar da listelenir"},
           {"default", false}}},
         {"sortBy",
          {{"type", "string"},
           {"description", "name | size | modified"},
           {"default", "name"},
           {"enum", {"name", "size", "modified"}}}}}}},
      {{"type", "object"},
       {"properties",
        {{"path", prop("string", "Listelenen klasör")},
         {"entries", rows},
         {"count", {{"type", "integer"}}}}}}),
                         bind(o, listHandler)));
  defs.push_back(makeDef(fileParts(
      "fs.search", "Dosya ara",
      "TOOL_FS_ROOT altında dosya adı deseni ya da dosya içeriğinde regex arar. 'grep -r' "
      "karşılığıdır.",
      tool::kRiskLow, 20000, "read", "table",
      {{"type", "object"},
       {"properties",
        {{"query", prop("string", "Arama metni (dosya adında geçer) veya içerik deseni")},
         {"path", prop("string", "Arama yapılacak alt klasör; boşsa tüm kök")},
         {"contentRegex",
          {{"type", "boolean"},
           {"description", "true ise query dosya İÇERİĞİNDE regex olarak aranır"},
           {"default", false}}},
         {"limit",
          {{"type", "integer"}, {"description", "En çok kaç sonuç"}, {"default", 50}}}}},
       {"required", {"query"}}},
      {{"type", "object"},
       {"properties", {{"matches", rows}, {"count", {{"type", "integer"}}}}}}),
                         bind(o, searchHandler)));
  defs.push_back(makeDef(fileParts(
      "fs.stat", "Dosya bilgisi",
      "Bir dosyanın veya klasörün boyutu, türü ve değiştirilme zamanını döndürür (içeriğini "
      "okumaz).",
      tool::kRiskLow, 5000, "read", "form",
      {{"type", "object"},
       {"properties", {{"path", prop("string", "Köke göreli yol")}}},
       {"required", {"path"}}},
      {{"type", "object"},
       {"properties",
        {{"path", prop("string", "Yol")}, {"exists", {{"type", "boolean"}}}}}}),
                         bind(o, statHandler)));
  return defs;
}

}  // namespace kuvo::tool::builtin
