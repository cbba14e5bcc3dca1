/*
 * Runs the audit log against real files, a redirected standard output and a device that refuses
 * writes. The file tests open a log in a TempDir, record entries and read them back with readFile,
 * splitting with lines and parsing as JSON where single entries matter. Where the logger's own
 * messages matter, a capture logger holds them for inspection. StdoutCapture swaps the output of
 * the whole process, so a test calls Stop before it checks what was written.
 */
#include "internal/audit/audit.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace kuvo::audit {
namespace {

namespace fs = std::filesystem;

// A fresh folder per test, removed afterwards.
class TempDir {
 public:
  // mkdtemp replaces the six X's in place and creates the folder, so it needs a writable string;
  // the unique name lets test runs share the temporary directory.
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "audit_test_XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() { fs::remove_all(path_); }
  std::string File(std::string_view name) const { return (fs::path(path_) / name).string(); }

 private:
  std::string path_;
};

// A file that cannot be opened reads as empty text, so a missing log shows up as zero lines.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// "a\nb\n" gives {"a", "b"}: the final line feed ends the last line and starts no empty one. Text
// left without a line feed fails the test but is still returned, so later checks can show it.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    EXPECT_NE(end, std::string::npos) << "every line ends with a line feed";
    if (end == std::string::npos) end = text.size();
    out.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

// Sends everything written to standard output into a file while alive.
class StdoutCapture {
 public:
  // Flushing first sends text already buffered to the real output instead of the capture file.
  // saved_ keeps a duplicate of the original descriptor so that Stop can put it back.
  explicit StdoutCapture(std::string path) : path_(std::move(path)) {
    std::fflush(stdout);
    saved_ = ::dup(STDOUT_FILENO);
    int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(fd, STDOUT_FILENO);
    ::close(fd);
  }
  ~StdoutCapture() { Stop(); }
  // Flushes into the capture file before restoring the output. saved_ turns -1 afterwards, so the
  // destructor's call after an explicit Stop does not restore twice and only reads the file.
  std::string Stop() {
    if (saved_ >= 0) {
      std::fflush(stdout);
      ::dup2(saved_, STDOUT_FILENO);
      ::close(saved_);
      saved_ = -1;
    }
    return readFile(path_);
  }

 private:
  std::string path_;
  int saved_ = -1;
};

timefmt::Time at(std::string_view text) {
  auto t = timefmt::ParseRFC3339(text);
  EXPECT_TRUE(t.has_value()) << text;
  return *t;
}

TEST(AuditTest, EntryWithOnlyActionGetsDefaults) {
  TempDir dir;
  auto clock = std::make_shared<timefmt::FakeClock>(at("2026-01-05T09:30:00.25Z"));
  auto log = New(dir.File("audit.log"), log::NewCaptureLogger().logger, clock);
  ASSERT_TRUE(log.has_value()) << log.error().Message();
  Entry e;
  e.Action = "tool.execute";
  (*log)->Record(e);

  std::vector<std::string> got = lines(readFile(dir.File("audit.log")));
  ASSERT_EQ(got.size(), 1u);
  // ordered_json keeps the keys as they stand in the line; a plain json would sort them and hide a
  // wrong order.
  nlohmann::ordered_json j = nlohmann::ordered_json::parse(got[0]);
  std::vector<std::string> keys;
  for (const auto& [k, v] : j.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "at", "actor", "action", "result"}));
  EXPECT_EQ(j["id"].get<std::string>().rfind("aud_", 0), 0u) << j["id"];
  EXPECT_EQ(j["at"], "2026-01-05T09:30:00.25Z");
  EXPECT_EQ(j["actor"], "system");
  EXPECT_EQ(j["action"], "tool.execute");
  EXPECT_EQ(j["result"], "success");
}

