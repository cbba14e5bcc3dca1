#include "pkg/http/cors.hpp"

#include <algorithm>

namespace kuvo::http {

Handler Cors(CorsConfig cfg) {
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
    return c.SendStatus(204);
  };
}

}  // namespace kuvo::http
