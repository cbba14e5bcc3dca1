#pragma once

// Learning after a completed chat turn: the model reads the user's message beside the newest
// known memories and answers which durable facts to store or correct; the learner writes at
// most three of them as automatic memories.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/llm/llm.hpp"
#include "internal/memory/service.hpp"
#include "pkg/log/log.hpp"

namespace kuvo::memory {

// A memory shown to the model so it can correct it instead of adding a near-copy.
struct Known {
  std::string ID{};
  std::string Content{};
};

// What the model decided about one fact.
struct Decision {
  memory::Action Action{};
  memory::Kind Kind{};
  std::string Content{};
  double Importance = 0;
  std::string TargetID{};
  friend bool operator==(const Decision&, const Decision&) = default;
};

// At most this many decisions of one reply are read and applied.
inline constexpr std::size_t kMaxDecisions = 3;

// The decisions of a model reply: a JSON array (bare, fenced, or with prose around it) or an
// object whose "memories" holds one. Never fails: anything else yields none.
std::vector<Decision> ParseDecisions(std::string_view reply);

// The instruction the extraction runs under.
std::string_view learnInstruction();

class Extractor {
 public:
  Extractor(std::shared_ptr<llm::Provider> llm, std::shared_ptr<log::Logger> logger);
  // One non-streaming request: the instruction, then the known memories and the message
  // (first 1500 runes) fenced as data. Temperature 0 and 700 tokens at most, whatever the
  // given options say.
  Result<std::vector<Decision>> Extract(const Context& ctx, const std::string& model,
                                        const llm::Options& opts, std::string_view message,
                                        const std::vector<Known>& known) const;
  // The user text of that request.
  static std::string userText(std::string_view message, const std::vector<Known>& known);
  // The user text fitted to the window the request is sent with (none when 0): the oldest
  // known memories are left out first, then the message keeps only its head; an error when
  // not even the instruction fits.
  static Result<std::string> fittedText(int window, std::string_view message,
                                        const std::vector<Known>& known);

 private:
  std::shared_ptr<llm::Provider> llm_;
  std::shared_ptr<log::Logger> log_;
};

struct LearnInput {
  std::string UserID{};
  std::string ConversationID{};
  std::string Text{};   // the user's chat message
  std::string Model{};  // empty: the provider's default
  llm::Options Options{};
};

// A memory the run stored or changed.
struct Saved {
  memory::Memory Memory{};
  memory::Outcome Outcome{};
};

class Learner {
 public:
  Learner(std::shared_ptr<Service> svc, std::shared_ptr<Extractor> ex,
          std::shared_ptr<log::Logger> logger);
  // Never reports an error: failures are logged (or silent once ctx is done) and the run ends
  // with what was saved so far.
  std::vector<Saved> Learn(const Context& ctx, const LearnInput& in) const;

 private:
  std::vector<Known> knownAll(const Context& ctx, const std::string& user_id) const;

  std::shared_ptr<Service> svc_;
  std::shared_ptr<Extractor> ex_;
  std::shared_ptr<log::Logger> log_;
};

}  // namespace kuvo::memory
