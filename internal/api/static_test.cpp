#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "internal/api/test_app.hpp"

namespace kuvo::api {
namespace {

using namespace kuvo::api::apitest;
namespace fs = std::filesystem;

const std::string kIndex = "<h1>ana sayfa</h1>";
const std::string kSecret = "GIZLI-ANAHTAR";

void Write(const fs::path& p, const std::string& content) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << content;
}

// A web root with a few client files, and beside it a secret and a folder that links inside
// the root point to.
class StaticTest : public ::testing::Test {
 protected:
  void SetUp() override {
    base_ = fs::temp_directory_path() /
            ("api_static_" + std::to_string(::getpid()) + "_" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(base_);
    web_ = base_ / "web";
    Write(web_ / "index.html", kIndex);
    Write(web_ / "app.JS", "console.log(1)");
    Write(web_ / "assets" / "style.css", "body{}");
    Write(web_ / "LICENSE", "MIT");
    Write(web_ / "app.js.map", "{}");
    Write(web_ / "manifest.json", "{}");
    Write(web_ / "api" / "doc.html", "api doc");
    Write(web_ / "ws", "not the gateway");
    Write(base_ / "secret.txt", kSecret);
    Write(base_ / "outside" / "secret.js", kSecret);
    fs::create_symlink(base_ / "secret.txt", web_ / "escape.txt");
    fs::create_symlink(base_ / "secret.txt", web_ / "escape");
    fs::create_symlink("../outside", web_ / "outdir");
    fs::create_symlink("assets/style.css", web_ / "theme.css");
  }
  void TearDown() override { fs::remove_all(base_); }

  fs::path base_, web_;
};

TEST_F(StaticTest, ServesFilesTypesAndClientRoutes) {
  Config cfg;
  cfg.StaticDir = "  " + web_.string() + "/ ";
  cfg.AuthKey = "k";  // static files need no key
  App app(cfg);
  EXPECT_TRUE(app.cap.sink->Contains("msg=\"statik arayüz sunuluyor\" dizin=" + web_.string()))
      << app.cap.sink->Text();
  struct FileCase {
    std::string method, path;
    int status;
    std::string type, cache, body;
  } cases[] = {
      {"GET", "/", 200, "text/html; charset=utf-8", "public, max-age=3600", kIndex},
      {"GET", "/settings/profile", 200, "text/html; charset=utf-8", "public, max-age=3600",
       kIndex},
      {"GET", "/assets", 200, "text/html; charset=utf-8", "public, max-age=3600", kIndex},
      {"HEAD", "/settings", 200, "text/html; charset=utf-8", "", ""},
      {"GET", "/app.JS", 200, "text/javascript; charset=utf-8", "public, max-age=3600",
       "console.log(1)"},
      {"GET", "/assets/style.css", 200, "text/css; charset=utf-8", "public, max-age=3600",
       "body{}"},
      {"HEAD", "/assets/style.css", 200, "text/css; charset=utf-8", "", ""},
      {"GET", "/manifest.json", 200, "application/json", "public, max-age=3600", "{}"},
      // Types the table does not know go out as plain bytes, never as JSON.
      {"GET", "/LICENSE", 200, "application/octet-stream", "", "MIT"},
      {"GET", "/app.js.map", 200, "application/octet-stream", "public, max-age=3600", "{}"},
      // A link that stays inside the root is followed.
      {"GET", "/theme.css", 200, "text/css; charset=utf-8", "public, max-age=3600", "body{}"},
      {"GET", "/missing.js", 404, "application/json", "",
       Body("not_found", "Cannot GET /missing.js")},
      {"POST", "/", 404, "application/json", "", Body("not_found", "Cannot POST /")},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.method + " " + tc.path);
    Reply r = app.Do(tc.method, tc.path);
    EXPECT_EQ(r.status, tc.status);
    EXPECT_EQ(r.Header("Content-Type"), tc.type);
    EXPECT_EQ(r.Header("Cache-Control"), tc.cache);
    if (tc.status == 200) {
      EXPECT_EQ(r.Header("X-Content-Type-Options"), "nosniff");
    }
    if (!tc.body.empty() || tc.method == "HEAD") {
      EXPECT_EQ(r.body, tc.body);
    }
  }
  // /api stays the API's even where the directory has such a file.
  EXPECT_EQ(app.Do("GET", "/api/doc.html").status, 401);
  Reply api = app.Do("GET", "/api/doc.html", {"X-Kuvo-Auth: k"});
  EXPECT_EQ(api.status, 404);
  EXPECT_EQ(api.body, Body("not_found", "Cannot GET /api/doc.html"));
  // "/ws" is left to the gateway, which is not mounted here.
  Reply ws = app.Do("GET", "/ws", {"X-Kuvo-Auth: k"});
  EXPECT_EQ(ws.status, 404);
  EXPECT_EQ(ws.body, Body("not_found", "Cannot GET /ws"));

