// The built web client served from a directory, so that the client, the REST API and the
// WebSocket share one origin. Every file goes through the one path guard: nothing outside the
// root is ever read, whatever the request path or the symbolic links below the root say.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "internal/api/api.hpp"
#include "pkg/fsguard/fsguard.hpp"
#include "pkg/unicode/unicode.hpp"

namespace kuvo::api {
namespace fs = std::filesystem;

std::string staticContentType(std::string_view name) {
  std::string ext;
  const std::size_t dot = name.rfind('.');
  if (dot != std::string_view::npos && name.find_first_of("/\\", dot) == std::string_view::npos) {
    ext = std::string(name.substr(dot));
    for (char& ch : ext) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  }
  static const std::pair<std::string_view, std::string_view> kTypes[] = {
      {".html", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".json", "application/json"},
      {".webmanifest", "application/manifest+json"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".ico", "image/x-icon"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
      {".txt", "text/plain; charset=utf-8"},
  };
  for (const auto& [e, type] : kTypes) {
    if (ext == e) return std::string(type);
  }
  // Labelling an unknown file as JSON next to "nosniff" would make browsers refuse it.
  return "application/octet-stream";
}

Error sendFileUnlocked(http::Ctx& c, const fsguard::UniqueFd& file, std::string_view name) {
  std::string bytes;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(file.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return c.Next();
    if (n == 0) break;
    bytes.append(buf, static_cast<std::size_t>(n));
  }

  const std::string_view base = name.substr(name.rfind('/') + 1);
  c.SetHeader("Content-Type", staticContentType(name));
  if (base.find('.') != std::string_view::npos && c.Method() != "HEAD") {
    c.SetHeader("Cache-Control", "public, max-age=3600");
  }
  c.SetHeader("X-Content-Type-Options", "nosniff");
  c.Status(200);
  // A HEAD reply goes out without its body; the server drops it and keeps the length.
  c.Res().body = std::move(bytes);
  return {};
}

void Server::serveStatic() {
  const std::string dir = unicode::TrimSpace(cfg_.StaticDir);
  if (dir.empty()) return;
  std::error_code ec;
  const fs::file_status st = fs::status(dir, ec);
  if (ec || !fs::is_directory(st)) {
    log_->Warn("statik arayüz dizini bulunamadı; yalnız API yayınlanıyor",
               {{"dizin", dir}, {"err", ec ? "stat " + dir + ": " + ec.message() : ""}});
    return;
  }
  fs::path root = fs::absolute(dir, ec);
  if (ec) {
    log_->Warn("statik dizin çözülemedi", {{"dizin", dir}, {"err", ec.message()}});
    return;
  }
  root = root.lexically_normal();
  if (root.has_relative_path() && root.filename().empty()) root = root.parent_path();
  static_root_ = root;
  app_->Use([this](http::Ctx& c) { return staticHandler(c); });
  log_->Info("statik arayüz sunuluyor", {{"dizin", static_root_.string()}});
}

std::optional<Server::StaticFile> Server::staticTarget(const fs::path& root,
                                                       std::string_view request_path) const {
  // Cleaned as a URL path: ".." never climbs above the root, so "/../a.js" is the root's a.js.
  std::string rel = fsguard::CleanFromRoot(request_path);
  auto dir = fsguard::Root::Open(root);
  if (!dir) return std::nullopt;
  // Only regular files: directories are never listed, and a pipe or device (refused by the
  // guard) would hold a worker forever.
  auto file = dir->OpenFile(rel.empty() ? "." : rel, O_RDONLY);
  struct stat st {};
  if (!file || ::fstat(file->get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return StaticFile{std::move(*file), std::move(rel)};
}

Error Server::staticHandler(http::Ctx& c) const {
  if (c.Method() != "GET" && c.Method() != "HEAD") return c.Next();
  // The same test the identity step uses to let these requests pass without an identity.
  if (!isStaticAsset(c)) return c.Next();
  const std::string& path = c.Path();
  if (auto file = staticTarget(static_root_, path)) {
    return sendFileUnlocked(c, file->file, file->name);
  }
  // A last segment without a dot is a client-side route: the client's own page answers it.
  const std::string_view last = std::string_view(path).substr(path.rfind('/') + 1);
  if (last.find('.') == std::string_view::npos) {
    if (auto index = staticTarget(static_root_, "index.html")) {
      return sendFileUnlocked(c, index->file, index->name);
    }
  }
  return c.Next();
}

}  // namespace kuvo::api
