/*
 * Drives a settings service through its public calls and checks the places where an outcome shows:
 * the values it returns, the log records it writes, the bus events it publishes and the JSON file
 * it saves. A test builds a Fixture, changes the service through Update or Set, then compares
 * values by their JSON text. The file tests add a TempDir and call EnablePersistence before the
 * updates they expect on disk, and a second Fixture often reads the same path to prove that the
 * saved file is enough to restore the settings.
 */
#include "internal/settings/settings.hpp"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "internal/event/recording_bus.hpp"

namespace kuvo::settings {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Owns a fresh directory for one scope and deletes it with its contents at the end. Keep it in a
// single variable: a copy would hold the same path and its destructor would remove the same
// directory.
class TempDir {
 public:
  TempDir() {
    // mkdtemp overwrites the six X characters in place, so the template has to be a writable
    // string and not a literal.
    std::string tmpl = (fs::temp_directory_path() / "settings_test_XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() { fs::remove_all(path_); }
  std::string File(std::string_view name) const { return (fs::path(path_) / name).string(); }
  const std::string& Path() const { return path_; }

 private:
  std::string path_;
};

// Returns the bytes unchanged. A file that cannot be opened reads as an empty string, so comparing
// with expected content also catches a missing file.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The stream is a temporary, closed at the end of the statement, so the text is on file before the
// service under test opens it. The parent folder must already exist.
void writeFile(const std::string& path, std::string_view text) {
  std::ofstream(path, std::ios::binary) << text;
}

using RecordingBus = event::testing::RecordingBus;

// Gives each service its own logger and bus, so records and events counted in a test come from
// that service alone. The service is made in the constructor body, after the member initialisers
// have produced the logger and bus it takes.
struct Fixture {
  log::Capture capture = log::NewCaptureLogger(log::Level::kDebug, log::Format::kJSON);
  std::shared_ptr<RecordingBus> bus = std::make_shared<RecordingBus>();
  std::shared_ptr<Service> svc;

  explicit Fixture(Values initial = {}) { svc = New(std::move(initial), capture.logger, bus); }

  // Records whose message is msg.
  std::vector<json> Logged(std::string_view msg) const {
    std::vector<json> out;
    for (const json& r : capture.sink->Records()) {
      // A record without a msg key falls back to the empty string and is passed over instead of
      // throwing.
      if (r.value("msg", "") == msg) out.push_back(r);
    }
    return out;
  }
};

// The values as the file holds them, for comparing two Values in one assertion.
std::string text(const Values& v) { return nlohmann::ordered_json(v).dump(); }

// The numbers are non-zero and within the accepted ranges, so a member that gets lost or reset
// shows up in a comparison. The mode and both maps stay unset, which leaves them to the service's
// defaults.
Values configured() {
  Values v;
  v.Model = "env-model";
  v.Temperature = 0.7;
  v.TopP = 0.9;
  v.MaxTokens = 512;
  v.ContextSize = 8192;
  return v;
}

// Construction repairs what Update would refuse: each number moves to the nearest bound, so 3
// becomes 2 and -5 becomes 0. The mode is matched by exact case, so "Always" counts as unknown and
// falls back to "risky".
TEST(SettingsTest, NewNormalisesValues) {
  Values v;
  v.Temperature = 3;
  v.TopP = -1;
  v.MaxTokens = 2000000;
  v.ContextSize = -5;
  v.ConfirmMode = "Always";
  Fixture f(v);
  Values got = f.svc->Get();
  EXPECT_EQ(got.Temperature, 2);
  EXPECT_EQ(got.TopP, 0);
  EXPECT_EQ(got.MaxTokens, 1000000);
  EXPECT_EQ(got.ContextSize, 0);
  EXPECT_EQ(got.ConfirmMode, "risky");
  EXPECT_EQ(f.svc->ConfirmMode(), "risky");
  EXPECT_TRUE(f.svc->PromptOverrides()->empty()) << "never null";
  EXPECT_TRUE(f.svc->PromptDisabled()->empty());
}

TEST(SettingsTest, UpdateRejectsInvalidChangesAndKeepsValues) {
  struct Case {
    std::string name;
    Patch patch;
    std::string want;
  };
  // The rows sit on both sides of each range, some just past it, such as 1.01 and 1000001. NaN
  // compares false with any bound, so a plain "greater than 2" test would let it through; its row
  // expects the upper-bound message. The last row breaks model and temperature together and
  // expects the model's message, which fixes the order of the checks.
  std::vector<Case> cases = {
      {"blank model", {.Model = "   "}, "settings: model boş olamaz"},
      {"mode in capitals", {.ConfirmMode = "ALWAYS"},
       "settings: confirmMode geçersiz (always|risky|missing|never olmalı)"},
      {"unknown mode", {.ConfirmMode = "sometimes"},
       "settings: confirmMode geçersiz (always|risky|missing|never olmalı)"},
      {"temperature too high", {.Temperature = 2.5}, "settings: temperature en fazla 2 olabilir"},
      {"temperature not a number", {.Temperature = std::nan("")},
       "settings: temperature en fazla 2 olabilir"},
      {"temperature negative", {.Temperature = -0.1}, "settings: temperature negatif olamaz"},
      {"top-p too high", {.TopP = 1.01}, "settings: topP 0..1 aralığında olmalı"},
      {"top-p negative", {.TopP = -0.5}, "settings: topP 0..1 aralığında olmalı"},
      {"negative context size", {.ContextSize = -1},
       "settings: contextSize 0..1000000 aralığında olmalı"},
      {"context size too large", {.ContextSize = 1000001},
       "settings: contextSize 0..1000000 aralığında olmalı"},
      {"max tokens too large", {.MaxTokens = 1000001},
       "settings: maxTokens 0..1000000 aralığında olmalı"},
      {"negative max tokens", {.MaxTokens = -1},
       "settings: maxTokens 0..1000000 aralığında olmalı"},
      {"first failure wins", {.Model = "", .Temperature = 9}, "settings: model boş olamaz"},
  };
  for (const Case& c : cases) {
    // A fresh service for each row makes the empty event list and log below the result of this one
    // rejected patch.
    Fixture f(configured());
    Values before = f.svc->Get();
    Result<Values> got = f.svc->Update(c.patch);
    ASSERT_FALSE(got.has_value()) << c.name;
    EXPECT_EQ(got.error().Message(), c.want) << c.name;
    EXPECT_EQ(text(f.svc->Get()), text(before)) << c.name;
    EXPECT_TRUE(f.bus->Events().empty()) << c.name;
    EXPECT_TRUE(f.Logged("ayarlar güncellendi").empty()) << c.name;
  }
}

TEST(SettingsTest, UpdateAppliesLogsAndPublishes) {
  Fixture f(configured());
  // Model and mode arrive with blanks around them and are stored trimmed. The 0 for ContextSize is
  // a present value, not an absent one, so it replaces the configured 8192, while TopP and
  // MaxTokens are left out and keep 0.9 and 512.
  Result<Values> got = f.svc->Update(
      {.Model = "  yeni-model ", .Temperature = 1.5, .ContextSize = 0, .ConfirmMode = " always"});
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ(got->Model, "yeni-model");
  EXPECT_EQ(got->Temperature, 1.5);
  EXPECT_EQ(got->TopP, 0.9) << "absent members stay";
  EXPECT_EQ(got->ContextSize, 0);
  EXPECT_EQ(got->ConfirmMode, "always");
  // What Update returns has to equal what later readers get, including the members the patch did
  // not name.
  EXPECT_EQ(text(f.svc->Get()), text(*got));
  EXPECT_EQ(f.svc->Model(), "yeni-model");
  EXPECT_EQ(f.svc->ConfirmMode(), "always");

  std::vector<json> logged = f.Logged("ayarlar güncellendi");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0]["level"], "INFO");
  EXPECT_EQ(logged[0]["model"], "yeni-model");
  EXPECT_EQ(logged[0]["temperature"], 1.5);
  EXPECT_EQ(logged[0]["topP"], 0.9);
  EXPECT_EQ(logged[0]["maxTokens"], 512);
  EXPECT_EQ(logged[0]["contextSize"], 0);
  EXPECT_EQ(logged[0]["confirmMode"], "always");