  // Files are read anew for every request.
  Write(web_ / "index.html", "<h1>yeni</h1>");
  EXPECT_EQ(app.Do("GET", "/").body, "<h1>yeni</h1>");
}

TEST_F(StaticTest, NothingOutsideTheRootIsEverServed) {
  Config cfg;
  cfg.StaticDir = web_.string();
  App app(cfg);
  const std::string abs_secret = (base_ / "secret.txt").string();
  const std::string targets[] = {
      "/../secret.txt",
      "/../../../../../../etc/passwd",
      "/..%2fsecret.txt",
      "/%2e%2e/secret.txt",
      "/%2e%2e%2fsecret.txt",
      "/assets/..%2f..%2fsecret.txt",
      "/assets/%2e%2e/%2e%2e/secret.txt",
      "/..%5csecret.txt",
      "/..%5c..%5csecret.txt",
      "/..\\secret.txt",
      "..%2fsecret.txt",
      "http://x/../secret.txt",
      abs_secret,
      "/" + abs_secret,
      "//" + abs_secret,
      "/escape.txt",
      "/escape",
      "/outdir/secret.js",
      "/outdir/../../secret.txt",
      "/index.html%00.txt",
      "/escape.txt%00",
  };
  for (const auto& target : targets) {
    SCOPED_TRACE(target);
    RawReply r = RawGet(app.Port(), target);
    EXPECT_NE(r.status, 0) << "no answer";
    EXPECT_EQ(r.body.find(kSecret), std::string::npos) << r.head;
    EXPECT_TRUE(r.status == 404 || r.status == 400 || (r.status == 200 && r.body == kIndex))
        << r.status << " " << r.body;
  }
  // The cleaned form of "/../" is the root's own file.
  RawReply index = RawGet(app.Port(), "/../index.html");
  EXPECT_EQ(index.status, 200);
  EXPECT_EQ(index.body, kIndex);
  // A link out of the root with no dot in its name falls back to the client page.
  EXPECT_EQ(RawGet(app.Port(), "/escape").body, kIndex);
  EXPECT_EQ(RawGet(app.Port(), "/escape.txt").status, 404);
  // The server is still answering.
  EXPECT_EQ(app.Do("GET", "/api/health").status, 200);
}

// A pipe below the root is never opened for reading: the request is answered at once.
TEST_F(StaticTest, PipesAreNotServed) {
  ASSERT_EQ(::mkfifo((web_ / "pipe.js").c_str(), 0600), 0);
  Config cfg;
  cfg.StaticDir = web_.string();
  App app(cfg);
  EXPECT_EQ(RawGet(app.Port(), "/pipe.js").status, 404);
  EXPECT_EQ(app.Do("GET", "/app.JS").body, "console.log(1)");
}

TEST_F(StaticTest, RootThroughALinkOrARelativePath) {
  fs::create_symlink(web_, base_ / "web_link");
  {
    Config cfg;
    cfg.StaticDir = (base_ / "web_link").string();
    App app(cfg);
    EXPECT_EQ(app.Do("GET", "/assets/style.css").body, "body{}");
    EXPECT_EQ(RawGet(app.Port(), "/escape.txt").status, 404);
  }
  {
    const fs::path old = fs::current_path();
    fs::current_path(base_);
    Config cfg;
    cfg.StaticDir = "web";
    App app(cfg);
    fs::current_path(old);
    EXPECT_TRUE(app.cap.sink->Contains("dizin=" + web_.string())) << app.cap.sink->Text();
    EXPECT_EQ(app.Do("GET", "/app.JS").body, "console.log(1)");
  }
}

TEST_F(StaticTest, UnusableDirectoriesLeaveTheApiAlone) {
  struct DirCase {
    std::string name, dir, log;
  } cases[] = {
      {"missing", (base_ / "nope").string(),
       "msg=\"statik arayüz dizini bulunamadı; yalnız API yayınlanıyor\" dizin=" +
           (base_ / "nope").string() + " err=\"stat "},
      {"a file", (base_ / "secret.txt").string(),
       "msg=\"statik arayüz dizini bulunamadı; yalnız API yayınlanıyor\" dizin=" +
           (base_ / "secret.txt").string() + " err=\"\""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Config cfg;
    cfg.StaticDir = tc.dir;
    App app(cfg);
    EXPECT_TRUE(app.cap.sink->Contains(tc.log)) << app.cap.sink->Text();
    EXPECT_EQ(app.Do("GET", "/").status, 404);
    EXPECT_EQ(app.Do("GET", "/api/health").status, 200);
  }
  // Without index.html a client route has nothing to fall back to.
  fs::remove(web_ / "index.html");
  Config cfg;
  cfg.StaticDir = web_.string();
  App app(cfg);
  EXPECT_EQ(app.Do("GET", "/settings/profile").status, 404);
  EXPECT_EQ(app.Do("GET", "/assets/style.css").status, 200);
}

TEST(StaticContentTypeTest, Table) {
  struct Case {
    std::string name, type;
  } cases[] = {
      {"a.html", "text/html; charset=utf-8"},     {"a.HTML", "text/html; charset=utf-8"},
      {"a.mjs", "text/javascript; charset=utf-8"}, {"a.webmanifest", "application/manifest+json"},
      {"a.svg", "image/svg+xml"},                  {"a.png", "image/png"},
      {"a.jpg", "image/jpeg"},                     {"a.jpeg", "image/jpeg"},
      {"a.ico", "image/x-icon"},                   {"a.woff", "font/woff"},
      {"a.woff2", "font/woff2"},                   {"a.txt", "text/plain; charset=utf-8"},
      {"a.gif", "application/octet-stream"},       {"a.ttf", "application/octet-stream"},
      {"README", "application/octet-stream"},      {"dir.js/file", "application/octet-stream"},
      {"dir.js\\file", "application/octet-stream"},
  };
  for (const auto& tc : cases) EXPECT_EQ(staticContentType(tc.name), tc.type) << tc.name;
}

}  // namespace
}  // namespace kuvo::api
