/*
 * Drives the HTTP API through real requests and checks status, body and side effects for the
 * health, system, model and conversation routes, with direct checks of a few helpers. A test fills
 * a Config and, where it needs more, a Deps, hands both to an App, and sends requests through Do.
 * Effects beyond the reply are read from objects the test shares with the App: a recording event
 * bus, the conversation service or its repository, the captured log, and the fake model server's
 * request count. Those objects must be put in Deps before the App is built. Tests that need many
 * unanswered requests at once use raw sockets instead of Do.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <optional>
#include <regex>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/api/test_app.hpp"
#include "internal/api/ws/hub.hpp"
#include "internal/conversation/memory_repo.hpp"
#include "internal/event/event.hpp"
#include "internal/event/recording_bus.hpp"
#include "internal/llm/ollama/ollama.hpp"
#include "internal/settings/settings.hpp"
#include "internal/storage/readback.hpp"
#include "internal/tool/permission.hpp"
#include "pkg/json/json.hpp"
#include "testing/eventually.hpp"
#include "testing/fake_ollama.hpp"

namespace kuvo::api {
namespace {

using namespace kuvo::api::apitest;
using nlohmann::ordered_json;

using RecordingBus = event::testing::RecordingBus;

// ordered_json keeps members in the order they were written, so comparing this list pins the order
// of the members as well as their names. A sorting JSON type would hide a change of order.
std::vector<std::string> Keys(const ordered_json& j) {
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  return keys;
}

// Throws when the body is not valid JSON, so a reply of the wrong kind fails the test here rather
// than at a later comparison.
ordered_json Parse(const Reply& r) { return ordered_json::parse(r.body); }

const std::string kJSON = "Content-Type: application/json";

// An Ollama client for the fake that does not retry, so failures answer at once.
std::shared_ptr<llm::Provider> Provider(const std::string& base_url,
                                        std::chrono::seconds timeout = std::chrono::seconds(5)) {
  // The timeout has to outlast any delay the fake is told to make. The default of 5 seconds would
  // race with a reply held for 5 seconds, which is why the slow-server tests pass 120.
  auto c = ollama::New(base_url, "test-model", timeout);
  c->WithRetry(1, std::chrono::milliseconds(1));
  return c;
}

TEST(HealthTest, WithoutHubAndProviderIsDegraded) {
  Config cfg;
  cfg.Env = "test";
  cfg.Version = "1.2.3";
  // Neither a hub nor a provider is configured here, yet health must still answer 200; the lack
  // shows in the status member alone.
  App app(cfg);
  Reply r = app.Do("GET", "/api/health");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.Header("Content-Type"), "application/json");
  ordered_json j = Parse(r);
  EXPECT_EQ(Keys(j), (std::vector<std::string>{"status", "env", "version", "uptimeSeconds", "time",
                                               "wsPath", "wsConnections", "llmProvider", "voice"}));
  EXPECT_EQ(j["status"], "degraded");
  EXPECT_EQ(j["env"], "test");
  EXPECT_EQ(j["version"], "1.2.3");
  EXPECT_TRUE(j["uptimeSeconds"].is_number_integer());
  // regex_match has to match the whole string, so fractional seconds or a numeric offset such as
  // +00:00 would fail as surely as a wrong date.
  EXPECT_TRUE(std::regex_match(j["time"].get<std::string>(),
                               std::regex(R"j(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)j")))
      << j["time"];
  EXPECT_EQ(j["wsPath"], "/ws");
  EXPECT_EQ(j["wsConnections"], 0);
  // A missing provider is written as an empty string, not left out: the key list above requires
  // the member to be there.
  EXPECT_EQ(j["llmProvider"], "");
  EXPECT_EQ(j["voice"].dump(), R"j({"stt":false,"tts":false})j");
}

TEST(HealthTest, WithHubAndProviderIsOkAndAsksTheProviderNothing) {
  kuvo::testing::FakeOllama ollama;
  Deps deps = BaseDeps();
  deps.LLM = Provider(ollama.BaseURL());
  deps.Hub = ws::NewHub(nullptr, log::NewCaptureLogger().logger, {});
  App app(Config{}, deps);
  ordered_json j = Parse(app.Do("GET", "/api/health"));
  EXPECT_EQ(j["status"], "ok");
  EXPECT_EQ(j["llmProvider"], "ollama");
  EXPECT_EQ(j["wsConnections"], 0);
  // Health may name the provider but must not call it, or a slow model server would slow down
  // every health check. The fake records calls from its start, so this also covers building the
  // App.
  EXPECT_TRUE(ollama.Requests().empty());
  // Only the provider missing is enough to degrade.
  Deps no_llm = BaseDeps();
  no_llm.Hub = ws::NewHub(nullptr, log::NewCaptureLogger().logger, {});
  App app2(Config{}, no_llm);
  EXPECT_EQ(Parse(app2.Do("GET", "/api/health"))["status"], "degraded");
}

// The body is written without a JSON tree; it must be the very bytes the encoder gives the tree,
// escapes of every kind included.
TEST(HealthTest, BodyIsTheBytesOfTheTree) {
  // Builds the expected bytes the slow way. Members come out in the order they are assigned here,
  // so this order is part of what encodeHealth must match; a new member has to be added at the
  // same place in both.
  auto tree = [](const healthResponse& h) {
    ordered_json voice = ordered_json::object();
    voice["stt"] = h.stt;
    voice["tts"] = h.tts;
    ordered_json body = ordered_json::object();
    body["status"] = h.status;
    body["env"] = h.env;
    body["version"] = h.version;
    body["uptimeSeconds"] = h.uptimeSeconds;
    body["time"] = h.time;
    body["wsPath"] = "/ws";
    body["wsConnections"] = h.wsConnections;
    body["llmProvider"] = h.llmProvider;
    body["voice"] = std::move(voice);
    return json::Encode(body);
  };
  // The values fill healthResponse by position, so reordering its fields would silently change
  // these cases. They cover empty strings, a quote, a backslash, control characters, U+2028 and
  // U+2029, the largest 64-bit integer, a negative count and bytes that are not UTF-8. A hex
  // escape swallows all hex digits after it, so the character following \xfe must not be one; the
  // "u" of "utf8" ends it.
  const healthResponse cases[] = {
      {"ok", "production", "0.1.0", 12, "2026-01-02T03:04:05Z", 3, "ollama", true, false},
      {"degraded", "", "", 0, "", 0, "", false, true},
      {"ok", "a\"b\\c\n\t\x01<&>", "ünlü İ \u2028\u2029", 9223372036854775807LL,
       "x", -1, "bad\xff\xfeutf8", true, true},
  };
  for (const healthResponse& h : cases) {
    EXPECT_EQ(encodeHealth(h), tree(h)) << h.env;
  }
}

// The handler writes the members that never change from bytes encoded once; the whole must be
// what encodeHealth gives for the same values.
TEST(HealthTest, HandlerBodyIsEncodeHealthOfItsValues) {
  Config cfg;
  // Both configured strings need work from the encoder: quotes, a newline and U+2028 here, an
  // invalid UTF-8 byte in the version. Plain text would pass even if the prepared bytes had
  // skipped the escaping.
  cfg.Env = "a\"b\\c\n<&> ünlü \u2028";
  cfg.Version = "bad\xff utf8";
  App app(cfg);
  // The second spelling differs in case and has a trailing slash, and must reach the same handler
  // with the same body.
  for (const char* path : {"/api/health", "/API/Health/"}) {
    const Reply r = app.Do("GET", path);
    ASSERT_EQ(r.status, 200);
    const ordered_json j = Parse(r);
    healthResponse h;
    h.status = j["status"];
    // Env and version come from the configuration, not from the parsed reply, so that encodeHealth
    // has to treat the raw bytes itself. The parsed version has already lost its invalid byte.
    // Members that change with time are copied from the reply, so a clock tick between the two
    // cannot break the comparison.
    h.env = cfg.Env;
    h.version = cfg.Version;
    h.uptimeSeconds = j["uptimeSeconds"];
    h.time = j["time"];
    h.wsConnections = j["wsConnections"];
    h.llmProvider = j["llmProvider"];
    h.stt = j["voice"]["stt"];
    h.tts = j["voice"]["tts"];
    EXPECT_EQ(r.body, encodeHealth(h)) << path;
  }
}

// The calls are made one after another on purpose. If healthTime reuses a result from an earlier
// call, a stale one shows up as a difference from FormatRFC3339, which is given the same time
// point.
TEST(HealthTest, TimeIsFormatRFC3339CallByCall) {
  using namespace std::chrono_literals;
  using Time = std::chrono::system_clock::time_point;
  // Lies on a whole second, so t0 + 999ms still belongs to the same second and t0 + 1s is the
  // first instant of the next.
  const Time t0 = Time{} + std::chrono::seconds(1714566645);
  // In this order: within a second, into the next, the clock stepped back, around the zero time
  // (written as "never"), and a day on.
  const Time cases[] = {
      t0,     t0 + 1ms,     t0 + 999ms, t0 + 1s,      t0 - 1s,  t0 - 1s,  Time{},
      Time{}, Time{} + 5ms, Time{},     Time{} - 5ms, Time{} - 1s,         t0 + 24h,
      t0 + 24h + 500ms,
  };
  // Times just before the epoch tell rounding down from cutting off: -5 ms lies in second -1, but
  // division toward zero would put it in second 0 together with the zero time. The sequence also
  // returns to Time{} after another value, so the special text must neither stick nor get lost.
  for (const Time t : cases) {
    EXPECT_EQ(healthTime(t), timefmt::FormatRFC3339(t)) << t.time_since_epoch().count();
  }
}

TEST(SystemStatusTest, AuthModesFeaturesAndPermissions) {
  // The fields are filled by position, and the JSON expected below shows which is which. This row
  // is enabled but not configured; the next one has an empty provider and hint, and those two
  // members must then be missing from its JSON.
  FeatureStatus llm_row{"llm", "Dil modeli (Ollama)", true, false, "ollama", "OLLAMA_MODEL boş",
                        "Ollama'yı çalıştır", "Konuşma"};
  FeatureStatus fs_row{"tools.fs", "Dosya araçları", true, true, "", "fs.*", "", "Araçlar"};
  const std::string kWarning =
      "Kimlik doğrulama KAPALI: KUVO_API_KEY tanımlı değil. X-Kuvo-User başlığıyla herhangi bir "
      "kullanıcı kimliği taklit edilebilir. Yalnızca yerel/izole ağda kullanın.";
  // One store serves the first and the last block. Its default policy allows reading and
  // executing, while "ayşe" has a policy of her own that grants reading and high-risk use, so an
  // answer shows which of the two was applied.
  auto grants = tool::NewGrantStore(tool::Policy{tool::PermRead | tool::PermExecute, false, false});
  grants->SetPolicy("ayşe", tool::Policy{tool::PermRead, true, false});

  {
    SCOPED_TRACE("local single-user mode");
    Config cfg;
    cfg.Env = "dev";
    cfg.Version = "v";
    cfg.System = {llm_row, fs_row};
    Deps deps = BaseDeps();
    deps.Grants = grants;
    App app(cfg, deps);
    // With accounts off, the header alone names the user. Hence "ayşe" gets her own policy with
    // scope "user", while the request without a header further down is "local" with scope
    // "default".
    Reply r = app.Do("GET", "/api/system", {"X-Kuvo-User: ayşe"});
    ASSERT_EQ(r.status, 200);
    ordered_json j = Parse(r);
    EXPECT_EQ(Keys(j), (std::vector<std::string>{"status", "env", "version", "features",
                                                 "permissions", "auth"}));
    EXPECT_EQ(j["status"], "degraded");
    EXPECT_EQ(j["features"].dump(),
              R"j([{"key":"llm","title":"Dil modeli (Ollama)","enabled":true,"configured":false,)j"
              R"j("provider":"ollama","detail":"OLLAMA_MODEL boş","hint":"Ollama'yı çalıştır",)j"
              R"j("group":"Konuşma"},{"key":"tools.fs","title":"Dosya araçları","enabled":true,)j"
              R"j("configured":true,"detail":"fs.*","group":"Araçlar"}])j");
    EXPECT_EQ(j["auth"]["enabled"], false);
    EXPECT_EQ(j["auth"]["users"], false);
    // The warning belongs to the mode with neither key nor accounts. The two later blocks compare
    // the whole auth object, so they also prove that it is gone there.
    EXPECT_EQ(j["auth"]["warning"], kWarning);
    EXPECT_EQ(j["auth"]["header"], "X-Kuvo-Auth");
    // Accounts are off, so the caller counts as administrator and sees who has own policies.
    EXPECT_EQ(j["permissions"].dump(),
              R"j({"user":"ayşe","scope":"user","policy":{"grants":["read"],"allowHighRisk":true,)j"
              R"j("allowCritical":false},"known":["read","write","execute","delete","system"],)j"
              R"j("users":["ayşe"],"admin":true})j");
    Reply other = app.Do("GET", "/api/system");
    EXPECT_EQ(Parse(other)["permissions"]["scope"], "default");
    EXPECT_EQ(Parse(other)["permissions"]["user"], "local");
  }
  {
    SCOPED_TRACE("API key set");
    Config cfg;
    cfg.AuthKey = "k";
    App app(cfg);
    ordered_json j = Parse(app.Do("GET", "/api/system"));
    EXPECT_EQ(j["auth"].dump(), R"j({"enabled":true,"users":false,"header":"X-Kuvo-Auth"})j");
    // No features still gives an empty array, not null, so a client can loop over it without a
    // check.
    EXPECT_EQ(j["features"].dump(), "[]");
    EXPECT_FALSE(j.contains("permissions"));  // no grant store
  }
  {
    SCOPED_TRACE("accounts on");
    // 4 is the lowest cost bcrypt accepts; it keeps the two registrations and the login quick.
    auto accounts = *user::NewService(user::NewMemoryStore(), std::chrono::hours(1),
                                      user::ServiceOptions{.BcryptCost = 4});
    ASSERT_TRUE(accounts->Register(Context::Background(), "ilk", "parola123", ""));
    ASSERT_TRUE(accounts->Register(Context::Background(), "ikinci", "parola123", ""));
    // The login uses the account registered second, which is expected to be an ordinary one: admin
    // is false below.
    auto login = accounts->Login(Context::Background(), "ikinci", "parola123");
    ASSERT_TRUE(login);
    const std::string tok = login->Token;
    Config cfg;
    cfg.UsersEnabled = true;
    Deps deps = BaseDeps();
    deps.Users = accounts;
    deps.Grants = grants;
    App app(cfg, deps);
    ordered_json anon = Parse(app.Do("GET", "/api/system"));
    // A grant store is configured here, so the missing permissions come from the missing login,
    // unlike in the block before.
    EXPECT_FALSE(anon.contains("permissions"));
    EXPECT_EQ(anon["auth"].dump(), R"j({"enabled":false,"users":true,"header":"X-Kuvo-Auth"})j");
    ordered_json known = Parse(app.Do("GET", "/api/system", {"Authorization: Bearer " + tok}));
    ASSERT_TRUE(known.contains("permissions"));
    EXPECT_EQ(known["permissions"]["user"], login->Account.ID);
    EXPECT_EQ(known["permissions"]["admin"], false);
    // The store does hold a policy for "ayşe". Someone who is not an administrator gets an empty
    // list instead of learning who has one.
    EXPECT_EQ(known["permissions"]["users"].dump(), "[]");
  }
}

TEST(ModelsTest, ListsThroughTheProvider) {
  kuvo::testing::FakeOllama ollama;
  // The first time has a fraction, which the answer must cut off (10:20:30.123456Z becomes
  // 10:20:30Z). The second is empty, and its modifiedAt is then left out. The first size is above
  // 32 bits, so it also needs a 64-bit integer all the way through.
  ollama.SetModels({{"qwen2.5:7b", 4683087332, "2024-05-01T10:20:30.123456Z"},
                    {"llama3:latest", 12, ""}});
  // The default model is the trimmed setting if anything is left of it, then the configured name,
  // and otherwise the member is absent. A setting of two blanks trims to nothing and therefore
  // falls back to the configuration.
  struct Case {
    std::string name;
    std::optional<std::string> settings_model;  // nullopt: no settings service
    std::string config_model;
    std::string want_default;  // "" = the key is left out
  } cases[] = {
      {"settings model trimmed", " ayarlı-model ", "yapılandırma", "ayarlı-model"},
      {"blank settings model", "  ", "yapılandırma", "yapılandırma"},
      {"no settings service", std::nullopt, "yapılandırma", "yapılandırma"},
      {"nothing named", std::nullopt, "", ""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Config cfg;
    cfg.DefaultModel = tc.config_model;
    Deps deps = BaseDeps();
    deps.LLM = Provider(ollama.BaseURL());
    // Leaving Settings unset is a case of its own: the handler has to cope without the service,
    // not just with an empty value in it.
    if (tc.settings_model) {
      settings::Values v;
      v.Model = *tc.settings_model;
      deps.Settings = settings::New(v, log::NewCaptureLogger().logger, nullptr);
    }
    App app(cfg, deps);
    Reply r = app.Do("GET", "/api/models");
    ASSERT_EQ(r.status, 200) << r.body;
    // The text is put together by hand and compared whole, so member order, number format and
    // left-out members are all checked at once.
    std::string want = R"j({"provider":"ollama",)j";
    if (!tc.want_default.empty()) want += R"j("defaultModel":")j" + tc.want_default + R"j(",)j";
    want +=
        R"j("models":[{"name":"qwen2.5:7b","sizeBytes":4683087332,)j"
        R"j("modifiedAt":"2024-05-01T10:20:30Z"},)j"
        R"j({"name":"llama3:latest","sizeBytes":12}]})j";
    EXPECT_EQ(r.body, want);
  }
}

TEST(ModelsTest, ProviderFailuresAndNoProvider) {
  {
    SCOPED_TRACE("provider answers with an error");
    kuvo::testing::FakeOllama ollama;
    ollama.QueueTags(kuvo::testing::StatusReply(500, "model deposu bozuk"));
    Deps deps = BaseDeps();
    deps.LLM = Provider(ollama.BaseURL());
    App app(Config{}, deps);
    Reply r = app.Do("GET", "/api/models");
    EXPECT_EQ(r.status, 502);
    ordered_json e = Parse(r)["error"];
    EXPECT_EQ(e["code"], "llm_error");
    // Only the prefix is fixed, as the rest carries the provider's own error text.
    EXPECT_TRUE(e["message"].get<std::string>().starts_with("LLM sağlayıcısı hata döndürdü: "))
        << e["message"];
    EXPECT_TRUE(app.cap.sink->Contains("level=WARN msg=\"model listesi alınamadı\" provider=ollama"))
        << app.cap.sink->Text();
  }
  {
    SCOPED_TRACE("provider unreachable");
    kuvo::testing::RefusingPort refusing;
    Deps deps = BaseDeps();
    deps.LLM = Provider(refusing.BaseURL());
    App app(Config{}, deps);
    Reply r = app.Do("GET", "/api/models");
    EXPECT_EQ(r.status, 502);
    // A refused connection gets the same status and code as an error answer; a client need not
    // tell them apart. Having no provider at all is different: 503 with code "internal".
    EXPECT_EQ(Parse(r)["error"]["code"], "llm_error");
    EXPECT_TRUE(app.cap.sink->Contains("model listesi alınamadı"));
  }
  {
    SCOPED_TRACE("no provider");
    App app(Config{});
    Reply r = app.Do("GET", "/api/models");
    EXPECT_EQ(r.status, 503);
    EXPECT_EQ(r.body, Body("internal", "LLM sağlayıcısı yapılandırılmamış"));
  }
}

// A connection that has sent its request and not read anything yet.
int sendRequest(int port, const std::string& bytes) {
  // The caller owns the returned descriptor and must close it; -1 means that connecting or sending
  // failed. A send that takes just part of the bytes counts as failed too. MSG_NOSIGNAL turns a
  // write to a closed connection into an error return, where SIGPIPE would end the whole test
  // program.
  const int fd = ConnectLoopback(port, 20);
  if (fd >= 0 &&
      ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(bytes.size())) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Whether a byte of the answer has arrived, without waiting.
bool answered(int fd) {
  // MSG_PEEK leaves the byte in the socket, so a later read still gets the reply from its first
  // character. With nothing there recv gives -1, and on a closed connection 0; both count as not
  // answered.
  char b;
  return ::recv(fd, &b, 1, MSG_PEEK | MSG_DONTWAIT) > 0;
}

// "Connection: close" makes the server close after the reply, and that lets a reader collect
// everything by calling recv until it returns 0.
const std::string kListModels =
    "GET /api/models HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n";

// Listings that wait for a slow model server hold no handler thread: other routes are answered
// while they wait, and they all get the answer of one call.
TEST(ModelsTest, ListingsWaitingForASlowProviderShareOneCall) {
  kuvo::testing::FakeOllama ollama;
  // As many slow replies are queued as there are listings. Were the calls not shared, each extra
  // one would find a slow reply too and show in the count at the end, instead of being hidden by a
  // quick default answer.
  constexpr int kListings = 200;
  for (int i = 0; i < kListings; ++i) {
    auto slow =
        kuvo::testing::JSONReply(ordered_json::parse(R"({"models":[{"name":"yavaş-model"}]})"));
    slow.head_delay = std::chrono::seconds(5);
    ollama.QueueTags(slow);
  }
  Deps deps = BaseDeps();
  deps.LLM = Provider(ollama.BaseURL(), std::chrono::seconds(120));
  App app(Config{}, deps);
  std::vector<int> fds;
  for (int i = 0; i < kListings; ++i) {
    fds.push_back(sendRequest(app.Port(), kListModels));
    ASSERT_GE(fds.back(), 0);
  }
  // The call must have reached the model server before the other route is tried; otherwise the
  // conversation list might be answered before any listing is waiting.
  ASSERT_TRUE(ollama.WaitForRequests("/api/tags", 1, std::chrono::seconds(10)));

  Reply r = app.Do("GET", "/api/conversations");
  EXPECT_EQ(r.status, 200) << r.body;
  // Proves the overlap: if a listing had been answered by now, the conversation list might have
  // waited for it, and its 200 would say nothing. The bytes are just peeked at, so the loop below
  // still reads whole replies.
  int early = 0;
  for (int fd : fds) early += answered(fd) ? 1 : 0;
  EXPECT_EQ(early, 0) << "the conversation list waited for listings";

  int ok = 0;
  for (int fd : fds) {
    std::string got;
    char buf[4096];
    ssize_t n;
    while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) got.append(buf, static_cast<std::size_t>(n));
    ::close(fd);
    // Checks the start and the end of the raw reply, leaving the headers between them open. The
    // fake gives no size or time for this model, so the size reads 0 and modifiedAt is missing.
    ok += got.starts_with("HTTP/1.1 200 ") &&
          got.ends_with(R"j("models":[{"name":"yavaş-model","sizeBytes":0}]})j");
  }
  EXPECT_EQ(ok, kListings);
  EXPECT_EQ(ollama.Count("/api/tags"), 1u);
  EXPECT_TRUE(app.cap.sink->Contains("level=INFO msg=http method=GET path=/api/models status=200"))
      << app.cap.sink->Text();
}

// Once every client waiting for a listing has left, the call ends: the next listing makes its
// own instead of waiting for one that nobody reads.
TEST(ModelsTest, ListingsWhoseClientsLeftEndTheirCall) {
  kuvo::testing::FakeOllama ollama;
  // A single silent reply is queued, with a delay far longer than the test waits. The call made
  // after the clients have left gets the fake's default model list instead, so the name
  // "kuvo-test:latest" below proves that it is a new call.
  auto silent = kuvo::testing::JSONReply(ordered_json{{"models", ordered_json::array()}});
  silent.head_delay = std::chrono::seconds(60);
  ollama.QueueTags(silent);
  Deps deps = BaseDeps();
  deps.LLM = Provider(ollama.BaseURL(), std::chrono::seconds(120));
  App app(Config{}, deps);
  std::vector<int> fds;
  for (int i = 0; i < 5; ++i) fds.push_back(sendRequest(app.Port(), kListModels));
  ASSERT_TRUE(ollama.WaitForRequests("/api/tags", 1, std::chrono::seconds(10)));
  // The first request started the call; nothing tells when the other four have joined it, and
  // one read only after the call was given up would start a call of its own. Under a loaded test
  // run they can take a moment to be read.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  for (int fd : fds) ::close(fd);
  // Each left listing is still logged, with the end of its wait.
  EXPECT_TRUE(kuvo::testing::Eventually([&] {
    // Works on one copy of the log, so positions stay valid while the server goes on writing. Each
    // hit moves the search one character on, or find would return the same hit forever. The count
    // must equal the number of closed clients exactly.
    const std::string text = app.cap.sink->Text();
    std::size_t n = 0;
    for (std::size_t at = 0; (at = text.find("path=/api/models status=502", at)) != text.npos; ++at) {
      ++n;
    }
    return n == fds.size();
  }, std::chrono::seconds(10))) << app.cap.sink->Text();

  Reply r = app.Do("GET", "/api/models");
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(Parse(r)["models"][0]["name"], "kuvo-test:latest");
  // Two in total: one shared by the five clients that left, and one for the request just made. A
  // count of one would mean the new listing had joined the old call, a higher count that the five
  // had not shared theirs.
  EXPECT_EQ(ollama.Count("/api/tags"), 2u);
}

// Listings whose clients send one byte more and leave at once, against a model server that
// never answers, are let go as their clients leave: by the hundred and past the connection cap,
// they keep nobody else out.
TEST(ModelsTest, ListingsLeftWithAByteMoreFreeTheirConnections) {
  constexpr int kListings = 150;
  kuvo::testing::FakeOllama ollama;
  // Every call the server makes, however many it starts again, stays silent.
  for (int i = 0; i < kListings; ++i) {
    auto silent = kuvo::testing::JSONReply(ordered_json{{"models", ordered_json::array()}});
    silent.head_delay = std::chrono::seconds(60);
    ollama.QueueTags(silent);
  }
  Deps deps = BaseDeps();
  deps.LLM = Provider(ollama.BaseURL(), std::chrono::seconds(120));
  Config cfg;
  // Far fewer than the 150 listings, so connections that stay held after their clients left would
  // use up the cap and keep the health request out.
  cfg.MaxConnections = 30;
  App app(cfg, deps);
  for (int i = 0; i < kListings; ++i) {
    // The "G" after the blank line is the first byte of a next request that never comes. It leaves
    // unread input on the connection, so the server has to notice the client's leaving with data
    // still waiting. Without "Connection: close" the connection would otherwise stay open for more
    // requests.
    const int fd =
        sendRequest(app.Port(), "GET /api/models HTTP/1.1\r\nHost: localhost\r\n\r\nG");
    // A failed connect or send is tolerated here, unlike in the shared-call test: past the cap,
    // the server may turn a client away, and that is not what is being checked.
    if (fd >= 0) ::close(fd);
  }
  const auto left = std::chrono::steady_clock::now();
  Reply r;
  // Well under 100 ms as a rule; the limit leaves room for a loaded test machine.
  EXPECT_TRUE(kuvo::testing::Eventually([&] {
    r = app.Do("GET", "/api/health");
    return r.status == 200;
  }, std::chrono::seconds(2)))
      << "not answered "
      << std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                               left)
             .count()
      << " ms after the listings' clients left";
}

// The application with a recording bus and direct access to the conversation service.
struct ConvApp {
  ConvApp() : ConvApp(Config{}) {}
  explicit ConvApp(Config cfg) {
    bus = std::make_shared<RecordingBus>();
    Deps deps = BaseDeps();
    deps.Bus = bus;
    // Keeps the same service the App uses, so a test can store messages or read records past the
    // HTTP layer and both sides see one state.
    conversations = deps.Conversations;
    app = std::make_unique<App>(std::move(cfg), deps);
  }
  // Returns the new conversation's id. An empty title sends an empty body, which asks for the
  // default title. The status is checked with EXPECT because gtest's ASSERT macros return without
  // a value and do not compile in a function that returns one.
  std::string Create(const std::string& user, const std::string& title = "") {
    Reply r = app->Do("POST", "/api/conversations", {"X-Kuvo-User: " + user, kJSON},
                      title.empty() ? "" : ordered_json{{"title", title}}.dump());
    EXPECT_EQ(r.status, 201) << r.body;
    return Parse(r)["conversation"]["id"];
  }

  // Members are destroyed in reverse order, so the App goes first, while the bus and the service
  // are still held here. Keep app last.
  std::shared_ptr<RecordingBus> bus;
  std::shared_ptr<conversation::Service> conversations;
  std::unique_ptr<App> app;
};

TEST(ConversationsTest, CreateTrimsTheTitleAndPublishes) {
  ConvApp c;
  Reply none = c.app->Do("POST", "/api/conversations", {"X-Kuvo-User: ayşe"});
  ASSERT_EQ(none.status, 201) << none.body;
  ordered_json conv = Parse(none)["conversation"];
  EXPECT_EQ(Keys(conv),
            (std::vector<std::string>{"id", "title", "sessionId", "createdAt", "updatedAt"}));
  EXPECT_EQ(conv["title"], "Yeni konuşma");

  // The member name is matched regardless of case here. In the raw string \n stays a JSON escape,
  // so the title ends in a real newline once parsed, and trimming must remove that as well as the
  // blanks.
  Reply titled = c.app->Do("POST", "/api/conversations", {"X-Kuvo-User: ayşe", kJSON},
                           R"j({"Title":"  Bütçe planı \n"})j");
  ASSERT_EQ(titled.status, 201) << titled.body;
  ordered_json t = Parse(titled)["conversation"];
  EXPECT_EQ(t["title"], "Bütçe planı");

  // In form encoding a plus is a blank and %C5%9F the two bytes of "ş". The title therefore
  // decodes to "Form başlığı" with a blank on both sides, and is trimmed like a JSON one.
  Reply form = c.app->Do("POST", "/api/conversations",
                         {"X-Kuvo-User: ayşe", "Content-Type: application/x-www-form-urlencoded"},
                         "title=+Form+ba%C5%9Fl%C4%B1%C4%9F%C4%B1+");
  ASSERT_EQ(form.status, 201) << form.body;
  EXPECT_EQ(Parse(form)["conversation"]["title"], "Form başlığı");

  auto events = c.bus->Events();
  // Events are compared by position, in the order of the three requests above; adding a request
  // before this point shifts the indexes.
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].Type, "ConversationCreated");
  EXPECT_EQ(events[0].UserID, "ayşe");
  EXPECT_EQ(events[0].ConversationID, conv["id"]);
  EXPECT_EQ(events[0].Data.dump(), R"j({"title":"Yeni konuşma"})j");
  EXPECT_EQ(events[1].Data.dump(), R"j({"title":"Bütçe planı"})j");
  EXPECT_EQ(events[1].ConversationID, t["id"]);

  // The stored record carries the trimmed title too.
  auto stored = c.conversations->Get(Context::Background(), "ayşe", t["id"]);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->Title, "Bütçe planı");

  const std::string bad = Body("bad_request", "geçersiz istek gövdesi");
  // Covers broken JSON, a title of the wrong type, a body that is not an object, and an
  // unsupported content type. All four give the same 400 body.
  struct BadCase {
    std::string content_type, body;
  } bad_cases[] = {
      {kJSON, "{"},
      {kJSON, R"j({"title":5})j"},
      {kJSON, "[]"},
      {"Content-Type: text/plain", "başlık"},
  };
  for (const auto& tc : bad_cases) {
    Reply r = c.app->Do("POST", "/api/conversations", {tc.content_type}, tc.body);
    EXPECT_EQ(r.status, 400) << tc.body;
    EXPECT_EQ(r.body, bad) << tc.body;
  }
  // Still the three from before: a rejected request must not publish anything.
  EXPECT_EQ(c.bus->Events().size(), 3u);
}

TEST(ConversationsTest, ListPagingAndItsErrors) {
  Config cfg;
  // Small limits, so that four conversations are enough to show both the default of 2 and the cap
  // of 3.
  cfg.DefaultPageSize = 2;
  cfg.MaxPageSize = 3;
  ConvApp c(cfg);
  for (int i = 0; i < 4; ++i) c.Create("ayşe", "k" + std::to_string(i));
  c.Create("mehmet", "başkası");

  // A limit that is blank or 0 means the default, and one above the maximum is cut to it rather
  // than refused: 500 gives 3. With four conversations, limit=3 and offset=2 leave 4 - 2 = 2
  // items. An offset past the end is an empty page, not an error, and 99999999999 needs more than
  // 32 bits. A number too long for 64 bits gets the same message as text that is no number.
  struct PageCase {
    std::string query;
    int status;
    int count;
    int limit;
    std::int64_t offset;
    std::string error;  // exact body for failures
  } cases[] = {
      {"", 200, 2, 2, 0, ""},
      {"?limit=0", 200, 2, 2, 0, ""},
      {"?limit=", 200, 2, 2, 0, ""},
      {"?limit=+1", 200, 1, 1, 0, ""},
      {"?limit=500", 200, 3, 3, 0, ""},
      {"?limit=%20%202%20", 200, 2, 2, 0, ""},
      {"?limit=3&offset=2", 200, 2, 3, 2, ""},
      {"?offset=4", 200, 0, 2, 4, ""},
      {"?offset=99999999999", 200, 0, 2, 99999999999, ""},
      {"?limit=abc", 400, 0, 0, 0, Body("bad_request", "limit sayı olmalı")},
      {"?limit=1.5", 400, 0, 0, 0, Body("bad_request", "limit sayı olmalı")},
      {"?limit=99999999999999999999", 400, 0, 0, 0, Body("bad_request", "limit sayı olmalı")},
      {"?limit=-3", 400, 0, 0, 0, Body("bad_request", "limit negatif olamaz")},
      {"?offset=-1", 400, 0, 0, 0, Body("bad_request", "offset negatif olamaz")},
      {"?offset=x", 400, 0, 0, 0, Body("bad_request", "offset sayı olmalı")},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.query);
    Reply r = c.app->Do("GET", "/api/conversations" + tc.query, {"X-Kuvo-User: ayşe"});
    ASSERT_EQ(r.status, tc.status) << r.body;
    if (tc.status != 200) {
      EXPECT_EQ(r.body, tc.error);
      continue;
    }
    ordered_json j = Parse(r);
    EXPECT_EQ(Keys(j), (std::vector<std::string>{"items", "count", "limit", "offset"}));
    // An empty page must still be an array, as with offset=4, and not null.
    EXPECT_TRUE(j["items"].is_array());
    EXPECT_EQ(j["items"].size(), static_cast<std::size_t>(tc.count));
    EXPECT_EQ(j["count"], tc.count);
    EXPECT_EQ(j["limit"], tc.limit);
    EXPECT_EQ(j["offset"], tc.offset);
    for (const auto& item : j["items"]) EXPECT_NE(item["title"], "başkası");
  }
  // Most recently updated first.
  ordered_json all = Parse(c.app->Do("GET", "/api/conversations?limit=3", {"X-Kuvo-User: ayşe"}));
  // "k3" was created last of ayşe's four, so it comes first.
  EXPECT_EQ(all["items"][0]["title"], "k3");
  EXPECT_FALSE(all["items"][0].contains("userId"));
}

TEST(ConversationsTest, MessagesPageFromTheNewestEnd) {
  ConvApp c;
  const Context bg = Context::Background();
  // hasMore must be exact at the border: 51 stored messages with a page of 50 give true, exactly
  // 50 give false.
  struct MsgCase {
    int stored;
    std::string query;
    std::size_t count;
    bool has_more;
    int limit;
  } cases[] = {
      {51, "", 50, true, 50},
      {50, "", 50, false, 50},
      {0, "", 0, false, 50},
      {5, "?limit=2", 2, true, 2},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(std::to_string(tc.stored) + tc.query);
    // A new conversation for each case keeps the messages of earlier cases out of the counts.
    const std::string id = c.Create("ayşe");
    for (int i = 1; i <= tc.stored; ++i) {
      auto m = c.conversations->AddUserMessage(bg, "ayşe", id, "mesaj " + std::to_string(i));
      ASSERT_FALSE(m.Err) << m.Err.Message();
    }
    Reply r = c.app->Do("GET", "/api/conversations/" + id + "/messages" + tc.query,
                        {"X-Kuvo-User: ayşe"});
    ASSERT_EQ(r.status, 200) << r.body;
    ordered_json j = Parse(r);
    EXPECT_EQ(Keys(j), (std::vector<std::string>{"items", "count", "limit", "hasMore"}));
    ASSERT_EQ(j["items"].size(), tc.count);
    EXPECT_EQ(j["count"], tc.count);
    EXPECT_EQ(j["limit"], tc.limit);
    EXPECT_EQ(j["hasMore"], tc.has_more);
    // With no messages there is nothing to index, and count - 1 would wrap around to a huge
    // unsigned value. For 51 stored and a page of 50 the first item is 51 - 50 + 1 = 2, so the
    // page runs from "mesaj 2" to "mesaj 51".
    if (tc.count > 0) {
      // The newest messages, oldest first.
      EXPECT_EQ(j["items"][0]["content"],
                "mesaj " + std::to_string(tc.stored - static_cast<int>(tc.count) + 1));
      EXPECT_EQ(j["items"][tc.count - 1]["content"], "mesaj " + std::to_string(tc.stored));
    }
  }
  // Conversation "x" was never created, yet the answer is about the limit: the query is checked
  // before the conversation is looked up.
  Reply bad = c.app->Do("GET", "/api/conversations/x/messages?limit=x", {"X-Kuvo-User: ayşe"});
  EXPECT_EQ(bad.body, Body("bad_request", "limit sayı olmalı"));
}

TEST(ConversationsTest, RenameRules) {
  ConvApp c;
  const std::string id = c.Create("ayşe");
  const std::string path = "/api/conversations/" + id;
  std::string two_byte_120;
  // 120 letters of two bytes each make 240 bytes. The title passes only if the limit counts
  // characters, and, with the three blanks put around it below, only if it is trimmed before it is
  // counted.
  for (int i = 0; i < 120; ++i) two_byte_120 += "ş";
  const std::string bad = Body("bad_request", "geçersiz istek gövdesi");
  struct RenameCase {
    std::string name, body;
    int status;
    std::string want;  // exact error body, or the stored title on success
  } cases[] = {
      {"empty body", "", 400, bad},
      {"not JSON", "{", 400, bad},
      {"wrong type", R"j({"title":true})j", 400, bad},
      {"no title", "{}", 400, Body("bad_request", "başlık boş olamaz")},
      {"blank title", R"j({"title":" \t "})j", 400, Body("bad_request", "başlık boş olamaz")},
      {"121 characters", ordered_json{{"title", std::string(121, 'a')}}.dump(), 400,
       Body("bad_request", "başlık en çok 120 karakter olabilir")},
      {"120 two-byte letters", ordered_json{{"title", "  " + two_byte_120 + " "}}.dump(), 200,
       two_byte_120},
      {"plain", R"j({"title":"  Yeni ad  "})j", 200, "Yeni ad"},
  };
  // All cases act on the same conversation. The six that fail must neither change it nor publish
  // anything, which the event count after the loop confirms.
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Reply r = c.app->Do("PUT", path, {"X-Kuvo-User: ayşe", kJSON}, tc.body);
    ASSERT_EQ(r.status, tc.status) << r.body;
    if (tc.status != 200) {
      EXPECT_EQ(r.body, tc.want);
      continue;
    }
    EXPECT_EQ(Parse(r)["conversation"]["title"], tc.want);
    EXPECT_EQ(Parse(r)["conversation"]["id"], id);
  }
  auto events = c.bus->Events();
  ASSERT_EQ(events.size(), 3u);  // created, then two renames
  EXPECT_EQ(events[2].Type, "ConversationRenamed");
  EXPECT_EQ(events[2].UserID, "ayşe");
  EXPECT_EQ(events[2].ConversationID, id);
  EXPECT_EQ(events[2].Data.dump(), R"j({"title":"Yeni ad"})j");
}

// A rename whose title was stored is answered 200 with the new title, also when the read made
// only for the answer fails or is held past the request's time for the database; the event goes
// out as for any rename.
TEST(ConversationsTest, ARenameStoredIsAnsweredFromWhatItWrote) {
  // Once a title is stored, the next read fails at once or waits for its caller's deadline.
  struct FailsAfterTitle : conversation::MemoryRepo {
    Error UpdateTitle(const Context& ctx, const std::string& id,
                      const std::string& title) override {
      // The flag is raised only after the title has really been stored, so the failure hits the
      // read that follows the write and not the ones before it.
      Error err = MemoryRepo::UpdateTitle(ctx, id, title);
      if (!err) after_title = true;
      return err;
    }
    Result<conversation::Conversation> GetConversation(const Context& ctx,
                                                       const std::string& id) override {
      // exchange reads and clears the flag in one step: exactly one read fails after a title
      // write, and later ones work again. The flag is atomic because the server handles requests
      // on threads other than the test's.
      if (!after_title.exchange(false)) return MemoryRepo::GetConversation(ctx, id);
      // Blocks until the caller's context ends. The request then has no time left for the
      // database, and the answer must be made without another read.
      if (held) ctx.Wait();
      return Fail(errors::WithCause("No suitable servers found", storage::ErrUnavailable));
    }
    std::atomic<bool> after_title{false};
    bool held = false;
  };
  for (bool held : {false, true}) {
    SCOPED_TRACE(held ? "held" : "failed");
    auto repo = std::make_shared<FailsAfterTitle>();
    repo->held = held;
    auto bus = std::make_shared<RecordingBus>();
    Deps deps;
    deps.Conversations = conversation::NewService(repo);
    deps.Bus = bus;
    // The short time-out bounds the held case, which waits until it runs out.
    App app(Config{.StoreTimeout = std::chrono::milliseconds(300)}, deps);
    Reply made = app.Do("POST", "/api/conversations", {"X-Kuvo-User: ayşe", kJSON},
                        R"({"title":"Eski ad"})");
    ASSERT_EQ(made.status, 201) << made.body;
    const ordered_json before = Parse(made)["conversation"];
    const std::string id = before["id"];

    Reply r = app.Do("PUT", "/api/conversations/" + id, {"X-Kuvo-User: ayşe", kJSON},
                     R"({"title":" Yeni ad "})");
    ASSERT_EQ(r.status, 200) << r.body;
    const ordered_json conv = Parse(r)["conversation"];
    EXPECT_EQ(conv["id"], id);
    EXPECT_EQ(conv["title"], "Yeni ad");
    // The session id and creation time cannot come from the failed read, so they must match what
    // the conversation had before the rename.
    EXPECT_EQ(conv["sessionId"], before["sessionId"]);
    EXPECT_EQ(conv["createdAt"], before["createdAt"]);
    EXPECT_EQ(Keys(conv), Keys(before));
    // This read succeeds because the one made for the answer has already used up the flag. If the
    // handler stopped reading after the write, the failure would land here instead.
    auto stored = deps.Conversations->Get(Context::Background(), "ayşe", id);
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->Title, "Yeni ad");
    ASSERT_EQ(bus->Events().size(), 2u);
    EXPECT_EQ(bus->Events()[1].Type, "ConversationRenamed");
  }
}

TEST(ConversationsTest, ForeignConversationIsNotFoundEverywhere) {
  ConvApp c;
  const std::string id = c.Create("ayşe", "gizli");
  const std::string path = "/api/conversations/" + id;
  // Someone else's conversation and an id that does not exist get the same status and the same
  // body, so the answer does not reveal that the id is in use.
  const std::string nf = Body("not_found", "konuşma bulunamadı");
  const std::vector<std::string> mehmet = {"X-Kuvo-User: mehmet", kJSON};
  struct ForeignCase {
    std::string method, path, body;
  } cases[] = {
      {"GET", path, ""},
      {"PUT", path, R"j({"title":"ele geçirildi"})j"},
      {"DELETE", path, ""},
      {"GET", path + "/messages", ""},
      {"GET", "/api/conversations/yok", ""},
      {"DELETE", "/api/conversations/yok", ""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.method + " " + tc.path);
    Reply r = c.app->Do(tc.method, tc.path, mehmet, tc.body);
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(r.body, nf);
  }
  // Nothing changed and only the creation was published.
  EXPECT_EQ(c.bus->Events().size(), 1u);
  Reply own = c.app->Do("GET", path, {"X-Kuvo-User: ayşe"});
  ASSERT_EQ(own.status, 200);
  EXPECT_EQ(Parse(own)["conversation"]["title"], "gizli");
}

TEST(ConversationsTest, DeleteAnswers204AndPublishes) {
  ConvApp c;
  const std::string id = c.Create("ayşe");
  Reply del = c.app->Do("DELETE", "/api/conversations/" + id, {"X-Kuvo-User: ayşe"});
  EXPECT_EQ(del.status, 204);
  EXPECT_EQ(del.body, "");
  auto events = c.bus->Events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1].Type, "ConversationDeleted");
  EXPECT_EQ(events[1].ConversationID, id);
  // A deletion carries no data; the conversation id on the event is all that a subscriber gets.
  EXPECT_TRUE(events[1].Data.is_null());
  EXPECT_EQ(c.app->Do("GET", "/api/conversations/" + id, {"X-Kuvo-User: ayşe"}).status, 404);
}

// A conversation is stored in one write, its title with it: a store that fails to change a
// title afterwards neither fails the create nor leaves the conversation under the default title.
TEST(ConversationsTest, CreateStoresTheTitleInTheSameWrite) {
  struct NoRetitle : conversation::MemoryRepo {
    Error UpdateTitle(const Context&, const std::string&, const std::string&) override {
      // Counts as well as fails. The error would expose a create that depends on a second write,
      // and the counter one that tries it and ignores the failure.
      ++retitled;
      return errors::New("depo: başlık yazılamadı");
    }
    std::atomic<int> retitled{0};
  };
  auto repo = std::make_shared<NoRetitle>();
  Deps deps;
  deps.Conversations = conversation::NewService(repo);
  App app(Config{}, deps);
  Reply r = app.Do("POST", "/api/conversations", {"X-Kuvo-User: ayşe", kJSON},
                   R"({"title":" Tatil planı "})");
  ASSERT_EQ(r.status, 201) << r.body;
  const std::string id = Parse(r)["conversation"]["id"];
  EXPECT_EQ(Parse(r)["conversation"]["title"], "Tatil planı");
  auto stored = deps.Conversations->Get(Context::Background(), "ayşe", id);
  ASSERT_TRUE(stored) << stored.error().Message();
  EXPECT_EQ(stored->Title, "Tatil planı");
  EXPECT_EQ(repo->retitled, 0);
}

// The database steps of a route whose work is the database's alone share one deadline: the
// store's time-out from the request's arrival, not a time-out each.
TEST(ConversationsTest, TheStepsOfARequestShareOneDeadline) {
  using Clock = std::chrono::steady_clock;
  struct Recording : conversation::MemoryRepo {
    Error CreateConversation(const Context& ctx, const conversation::Conversation& c) override {
      // Each override notes the deadline it was given before passing the call on, so a step is
      // recorded even if the store then fails it. A repository method without an override here
      // would go unnoticed.
      note(ctx);
      return MemoryRepo::CreateConversation(ctx, c);
    }
    Result<conversation::Conversation> GetConversation(const Context& ctx,
                                                       const std::string& id) override {
      note(ctx);
      return MemoryRepo::GetConversation(ctx, id);
    }
    Error UpdateTitle(const Context& ctx, const std::string& id,
                      const std::string& title) override {
      note(ctx);
      return MemoryRepo::UpdateTitle(ctx, id, title);
    }
    Result<std::vector<conversation::Message>> Messages(const Context& ctx, const std::string& id,
                                                        int limit) override {
      note(ctx);
      return MemoryRepo::Messages(ctx, id, limit);
    }
    Error DeleteConversation(const Context& ctx, const std::string& id) override {
      note(ctx);
      return MemoryRepo::DeleteConversation(ctx, id);
    }
    void note(const Context& ctx) {
      // The server's threads append while the test's thread takes the list, so both go through the
      // lock. A context without a deadline is stored as an empty optional, which the test then
      // rejects.
      std::lock_guard lock(mu);
      deadlines.push_back(ctx.Deadline());
    }
    std::vector<std::optional<Clock::time_point>> Take() {
      std::lock_guard lock(mu);
      // Leaves the list empty, so the next case sees the steps of its own request alone.
      return std::exchange(deadlines, {});
    }
    std::mutex mu;
    std::vector<std::optional<Clock::time_point>> deadlines;
  };
  constexpr auto kStoreTimeout = std::chrono::seconds(2);
  auto repo = std::make_shared<Recording>();
  Deps deps;
  deps.Conversations = conversation::NewService(repo);
  App app(Config{.StoreTimeout = kStoreTimeout}, deps);
  std::string id;
  struct Case {
    std::string method;
    // A function rather than a string, because the id is known only after the first case has run.
    // The POST must therefore stay first and the DELETE last.
    std::function<std::string()> path;
    std::string body;
    std::size_t steps;  // at least
  };
  const Case cases[] = {
      {"POST", [] { return std::string("/api/conversations"); }, R"({"title":"Plan"})", 1},
      {"PUT", [&] { return "/api/conversations/" + id; }, R"({"title":"Yeni plan"})", 3},
      {"GET", [&] { return "/api/conversations/" + id + "/messages"; }, "", 2},
      {"DELETE", [&] { return "/api/conversations/" + id; }, "", 2},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.method);
    // Taken right before and after the request, the two times enclose the unseen moment of its
    // arrival, on which the deadline is based.
    const auto sent = Clock::now();
    Reply r = app.Do(k.method, k.path(), {kJSON}, k.body);
    const auto answered = Clock::now();
    ASSERT_LT(r.status, 300) << r.body;
    if (id.empty()) id = Parse(r)["conversation"]["id"];
    auto deadlines = repo->Take();
    ASSERT_GE(deadlines.size(), k.steps);
    for (const auto& d : deadlines) {
      ASSERT_TRUE(d.has_value());
      // Exact equality is intended. Deadlines worked out step by step from the current time would
      // differ by at least a little, while one computed once and passed on is identical.
      EXPECT_EQ(*d, *deadlines.front());
      // The lower bound allows for the part of the time-out kept back for answering, kAnswerRoom.
      // The upper one holds because the request arrived before it was answered.
      EXPECT_GE(*d, sent + kStoreTimeout - storage::kAnswerRoom);
      EXPECT_LE(*d, answered + kStoreTimeout);
    }
  }
}

TEST(ConversationsTest, WorksWithoutABus) {
  App app(Config{});
  // Sent without headers or body, so it also shows that neither is needed to create a
  // conversation. The delete covers the other publishing route.
  Reply r = app.Do("POST", "/api/conversations");
  EXPECT_EQ(r.status, 201);
  const std::string id = Parse(r)["conversation"]["id"];
  EXPECT_EQ(app.Do("DELETE", "/api/conversations/" + id).status, 204);
}

// Blank text means 0, which callers treat as not given. 9223372036854775807 is the largest value
// that fits; one more is reported as not a number. -9223372036854775808 still fits in 64 bits, so
// it is a number and is refused for being negative instead. One leading plus is allowed, "+-1" is
// not, and "-0" is plain 0.
TEST(PagingTest, ParseNonNegativeInt) {
  struct Case {
    std::string in;
    std::int64_t want;
    std::string error;
  } cases[] = {
      {"", 0, ""},
      {"  ", 0, ""},
      {"7", 7, ""},
      {"+7", 7, ""},
      {"-0", 0, ""},
      {" 12 ", 12, ""},
      {"9223372036854775807", INT64_MAX, ""},
      {"9223372036854775808", 0, "n sayı olmalı"},
      {"-9223372036854775808", 0, "n negatif olamaz"},
      {"1 2", 0, "n sayı olmalı"},
      {"+", 0, "n sayı olmalı"},
      {"+-1", 0, "n sayı olmalı"},
      {"0x10", 0, "n sayı olmalı"},
      {"-5", 0, "n negatif olamaz"},
  };
  for (const auto& tc : cases) {
    // The second argument is the parameter name that starts the error message, as in "n sayı
    // olmalı".
    auto got = parseNonNegativeInt(tc.in, "n");
    if (tc.error.empty()) {
      ASSERT_TRUE(got) << tc.in << ": " << got.error().Message();
      EXPECT_EQ(*got, tc.want) << tc.in;
    } else {
      ASSERT_FALSE(got) << tc.in;
      EXPECT_EQ(got.error().Message(), tc.error) << tc.in;
    }
  }
}

}  // namespace
}  // namespace kuvo::api