  std::vector<event::Event> events = f.bus->Events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].Type, "SettingsChanged");
  EXPECT_TRUE(events[0].UserID.empty());
  EXPECT_TRUE(events[0].ConversationID.empty());
  EXPECT_TRUE(timefmt::IsZero(events[0].At)) << "the bus stamps the time";
  // Comparing the whole object also proves that nothing else is published: the token counts and
  // the mode appear in the log record but not in the event.
  EXPECT_EQ(events[0].Data, (json{{"model", "yeni-model"}, {"temperature", 1.5}, {"topP", 0.9}}));
}

// Cleaning drops what has no effect: unknown section names, override text that is blank after
// trimming, and disabled entries set to false. "datetime" is dropped from both maps, even with
// real text and a true flag, so that section can be neither replaced nor switched off.
TEST(SettingsTest, PromptEditsAreCleanedAndReplacedAsAWhole) {
  Fixture f;
  auto got = f.svc->Update(
      {.PromptOverrides = prompt::Overrides{{"identity", "  Sen Kuvo'sun. "},
                                            {"datetime", "saat"},
                                            {"bilinmeyen", "x"},
                                            {"rules", "   "}},
       .PromptDisabled = prompt::Disabled{
           {"datetime", true}, {"rules", true}, {"bilinmeyen", true}, {"identity", false}}});
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*f.svc->PromptOverrides(), (prompt::Overrides{{"identity", "Sen Kuvo'sun."}}));
  EXPECT_EQ(*f.svc->PromptDisabled(), (prompt::Disabled{{"rules", true}}));

  // A copy handed out earlier keeps its maps after later changes.
  Values earlier = f.svc->Get();
  ASSERT_TRUE(f.svc->Update({.Temperature = 1}).has_value());
  EXPECT_EQ(*f.svc->PromptOverrides(), *earlier.PromptOverrides) << "absent maps are kept";
  ASSERT_TRUE(f.svc->Update({.PromptOverrides = prompt::Overrides{}}).has_value());
  EXPECT_TRUE(f.svc->PromptOverrides()->empty()) << "an empty map removes every override";
  // The earlier copy shares its map with the service through a pointer, so Update must install a
  // new map and leave the old one alone. Editing in place would empty this copy as well.
  EXPECT_EQ(earlier.PromptOverrides->size(), 1u);
  EXPECT_EQ(*f.svc->PromptDisabled(), (prompt::Disabled{{"rules", true}}));
}

