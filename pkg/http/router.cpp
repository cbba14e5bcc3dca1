#include "pkg/http/router.hpp"

#include <algorithm>
#include <cctype>

namespace kuvo::http {
namespace {

std::string ToLowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Segments of a path without empty ones, so "/a//b/" and "/a/b" split alike.
std::vector<std::string_view> Split(std::string_view path) {
  std::vector<std::string_view> out;
  while (!path.empty()) {
    std::size_t slash = path.find('/');
    std::string_view seg = path.substr(0, slash);
    if (!seg.empty()) out.push_back(seg);
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return out;
}

std::string JoinPath(std::string_view prefix, std::string_view path) {
  std::string out(prefix);
  while (!out.empty() && out.back() == '/') out.pop_back();
  if (!path.empty() && path.front() != '/') out.push_back('/');
  out.append(path);
  if (out.empty()) out = "/";
  return out;
}

}  // namespace

Error NewStatusError(int status, std::string message) {
  std::string text = message;
  return errors::Typed(StatusError{status, std::move(message)}, std::move(text));
}

const StatusError* AsStatusError(const Error& err) { return errors::As<StatusError>(err); }

struct Router::Entry {
  bool use = false;     // middleware on a prefix rather than a route
  std::string method;   // "" = every method
  std::vector<std::string> segs;  // lower-case literals; ":name" parameters keep their name
  Handler handler;
  bool non_blocking = false;

  bool MethodMatches(std::string_view m) const {
    return method.empty() || method == m || (method == "GET" && m == "HEAD");
  }

