#pragma once

// What the web tools' tests share: a guarded client for which a few made-up public names lead
// to the loopback fakes, and a way to run a tool of the set by name.

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "internal/tool/builtin/builtin.hpp"
#include "internal/tool/builtin/web.hpp"
#include "pkg/httpclient/guard.hpp"
#include "testing/fake_http.hpp"

namespace kuvo::tool::builtin {

// A guarded client that stands for the production one: every ".test" name resolves to
// 127.0.0.1, which it treats as a public address, and "private.test" to 10.0.0.7, which stays
// refused like every other private or local address.
inline std::shared_ptr<httpclient::Client> publicLoopbackClient() {
  return httpclient::NewGuardedClient(
      {.allow_private = false,
       .max_redirects = 5,
       .timeout = std::chrono::seconds(20),
       .blocked = tool::ErrBlockedTarget,
       .resolver = [](const Context& ctx,
                      const std::string& host) -> kuvo::Result<std::vector<httpclient::IPAddress>> {
         if (host == "private.test") return std::vector{*httpclient::IPAddress::Parse("10.0.0.7")};
         if (host.ends_with(".test")) {
           return std::vector{*httpclient::IPAddress::Parse("127.0.0.1")};
         }
         return httpclient::SystemResolve(ctx, host);
       },
       .is_blocked =
           [](const httpclient::IPAddress& ip) {
             // Only what the resolver above handed out for a public name passes.
             static const auto stand_in = *httpclient::IPAddress::Parse("127.0.0.1");
             return !(ip == stand_in);
           }});
}

// The address of a fake under a made-up public name: "http://<name>:<port>".
inline std::string publicURL(const testing::FakeHttpServer& s, const std::string& name = "site.test") {
  return "http://" + name + ":" + std::to_string(s.Port());
}

// A fake site that answers every request with one reply, which tests may change between calls.
struct fakeSite {
  explicit fakeSite(std::string body, std::string type = "text/html; charset=utf-8",
                    int status = 200)
      : body(std::move(body)),
        type(std::move(type)),
        status(status),
        server([this](const testing::HttpRequest&, testing::HttpResponseWriter& w) {
          w.Reply(this->status, this->body, this->type);
        }) {}
  std::string body;
  std::string type;
  int status;
  testing::FakeHttpServer server;
};

// Options with the web tools on and the stand-in client.
inline Options webOptions() {
  Options o;
  o.WebEnabled = true;
  o.HTTPClient = publicLoopbackClient();
  return o;
}

// The definition of the named tool among defs; fails the test when it is missing.
inline const Def& defNamed(const std::vector<Def>& defs, const std::string& name) {
  for (const Def& d : defs) {
    if (d.Tool.Name == name) return d;
  }
  ADD_FAILURE() << "no definition " << name;
  static const Def none;
  return none;
}

// Runs the named web tool's handler of o on input.
inline kuvo::Result<nlohmann::json> runWeb(const Options& o, const std::string& name,
                                           const nlohmann::json& input,
                                           const Context& ctx = Context::Background()) {
  const auto defs = webDefinitions(o);
  const Def& d = defNamed(defs, name);
  if (!d.Handler) return kuvo::Fail(errors::New("no handler"));
  return d.Handler(ctx, d.Tool, input);
}

// The reason of a tool failure.
inline std::string reasonOf(const kuvo::Result<nlohmann::json>& r) {
  if (r) return "(no failure)";
  if (const auto* f = errors::As<tool::FailedError>(r.error())) return f->Reason;
  return r.error().Message();
}

}  // namespace kuvo::tool::builtin