// A stored 0 means "not set". For temperature and top-p it turns into an empty optional, while the
// two token counts are passed on as plain 0.
TEST(SettingsTest, LLMOptionsLeaveUnsetNumbersToTheBackend) {
  Fixture f;
  llm::Options unset = f.svc->LLMOptions();
  EXPECT_FALSE(unset.Temperature.has_value());
  EXPECT_FALSE(unset.TopP.has_value());
  EXPECT_EQ(unset.MaxTokens, 0);
  EXPECT_EQ(unset.ContextSize, 0);

  ASSERT_TRUE(
      f.svc->Update({.Temperature = 0.7, .TopP = 0.5, .MaxTokens = 64, .ContextSize = 4096})
          .has_value());
  llm::Options set = f.svc->LLMOptions();
  EXPECT_EQ(set.Temperature, 0.7);
  EXPECT_EQ(set.TopP, 0.5);
  EXPECT_EQ(set.MaxTokens, 64);
  EXPECT_EQ(set.ContextSize, 4096);
}

// Set takes the model and the four numbers from its argument and leaves mode and maps as the
// service has them. Out-of-range numbers are refused as in Update, not clamped as at construction.
TEST(SettingsTest, SetAppliesConfiguredValuesOrNone) {
  Fixture f;
  Values env = configured();
  env.ConfirmMode = "never";
  env.PromptDisabled = std::make_shared<const prompt::Disabled>(prompt::Disabled{{"rules", true}});
  auto got = f.svc->Set(env);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->Model, "env-model");
  EXPECT_EQ(got->Temperature, 0.7);
  EXPECT_EQ(got->MaxTokens, 512);
  EXPECT_EQ(got->ConfirmMode, "risky") << "mode and maps of the argument are ignored";
  EXPECT_TRUE(f.svc->PromptDisabled()->empty());
  // The five members change in one step, so listeners get one event and not one for each member.
  EXPECT_EQ(f.bus->Events().size(), 1u);

  Fixture g;
  Values bad = configured();
  bad.ContextSize = 2000000;
  auto failed = g.svc->Set(bad);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().Message(), "settings: contextSize 0..1000000 aralığında olmalı");
  // The rejected argument carries the model "env-model", so an empty model here shows that
  // checking is complete before anything is stored.
  EXPECT_EQ(g.svc->Model(), "") << "not even the model is applied";
}

