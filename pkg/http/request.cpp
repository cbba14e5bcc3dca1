#include "pkg/http/request.hpp"

#include <algorithm>
#include <ctime>
#include <optional>
#include <utility>

#include "pkg/httpproto/httpproto.hpp"

namespace kuvo::http {
namespace {

// Header parameters such as `form-data; name="file"; filename="a.txt"`.
std::map<std::string, std::string> HeaderParams(std::string_view value,
                                                std::string_view* main_value) {
  std::map<std::string, std::string> params;
  std::size_t semi = value.find(';');
  if (main_value) *main_value = TrimOWS(value.substr(0, semi));
  while (semi != std::string_view::npos) {
    value.remove_prefix(semi + 1);
    std::size_t eq = value.find('=');
    if (eq == std::string_view::npos) break;
    std::string key(TrimOWS(value.substr(0, eq)));
    std::transform(key.begin(), key.end(), key.begin(), LowerASCII);
    value.remove_prefix(eq + 1);
    value = TrimOWS(value);
    std::string v;
    if (!value.empty() && value.front() == '"') {
      std::size_t i = 1;
      for (; i < value.size() && value[i] != '"'; ++i) {
        // Only a quote or a backslash is escaped: clients send other backslashes as they are,
        // as in a Windows path.
        if (value[i] == '\\' && i + 1 < value.size() &&
            (value[i + 1] == '"' || value[i + 1] == '\\')) {
          ++i;
        }
        v.push_back(value[i]);
      }
      value.remove_prefix(std::min(i + 1, value.size()));
      semi = value.find(';');
    } else {
      semi = value.find(';');
      v = std::string(TrimOWS(value.substr(0, semi)));
    }
    params.emplace(std::move(key), std::move(v));
  }
  return params;
}

}  // namespace

std::string_view TrimOWS(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool EqualFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (LowerASCII(a[i]) != LowerASCII(b[i])) return false;
  }
  return true;
}

std::string Headers::Get(std::string_view name) const { return std::string(View(name)); }

std::string_view Headers::View(std::string_view name) const {
  for (const auto& [k, v] : fields_) {
    if (EqualFoldASCII(k, name)) return v;
  }
  return {};
}

bool Headers::Has(std::string_view name) const {
  return std::any_of(fields_.begin(), fields_.end(),
                     [&](const Field& f) { return EqualFoldASCII(f.first, name); });
}

std::vector<std::string> Headers::Values(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : fields_) {
    if (EqualFoldASCII(k, name)) out.push_back(v);
  }
  return out;
}

void Headers::Set(std::string name, std::string value) {
  Del(name);
  makeRoom();
  fields_.emplace_back(std::move(name), std::move(value));
}

void Headers::Add(std::string name, std::string value) {
  makeRoom();
  fields_.emplace_back(std::move(name), std::move(value));
}

void Headers::Del(std::string_view name) {
  std::erase_if(fields_, [&](const Field& f) { return EqualFoldASCII(f.first, name); });
}

namespace {

// Calls fn(key, value) with each parameter of a query as sent, neither decoded (value is empty
// without "="), until fn returns true; whether it did.
template <class Fn>
bool FindQueryPart(std::string_view q, Fn fn) {
  while (!q.empty()) {
    const std::size_t amp = q.find('&');
    const std::string_view part = q.substr(0, amp);
    q = amp == std::string_view::npos ? std::string_view() : q.substr(amp + 1);
    if (part.empty()) continue;
    const std::size_t eq = part.find('=');
    if (fn(part.substr(0, eq), eq == std::string_view::npos ? "" : part.substr(eq + 1))) {
      return true;
    }
  }
  return false;
}

}  // namespace

std::vector<std::pair<std::string, std::string>> Request::QueryParams() const {
  std::vector<std::pair<std::string, std::string>> out;
  FindQueryPart(raw_query, [&](std::string_view key, std::string_view value) {
    out.emplace_back(QueryUnescape(key), QueryUnescape(value));
    return false;
  });
  return out;
}

// Looks through the query as sent, decoding one key at a time: a query of tens of thousands of
// tiny parameters costs its bytes and no list of them, however often a handler asks.
std::string Request::Query(std::string_view name) const {
  std::string decoded;
  std::string out;
  FindQueryPart(raw_query, [&](std::string_view key, std::string_view value) {
    if (key.find_first_of("%+") != std::string_view::npos) {
      decoded = QueryUnescape(key);
      key = decoded;
    }
    if (key != name) return false;
    out = QueryUnescape(value);
    return true;
  });
  return out;
}

