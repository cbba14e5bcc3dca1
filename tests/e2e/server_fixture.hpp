#pragma once

// Starts the real server binary beside a fake Ollama, with its own working directory, and gives
// tests small HTTP and WebSocket helpers against it.

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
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

class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  std::map<std::string, std::string> Env() const;
  // Starts the binary and waits until it accepts connections.
  void StartServer(std::map<std::string, std::string> extra = {});
  std::string URL(const std::string& path) const;
  // Opens /ws. A new session first receives what is replayed on connect (pending questions,
  // notifications and the unread count).
  std::unique_ptr<testing::WsClient> DialWS();
  // Reads frames until one of the type arrives; every frame read is appended to `seen`.
  std::optional<nlohmann::json> ReadUntil(testing::WsClient& ws, const std::string& type,
                                          std::vector<nlohmann::json>* seen = nullptr);
  // A new conversation through the REST API; its id, or "" after a failed expectation.
  std::string CreateConversation();
  // A "text.message" frame with the request id, conversation and text.
  static nlohmann::json TextMessage(const std::string& id, const std::string& conv,
                                    const std::string& text);

  testing::FakeOllama ollama_;
  std::filesystem::path dir_;
  int port_ = 0;
  std::unique_ptr<testing::Process> proc_;
};

}  // namespace kuvo::e2e