TEST(PersistenceTest, UpdateWritesFileThatANewServiceReloads) {
  TempDir dir;
  std::string path = dir.File("data/nested/settings.json");
  Fixture f(configured());
  // An Error tests true when it holds a failure, so ASSERT_FALSE means success here. The blanks
  // around the path are trimmed, and the folders data/nested do not exist until the first write
  // creates them.
  ASSERT_FALSE(f.svc->EnablePersistence("  " + path + " "));
  EXPECT_FALSE(fs::exists(path)) << "enabling persistence writes nothing";
  EXPECT_TRUE(f.capture.sink->Lines().empty()) << "a missing file is no error and logs nothing";

  auto got = f.svc->Update({.Temperature = 0.25,
                            .ConfirmMode = "missing",
                            .PromptOverrides = prompt::Overrides{{"rules", "Kısa yaz."},
                                                                 {"identity", "Sen <Kuvo>."}},
                            .PromptDisabled = prompt::Disabled{{"personality", true}}});
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  // Pins the exact file format: two-space indent, fixed member order, map keys sorted (identity
  // comes first although it was given last), angle brackets escaped, other letters such as ı kept
  // as they are, and no newline at the end.
  EXPECT_EQ(readFile(path),
            "{\n"
            "  \"model\": \"env-model\",\n"
            "  \"temperature\": 0.25,\n"
            "  \"topP\": 0.9,\n"
            "  \"maxTokens\": 512,\n"
            "  \"contextSize\": 8192,\n"
            "  \"confirmMode\": \"missing\",\n"
            "  \"promptOverrides\": {\n"
            "    \"identity\": \"Sen \\u003cKuvo\\u003e.\",\n"
            "    \"rules\": \"Kısa yaz.\"\n"
            "  },\n"
            "  \"promptDisabled\": {\n"
            "    \"personality\": true\n"
            "  }\n"
            "}");
  // The text goes to this neighbouring name first and is then renamed, so after a successful save
  // it must be gone.
  EXPECT_FALSE(fs::exists(path + ".tmp"));
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask removes the file type bits that st_mode also carries. The file is readable by its
  // owner only, while the folder made for it can be listed by others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(dir.File("data/nested").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);

  Fixture reloaded;  // zero values, as at start-up
  ASSERT_FALSE(reloaded.svc->EnablePersistence(path));
  // The patch named neither model, topP nor token counts, so a match here shows that a save writes
  // the complete settings and not just the change.
  EXPECT_EQ(text(reloaded.svc->Get()), text(*got));
  std::vector<json> loaded = reloaded.Logged("kayıtlı ayarlar yüklendi");
  ASSERT_EQ(loaded.size(), 1u);
  EXPECT_EQ(loaded[0]["path"], path);
  EXPECT_EQ(loaded[0]["model"], "env-model");
}

