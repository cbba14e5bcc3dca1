/*
 * Turns audit entries into JSON lines and writes them to a file or to standard output. New picks
 * the sink from the path, and OpenWithFallback wraps it so that a path that cannot be opened still
 * yields a working log. Success and Failure build an Entry and hand it to Record, which fills
 * blanks, encodes the line and writes it through writeAll. Record and Close share the mutex, so
 * the sink and descriptor change only between two lines.
 */
#include "internal/audit/audit.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <utility>

#include "pkg/id/id.hpp"
#include "pkg/json/json.hpp"
#include "pkg/unicode/unicode.hpp"

#include "pkg/oserr/oserr.hpp"

namespace kuvo::audit {

namespace {



// Writes all of data, retrying after signals and short writes. The caller holds the lock that
// keeps other lines out until this one is complete.
Error writeAll(int fd, std::string_view name, std::string_view data) {
  // Each round drops the bytes the kernel took: if 10 are left and write returns 4, the next round
  // sends the other 6. An interrupted call took none, so it repeats with the same data.
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return oserr::PathError("write", name, errno);
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// Works on the copy Record received, so a caller that leaves ID and At blank can record the same
// entry again and get new ones. The clock is read only when At is zero.
void fillBlanks(Entry& e, const timefmt::Clock& clock) {
  if (e.ID.empty()) e.ID = id::New("aud");
  if (timefmt::IsZero(e.At)) e.At = clock.Now();
  if (e.Result.empty()) e.Result = "success";
  if (e.Actor.empty()) e.Actor = "system";
}

}  // namespace

// Assignment order is the key order of the line, because ordered_json keeps insertion order. Meta
// comes from a plain json, whose object keys are sorted.
void to_json(nlohmann::ordered_json& j, const Entry& e) {
  j = nlohmann::ordered_json::object();
  j["id"] = e.ID;
  j["at"] = timefmt::FormatRFC3339Nano(e.At);
  j["actor"] = e.Actor;
  if (!e.UserID.empty()) j["userId"] = e.UserID;
  if (!e.ConversationID.empty()) j["conversationId"] = e.ConversationID;
  j["action"] = e.Action;
  if (!e.Target.empty()) j["target"] = e.Target;
  j["result"] = e.Result;
  if (!e.Detail.empty()) j["detail"] = e.Detail;
  if (!e.Meta.is_null() && !e.Meta.empty()) j["meta"] = nlohmann::ordered_json(e.Meta);
}

Logger::Logger(Sink sink, int fd, std::string name, std::shared_ptr<log::Logger> log,
               std::shared_ptr<const timefmt::Clock> clock)
    : sink_(sink),
      fd_(fd),
      name_(std::move(name)),
      log_(std::move(log)),
      clock_(std::move(clock)) {}

// After Close the sink is kDiscard, so the descriptor is not closed a second time, when its number
// might already belong to another open file.
Logger::~Logger() {
  if (sink_ == Sink::kFile) ::close(fd_);
}

void Logger::Record(Entry e) {
  fillBlanks(e, clock_ ? *clock_ : timefmt::System());

  // Serialised before the lock, so writers only wait for each other's write calls.
  std::string line;
  try {
    line = json::EncodeLine(nlohmann::ordered_json(e));
  } catch (const std::exception& ex) {
    log_->Error("audit kaydı serileştirilemedi",
                {{"action", e.Action}, {"err", errors::New(ex.what())}});
    return;
  }

  Error err;
  {
    // Held across the choice of sink and the write, so Close cannot close the descriptor while a
    // line is going out.
    std::lock_guard<std::mutex> lock(mu_);
    switch (sink_) {
      case Sink::kDiscard:
        return;
      case Sink::kStdout:
        err = writeAll(STDOUT_FILENO, name_, line);
        break;
      case Sink::kFile:
        err = writeAll(fd_, name_, line);
        break;
    }
  }
  // Reported after the lock is released, so logging does not hold up other writers.
  if (err) log_->Error("audit kaydı yazılamadı", {{"action", e.Action}, {"err", err}});
}

void Logger::Success(std::string_view user_id, std::string_view action, std::string_view detail) {
  Entry e;
  e.Actor = "user";
  e.UserID = std::string(user_id);
  e.Action = std::string(action);
  e.Detail = std::string(detail);
  e.Result = "success";
  Record(std::move(e));
}

void Logger::Failure(std::string_view user_id, std::string_view action, std::string_view detail) {
  Entry e;
  e.Actor = "user";
  e.UserID = std::string(user_id);
  e.Action = std::string(action);
  e.Detail = std::string(detail);
  e.Result = "error";
  Record(std::move(e));
}

// Switches to kDiscard before closing, so even a failed close leaves the logger discarding entries
// and a second call returns no error.
Error Logger::Close() {
  std::lock_guard<std::mutex> lock(mu_);
  if (sink_ != Sink::kFile) return {};
  int fd = fd_;
  sink_ = Sink::kDiscard;
  fd_ = -1;
  if (::close(fd) != 0) return oserr::PathError("close", name_, errno);
  return {};
}

Result<std::shared_ptr<Logger>> New(std::string_view path, std::shared_ptr<log::Logger> logger,
                                    std::shared_ptr<const timefmt::Clock> clock) {
  if (!logger) logger = log::Default();
  if (path.empty()) {
    return std::shared_ptr<Logger>(
        new Logger(Logger::Sink::kStdout, STDOUT_FILENO, "/dev/stdout", std::move(logger),
                   std::move(clock)));
  }
  std::string p(path);
  int fd;
  do {
    // O_APPEND puts each write at the current end of the file, so several loggers on one path do
    // not overwrite each other.
    fd = ::open(p.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    Error cause = oserr::PathError("open", p, errno);
    return Fail(errors::WithCause(
        "audit: dosya açılamadı " + unicode::Quote(p) + ": " + cause.Message(), cause));
  }
  return std::shared_ptr<Logger>(
      new Logger(Logger::Sink::kFile, fd, std::move(p), std::move(logger), std::move(clock)));
}

Result<std::shared_ptr<Logger>> OpenWithFallback(std::string_view path,
                                                 std::shared_ptr<log::Logger> logger,
                                                 std::shared_ptr<const timefmt::Clock> clock) {
  if (!logger) logger = log::Default();
  Result<std::shared_ptr<Logger>> opened = New(path, logger, clock);
  if (!opened) {
    logger->Warn("denetim dosyası açılamadı — kayıtlar stdout'a yazılacak",
                 {{"path", path}, {"err", opened.error()}});
    Result<std::shared_ptr<Logger>> fallback = New("", logger, clock);
    if (!fallback) return Fail(opened.error());
    return fallback;
  }
  if (!path.empty()) logger->Info("denetim kaydı etkin", {{"path", path}});
  return opened;
}

// The limit is checked after trimming, so outer blanks do not use it up. With limit 10, 11
// characters become 7 plus the dots. Under a limit of 1 or 2 a longer text becomes just "...",
// which exceeds the limit itself.
std::string Sanitize(std::string_view text, int limit) {
  std::string one_line(text);
  for (char& c : one_line) {
    if (c == '\n') c = ' ';
  }
  std::string cleaned = unicode::TrimSpace(one_line);
  if (limit <= 0 || unicode::RuneCount(cleaned) <= static_cast<std::size_t>(limit)) {
    return cleaned;
  }
  std::string out = limit < 3 ? std::string() : unicode::TruncateRunes(cleaned, limit - 3);
  out.append("...");
  return out;
}

}  // namespace kuvo::audit
