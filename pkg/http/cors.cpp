/*
 * Decides which browser origins may act on the server and builds the middleware that writes the
 * CORS answer headers. OriginAllowed accepts an origin that names the request's own Host and
 * otherwise asks the configured list; CrossSiteWrite lets the browser's Sec-Fetch-Site decide
 * first and falls back to OriginAllowed when that header is absent. The middleware refuses no
 * request itself: for an origin outside the list it leaves the allow header out and still passes
 * the request on.
 */
#include "pkg/http/cors.hpp"

#include <algorithm>

namespace kuvo::http {

namespace {

// The "host[:port]" of an origin such as "https://example.com:8443", or "" when it has none.
std::string_view originHost(std::string_view origin) {
  // An opaque origin such as "null" has no "://" and yields "", so it can pass only through the
  // list.
  const auto scheme_end = origin.find("://");
  if (scheme_end == std::string_view::npos || scheme_end == 0) return "";
  std::string_view rest = origin.substr(scheme_end + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (auto at = rest.rfind('@'); at != std::string_view::npos) rest = rest.substr(at + 1);
  return rest;
}

bool listed(std::string_view origin, const std::vector<std::string>& allowed) {
  return allowed.empty() || std::any_of(allowed.begin(), allowed.end(), [&](const std::string& a) {
           return a == "*" || a == origin;
         });
}

}  // namespace

bool OriginAllowed(const Request& req, const std::vector<std::string>& allowed) {
  if (!req.headers.Has("Origin")) return true;
  const std::string_view origin = req.headers.View("Origin");
  const std::string_view host = originHost(origin);
  if (!host.empty() && EqualFoldASCII(host, req.headers.View("Host"))) return true;
  return listed(origin, allowed);
}

bool CrossSiteWrite(const Request& req, const std::vector<std::string>& allowed) {
  const std::string& m = req.method;
  if (m == "GET" || m == "HEAD" || m == "OPTIONS") return false;
  const std::string_view site = req.headers.View("Sec-Fetch-Site");
  if (site == "same-origin" || site == "none") return false;
  // A browser that tells the site speaks for itself; the Host a page of another site reached
  // says nothing of where the page came from. Only a listed origin may act then.
  if (req.headers.Has("Sec-Fetch-Site")) {
    // The Host is not consulted on this path, and a missing Origin is refused because there is
    // nothing to look up in the list.
    return !req.headers.Has("Origin") || !listed(req.headers.View("Origin"), allowed);
  }
  return !OriginAllowed(req, allowed);
}

Handler Cors(CorsConfig cfg) {
  // Worked out before the lambda's capture moves cfg away.
  const bool any = cfg.allow_origins.empty() ||
                   std::find(cfg.allow_origins.begin(), cfg.allow_origins.end(), "*") !=
                       cfg.allow_origins.end();
  return [cfg = std::move(cfg), any](Ctx& c) -> Error {
    const std::string_view origin = c.Req().headers.View("Origin");
    std::string_view allow;
    if (any) {
      allow = "*";
    } else if (!origin.empty()) {
      for (const auto& o : cfg.allow_origins) {
        if (EqualFoldASCII(o, origin)) allow = origin;
      }
    }
    Response& res = c.Res();
    const bool preflight =
        c.Method() == "OPTIONS" && c.Req().headers.Has("Access-Control-Request-Method");
    // The answer differs by Origin even when none matched, so caches must keep the answers apart.
    if (!any) res.headers.Add("Vary", "Origin");
    if (!allow.empty()) res.headers.Set("Access-Control-Allow-Origin", std::string(allow));
    if (cfg.allow_credentials && !allow.empty()) {
      res.headers.Set("Access-Control-Allow-Credentials", "true");
    }
    if (!preflight) {
      if (!cfg.expose_headers.empty()) {
        res.headers.Set("Access-Control-Expose-Headers", cfg.expose_headers);
      }
      return c.Next();
    }
    res.headers.Add("Vary", "Access-Control-Request-Method");
    res.headers.Add("Vary", "Access-Control-Request-Headers");
    res.headers.Set("Access-Control-Allow-Methods", cfg.allow_methods);
    std::string headers = cfg.allow_headers.empty()
                              ? c.Req().Header("Access-Control-Request-Headers")
                              : cfg.allow_headers;
    if (!headers.empty()) res.headers.Set("Access-Control-Allow-Headers", headers);
    if (cfg.max_age > 0) res.headers.Set("Access-Control-Max-Age", std::to_string(cfg.max_age));
    // Answers without calling Next, so handlers further down never see a preflight.
    return c.SendStatus(204);
  };
}

}  // namespace kuvo::http