// Loading has two rules. Numbers come from the file even when absent there, which makes them 0,
// and are then clamped. A blank model, an unknown mode or a null map leaves the current value in
// place. Member names match regardless of case, and unknown members are skipped.
TEST(PersistenceTest, FileValuesOverlayTheConfiguration) {
  struct Case {
    std::string name;
    std::string file;
    Values want;  // compared through the file form
  };
  Values env = configured();
  // Each row starts from a copy of the configured values and states just its difference from them.
  auto with = [&](auto change) {
    Values v = env;
    change(v);
    return v;
  };
  std::vector<Case> cases = {
      {"temperature clamped", R"({"temperature":5,"topP":0.9,"maxTokens":512,"contextSize":8192})",
       with([](Values& v) { v.Temperature = 2; })},
      {"unknown mode keeps the current one",
       R"({"confirmMode":"Always","temperature":0.7,"topP":0.9,"maxTokens":512,)"
       R"("contextSize":8192})",
       env},
      {"valid mode taken", R"({"confirmMode":"never","temperature":0.7,"topP":0.9,)"
                           R"("maxTokens":512,"contextSize":8192})",
       with([](Values& v) { v.ConfirmMode = "never"; })},
      {"blank model keeps the configured one", R"({"model":"  ","temperature":0.7,"topP":0.9,)"
                                               R"("maxTokens":512,"contextSize":8192})",
       env},
      {"model trimmed", R"({"model":" m2 ","temperature":0.7,"topP":0.9,"maxTokens":512,)"
                        R"("contextSize":8192})",
       with([](Values& v) { v.Model = "m2"; })},
      {"missing numbers become 0", R"({"MODEL":"m3","unknown":[1,2]})",
       with([](Values& v) {
         v.Model = "m3";
         // The file names no numbers, so the configured 0.7, 0.9, 512 and 8192 all give way to 0.
         v.Temperature = 0;
         v.TopP = 0;
         v.MaxTokens = 0;
         v.ContextSize = 0;
       })},
      {"out-of-range token counts clamped", R"({"maxTokens":5000000,"contextSize":2000000})",
       with([](Values& v) {
         v.Temperature = 0;
         v.TopP = 0;
         // 5000000 and 2000000 both come down to the shared limit, while the two numbers absent
         // from the file become 0.
         v.MaxTokens = 1000000;
         v.ContextSize = 1000000;
       })},
      {"null maps keep, empty maps replace",
       R"({"promptOverrides":null,"promptDisabled":{},"temperature":0.7,"topP":0.9,)"
       R"("maxTokens":512,"contextSize":8192})",
       with([](Values& v) {
         // The null overrides keep the map set before loading, and the empty disabled map replaces
         // its one. Giving overrides here also tells the loop below to leave both maps of this row
         // alone; the unset disabled map compares equal to an empty one in the file form.
         v.PromptOverrides =
             std::make_shared<const prompt::Overrides>(prompt::Overrides{{"rules", "R"}});
       })},
  };
  for (const Case& c : cases) {
    TempDir dir;
    std::string path = dir.File("settings.json");
    writeFile(path, c.file);
    Fixture f(env);
    // Puts entries in both maps so that keeping and replacing can be told apart. This has to come
    // before EnablePersistence, since an update after it would overwrite the file that the row is
    // about to load.
    ASSERT_TRUE(f.svc->Update({.PromptOverrides = prompt::Overrides{{"rules", "R"}},
                               .PromptDisabled = prompt::Disabled{{"rules", true}}})
                    .has_value());
    Error err = f.svc->EnablePersistence(path);
    ASSERT_FALSE(err) << c.name << ": " << err.Message();
    Values want = c.want;
    // Rows that say nothing about maps expect both to survive loading as the update above left
    // them.
    if (!want.PromptOverrides) {
      want.PromptOverrides =
          std::make_shared<const prompt::Overrides>(prompt::Overrides{{"rules", "R"}});
      want.PromptDisabled =
          std::make_shared<const prompt::Disabled>(prompt::Disabled{{"rules", true}});
    }
    // The configuration leaves the mode blank, and the service reports its default in that case.
    if (want.ConfirmMode.empty()) want.ConfirmMode = "risky";
    EXPECT_EQ(text(f.svc->Get()), text(want)) << c.name;
    EXPECT_EQ(readFile(path), c.file) << c.name << ": loading never rewrites the file";
  }
}

// Update refuses a context size above 1000000, so a stored 1500000 taken over as it stands would
// block even a change of temperature alone. Clamping while loading avoids that.
TEST(PersistenceTest, OutOfRangeContextSizeInFileIsClampedSoLaterUpdatesWork) {
  TempDir dir;
  std::string path = dir.File("settings.json");
  writeFile(path, R"({"model":"m","contextSize":1500000})");
  Fixture f;
  ASSERT_FALSE(f.svc->EnablePersistence(path));
  EXPECT_EQ(f.svc->Get().ContextSize, 1000000);
  std::vector<json> warned = f.Logged("ayar değeri aralık dışındaydı, düzeltildi");
  // The numbers absent from the file become 0, which is in range, so a single warning is expected.
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0]["level"], "WARN");
  EXPECT_EQ(warned[0]["path"], path);
  EXPECT_EQ(warned[0]["key"], "contextSize");
  EXPECT_EQ(warned[0]["from"], 1500000);
  EXPECT_EQ(warned[0]["to"], 1000000);

  auto got = f.svc->Update({.Temperature = 0.5});
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  // Loading corrects the value in memory only; the corrected number reaches the disk with the next
  // save.
  EXPECT_NE(readFile(path).find("\"contextSize\": 1000000"), std::string::npos);
}