TEST(AuditTest, FullEntryLineIsExact) {
  TempDir dir;
  auto log = New(dir.File("audit.log"), log::NewCaptureLogger().logger);
  ASSERT_TRUE(log.has_value());
  Entry e;
  e.ID = "aud_given";
  e.At = at("2025-12-31T23:59:59.123456789Z");
  e.Actor = "agent";
  e.UserID = "u1";
  e.ConversationID = "conv_1";
  e.Action = "tool.execute";
  e.Target = "web.search";
  e.Result = "denied";
  e.Detail = "izin yok <script>";
  // Given with b before a and y before x, yet the expected line has them sorted, because Meta is a
  // plain json.
  e.Meta = nlohmann::json{{"b", 2}, {"a", {{"y", true}, {"x", 1.5}}}};
  (*log)->Record(e);

  EXPECT_EQ(readFile(dir.File("audit.log")),
            R"({"id":"aud_given","at":"2025-12-31T23:59:59.123456789Z","actor":"agent",)"
            R"("userId":"u1","conversationId":"conv_1","action":"tool.execute",)"
            R"("target":"web.search","result":"denied","detail":"izin yok \u003cscript\u003e",)"
            R"("meta":{"a":{"x":1.5,"y":true},"b":2}})"
            "\n");
}

TEST(AuditTest, SuccessAndFailureAreUserActions) {
  TempDir dir;
  auto log = New(dir.File("audit.log"), log::NewCaptureLogger().logger);
  ASSERT_TRUE(log.has_value());
  (*log)->Success("u1", "knowledge.create", "belge eklendi");
  (*log)->Failure("u2", "memory.update", "");

  std::vector<std::string> got = lines(readFile(dir.File("audit.log")));
  ASSERT_EQ(got.size(), 2u);
  auto first = nlohmann::json::parse(got[0]);
  auto second = nlohmann::json::parse(got[1]);
  EXPECT_EQ(first["actor"], "user");
  EXPECT_EQ(first["userId"], "u1");
  EXPECT_EQ(first["action"], "knowledge.create");
  EXPECT_EQ(first["result"], "success");
  EXPECT_EQ(first["detail"], "belge eklendi");
  EXPECT_EQ(second["actor"], "user");
  EXPECT_EQ(second["result"], "error");
  EXPECT_FALSE(second.contains("detail"));
}

TEST(AuditTest, ManyConcurrentWritersNeverInterleaveOrTearLines) {
  TempDir dir;
  auto log = New(dir.File("audit.log"), log::NewCaptureLogger().logger);
  ASSERT_TRUE(log.has_value());
  constexpr int kThreads = 16;
  constexpr int kPerThread = 100;
  {
    // The jthreads join when this block ends, so all lines are written before the file is read,
    // and the log they capture by reference outlives them.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        // Detail lengths are spread between 0 and 5999 x's to mix short and long lines: t = 7 and
        // i = 0 give 6979 % 6000 = 979.
        for (int i = 0; i < kPerThread; ++i) {
          Entry e;
          e.Action = "test.write";
          // Names the writer and its turn, for example "3:42", so each entry can be told apart.
          e.Target = std::to_string(t) + ":" + std::to_string(i);
          // Lines well beyond the size the kernel writes atomically to a pipe.
          e.Detail = std::string(static_cast<std::size_t>((t * 997 + i * 131) % 6000), 'x') + "ğ";
          (*log)->Record(std::move(e));
        }
      });
    }
  }
  std::vector<std::string> got = lines(readFile(dir.File("audit.log")));
  ASSERT_EQ(got.size(), static_cast<std::size_t>(kThreads * kPerThread));
  std::set<std::string> targets;
  for (const std::string& line : got) {
    // Parsing without exceptions yields a discarded value for a torn line, which is_object
    // rejects, so the test can print the line's start.
    auto j = nlohmann::json::parse(line, nullptr, /*allow_exceptions=*/false);
    ASSERT_TRUE(j.is_object()) << line.substr(0, 200);
    std::string detail = j["detail"];
    // ğ takes two bytes in UTF-8; finding it at the end shows that the end of the detail arrived
    // too.
    ASSERT_EQ(detail.substr(detail.size() - 2), "ğ");
    targets.insert(j["target"].get<std::string>());
  }
  // The set drops repeats, so with the line count already equal to 1600 this shows that each entry
  // was written exactly once.
  EXPECT_EQ(targets.size(), static_cast<std::size_t>(kThreads * kPerThread));
}

