/*
 * Turns dotenv text into an ordered list of name/value pairs and uses such a list to fill gaps in
 * an environment. A single cursor moves forward through the text; the key reader leaves it at the
 * start of the value, and the value reader leaves it at the line's newline or the end of input,
 * where the main loop resumes. A line counter travels with the cursor for error messages. Seeding
 * starts only after the whole text has parsed, so a malformed line means no variable is set.
 */
#include <fstream>
#include <iterator>
#include <sstream>
#include <system_error>

#include "config/config.hpp"

namespace kuvo::config {
namespace {

// Newline is left out so that skipping blanks cannot run into the next line; '\r' is included so
// CRLF files parse like LF ones.
bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

bool isKeyChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '.' || c == '-';
}

// Reads .env text one assignment at a time; quoted values may run over several lines.
class DotenvParser {
 public:
  explicit DotenvParser(std::string_view text) : s_(text) {}

  Result<std::vector<std::pair<std::string, std::string>>> Parse() {
    std::vector<std::pair<std::string, std::string>> out;
    for (;;) {
      while (i_ < s_.size() && (isBlank(s_[i_]) || s_[i_] == '\n')) advance();
      if (i_ >= s_.size()) break;
      if (s_[i_] == '#') {
        skipLine();
        continue;
      }
      auto key = readKey();
      if (!key) return Fail(key.error());
      auto value = readValue();
      if (!value) return Fail(value.error());
      bool replaced = false;
      // A repeated key keeps its first position but takes the last value: A=1, B=2, A=3 yields
      // A=3, B=2.
      for (auto& [k, v] : out) {
        if (k == *key) {
          v = *value;
          replaced = true;
        }
      }
      if (!replaced) out.emplace_back(std::move(*key), std::move(*value));
    }
    return out;
  }

 private:
  // Needs i_ < s_.size(). Code that steps over a newline without this call must raise line_
  // itself.
  void advance() {
    if (s_[i_] == '\n') ++line_;
    ++i_;
  }
  void skipLine() {
    while (i_ < s_.size() && s_[i_] != '\n') ++i_;
  }
  void skipBlanks() {
    while (i_ < s_.size() && isBlank(s_[i_])) ++i_;
  }
  Error fail(std::string_view what) const {
    return errors::New("dotenv: satır " + std::to_string(line_) + ": " + std::string(what));
  }

  Result<std::string> readKey() {
    // "export" is a prefix only when a space or tab follows, so "exported=1" still defines the key
    // "exported".
    if (s_.substr(i_).starts_with("export") && i_ + 6 < s_.size() &&
        (s_[i_ + 6] == ' ' || s_[i_ + 6] == '\t')) {
      i_ += 6;
      skipBlanks();
    }
    const std::size_t start = i_;
    while (i_ < s_.size() && isKeyChar(s_[i_])) ++i_;
    std::string key(s_.substr(start, i_ - start));
    if (key.empty()) return Fail(fail("değişken adı bekleniyordu"));
    skipBlanks();
    if (i_ >= s_.size() || s_[i_] != '=') return Fail(fail("'=' bekleniyordu"));
    ++i_;
    skipBlanks();
    return key;
  }

  // After a closing quote only blanks and a comment may follow on the line.
  Error endOfQuotedLine() {
    skipBlanks();
    if (i_ < s_.size() && s_[i_] == '#') skipLine();
    if (i_ < s_.size() && s_[i_] != '\n') return fail("tırnaktan sonra beklenmeyen karakter");
    return {};
  }

  Result<std::string> readValue() {
    if (i_ >= s_.size() || s_[i_] == '\n') return std::string();
    const char quote = s_[i_];
    if (quote == '\'' || quote == '"') {
      const std::size_t open_line = line_;
      advance();
      std::string v;
      for (;;) {
        if (i_ >= s_.size()) {
          return Fail(errors::New("dotenv: satır " + std::to_string(open_line) +
                                  ": kapanmayan tırnak"));
        }
        const char c = s_[i_];
        if (c == quote) {
          ++i_;
          break;
        }
        // Single-quoted text stays literal. A backslash as the very last character is not an
        // escape and falls through to the unclosed-quote error.
        if (quote == '"' && c == '\\' && i_ + 1 < s_.size()) {
          const char n = s_[i_ + 1];
          switch (n) {
            case 'n':
              v += '\n';
              break;
            case 'r':
              v += '\r';
              break;
            case 't':
              v += '\t';
              break;
            case '"':
            case '\\':
            case '$':
              v += n;
              break;
            default:
              // An unknown escape keeps its backslash. The jump by two below bypasses advance(),
              // so an escaped newline is counted here.
              if (n == '\n') ++line_;
              v += c;
              v += n;
          }
          i_ += 2;
          continue;
        }
        v += c;
        advance();
      }
      if (Error err = endOfQuotedLine()) return Fail(err);
      return v;
    }
    // Unquoted: up to the end of the line; " #" starts a comment.
    if (quote == '#' && i_ > 0 && isBlank(s_[i_ - 1])) {
      skipLine();
      return std::string();
    }
    const std::size_t start = i_;
    skipLine();
    std::string_view raw = s_.substr(start, i_ - start);
    // "pass#1 # note" is cut at the second '#', then trimmed to "pass#1".
    for (std::size_t k = 1; k < raw.size(); ++k) {
      if (raw[k] == '#' && (raw[k - 1] == ' ' || raw[k - 1] == '\t')) {
        raw = raw.substr(0, k);
        break;
      }
    }
    while (!raw.empty() && isBlank(raw.back())) raw.remove_suffix(1);
    return std::string(raw);
  }

  // Not owned: the text must outlive the parser, while the returned pairs hold their own copies.
  std::string_view s_;
  std::size_t i_ = 0;
  std::size_t line_ = 1;
};

}  // namespace

Result<std::vector<std::pair<std::string, std::string>>> ParseDotenv(std::string_view text) {
  return DotenvParser(text).Parse();
}

void SeedDotenv(const Environment& env, const std::filesystem::path& dir) {
  for (const char* name : {".env", "backend/.env", "../.env"}) {
    const std::filesystem::path p = dir / name;
    std::error_code ec;
    // With an error code, a path that cannot be examined counts as absent instead of throwing, and
    // the next name is tried.
    if (!std::filesystem::exists(p, ec)) continue;
    // Only the first existing entry is tried; any failure to read or parse it is silent.
    std::ifstream in(p, std::ios::binary);
    if (!in) return;
    std::ostringstream buf;
    buf << in.rdbuf();
    if (in.bad() || std::filesystem::is_directory(p, ec)) return;
    auto pairs = ParseDotenv(buf.str());
    if (!pairs) return;
    for (const auto& [key, value] : *pairs) {
      // Values already in the environment win over the file.
      if (!env.Get(key)) env.Set(key, value);
    }
    return;
  }
}

}  // namespace kuvo::config