std::string Request::Cookie(std::string_view name) const {
  for (const std::string& header : headers.Values("Cookie")) {
    std::string_view rest = header;
    while (!rest.empty()) {
      std::size_t semi = rest.find(';');
      std::string_view part = TrimOWS(rest.substr(0, semi));
      rest = semi == std::string_view::npos ? std::string_view() : rest.substr(semi + 1);
      std::size_t eq = part.find('=');
      if (eq == std::string_view::npos) continue;
      if (TrimOWS(part.substr(0, eq)) != name) continue;
      std::string_view value = TrimOWS(part.substr(eq + 1));
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
        value = value.substr(1, value.size() - 2);
      }
      return std::string(value);
    }
  }
  return "";
}

bool Request::IsWebSocketUpgrade() const {
  if (method != "GET") return false;
  bool conn_upgrade = false;
  for (const std::string& v : headers.Values("Connection")) {
    std::string_view rest = v;
    while (!rest.empty()) {
      std::size_t comma = rest.find(',');
      if (EqualFoldASCII(TrimOWS(rest.substr(0, comma)), "upgrade")) conn_upgrade = true;
      rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    }
  }
  return conn_upgrade && EqualFoldASCII(TrimOWS(headers.Get("Upgrade")), "websocket");
}

std::string Request::AddressGroup() const {
  std::string host;
  std::string port;
  if (!httpproto::SplitHostPort(remote_addr, &host, &port) || host.empty()) return "";
  return httpproto::AddressGroup(host);
}

std::string Cookie::String() const {
  std::string out = name + "=" + value;
  if (!path.empty()) out += "; Path=" + path;
  if (!domain.empty()) out += "; Domain=" + domain;
  if (expires) out += "; Expires=" + FormatHTTPDate(*expires);
  if (max_age > 0) out += "; Max-Age=" + std::to_string(max_age);
  if (max_age < 0) out += "; Max-Age=0";
  if (http_only) out += "; HttpOnly";
  if (secure) out += "; Secure";
  if (!same_site.empty()) out += "; SameSite=" + same_site;
  return out;
}

std::string MultipartForm::Value(const std::string& name) const {
  auto it = values.find(name);
  return it == values.end() || it->second.empty() ? "" : it->second.front();
}

const FormFile* MultipartForm::File(const std::string& name) const {
  auto it = files.find(name);
  return it == files.end() || it->second.empty() ? nullptr : &it->second.front();
}

namespace {

// One delimiter line of a multipart body.
struct Delimiter {
  std::size_t content_end;  // where the content before it ends (its leading line end excluded)
  std::size_t next;         // the first byte after the line; unused for the closing delimiter
  bool closing;             // "--boundary--": no part follows
};

// The places of "--boundary" at or after `from` that stand right at `from` or at the start of a
// line, in order. `line` is a line end followed by "--boundary", and the line end is looked for
// with it: a boundary holds no line end, so two places where the text matches it so far never
// overlap, and however long the boundary, the body is read once.
class DashLines {
 public:
  DashLines(std::string_view body, std::string_view line, std::size_t from)
      : body_(body),
        line_(line),
        search_(from),
        first_(body.substr(from).starts_with(line.substr(2)) ? from : std::string_view::npos) {}
  // The next place, or npos once none is left.
  std::size_t Next() {
    if (first_ != std::string_view::npos) return std::exchange(first_, std::string_view::npos);
    const std::size_t at = body_.find(line_, search_);
    if (at == std::string_view::npos) return at;
    search_ = at + 1;
    return at + 2;
  }

 private:
  std::string_view body_;
  std::string_view line_;
  std::size_t search_;  // where the next line end followed by "--boundary" may start
  std::size_t first_;   // `from` itself, when "--boundary" stands there and was not given yet
};

// The first delimiter line whose content may end at or after `from`: "--boundary" at the start
// of a line (or right at `from`), then "--", or optional blanks and a line end. A "--boundary"
// followed by anything else is content, as it is in the middle of a line.
std::optional<Delimiter> FindDelimiter(std::string_view body, std::string_view line,
                                       std::size_t from) {
  DashLines places(body, line, from);
  for (std::size_t at = places.Next(); at != std::string_view::npos; at = places.Next()) {
    const std::size_t content_end = at == from ? at : at - 2;
    std::size_t p = at + line.size() - 2;
    if (body.substr(p, 2) == "--") return Delimiter{content_end, 0, true};
    while (p < body.size() && (body[p] == ' ' || body[p] == '\t')) ++p;
    if (body.substr(p, 2) == "\r\n") return Delimiter{content_end, p + 2, false};
  }
  return std::nullopt;
}

// The most parts a body can hold: its delimiter lines that open one, as FindDelimiter finds them
// at the start of a line (or of the body), the closing ones aside. Counting them makes nothing.
std::size_t PartsAtMost(std::string_view body, std::string_view line) {
  std::size_t parts = 0;
  DashLines places(body, line, 0);
  for (std::size_t at = places.Next(); at != std::string_view::npos; at = places.Next()) {
    if (body.substr(at + line.size() - 2, 2) != "--") ++parts;
  }
  return parts;
}

// The last segment of a path as a client may send it (C:\x\a.txt, ../a.txt): what is kept
// is the file's own name, never a place to put it.
std::string BaseName(std::string_view name) {
  const std::size_t slash = name.find_last_of("/\\");
  if (slash != std::string_view::npos) name.remove_prefix(slash + 1);
  return std::string(name);
}

}  // namespace