// A file that fails to parse or holds a member of the wrong type is rejected as a whole. The error
// does not switch persistence off: the path stays in use and the next update replaces the broken
// file.
TEST(PersistenceTest, UnreadableFileKeepsConfiguredValuesAndIsReplacedByNextUpdate) {
  struct Case {
    std::string name;
    std::string file;
  };
  std::vector<Case> cases = {
      {"not JSON", "{\"model\": "},
      {"wrong type", R"({"temperature":"sıcak"})"},
      {"fraction in an integer", R"({"maxTokens":1.5})"},
      {"map of wrong values", R"({"promptDisabled":{"rules":"evet"}})"},
      {"not an object", R"(["model"])"},
  };
  for (const Case& c : cases) {
    TempDir dir;
    std::string path = dir.File("settings.json");
    writeFile(path, c.file);
    Fixture f(configured());
    Values before = f.svc->Get();
    Error err = f.svc->EnablePersistence(path);
    ASSERT_TRUE(err) << c.name;
    // rfind with start 0 can match only at the beginning, so this is a prefix test. The detail
    // after the prefix depends on the kind of damage and is not compared.
    EXPECT_EQ(err.Message().rfind("settings: " + path + " bozuk: ", 0), 0u) << err.Message();
    EXPECT_EQ(text(f.svc->Get()), text(before)) << c.name;

    ASSERT_TRUE(f.svc->Update({.TopP = 0.5}).has_value()) << c.name;
    // A second service proves that the replacement is a complete, loadable file that also holds
    // the configured model, not just the changed top-p.
    Fixture reloaded;
    ASSERT_FALSE(reloaded.svc->EnablePersistence(path)) << c.name;
    EXPECT_EQ(reloaded.svc->Get().TopP, 0.5) << c.name;
    EXPECT_EQ(reloaded.svc->Model(), "env-model") << c.name;
  }
}

// A directory can be opened for reading and fails only at the read itself, which is why the
// message says "read" and not "open".
TEST(PersistenceTest, FolderInPlaceOfFileCannotBeRead) {
  TempDir dir;
  Fixture f(configured());
  Error err = f.svc->EnablePersistence(dir.Path());
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(),
            "settings: " + dir.Path() + " okunamadı: read " + dir.Path() + ": is a directory");
}

TEST(PersistenceTest, FailedWriteKeepsOldFileAndValues) {
  TempDir dir;
  std::string path = dir.File("settings.json");
  Fixture f(configured());
  ASSERT_FALSE(f.svc->EnablePersistence(path));
  ASSERT_TRUE(f.svc->Update({.Temperature = 1}).has_value());
  std::string old_file = readFile(path);
  Values before = f.svc->Get();
  // The first update has already logged and published, so the log is emptied and the event count
  // noted; what shows up later belongs to the failing update.
  f.capture.sink->Clear();
  std::size_t events_before = f.bus->Events().size();

  // A folder where the temporary file must go makes the write fail.
  fs::create_directory(path + ".tmp");
  auto got = f.svc->Update({.Temperature = 1.5, .ConfirmMode = "never"});
  ASSERT_FALSE(got.has_value());
  // The typed error lets a caller tell a failed save from a rejected value and get at the path
  // involved.
  const PersistError* pe = errors::As<PersistError>(got.error());
  ASSERT_NE(pe, nullptr) << got.error().Message();
  EXPECT_EQ(pe->Path, path);
  EXPECT_EQ(got.error().Message(), "settings: " + path + " kaydedilemedi: open " + path +
                                       ".tmp: is a directory");
  // The save comes before the new values take effect. When it fails, the old file, the values in
  // memory, the event count and the success log all stay as they were, and only the warning is
  // added.
  EXPECT_EQ(readFile(path), old_file);
  EXPECT_EQ(text(f.svc->Get()), text(before));
  EXPECT_EQ(f.bus->Events().size(), events_before);
  EXPECT_TRUE(f.Logged("ayarlar güncellendi").empty());
  std::vector<json> warned = f.Logged("ayarlar kaydedilemedi");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0]["path"], path);

  // Once the obstacle is gone the same change goes through.
  fs::remove(path + ".tmp");
  ASSERT_TRUE(f.svc->Update({.Temperature = 1.5}).has_value());
  EXPECT_NE(readFile(path).find("\"temperature\": 1.5"), std::string::npos);
}

TEST(PersistenceTest, FailedRenameLeavesNoTemporaryFile) {
  TempDir dir;
  // A folder with contents where the file should be: reading fails, and so does the rename.
  std::string path = dir.File("settings.json");
  // The temporary file beside it can still be written, but a plain file cannot be renamed over a
  // directory, so the failure comes at the very last step.
  fs::create_directories(fs::path(path) / "occupied");
  Fixture f(configured());
  // The load fails as expected, yet the path is kept, which is what lets the update below get as
  // far as the rename.
  EXPECT_TRUE(f.svc->EnablePersistence(path));
  Values before = f.svc->Get();
  auto got = f.svc->Update({.Model = "m9"});
  ASSERT_FALSE(got.has_value());
  EXPECT_NE(errors::As<PersistError>(got.error()), nullptr);
  // Only the part up to the colon is matched, leaving the system's own reason open.
  EXPECT_NE(got.error().Message().find("rename " + path + ".tmp " + path + ": "),
            std::string::npos)
      << got.error().Message();
  EXPECT_FALSE(fs::exists(path + ".tmp"));
  EXPECT_EQ(text(f.svc->Get()), text(before));
}

