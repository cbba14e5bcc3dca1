#pragma once

// Cross-origin resource sharing as middleware.

#include <string>
#include <vector>

#include "pkg/http/router.hpp"

namespace kuvo::http {

struct CorsConfig {
  // Origins allowed; empty (or containing "*") allows any origin, answered with "*".
  std::vector<std::string> allow_origins;
  std::string allow_methods = "GET,POST,HEAD,PUT,DELETE,PATCH";
  // Sent on preflight answers; empty echoes the request's Access-Control-Request-Headers.
  std::string allow_headers;
  bool allow_credentials = false;
  std::string expose_headers;
  // Preflight cache in seconds; 0 leaves Access-Control-Max-Age out.
  int max_age = 0;
};

// Adds the CORS answer headers to every request and answers preflight requests (OPTIONS with
// Access-Control-Request-Method) itself with 204; other requests go on down the chain.
Handler Cors(CorsConfig cfg);

}  // namespace kuvo::http
