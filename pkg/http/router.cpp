/*
 * Turns a request path into a chain of handler calls. Registration appends entries to one ordered
 * stack, a route giving one entry per handler, and matching compares paths segment by segment. A
 * request enters through Router::Handle, which binds its Ctx to the router; each Ctx::Next then
 * resumes the stack walk from the cursor kept in that Ctx. The router itself is only read while
 * requests run. Answers are built in the Ctx's response, or arrive later through a Deferred, whose
 * lock settles the order of answering, arming and abandoning.
 */
#include "pkg/http/router.hpp"

#include <algorithm>
#include <tuple>

namespace kuvo::http {
namespace {

// Segments of a path without empty ones, so "/a//b/" and "/a/b" split alike.
std::vector<std::string_view> Split(std::string_view path) {
  // The views point into the caller's path, so that text must outlive the list.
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

// The same segments one at a time, without building a list: a request is matched against many
// entries, and this keeps each try free of allocations.
class Segments {
 public:
  explicit Segments(std::string_view path) : rest_(path) {}
  // The next segment, or false when none is left.
  bool Next(std::string_view* seg) {
    while (!rest_.empty()) {
      const std::size_t slash = rest_.find('/');
      *seg = rest_.substr(0, slash);
      // Past the last slash the rest becomes empty, which ends the loop on the following call. A
      // false return may leave an empty view in *seg.
      rest_ = slash == std::string_view::npos ? std::string_view() : rest_.substr(slash + 1);
      if (!seg->empty()) return true;
    }
    return false;
  }

 private:
  std::string_view rest_;
};

std::string ToLowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = LowerASCII(c);
  return out;
}

std::string JoinPath(std::string_view prefix, std::string_view path) {
  // Exactly one slash ends up at the seam when path has at most one in front: "/api/" and "users"
  // give "/api/users". An empty path adds nothing, and two empty parts give "/".
  std::string out(prefix);
  while (!out.empty() && out.back() == '/') out.pop_back();
  if (!path.empty() && path.front() != '/') out.push_back('/');
  out.append(path);
  if (out.empty()) out = "/";
  return out;
}

}  // namespace

Error NewStatusError(int status, std::string message) {
  // Copied before the call because message is moved in one of its arguments, and the order in
  // which arguments are evaluated is not fixed.
  std::string text = message;
  return errors::Typed(StatusError{status, std::move(message)}, std::move(text));
}

std::string RouteSpelling(std::string_view path) {
  std::string out;
  // At most one character is added, the leading slash: "a/b" becomes "/a/b".
  out.reserve(path.size() + 1);
  Segments in(path);
  std::string_view seg;
  while (in.Next(&seg)) {
    out.push_back('/');
    for (char ch : seg) out.push_back(LowerASCII(ch));
  }
  if (out.empty()) out = "/";
  return out;
}

const StatusError* AsStatusError(const Error& err) { return errors::As<StatusError>(err); }

struct Router::Entry {
  bool use = false;     // middleware on a prefix rather than a route
  std::string method;   // "" = every method
  std::vector<std::string> segs;  // lower-case literals; ":name" parameters keep their name
  Handler handler;
  Lane lane = Lane::kWorkers;
  std::size_t body_limit = 0;  // 0: none of its own
  bool has_params = false;  // a route with a ":name" segment

  bool MethodMatches(std::string_view m) const {
    // Methods compare with their letter case, unlike paths.
    return method.empty() || method == m || (method == "GET" && m == "HEAD");
  }

  // Middleware has no parameters: a ":id" in its prefix matches only that literal text.
  bool IsParam(const std::string& seg) const { return !use && !seg.empty() && seg.front() == ':'; }