TEST(AuditTest, AppendsToExistingFileAndCreatesOwnerOnly) {
  TempDir dir;
  std::string path = dir.File("audit.log");
  {
    std::ofstream(path) << "earlier line\n";
  }
  // Two loggers on one path have separate mutexes and file offsets; O_APPEND is what keeps their
  // lines after the earlier one and after each other.
  auto a = New(path, log::NewCaptureLogger().logger);
  auto b = New(path, log::NewCaptureLogger().logger);
  ASSERT_TRUE(a.has_value());
  ASSERT_TRUE(b.has_value());
  Entry e;
  e.Action = "one";
  (*a)->Record(e);
  e.Action = "two";
  (*b)->Record(e);
  e.Action = "three";
  (*a)->Record(e);
  std::vector<std::string> got = lines(readFile(path));
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0], "earlier line");
  EXPECT_EQ(nlohmann::json::parse(got[1])["action"], "one");
  EXPECT_EQ(nlohmann::json::parse(got[2])["action"], "two");
  EXPECT_EQ(nlohmann::json::parse(got[3])["action"], "three");

  std::string fresh = dir.File("fresh.log");
  ASSERT_TRUE(New(fresh, log::NewCaptureLogger().logger).has_value());
  struct stat st {};
  ASSERT_EQ(::stat(fresh.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(AuditTest, RecordsAfterCloseAreDiscarded) {
  TempDir dir;
  std::string path = dir.File("audit.log");
  auto log = New(path, log::NewCaptureLogger().logger);
  ASSERT_TRUE(log.has_value());
  Entry e;
  e.Action = "before";
  (*log)->Record(e);
  EXPECT_FALSE((*log)->Close());
  std::string before = readFile(path);
  e.Action = "after";
  (*log)->Record(e);
  EXPECT_EQ(readFile(path), before);
  EXPECT_FALSE((*log)->Close()) << "a second Close changes nothing";
}

TEST(AuditTest, StandardOutputLogKeepsWritingAfterClose) {
  TempDir dir;
  auto log = New("", log::NewCaptureLogger().logger);
  ASSERT_TRUE(log.has_value());
  // Works although the log was opened earlier, since Record writes to the descriptor number, which
  // the capture redirects. Declared after dir, so it is destroyed before the folder is removed.
  StdoutCapture capture(dir.File("stdout"));
  Entry e;
  e.Action = "first";
  (*log)->Record(e);
  // Kept for a check after Stop, so that a failure message goes to the real output and not into
  // the captured lines.
  Error err = (*log)->Close();
  e.Action = "second";
  (*log)->Record(e);
  std::vector<std::string> got = lines(capture.Stop());
  EXPECT_FALSE(err);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(nlohmann::json::parse(got[1])["action"], "second");
}

TEST(AuditTest, WriteFailureIsLoggedAndTheEntryDropped) {
  auto capture = log::NewCaptureLogger();
  // On Linux /dev/full opens normally and fails each write with ENOSPC, so the error arises in
  // Record rather than in New.
  auto log = New("/dev/full", capture.logger);
  ASSERT_TRUE(log.has_value());
  Entry e;
  e.Action = "lost";
  (*log)->Record(e);
  std::vector<std::string> got = capture.sink->Lines();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_NE(got[0].find("level=ERROR"), std::string::npos) << got[0];
  EXPECT_NE(got[0].find("audit kaydı yazılamadı"), std::string::npos) << got[0];
  EXPECT_NE(got[0].find("action=lost"), std::string::npos) << got[0];
  EXPECT_NE(got[0].find("no space left on device"), std::string::npos) << got[0];
}

TEST(AuditTest, OpenFailureNamesThePathAndCause) {
  TempDir dir;
  struct Case {
    std::string path;
    std::string want;
  };
  // File("") gives the folder's own path with a trailing slash, and a folder cannot be opened for
  // writing.
  std::vector<Case> cases = {
      {dir.File("missing/audit.log"), "audit: dosya açılamadı \"" + dir.File("missing/audit.log") +
                                          "\": open " + dir.File("missing/audit.log") +
                                          ": no such file or directory"},
      {dir.File(""), "audit: dosya açılamadı \"" + dir.File("") + "\": open " + dir.File("") +
                         ": is a directory"},
  };
  for (const Case& c : cases) {
    auto log = New(c.path, log::NewCaptureLogger().logger);
    ASSERT_FALSE(log.has_value()) << c.path;
    EXPECT_EQ(log.error().Message(), c.want);
    EXPECT_TRUE(log.error().Cause()) << "the cause is kept";
  }
  EXPECT_FALSE(fs::exists(dir.File("missing"))) << "the folder is not created";
}

TEST(OpenWithFallbackTest, FallsBackToStandardOutputWithWarning) {
  TempDir dir;
  auto capture = log::NewCaptureLogger(log::Level::kDebug, log::Format::kJSON);
  std::string bad = dir.File("missing/audit.log");
  auto log = OpenWithFallback(bad, capture.logger);
  ASSERT_TRUE(log.has_value());

  std::vector<nlohmann::json> records = capture.sink->Records();
  // One record only: the fallback log is not announced with the info message that a file log gets.
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]["level"], "WARN");
  EXPECT_EQ(records[0]["msg"], "denetim dosyası açılamadı — kayıtlar stdout'a yazılacak");
  EXPECT_EQ(records[0]["path"], bad);
  EXPECT_EQ(records[0]["err"], "audit: dosya açılamadı \"" + bad + "\": open " + bad +
                                   ": no such file or directory");

  StdoutCapture out(dir.File("stdout"));
  Entry e;
  e.Action = "via.stdout";
  (*log)->Record(e);
  std::vector<std::string> got = lines(out.Stop());
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(nlohmann::json::parse(got[0])["action"], "via.stdout");
}