Result<MultipartForm> ParseMultipartForm(const Request& req, const FormBounds& bounds) {
  static const Error kNotMultipart =
      errors::New("http: request Content-Type isn't multipart/form-data");
  static const Error kMalformed = errors::New("multipart: malformed body");
  const std::string content_type = req.Header("Content-Type");
  std::string_view media;
  auto params = HeaderParams(content_type, &media);
  if (!EqualFoldASCII(media, "multipart/form-data")) return Fail(kNotMultipart);
  auto b = params.find("boundary");
  if (b == params.end() || b->second.empty()) {
    return Fail(errors::New("http: no multipart boundary param in Content-Type"));
  }
  const std::string line = "\r\n--" + b->second;
  const std::string_view body = req.body;

  MultipartForm form;
  // The preamble before the first delimiter is ignored.
  auto delim = FindDelimiter(body, line, 0);
  if (!delim) return Fail(kMalformed);
  if (bounds.admit) {
    if (Error err = bounds.admit(PartsAtMost(body, line))) return Fail(err);
  }
  // Every entry the parse makes, header lines as much as fields, and their bytes.
  std::size_t made = 0;
  std::size_t made_bytes = 0;
  auto grow = [&](std::size_t entries, std::size_t bytes) -> Error {
    made += entries;
    made_bytes += bytes;
    return bounds.grow ? bounds.grow(made, made_bytes) : Error{};
  };
  while (!delim->closing) {
    const std::size_t pos = delim->next;
    std::string_view head;
    std::size_t content_start;
    if (body.substr(pos, 2) == "\r\n") {  // a part without header fields
      content_start = pos + 2;
    } else {
      // Looked for no further than the bound, so a body of one endless head is not walked whole.
      const std::string_view window = body.substr(pos, kFormPartHeadBytes + 4);
      const std::size_t head_end = window.find("\r\n\r\n");
      if (head_end == std::string_view::npos) {
        return Fail(window.size() < kFormPartHeadBytes + 4 ? kMalformed : ErrFormPartHeadTooLarge);
      }
      head = window.substr(0, head_end);
      content_start = pos + head_end + 4;
    }
    Headers part_headers;
    if (!head.empty()) {
      std::size_t lines = 1;
      for (std::size_t at = head.find("\r\n"); at != std::string_view::npos;
           at = head.find("\r\n", at + 2)) {
        ++lines;
      }
      if (Error err = grow(lines, head.size())) return Fail(err);
      part_headers.Reserve(lines);
    }
    while (!head.empty()) {
      const std::size_t eol = head.find("\r\n");
      const std::string_view line = head.substr(0, eol);
      head = eol == std::string_view::npos ? std::string_view() : head.substr(eol + 2);
      const std::size_t colon = line.find(':');
      if (colon == std::string_view::npos) return Fail(kMalformed);
      part_headers.Add(std::string(TrimOWS(line.substr(0, colon))),
                       std::string(TrimOWS(line.substr(colon + 1))));
    }
    delim = FindDelimiter(body, line, content_start);
    if (!delim) return Fail(kMalformed);
    const std::string_view content =
        body.substr(content_start, delim->content_end - content_start);

    const std::string disposition_field = part_headers.Get("Content-Disposition");
    std::string_view disposition;
    auto dparams = HeaderParams(disposition_field, &disposition);
    auto name_it = dparams.find("name");
    // Only form-data parts with a name are form fields.
    if (!EqualFoldASCII(disposition, "form-data") || name_it == dparams.end()) continue;
    if (Error err = grow(1, name_it->second.size() + content.size())) return Fail(err);
    auto file_it = dparams.find("filename");
    if (file_it != dparams.end() && !file_it->second.empty()) {
      FormFile f;
      f.filename = BaseName(file_it->second);
      f.content_type = part_headers.Get("Content-Type");
      f.headers = std::move(part_headers);
      f.content = std::string(content);
      form.files[name_it->second].push_back(std::move(f));
    } else {
      form.values[name_it->second].emplace_back(content);
    }
  }
  return form;
}

std::string PathUnescape(std::string_view s) { return httpproto::PercentDecode(s, false); }
std::string QueryUnescape(std::string_view s) { return httpproto::PercentDecode(s, true); }

std::string HTMLEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '&': out += "&amp;"; break;
      case '\'': out += "&#39;"; break;
      case '"': out += "&#34;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

}  // namespace kuvo::http
