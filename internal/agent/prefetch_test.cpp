// The rate prefetch's decision judged on chat messages as people type them: which currency it
// fetches, with which amount, or that it fetches nothing.

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "internal/agent/prefetch.hpp"
#include "pkg/json/json.hpp"

namespace kuvo::agent {
namespace {

struct messageCase {
  int line = 0;
  std::string text;
  std::string currency;  // "-": no rate fetched
  std::string amount;    // "-": none sent
};

// The lines of testdata/rate_messages.tsv: message, currency, amount, tab-separated; blank
// lines and lines starting with "#" say nothing.
std::vector<messageCase> readCases(const std::filesystem::path& path) {
  std::vector<messageCase> out;
  std::ifstream in(path, std::ios::binary);
  std::string line;
  for (int n = 1; std::getline(in, line); ++n) {
    if (line.empty() || line.starts_with('#')) continue;
    std::stringstream fields(line);
    messageCase c;
    c.line = n;
    std::getline(fields, c.text, '\t');
    std::getline(fields, c.currency, '\t');
    std::getline(fields, c.amount, '\t');
    out.push_back(std::move(c));
  }
  return out;
}

// What the prefetch made of one message, in the table's words.
std::pair<std::string, std::string> decided(const std::vector<PrefetchCall>& calls) {
  if (calls.empty()) return {"-", "-"};
  const nlohmann::json& args = calls.front().args;
  const auto amount = args.find("amount");
  return {args.value("currency", "?"),
          amount == args.end() ? "-" : json::FormatPlainFloat(amount->get<double>())};
}

TEST(PrefetchDecision, RealMessages) {
  const auto path = std::filesystem::path(KUVO_AGENT_TESTDATA) / "rate_messages.tsv";
  const std::vector<messageCase> cases = readCases(path);
  ASSERT_FALSE(cases.empty()) << "no messages in " << path;
  std::vector<llm::ToolSpec> offered(1);
  offered[0].Name = "web.exchange_rate";
  int wrong = 0;
  for (const messageCase& c : cases) {
    const auto number = json::ParseFloat(c.amount);
    ASSERT_TRUE(!c.currency.empty() && (c.amount == "-" || number))
        << "rate_messages.tsv:" << c.line << " is no message, currency and amount";
    const std::string want_amount = number ? json::FormatPlainFloat(*number) : "-";
    const auto [currency, amount] = decided(prefetchCalls(c.text, offered));
    if (currency == c.currency && amount == want_amount) continue;
    ++wrong;
    ADD_FAILURE() << "rate_messages.tsv:" << c.line << ": " << c.text << "\n  want " << c.currency
                  << " " << want_amount << ", got " << currency << " " << amount;
  }
  EXPECT_EQ(wrong, 0) << "of " << cases.size() << " messages";
}

}  // namespace
}  // namespace kuvo::agent