  // Matches the path's segments; fills params for routes.
  bool PathMatches(const std::vector<std::string_view>& path_segs,
                   const std::vector<std::string>& lower_segs,
                   std::vector<std::pair<std::string, std::string>>* params) const {
    if (use) {
      if (path_segs.size() < segs.size()) return false;
      for (std::size_t i = 0; i < segs.size(); ++i) {
        if (segs[i] != lower_segs[i]) return false;
      }
      return true;
    }
    if (path_segs.size() != segs.size()) return false;
    for (std::size_t i = 0; i < segs.size(); ++i) {
      if (!segs[i].empty() && segs[i].front() == ':') continue;
      if (segs[i] != lower_segs[i]) return false;
    }
    if (params) {
      params->clear();
      for (std::size_t i = 0; i < segs.size(); ++i) {
        if (!segs[i].empty() && segs[i].front() == ':') {
          params->emplace_back(segs[i].substr(1), std::string(path_segs[i]));
        }
      }
    }
    return true;
  }
};

Ctx::Ctx(Request req, Context request_context)
    : req_(std::move(req)), ctx_(std::move(request_context)) {}

std::string Ctx::Param(std::string_view name) const {
  for (const auto& [k, v] : params_) {
    if (k == name) return v;
  }
  return "";
}

const std::any* Ctx::Local(const std::string& key) const {
  auto it = locals_.find(key);
  return it == locals_.end() ? nullptr : &it->second;
}

Error Ctx::Next() {
  if (!router_) return {};
  return router_->next(*this);
}

Error Ctx::SendString(std::string body) {
  if (!res_.headers.Has("Content-Type")) {
    res_.headers.Set("Content-Type", "text/plain; charset=utf-8");
  }
  res_.body = std::move(body);
  return {};
}

Error Ctx::SendJSON(std::string encoded) {
  res_.headers.Set("Content-Type", "application/json");
  res_.body = std::move(encoded);
  return {};
}

Error Ctx::SendStatus(int status) {
  res_.status = status;
  res_.body.clear();
  return {};
}

void Ctx::Upgrade(WebSocketOptions opts, WebSocketHandler handler) {
  upgrade_ = std::make_shared<UpgradeRequest>(UpgradeRequest{opts, std::move(handler), {}});
  res_.status = 101;
}

void Ctx::UpgradeEvents(WebSocketOptions opts, WebSocketOpenHandler on_open) {
  upgrade_ = std::make_shared<UpgradeRequest>(UpgradeRequest{opts, {}, std::move(on_open)});
  res_.status = 101;
}

void RouteGroup::Use(Handler h) { router_->Use(prefix_, std::move(h)); }

RouteGroup RouteGroup::Group(std::string_view prefix, std::vector<Handler> middleware) {
  return router_->Group(JoinPath(prefix_, prefix), std::move(middleware));
}

void RouteGroup::Add(std::string_view method, std::string_view path,
                     std::vector<Handler> handlers, bool non_blocking) {
  router_->Add(method, JoinPath(prefix_, path), std::move(handlers), non_blocking);
}

Router::Router() = default;

void Router::Use(Handler h) { Use("/", std::move(h)); }

void Router::Use(std::string_view prefix, Handler h) {
  auto e = std::make_shared<Entry>();
  e->use = true;
  for (auto seg : Split(prefix)) e->segs.push_back(ToLowerASCII(seg));
  e->handler = std::move(h);
  stack_.push_back(std::move(e));
}

void Router::Add(std::string_view method, std::string_view path, std::vector<Handler> handlers,
                 bool non_blocking) {
  std::vector<std::string> segs;
  for (auto seg : Split(path)) {
    segs.push_back(!seg.empty() && seg.front() == ':' ? std::string(seg) : ToLowerASCII(seg));
  }
  for (auto& h : handlers) {
    auto e = std::make_shared<Entry>();
    e->method = std::string(method);
    e->segs = segs;
    e->handler = std::move(h);
    e->non_blocking = non_blocking;
    if (non_blocking && (handlers.empty() || &h == &handlers.front())) {
      inline_routes_.push_back(stack_.size());
    }
    stack_.push_back(std::move(e));
  }
}

RouteGroup Router::Group(std::string_view prefix, std::vector<Handler> middleware) {
  std::string p = JoinPath("", prefix);
  for (auto& h : middleware) Use(p, std::move(h));
  return RouteGroup(this, p);
}

Error Router::Handle(Ctx& c) const {
  c.router_ = this;
  c.next_ = 0;
  return next(c);
}

Handler Router::AsHandler() const {
  return [this](Ctx& c) { return Handle(c); };
}

bool Router::RunsInline(const Request& req) const {
  if (inline_routes_.empty()) return false;
  const auto path_segs = Split(req.path);
  std::vector<std::string> lower;
  lower.reserve(path_segs.size());
  for (auto s : path_segs) lower.push_back(ToLowerASCII(s));
  for (std::size_t at : inline_routes_) {
    const Entry& e = *stack_[at];
    if (!e.MethodMatches(req.method) || !e.PathMatches(path_segs, lower, nullptr)) continue;
    // It answers only when no route registered before it matches too.
    for (std::size_t i = 0; i < at; ++i) {
      const Entry& before = *stack_[i];
      if (!before.use && before.MethodMatches(req.method) &&
          before.PathMatches(path_segs, lower, nullptr)) {
        return false;
      }
    }
    return true;
  }
  return false;
}

Error Router::next(Ctx& c) const {
  const auto path_segs = Split(c.req_.path);
  std::vector<std::string> lower;
  lower.reserve(path_segs.size());
  for (auto s : path_segs) lower.push_back(ToLowerASCII(s));

  while (c.next_ < stack_.size()) {
    const Entry& e = *stack_[c.next_++];
    if (!e.MethodMatches(c.req_.method)) continue;
    if (!e.PathMatches(path_segs, lower, e.use ? nullptr : &c.params_)) continue;
    return e.handler(c);
  }
  const bool other_method = std::any_of(stack_.begin(), stack_.end(), [&](const auto& e) {
    return !e->use && e->PathMatches(path_segs, lower, nullptr);
  });
  if (other_method) {
    std::vector<std::string> methods;
    auto add = [&](const std::string& m) {
      if (std::find(methods.begin(), methods.end(), m) == methods.end()) methods.push_back(m);
    };
    for (const auto& e : stack_) {
      if (e->use || !e->PathMatches(path_segs, lower, nullptr)) continue;
      add(e->method);
      if (e->method == "GET") add("HEAD");
    }
    std::string allow;
    for (const auto& m : methods) allow += (allow.empty() ? "" : ", ") + m;
    c.res_.headers.Set("Allow", allow);
    return NewStatusError(405, "Method Not Allowed");
  }
  return NewStatusError(404, "Cannot " + c.req_.method + " " + HTMLEscape(c.req_.raw_path));
}

}  // namespace kuvo::http
