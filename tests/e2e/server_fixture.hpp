#pragma once

// Starts the real server binary beside a fake Ollama, with its own working directory, and gives
// tests small HTTP and WebSocket helpers against it.

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "testing/fake_ollama.hpp"
#include "testing/process.hpp"
#include "testing/ws_client.hpp"

namespace kuvo::e2e {

struct HttpReply {
  long status = 0;
  std::string head;  // header block(s) of the answer
  std::string body;
  nlohmann::json Json() const;
  // The first value of a header of the answer (name compared without letter case), or "".
  std::string Header(const std::string& name) const;
};

// A request with a JSON content type and any extra "Name: value" headers.
HttpReply HttpDo(const std::string& method, const std::string& url, const std::string& body = "",
                 const std::vector<std::string>& headers = {});

// A multipart form upload of one file part named "file" (with its file name and type) and plain
// values, as a browser sends it.
HttpReply HttpUpload(const std::string& url, const std::string& filename, const std::string& type,
                     const std::string& content,
                     const std::vector<std::pair<std::string, std::string>>& values = {});

class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  std::map<std::string, std::string> Env() const;
  // Starts the binary and waits until it accepts connections.
  void StartServer(std::map<std::string, std::string> extra = {});
  // Starts the binary on a database of its own at the URI (the test server, or a fault proxy in
  // front of it), with any extra settings, and waits until it has connected to it.
  void StartServerOnDatabase(const std::string& uri, std::map<std::string, std::string> extra = {});
  // Asks the binary to shut down as an operator would (SIGTERM) and expects a clean exit.
  void StopServer();
  std::string URL(const std::string& path) const;
  // Opens /ws, as the named user (X-Kuvo-User) when one is given. A new session first receives
  // what is replayed on connect (pending questions, notifications and the unread count).
  std::unique_ptr<testing::WsClient> DialWS(const std::string& user = "");
  // Reads frames until one of the type arrives; every frame read is appended to `seen`.
  std::optional<nlohmann::json> ReadUntil(testing::WsClient& ws, const std::string& type,
                                          std::vector<nlohmann::json>* seen = nullptr);
  // GETs the path (with any extra "Name: value" headers) until done() holds for its JSON body
  // (at most 30 s) and returns that body; fails the test and returns the last body when it
  // never does.
  nlohmann::json PollJSON(const std::string& path,
                          const std::function<bool(const nlohmann::json&)>& done,
                          const std::vector<std::string>& headers = {});
  // A new conversation through the REST API; its id, or "" after a failed expectation.
  std::string CreateConversation();
  // An account registered with accounts on, with the password "parola123", and logged in.
  struct Account {
    std::string bearer;  // the "Authorization: Bearer ..." header of its session
    std::string id;
  };
  Account RegisterAndLogin(const std::string& username);
  // Sends a chat message and waits for the turn's first frame. The previous turn of the
  // conversation lets go of its run slot just after its last frame, so a message sent at once
  // may be refused as busy; it is sent again until a turn starts.
  bool StartTurn(testing::WsClient& ws, const std::string& conv, const std::string& req,
                 const std::string& text);
  // Runs one turn to its end and returns the system prompt the model received for it.
  std::string TurnSystemPrompt(testing::WsClient& ws, const std::string& conv,
                               const std::string& req, const std::string& text);
  // A "text.message" frame with the request id, conversation and text.
  static nlohmann::json TextMessage(const std::string& id, const std::string& conv,
                                    const std::string& text);

  testing::FakeOllama ollama_;
  std::filesystem::path dir_;
  int port_ = 0;
  std::unique_ptr<testing::Process> proc_;
};

}  // namespace kuvo::e2e