// A plain file stands where a folder is needed. That differs from a missing file, which
// EnablePersistence accepts without an error: here the path can never lead to a file while the
// blocker exists.
TEST(PersistenceTest, FolderThatCannotBeCreatedIsReported) {
  TempDir dir;
  writeFile(dir.File("blocker"), "not a folder");
  std::string path = dir.File("blocker/sub/settings.json");
  Fixture f(configured());
  Error read_err = f.svc->EnablePersistence(path);
  ASSERT_TRUE(read_err);
  EXPECT_EQ(read_err.Message(), "settings: " + path + " okunamadı: open " + path +
                                    ": not a directory");
  auto got = f.svc->Update({.Model = "m9"});
  ASSERT_FALSE(got.has_value());
  EXPECT_NE(errors::As<PersistError>(got.error()), nullptr);
  std::vector<json> warned = f.Logged("ayar klasörü oluşturulamadı");
  ASSERT_EQ(warned.size(), 1u);
  // The record names the whole folder that was wanted, while its err member names the step that
  // stopped it, the blocker itself.
  EXPECT_EQ(warned[0]["dir"], dir.File("blocker/sub"));
  EXPECT_EQ(warned[0]["err"], "mkdir " + dir.File("blocker") + ": not a directory");
  EXPECT_EQ(f.svc->Model(), "env-model");
}

TEST(PersistenceTest, KilledWriterNeverLeavesAHalfWrittenFile) {
  TempDir dir;
  std::string path = dir.File("settings.json");
  std::string long_text(20000, 'x');  // a file of several pages makes a torn write likely
  // The rounds share one path, so each child starts from whatever its killed predecessor left
  // there, possibly including an unfinished temporary file.
  for (int round = 0; round < 12; ++round) {
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      Fixture f;
      // _exit ends the child without running the test program's exit handlers. Such an exit is no
      // signal, so the WIFSIGNALED check in the parent reports it.
      if (f.svc->EnablePersistence(path)) ::_exit(2);
      // Runs until the parent kills it. The remainder keeps MaxTokens within its range and makes
      // neighbouring saves differ.
      for (std::int64_t i = 1;; ++i) {
        (void)f.svc->Update(
            {.MaxTokens = i % 1000, .PromptOverrides = prompt::Overrides{{"rules", long_text}}});
      }
    }
    // The wait grows from 3 ms in round 0 to 47 ms in round 11, so the kill lands at different
    // points of a save.
    std::this_thread::sleep_for(std::chrono::milliseconds(3 + round * 4));
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    // waitpid has returned by now, so the child is gone and the file can no longer change while it
    // is read. A child that ended by itself would fail here.
    ASSERT_TRUE(WIFSIGNALED(status)) << "round " << round;

    if (!fs::exists(path)) continue;  // killed before the first write
    Fixture reader;
    Error err = reader.svc->EnablePersistence(path);
    ASSERT_FALSE(err) << "round " << round << ": " << err.Message();
    EXPECT_EQ(reader.svc->PromptOverrides()->at("rules"), long_text) << "round " << round;
  }
}

TEST(PersistenceTest, BlankPathKeepsChangesInMemory) {
  TempDir dir;
  // With a null buffer getcwd allocates the result itself, which is why it is released with free
  // below.
  char* old_cwd = ::getcwd(nullptr, 0);
  ASSERT_EQ(::chdir(dir.Path().c_str()), 0);
  Fixture f;
  EXPECT_FALSE(f.svc->EnablePersistence("   "));
  ASSERT_TRUE(f.svc->Update({.Model = "m"}).has_value());
  // Has to be taken before the second service writes into the same folder. It is kept in a flag
  // and checked once the working folder is restored.
  bool empty = fs::is_empty(dir.Path());

  // A path without a folder part writes into the working folder.
  Fixture g;
  EXPECT_FALSE(g.svc->EnablePersistence("settings.json"));
  ASSERT_TRUE(g.svc->Update({.Model = "m"}).has_value());
  bool written = fs::exists(dir.File("settings.json"));
  // The working folder belongs to the whole process, so it is restored before dir is deleted;
  // later tests would otherwise run in a folder that no longer exists.
  ASSERT_EQ(::chdir(old_cwd), 0);
  std::free(old_cwd);
  EXPECT_TRUE(empty) << "nothing is written without a path";
  EXPECT_TRUE(written);
}