TEST(OpenWithFallbackTest, AnnouncesFileLogOnly) {
  TempDir dir;
  auto capture = log::NewCaptureLogger(log::Level::kDebug, log::Format::kJSON);
  std::string path = dir.File("audit.log");
  ASSERT_TRUE(OpenWithFallback(path, capture.logger).has_value());
  std::vector<nlohmann::json> records = capture.sink->Records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]["level"], "INFO");
  EXPECT_EQ(records[0]["msg"], "denetim kaydı etkin");
  EXPECT_EQ(records[0]["path"], path);

  capture.sink->Clear();
  ASSERT_TRUE(OpenWithFallback("", capture.logger).has_value());
  EXPECT_TRUE(capture.sink->Lines().empty());
}

TEST(SanitizeTest, MakesOneShortLine) {
  std::string turkish;
  for (int i = 0; i < 60; ++i) turkish += "ğüş";  // 180 characters, 360 bytes
  // 300 bytes exceed the limit of 200 used below while 150 characters do not, so only a count of
  // characters keeps the text whole. Each letter takes 2 bytes, so the cut splits none.
  turkish = turkish.substr(0, 300);               // 150 characters in 300 bytes
  struct Case {
    std::string name;
    std::string text;
    int limit;
    std::string want;
  };
  // A cut result keeps limit - 3 characters: six ğ under a limit of 5 become two plus the dots. At
  // exactly the limit nothing is cut.
  std::vector<Case> cases = {
      {"two lines trimmed", "  ilk satır\nikinci satır \n", 200, "ilk satır ikinci satır"},
      {"eleven characters cut", "abcdefghijk", 10, "abcdefg..."},
      {"ten characters kept", "abcdefghij", 10, "abcdefghij"},
      {"counts characters not bytes", turkish, 200, turkish},
      {"multi-byte cut on a character", "ğğğğğğ", 5, "ğğ..."},
      {"limit 0 keeps everything", std::string(500, 'a'), 0, std::string(500, 'a')},
      {"negative limit keeps everything", "abcdef", -1, "abcdef"},
      {"limit below 3 gives only dots", "abcdef", 2, "..."},
      {"unicode white space trimmed", "\u00a0 metin\t\u0085", 200, "metin"},
  };
  for (const Case& c : cases) EXPECT_EQ(Sanitize(c.text, c.limit), c.want) << c.name;
}

}  // namespace
}  // namespace kuvo::audit
