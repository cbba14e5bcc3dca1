#include "tests/e2e/server_fixture.hpp"

#include <curl/curl.h>
#include <sys/socket.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <signal.h>

#include <chrono>
#include <thread>

#include "testing/mongo_server.hpp"

namespace kuvo::e2e {

using namespace std::chrono_literals;

nlohmann::json HttpReply::Json() const {
  return nlohmann::json::parse(body, nullptr, /*allow_exceptions=*/false);
}

namespace {
size_t collect(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

// Sends the request prepared on c to the url, straight (no proxy), and collects the answer.
void perform(CURL* c, const std::string& url, HttpReply& r) {
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_PROXY, "");
  curl_easy_setopt(c, CURLOPT_TIMEOUT, 30L);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &r.body);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, collect);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &r.head);
  if (curl_easy_perform(c) == CURLE_OK) curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &r.status);
}

bool accepting(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  close(fd);
  return ok;
}
}  // namespace

std::string HttpReply::Header(const std::string& name) const {
  auto lower = [](std::string s) {
    for (char& ch : s) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    return s;
  };
  const std::string h = lower(head), want = "\r\n" + lower(name) + ":";
  std::size_t at = h.find(want);
  if (at == std::string::npos) return "";
  at += want.size();
  std::size_t end = head.find("\r\n", at);
  std::string v = head.substr(at, end - at);
  while (!v.empty() && v.front() == ' ') v.erase(0, 1);
  return v;
}

HttpReply HttpDo(const std::string& method, const std::string& url, const std::string& body,
                 const std::vector<std::string>& extra) {
  HttpReply r;
  CURL* c = curl_easy_init();
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
  for (const auto& h : extra) headers = curl_slist_append(headers, h.c_str());
  curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str());
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
  if (!body.empty()) curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.c_str());
  perform(c, url, r);
  curl_slist_free_all(headers);
  curl_easy_cleanup(c);
  return r;
}

HttpReply HttpUpload(const std::string& url, const std::string& filename, const std::string& type,
                     const std::string& content,
                     const std::vector<std::pair<std::string, std::string>>& values) {
  HttpReply r;
  CURL* c = curl_easy_init();
  curl_mime* form = curl_mime_init(c);
  curl_mimepart* file = curl_mime_addpart(form);
  curl_mime_name(file, "file");
  curl_mime_filename(file, filename.c_str());
  curl_mime_type(file, type.c_str());
  curl_mime_data(file, content.data(), content.size());
  for (const auto& [name, value] : values) {
    curl_mimepart* part = curl_mime_addpart(form);
    curl_mime_name(part, name.c_str());
    curl_mime_data(part, value.data(), value.size());
  }
  curl_easy_setopt(c, CURLOPT_MIMEPOST, form);
  perform(c, url, r);
  curl_mime_free(form);
  curl_easy_cleanup(c);
  return r;
}

void ServerTest::SetUp() {
  dir_ = std::filesystem::temp_directory_path() /
         ("kuvo-e2e-" + std::to_string(getpid()) + "-" +
          ::testing::UnitTest::GetInstance()->current_test_info()->name());
  std::filesystem::create_directories(dir_);
}

void ServerTest::TearDown() {
  proc_.reset();
  std::filesystem::remove_all(dir_);
}

std::map<std::string, std::string> ServerTest::Env() const {
  return {{"MONGO_ENABLED", "false"},
          {"HTTP_ADDR", "127.0.0.1:" + std::to_string(port_)},
          {"OLLAMA_BASE_URL", ollama_.BaseURL()},
          {"OLLAMA_MODEL", "kuvo-test"},
          {"OLLAMA_RETRY_BASE_DELAY", "10ms"},
          {"SETTINGS_PATH", (dir_ / "settings.json").string()},
          {"TOOL_FS_ROOT", (dir_ / "tools").string()}};
}

void ServerTest::StartServer(std::map<std::string, std::string> extra) {
  // Another test's process may take the free port first; the server then ends with its listen
  // error and starts again on another port.
  for (int attempt = 1;; ++attempt) {
    port_ = testing::FreePort();
    auto env = Env();
    for (auto& [k, v] : extra) env[k] = v;
    proc_ = std::make_unique<testing::Process>(KUVO_BINARY, env, dir_.string());
    auto until = std::chrono::steady_clock::now() + 30s;
    while (!testing::ListensOn(proc_->Pid(), port_)) {
      ASSERT_LT(std::chrono::steady_clock::now(), until) << proc_->Stdout() << proc_->Stderr();
      if (proc_->Wait(0ms).has_value()) break;
      std::this_thread::sleep_for(10ms);
    }
    if (!proc_->Wait(0ms).has_value()) {
      ASSERT_TRUE(accepting(port_)) << proc_->Stdout() << proc_->Stderr();
      return;
    }
    const bool port_taken = proc_->Stderr().find("http dinleme hatası") != std::string::npos;
    ASSERT_TRUE(port_taken && attempt < 5) << proc_->Stdout() << proc_->Stderr();
  }
}