TEST(PersistenceTest, ConcurrentUpdatesLeaveTheNewestValuesInTheFile) {
  TempDir dir;
  std::string path = dir.File("settings.json");
  Fixture f;
  ASSERT_FALSE(f.svc->EnablePersistence(path));
  std::atomic<bool> torn{false};
  {
    // jthread joins in its destructor, so closing this scope waits for the writers and the reader
    // before the checks below.
    std::vector<std::jthread> threads;
    for (int t = 0; t < 4; ++t) {
      // t is captured by value because the loop goes on changing it while the threads run; the
      // rest is shared by reference.
      threads.emplace_back([&, t] {
        // The numbers differ between threads: 1 to 25 for the first, 301 to 325 for the last. A
        // stale file can therefore be told from the newest one.
        for (int i = 1; i <= 25; ++i) {
          // Each change moves two numbers together; readers must never see them apart.
          std::int64_t n = t * 100 + i;
          ASSERT_TRUE(f.svc->Update({.MaxTokens = n, .ContextSize = n * 2}).has_value());
        }
      });
    }
    threads.emplace_back([&] {
      for (int i = 0; i < 500; ++i) {
        Values v = f.svc->Get();
        if (v.ContextSize != v.MaxTokens * 2) torn = true;
      }
    });
  }
  EXPECT_FALSE(torn);
  Fixture reloaded;
  ASSERT_FALSE(reloaded.svc->EnablePersistence(path));
  // If an older state could be saved after a newer one, file and memory would disagree here.
  // Saving and replacing the values must therefore happen in the same order for all writers.
  EXPECT_EQ(text(reloaded.svc->Get()), text(f.svc->Get()));
  // Four threads with 25 updates each give 100 events, one for each update and none merged or
  // lost.
  EXPECT_EQ(f.bus->Events().size(), 100u);
}

TEST(PatchTest, ReadsAndWritesPartialChanges) {
  Patch p;
  // Member names match regardless of case, as "TOPP" shows, and the unknown "extra" is ignored. A
  // false result means the patch was read.
  ASSERT_FALSE(FromJSON(json::parse(R"({"Model":"m","TOPP":0.5,"maxTokens":10,"confirmMode":null,
      "promptOverrides":{},"promptDisabled":{"rules":true},"extra":1})"),
                        p));
  EXPECT_EQ(p.Model, "m");
  EXPECT_EQ(p.TopP, 0.5);
  EXPECT_EQ(p.MaxTokens, 10);
  EXPECT_FALSE(p.Temperature.has_value());
  EXPECT_FALSE(p.ConfirmMode.has_value()) << "null is the same as absent";
  ASSERT_TRUE(p.PromptOverrides.has_value()) << "an empty map is present";
  EXPECT_TRUE(p.PromptOverrides->empty());
  EXPECT_EQ(p.PromptDisabled, (prompt::Disabled{{"rules", true}}));
  // Only members that are present are written, under their usual spelling, so the null confirmMode
  // disappears while the empty map stays. Parsing both sides again makes the comparison
  // independent of member order.
  EXPECT_EQ(json::parse(nlohmann::ordered_json(p).dump()),
            json::parse(R"({"model":"m","topP":0.5,"maxTokens":10,"promptOverrides":{},
                            "promptDisabled":{"rules":true}})"));
  EXPECT_EQ(nlohmann::ordered_json(Patch{}).dump(), "{}");

  // Types are not converted: "0.5" stays a string, and 1e3 is refused for an integer although its
  // value is whole, because JSON parsing yields a floating-point number. The last text is valid
  // JSON but not an object.
  for (std::string_view bad : {R"({"temperature":"0.5"})", R"({"maxTokens":1e3})",
                               R"({"promptOverrides":{"rules":1}})", R"({"model":false})",
                               R"("text")"}) {
    Patch q;
    EXPECT_TRUE(FromJSON(json::parse(bad), q)) << bad;
  }
}

}  // namespace
}  // namespace kuvo::settings