  // Matches the path's segments: a route all of them, middleware a prefix of them. Fills params
  // for routes.
  bool PathMatches(std::string_view path,
                   std::vector<std::pair<std::string, std::string>>* params) const {
    // With segs "users" and ":id", "/Users/42/" matches and yields id = "42"; "/users" runs out of
    // segments in the loop, and "/users/42/x" has one left over, which only middleware accepts.
    Segments in(path);
    std::string_view seg;
    for (const std::string& want : segs) {
      if (!in.Next(&seg)) return false;
      if (!IsParam(want) && !EqualFoldASCII(want, seg)) return false;
    }
    if (use) return true;
    if (in.Next(&seg)) return false;
    if (params) {
      // Reached only on a full match, so a failed try leaves the earlier parameters alone, while a
      // matching route without parameters empties them.
      params->clear();
      if (has_params) {
        // A second walk collects the values, so that strings are built only for the entry that
        // matched.
        Segments again(path);
        for (const std::string& want : segs) {
          again.Next(&seg);
          if (IsParam(want)) params->emplace_back(want.substr(1), std::string(seg));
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
    // Names compare exactly, and the first wins if a pattern repeats one. Segments are never
    // empty, so "" always means there is no such parameter.
    if (k == name) return v;
  }
  return "";
}

void Ctx::SetLocal(std::string_view key, std::any value) {
  if (auto it = locals_.find(key); it != locals_.end()) {
    it->second = std::move(value);
  } else {
    locals_.emplace(std::string(key), std::move(value));
  }
}

void Ctx::DelLocal(std::string_view key) {
  if (auto it = locals_.find(key); it != locals_.end()) locals_.erase(it);
}

const std::any* Ctx::Local(std::string_view key) const {
  auto it = locals_.find(key);
  // The pointer refers into the map: it lasts until the local is deleted, and a later SetLocal of
  // the same key changes the value behind it.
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

Error Ctx::SendJSONPieces(BodyPieces pieces) {
  res_.headers.Set("Content-Type", "application/json");
  res_.body.clear();
  res_.more = std::move(pieces);
  return {};
}

Error Ctx::SendStatus(int status) {
  res_.status = status;
  res_.body.clear();
  return {};
}

void Ctx::Upgrade(WebSocketOptions opts, WebSocketHandler handler) {
  // Replaces any upgrade accepted before, including its after_handshake, so AfterHandshake has to
  // be called after this.
  upgrade_ = std::make_shared<UpgradeRequest>(UpgradeRequest{opts, std::move(handler), {}, {}});
  res_.status = 101;
}

std::shared_ptr<Deferred> Ctx::Defer() {
  // Repeated calls within the chain share one handle, and so one answer.
  if (!deferred_) deferred_ = std::make_shared<Deferred>(ctx_);
  return deferred_;
}

Deferred::Deferred(const Context& request_context) {
  std::tie(gone_, cancel_) = WithCancel(request_context);
}

// deliver runs under the lock (it only posts to the connection's strand), so that once Abandon
// returned nothing reaches a connection that may be gone.
void Deferred::Answer(Handler fill) {
  std::lock_guard lock(mu_);
  if (answered_ || abandoned_) return;
  // Set whether the answer is delivered now or parked in fill_ until Arm, so a second call is
  // dropped in both cases. As mu_ is held and not recursive, deliver_ must not call back into
  // Answer, Arm or Abandon on this thread.
  answered_ = true;
  if (deliver_) {
    deliver_(std::move(fill));
  } else {
    fill_ = std::move(fill);
  }
}

void Deferred::Arm(std::function<void(Handler)> deliver) {
  std::lock_guard lock(mu_);
  if (abandoned_) return;
  deliver_ = std::move(deliver);
  if (fill_) deliver_(std::move(fill_));
  // A moved-from std::function has an unspecified state, so it is emptied explicitly; a repeated
  // Arm must not find the answer again.
  fill_ = nullptr;
}

void Deferred::Abandon() {
  {
    std::lock_guard lock(mu_);
    abandoned_ = true;
    deliver_ = nullptr;
    fill_ = nullptr;
  }
  // Called after the lock is released, so code woken by it can call Answer without blocking on
  // mu_; it finds abandoned_ set and returns.
  cancel_();
}

void Ctx::AfterHandshake(HandshakeFunc fn) {
  if (upgrade_) upgrade_->after_handshake = std::move(fn);
}

void Ctx::UpgradeEvents(WebSocketOptions opts, WebSocketOpenHandler on_open) {
  upgrade_ = std::make_shared<UpgradeRequest>(UpgradeRequest{opts, {}, std::move(on_open), {}});
  res_.status = 101;
}

void RouteGroup::Use(Handler h) { router_->Use(prefix_, std::move(h)); }

RouteGroup RouteGroup::Group(std::string_view prefix, std::vector<Handler> middleware) {
  // Only the prefix is passed on. The outer group's middleware still runs for the inner one,
  // because its entry matches by prefix: "/api" also covers "/api/v1".
  return router_->Group(JoinPath(prefix_, prefix), std::move(middleware));
}

void RouteGroup::Add(std::string_view method, std::string_view path,
                     std::vector<Handler> handlers, Lane lane, std::size_t body_limit) {
  router_->Add(method, JoinPath(prefix_, path), std::move(handlers), lane, body_limit);
}

Router::Router() = default;

// "/" has no segments, so the entry matches every path.
void Router::Use(Handler h) { Use("/", std::move(h)); }

void Router::Use(std::string_view prefix, Handler h) {
  auto e = std::make_shared<Entry>();
  e->use = true;
  for (auto seg : Split(prefix)) e->segs.push_back(ToLowerASCII(seg));
  e->handler = std::move(h);
  stack_.push_back(std::move(e));
}

void Router::Add(std::string_view method, std::string_view path, std::vector<Handler> handlers,
                 Lane lane, std::size_t body_limit) {
  std::vector<std::string> segs;
  for (auto seg : Split(path)) {
    // Parameter names keep their case because Ctx::Param looks them up exactly.
    segs.push_back(!seg.empty() && seg.front() == ':' ? std::string(seg) : ToLowerASCII(seg));
  }
  // One entry per handler, all with the same pattern, so Next in one handler leads to the
  // following one. An empty list registers nothing.
  for (auto& h : handlers) {
    auto e = std::make_shared<Entry>();
    e->method = std::string(method);
    e->segs = segs;
    e->handler = std::move(h);
    e->lane = lane;
    e->body_limit = body_limit;
    e->has_params = std::any_of(segs.begin(), segs.end(),
                                [](const std::string& s) { return s.starts_with(':'); });
    // Only the route's first entry is marked, since answering would find any later one shadowed by
    // it. The size before push_back is the entry's own index: two handlers added to a stack of 5
    // take positions 5 and 6, and 5 is recorded.
    if (&h == &handlers.front()) {
      if (lane != Lane::kWorkers) laned_routes_.push_back(stack_.size());
      if (body_limit > 0) bounded_routes_.push_back(stack_.size());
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

const Router::Entry* Router::answering(const std::vector<std::size_t>& marked,
                                       std::string_view method, std::string_view path) const {
  for (std::size_t at : marked) {
    const Entry& e = *stack_[at];
    if (!e.MethodMatches(method) || !e.PathMatches(path, nullptr)) continue;
    // It answers only when no route registered before it matches too.
    for (std::size_t i = 0; i < at; ++i) {
      const Entry& before = *stack_[i];
      if (!before.use && before.MethodMatches(method) && before.PathMatches(path, nullptr)) {
        // Giving up here is enough: marked positions ascend, so this earlier route also precedes
        // every later marked one. With "/a/:x" unmarked at 2 and "/a/b" marked at 4, a request for
        // "/a/b" gets the defaults.
        return nullptr;
      }
    }
    return &e;
  }
  return nullptr;
}

Lane Router::LaneOf(const Request& req) const {
  const Entry* e = answering(laned_routes_, req.method, req.path);
  return e ? e->lane : Lane::kWorkers;
}

std::size_t Router::BodyLimitOf(std::string_view method, std::string_view path) const {
  const Entry* e = answering(bounded_routes_, method, path);
  return e ? e->body_limit : 0;
}

Error Router::next(Ctx& c) const {
  const std::string& path = c.req_.path;
  while (c.next_ < stack_.size()) {
    // The cursor moves on before the handler runs, so a Next inside it resumes behind this entry
    // instead of entering it again. A handler that returns without calling Next ends the walk.
    const Entry& e = *stack_[c.next_++];
    if (!e.MethodMatches(c.req_.method)) continue;
    // Middleware passes no params, which keeps those of a route matched earlier in the chain.
    if (!e.PathMatches(path, e.use ? nullptr : &c.params_)) continue;
    return e.handler(c);
  }
  const bool other_method = std::any_of(stack_.begin(), stack_.end(), [&](const auto& e) {
    return !e->use && e->PathMatches(path, nullptr);
  });
  if (other_method) {
    std::vector<std::string> methods;
    auto add = [&](const std::string& m) {
      // A route with several handlers has several entries, so its method would otherwise be listed
      // repeatedly. GET and POST routes on one path give "GET, HEAD, POST".
      if (std::find(methods.begin(), methods.end(), m) == methods.end()) methods.push_back(m);
    };
    for (const auto& e : stack_) {
      if (e->use || !e->PathMatches(path, nullptr)) continue;
      add(e->method);
      if (e->method == "GET") add("HEAD");
    }
    std::string allow;
    for (const auto& m : methods) allow += (allow.empty() ? "" : ", ") + m;
    // Set on the response directly, as StatusError carries only a status and a message.
    c.res_.headers.Set("Allow", allow);
    return NewStatusError(405, "Method Not Allowed");
  }
  // The path comes from the client, so it is escaped before it becomes part of the message text.
  return NewStatusError(404, "Cannot " + c.req_.method + " " + HTMLEscape(c.req_.raw_path));
}

}  // namespace kuvo::http