void ServerTest::StartServerOnDatabase(const std::string& uri,
                                       std::map<std::string, std::string> extra) {
  extra.insert({{"MONGO_ENABLED", "true"},
                {"MONGO_URI", uri},
                {"MONGO_DATABASE", testing::FreshDatabase()}});
  StartServer(std::move(extra));
  ASSERT_TRUE(proc_->WaitForOutput("MongoDB bağlandı", 10s)) << proc_->Stdout();
}

void ServerTest::StopServer() {
  proc_->Signal(SIGTERM);
  auto st = proc_->Wait(30s);
  ASSERT_TRUE(st.has_value()) << proc_->Stdout() << proc_->Stderr();
  EXPECT_EQ(st->code, 0) << proc_->Stderr();
}

std::string ServerTest::URL(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

std::unique_ptr<testing::WsClient> ServerTest::DialWS(const std::string& user) {
  testing::WsClient::Options o;
  o.port = port_;
  o.path = "/ws";
  if (!user.empty()) o.headers = {{"X-Kuvo-User", user}};
  return testing::WsClient::Dial(o);
}

std::optional<nlohmann::json> ServerTest::ReadUntil(testing::WsClient& ws, const std::string& type,
                                                    std::vector<nlohmann::json>* seen) {
  for (;;) {
    auto text = ws.ReadText(20s);
    if (!text) return std::nullopt;
    auto frame = nlohmann::json::parse(*text, nullptr, false);
    if (seen) seen->push_back(frame);
    if (frame.value("type", "") == type) return frame;
  }
}

nlohmann::json ServerTest::PollJSON(const std::string& path,
                                    const std::function<bool(const nlohmann::json&)>& done,
                                    const std::vector<std::string>& headers) {
  nlohmann::json body;
  const auto until = std::chrono::steady_clock::now() + 30s;
  for (;;) {
    HttpReply r = HttpDo("GET", URL(path), "", headers);
    EXPECT_EQ(r.status, 200) << r.body;
    body = r.Json();
    if (r.status != 200 || done(body)) return body;
    if (std::chrono::steady_clock::now() >= until) {
      ADD_FAILURE() << path << " never reached the state: " << r.body << proc_->Stdout();
      return body;
    }
    std::this_thread::sleep_for(10ms);
  }
}

std::string ServerTest::CreateConversation() {
  HttpReply r = HttpDo("POST", URL("/api/conversations"), R"({"title":"  Deneme  "})");
  EXPECT_EQ(r.status, 201) << r.body;
  nlohmann::json body = r.Json();
  if (!body.contains("conversation")) return "";
  return body["conversation"].value("id", "");
}

ServerTest::Account ServerTest::RegisterAndLogin(const std::string& username) {
  const std::string creds =
      nlohmann::json{{"username", username}, {"password", "parola123"}}.dump();
  HttpReply reg = HttpDo("POST", URL("/api/auth/register"), creds);
  EXPECT_EQ(reg.status, 200) << reg.body;
  HttpReply login = HttpDo("POST", URL("/api/auth/login"), creds);
  EXPECT_EQ(login.status, 200) << login.body;
  const nlohmann::json account = reg.Json().value("user", nlohmann::json::object());
  return {"Authorization: Bearer " + login.Json().value("token", ""), account.value("id", "")};
}

bool ServerTest::StartTurn(testing::WsClient& ws, const std::string& conv, const std::string& req,
                           const std::string& text) {
  for (int attempt = 0; attempt < 200; ++attempt) {
    if (!ws.SendText(TextMessage(req, conv, text).dump())) return false;
    for (;;) {
      auto raw = ws.ReadText(20s);
      if (!raw) return false;
      nlohmann::json frame = nlohmann::json::parse(*raw, nullptr, false);
      if (frame.value("replyTo", "") != req) continue;
      if (frame.value("type", "") == "error" && frame["payload"].value("code", "") == "busy") {
        break;
      }
      return true;
    }
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

std::string ServerTest::TurnSystemPrompt(testing::WsClient& ws, const std::string& conv,
                                         const std::string& req, const std::string& text) {
  const std::size_t before = ollama_.Count("/api/chat");
  EXPECT_TRUE(StartTurn(ws, conv, req, text)) << proc_->Stdout();
  EXPECT_TRUE(ReadUntil(ws, "assistant.text.final").has_value()) << proc_->Stdout();
  auto bodies = ollama_.Bodies("/api/chat");
  if (bodies.size() <= before) return "";
  return bodies[before]["messages"][0].value("content", "");
}

nlohmann::json ServerTest::TextMessage(const std::string& id, const std::string& conv,
                                       const std::string& text) {
  return {{"type", "text.message"},
          {"id", id},
          {"conversationId", conv},
          {"payload", {{"text", text}}}};
}

}  // namespace kuvo::e2e
