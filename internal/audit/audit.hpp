#pragma once

// The audit trail: one JSON object per line, appended to a file or written to standard output.
// Lines are only ever appended; nothing reads them back.

#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "pkg/errors/errors.hpp"
#include "pkg/log/log.hpp"
#include "pkg/timefmt/timefmt.hpp"

namespace kuvo::audit {

// One audited action; one line of the log.
struct Entry {
  std::string ID;             // filled with a new "aud" identifier when blank
  timefmt::Time At{};         // the clock's current time when zero
  std::string Actor;          // "user", "agent" or "system"; "system" when blank
  std::string UserID;         // left out when blank
  std::string ConversationID; // left out when blank
  std::string Action;         // for example "tool.execute"
  std::string Target;         // left out when blank
  std::string Result;         // "success", "error" or "denied"; "success" when blank
  std::string Detail;         // one short line (see Sanitize); left out when blank
  nlohmann::json Meta;        // an object of further facts; left out when null or empty
};

// The entry as its line's JSON object, members in declaration order.
void to_json(nlohmann::ordered_json& j, const Entry& e);

// The writer of the audit trail. Safe for any number of threads: every line goes out in one
// write under a mutex, so lines never interleave or tear.
class Logger {
 public:
  ~Logger();
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  // Writes one entry after filling its blanks; failures are logged and the entry is lost, the
  // caller is never told.
  void Record(Entry e);
  // An entry by a user with the result "success" or "error". The management API passes its
  // details through Sanitize with a limit of 200 characters.
  void Success(std::string_view user_id, std::string_view action, std::string_view detail);
  void Failure(std::string_view user_id, std::string_view action, std::string_view detail);

  // Closes the file, if any; later entries are accepted and discarded. A log on standard output
  // keeps writing there and Close returns no error.
  Error Close();

 private:
  enum class Sink { kFile, kStdout, kDiscard };
  friend Result<std::shared_ptr<Logger>> New(std::string_view, std::shared_ptr<log::Logger>,
                                             std::shared_ptr<const timefmt::Clock>);

  Logger(Sink sink, int fd, std::string name, std::shared_ptr<log::Logger> log,
         std::shared_ptr<const timefmt::Clock> clock);

  std::mutex mu_;
  Sink sink_;  // guarded by mu_
  int fd_;     // guarded by mu_; the open file for kFile
  const std::string name_;  // the file's path, or /dev/stdout, for error texts
  std::shared_ptr<log::Logger> log_;
  std::shared_ptr<const timefmt::Clock> clock_;
};

// Opens the audit log. An empty path writes to standard output. Otherwise the file is opened
// for appending and created with permission 0600 when missing; its folder is not created. A
// null logger means the process's default logger, a null clock the system clock.
// Fails with `audit: dosya açılamadı "<path>": <cause>`.
Result<std::shared_ptr<Logger>> New(std::string_view path,
                                    std::shared_ptr<log::Logger> logger = nullptr,
                                    std::shared_ptr<const timefmt::Clock> clock = nullptr);

// The start-up way to open the log: New with the path; when that fails, a warning
// ("denetim dosyası açılamadı — kayıtlar stdout'a yazılacak" {path, err}) and a log on
// standard output instead. Only when that fails too is the first error returned. A file log
// that opened is announced with "denetim kaydı etkin" {path}.
Result<std::shared_ptr<Logger>> OpenWithFallback(std::string_view path,
                                                 std::shared_ptr<log::Logger> logger = nullptr,
                                                 std::shared_ptr<const timefmt::Clock> clock =
                                                     nullptr);

// A detail made safe for one line: line feeds become blanks, white space is trimmed at both
// ends, and a text longer than limit characters (code points) is cut to limit-3 characters
// followed by "...". A limit of 0 or less keeps the whole text.
std::string Sanitize(std::string_view text, int limit);

}  // namespace kuvo::audit
