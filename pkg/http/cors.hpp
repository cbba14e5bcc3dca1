#pragma once

// Cross-origin resource sharing as middleware, and which browser origins may act here.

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

// Whether a browser page of the request's Origin may act here: no Origin header (not a
// browser, or a page of this server's own), an Origin whose host and port are the request's
// Host (letter case ignored: the web client this server serves), an empty list or "*", or an
// entry equal to the Origin.
bool OriginAllowed(const Request& req, const std::vector<std::string>& allowed);

// Whether the request would change something here on behalf of a page of another site: a
// method other than GET, HEAD and OPTIONS that the browser marks as sent from another site
// (Sec-Fetch-Site other than "same-origin" and "none") with an Origin outside the list, or,
// from a browser that does not send Sec-Fetch-Site, with an Origin that OriginAllowed refuses.
// A form posted from any page reaches the server without asking first, so such a request must
// be refused before it acts; clients that are not browsers send neither header and pass.
bool CrossSiteWrite(const Request& req, const std::vector<std::string>& allowed);

}  // namespace kuvo::http
