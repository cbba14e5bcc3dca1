/*
 * Performs HTTP exchanges on top of libcurl behind a blocking interface in which the caller pulls
 * the body. Client::Send checks the request, lets startTransfer set up a Transfer with its easy
 * handle and a multi handle borrowed from Client::Impl, and drives it with RunUntil until the
 * reply's headers are complete, once more for each redirect it follows. The Response it returns
 * owns that Transfer and drives it further from Read. Curl's callbacks put status, headers and
 * body bytes into the Transfer, and Read takes the bytes out again. Transfers share the client's
 * mutex-guarded list of idle multi handles, through which open connections get reused.
 */
#include <curl/curl.h>
#include <netdb.h>
#include <sys/socket.h>
#include <sys/types.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <utility>

#include "pkg/httpclient/httpclient.hpp"
#include "pkg/httpproto/httpproto.hpp"

namespace kuvo::httpclient {

namespace {

using SteadyClock = std::chrono::steady_clock;

// The Client constructor calls this; clients built at the same time on several threads wait in
// call_once until the first initialization is complete.
void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Works without the locale: bytes outside A to Z, including those from 0x80 up, come back
// unchanged.
char lowerASCII(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool equalFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (lowerASCII(a[i]) != lowerASCII(b[i])) return false;
  }
  return true;
}

// The end also loses CR and LF because OnHeader passes whole header lines, so the "\r\n" that
// closes a header block trims to an empty view.
std::string_view trimOWS(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

// "POST" -> "Post": how failures name the request, as in `Post "http://...": cause`.
std::string opName(std::string_view method) {
  std::string out;
  for (size_t i = 0; i < method.size(); ++i) out += i == 0 ? method[i] : lowerASCII(method[i]);
  return out;
}

// Backslashes go before quotes and backslashes only, so a"b becomes "a\"b".
std::string quote(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

// The URL's password stays out of the error, which ends up in logs and answers.
Error urlError(std::string_view method, std::string_view url, const Error& cause) {
  std::string op = opName(method);
  std::string shown = httpproto::RedactURL(url);
  // Must be built before the next line moves op and shown into the URLError.
  std::string msg = op + " " + quote(shown) + ": " + cause.Message();
  return errors::Typed(URLError{std::move(op), std::move(shown)}, std::move(msg), cause);
}

bool isLoopbackHost(std::string_view host) {
  if (equalFoldASCII(host, "localhost")) return true;
  // The suffix has 10 characters, so the size test demands at least one character in front of it:
  // "a.localhost" matches, ".localhost" does not.
  if (host.size() > 10 && equalFoldASCII(host.substr(host.size() - 10), ".localhost")) return true;
  auto ip = IPAddress::Parse(host);
  if (!ip) return false;
  IPAddress a = ip->Unmap();
  // The whole 127 block counts as loopback, not just 127.0.0.1.
  if (a.Is4()) return a.At(0) == 127;
  // For IPv6 only ::1 is loopback: fifteen zero bytes, then a 1.
  for (int i = 0; i < 15; ++i) {
    if (a.At(i) != 0) return false;
  }
  return a.At(15) == 1;
}

// Host names resolve on a helper thread so that a cancelled context does not wait for a slow
// resolver; the thread finishes on its own and drops its result.
Result<std::vector<IPAddress>> systemResolve(const Context& ctx, const std::string& host) {
  // Shared by the caller, the helper thread and the cancel callback. The shared_ptr keeps it alive
  // for a helper that is still in getaddrinfo after the caller has returned.
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    int rc = 0;
    std::vector<IPAddress> addrs;
  };
  auto st = std::make_shared<State>();
  std::thread([st, host] {
    addrinfo hints{};
    // Asks for IPv4 and IPv6 alike; the socket type below keeps getaddrinfo from listing each
    // address once per type.
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    int rc = getaddrinfo(host.c_str(), nullptr, &hints, &res);
    std::vector<IPAddress> addrs;
    if (rc == 0) {
      for (addrinfo* p = res; p != nullptr; p = p->ai_next) {
        auto ip = IPAddress::FromSockaddr(p->ai_addr);
        // Drops duplicates while keeping the resolver's order of preference.
        if (ip && std::find(addrs.begin(), addrs.end(), *ip) == addrs.end()) addrs.push_back(*ip);
      }
      freeaddrinfo(res);
    }
    // rc, addrs and done change under one lock, so the waiter sees either no result or a complete
    // one.
    std::lock_guard lock(st->mu);
    st->rc = rc;
    st->addrs = std::move(addrs);
    st->done = true;
    st->cv.notify_all();
  }).detach();
  // Taking the mutex before notifying closes the gap between the waiter's check of its condition
  // and its going to sleep; a cancellation falling in that gap would otherwise go unnoticed until
  // the resolver answered.
  auto stop = ctx.AfterFunc([st] {
    std::lock_guard lock(st->mu);
    st->cv.notify_all();
  });
  std::unique_lock lock(st->mu);
  st->cv.wait(lock, [&] { return st->done || ctx.Done(); });
  bool done = st->done;
  int rc = st->rc;
  std::vector<IPAddress> addrs = st->addrs;
  lock.unlock();
  // Called after the unlock because the callback takes the same mutex; a stop that waited for a
  // running callback would deadlock with the lock held.
  stop();
  // A result that arrived together with the cancellation still counts here; pinAddresses tests the
  // context again itself.
  if (!done) return Fail(ctx.Err());
  if (rc != 0) return Fail(errors::New(gai_strerror(rc)));
  return addrs;
}

// Lets another thread interrupt curl_multi_poll; `multi` is cleared before the multi handle
// goes back to the pool.
struct Waker {
  std::mutex mu;
  CURLM* multi = nullptr;
};

}  // namespace

// DialError marks failures from before a connection existed: pinAddresses attaches it to failed
// lookups, ResultError to lookup, connect and connect-timeout failures. A refusal by check_dial is
// passed on as the callback made it.
bool IsDialError(const Error& err) { return errors::As<DialError>(err) != nullptr; }

Result<std::vector<IPAddress>> SystemResolve(const Context& ctx, const std::string& host) {
  return systemResolve(ctx, host);
}

// The token rule of HTTP for methods and field names. Empty input fails, and so do spaces, colons
// and control bytes, which would change how a header line is split.
bool ValidToken(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
    if (!ok) return false;
  }
  return true;
}

// CR or LF would end the header line early, and NUL would cut the C string handed to curl. The
// explicit length 3 is needed because a view built from the bare literal would stop at its NUL and
// leave that byte out of the search.
bool ValidHeaderValue(std::string_view s) {
  return s.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

// The first match wins when a name repeats; nullopt tells a missing header from one with an empty
// value.
std::optional<std::string> GetHeader(const Headers& headers, std::string_view name) {
  for (const auto& h : headers) {
    if (equalFoldASCII(h.name, name)) return h.value;
  }
  return std::nullopt;
}

// Held by the Client and by each of its Transfers, so a Response can outlive the Client that made
// it.
struct Client::Impl {
  Options opts;
  std::mutex mu;
  // Idle multi handles, each holding the connections its last transfers left open.
  std::vector<CURLM*> idle;

  // Runs only once no Transfer holds the Impl any more, so no borrowed handle can come back after
  // this loop.
  ~Impl() {
    for (CURLM* m : idle) curl_multi_cleanup(m);
  }

  // Takes the handle returned last, whose connection has been idle for the shortest time. Returns
  // null when curl cannot create a new one, which the caller has to check.
  CURLM* Acquire() {
    {
      std::lock_guard lock(mu);
      if (!idle.empty()) {
        CURLM* m = idle.back();
        idle.pop_back();
        return m;
      }
    }
    CURLM* m = curl_multi_init();
    // A multi handle carries one transfer at a time, so it keeps one connection; the length of the
    // idle list thereby bounds the idle connections too.
    if (m != nullptr) curl_multi_setopt(m, CURLMOPT_MAXCONNECTS, 1L);
    return m;
  }

  // Keeps the handle if the idle list has room. Otherwise it is destroyed after the lock is
  // dropped, so closing its connections does not hold up other threads.
  void Release(CURLM* m) {
    {
      std::lock_guard lock(mu);
      if (static_cast<int>(idle.size()) < opts.max_idle_connections) {
        idle.push_back(m);
        return;
      }
    }
    curl_multi_cleanup(m);
  }
};

// One HTTP exchange on one easy handle inside a borrowed multi handle. Everything runs on the
// caller's thread: curl's callbacks fire inside curl_multi_perform.
struct Transfer {
  // Keeps the pool alive until Release has handed the multi handle back.
  std::shared_ptr<Client::Impl> owner;
  Context ctx = Context::Background();
  std::string method;
  std::string url;
  // Curl does not copy the body given through CURLOPT_POSTFIELDS, so this must stay unchanged for
  // as long as the easy handle lives.
  std::string body;
  std::string host;  // without brackets
  long port = 0;

  CURL* easy = nullptr;
  CURLM* multi = nullptr;
  curl_slist* header_list = nullptr;
  curl_slist* resolve_list = nullptr;
  // Curl holds pointers to this buffer and to the Transfer itself, so a Transfer must not move
  // after startTransfer has set the options.
  char errbuf[CURL_ERROR_SIZE] = {};
  std::shared_ptr<Waker> waker;
  std::function<bool()> stop_wake;

  int status = 0;
  Headers headers;
  bool head_done = false;
  // Body bytes curl has delivered; those from pending_off on have not been read yet.
  std::string pending;
  size_t pending_off = 0;
  // Counts the body bytes taken over the whole transfer, including those already read, and is
  // compared with cap; a cap of 0 sets no limit.
  std::int64_t received = 0;
  std::int64_t cap = 0;
  bool too_large = false;
  bool finished = false;
  // The last RunUntil ended just after curl_multi_perform: whatever curl had read went to the
  // write callback, so curl has nothing more until its socket or one of its own timers wakes
  // curl_multi_poll (which waits no longer than those timers).
  bool drained = false;
  // Meaningful only once finished is true.
  CURLcode result = CURLE_OK;
  Error sticky;

  // Set anew for each hop and ignored once head_done is true, while overall_deadline is one point
  // in time for all hops and the body.
  std::optional<SteadyClock::time_point> header_deadline;
  std::optional<SteadyClock::time_point> overall_deadline;

  // Set by pinAddresses: OnOpenSocket then permits only the addresses in allowed, and notes a
  // refused one in blocked_address for ResultError.
  bool pinned = false;
  std::vector<IPAddress> allowed;
  std::string blocked_address;

  ~Transfer() { Release(); }

  // Gives everything back in a fixed order. The cancel callback is stopped and the waker cleared
  // first, so a late cancellation cannot wake a multi handle that another transfer has borrowed by
  // then. The easy handle leaves the multi handle before either is released, and the lists go last
  // because the easy handle refers to them. Each pointer is nulled, so running it from Close and
  // again from the destructor does no harm, as does running it on a half-built transfer.
  void Release() {
    if (stop_wake) {
      stop_wake();
      stop_wake = nullptr;
    }
    if (waker) {
      std::lock_guard lock(waker->mu);
      waker->multi = nullptr;
    }
    if (easy != nullptr) {
      if (multi != nullptr) curl_multi_remove_handle(multi, easy);
      curl_easy_cleanup(easy);
      easy = nullptr;
    }
    if (multi != nullptr) {
      owner->Release(multi);
      multi = nullptr;
    }
    if (header_list != nullptr) curl_slist_free_all(header_list);
    if (resolve_list != nullptr) curl_slist_free_all(resolve_list);
    header_list = resolve_list = nullptr;
  }

  // Brackets go back around an IPv6 host: ::1 with port 80 gives [::1]:80.
  std::string HostPort() const {
    std::string h = host.find(':') != std::string::npos ? "[" + host + "]" : host;
    return h + ":" + std::to_string(port);
  }

  size_t Available() const { return pending.size() - pending_off; }

  // Curl calls this once for each header line, including the status line and the blank line that
  // ends a block. Returning anything but n would abort the transfer.
  static size_t OnHeader(char* data, size_t size, size_t nitems, void* ud) {
    auto* t = static_cast<Transfer*>(ud);
    size_t n = size * nitems;
    std::string_view line(data, n);
    if (line.starts_with("HTTP/")) {
      // A new status line: an interim 1xx reply's headers are forgotten.
      t->headers.clear();
      t->status = 0;
      size_t sp = line.find(' ');
      if (sp != std::string_view::npos) {
        int code = 0;
        // Reads the digits after the first space, so "HTTP/1.1 404 Not Found" and "HTTP/2 404"
        // both give 404.
        for (size_t i = sp + 1; i < line.size() && line[i] >= '0' && line[i] <= '9'; ++i) {
          code = code * 10 + (line[i] - '0');
        }
        t->status = code;
      }
      return n;
    }
    std::string_view trimmed = trimOWS(line);
    if (trimmed.empty()) {
      // The blank line after an interim reply such as 103 leaves head_done false, so RunUntil goes
      // on waiting for the final status.
      if (t->status >= 200) t->head_done = true;
      return n;
    }
    size_t colon = trimmed.find(':');
    if (colon != std::string_view::npos) {
      // Repeated names stay separate entries in order of arrival. Curl also delivers trailer
      // fields here, so the list can still grow after head_done.
      t->headers.push_back(Header{std::string(trimOWS(trimmed.substr(0, colon))),
                                  std::string(trimOWS(trimmed.substr(colon + 1)))});
    }
    return n;
  }

  static size_t OnWrite(char* data, size_t size, size_t nmemb, void* ud) {
    auto* t = static_cast<Transfer*>(ud);
    size_t n = size * nmemb;
    if (t->pending_off > 0 && t->pending_off == t->pending.size()) {
      t->pending.clear();
      t->pending_off = 0;
    }
    // Keeps the part that fits before failing. With cap 100, 90 bytes received and 20 arriving,
    // room is 10: those 10 are stored and the transfer ends. A body of exactly 100 bytes passes.
    if (t->cap > 0 && t->received + static_cast<std::int64_t>(n) > t->cap) {
      size_t room = static_cast<size_t>(t->cap - t->received);
      t->pending.append(data, room);
      t->received += static_cast<std::int64_t>(room);
      t->too_large = true;
      return 0;  // fails the transfer with CURLE_WRITE_ERROR
    }
    t->pending.append(data, n);
    t->received += static_cast<std::int64_t>(n);
    return n;
  }

  // Curl calls this with the address it is about to connect to, which makes it the last point to
  // compare that address with the checked ones. A bad socket fails the connection attempt, and
  // blocked_address lets ResultError name the real reason.
  static curl_socket_t OnOpenSocket(void* ud, curlsocktype purpose, curl_sockaddr* addr) {
    auto* t = static_cast<Transfer*>(ud);
    if (t->pinned && purpose == CURLSOCKTYPE_IPCXN) {
      auto ip = IPAddress::FromSockaddr(&addr->addr);
      if (!ip || std::find(t->allowed.begin(), t->allowed.end(), ip->Unmap()) == t->allowed.end()) {
        t->blocked_address = ip ? ip->String() : "?";
        return CURL_SOCKET_BAD;
      }
    }
    // Close-on-exec keeps the socket from being inherited by programs the process starts.
    return socket(addr->family, addr->socktype | SOCK_CLOEXEC, addr->protocol);
  }

  // The error of a transfer that curl finished with a failure.
  Error ResultError() const {
    // The two causes set by the callbacks come first, because curl itself would report them only
    // as a write error or a failed connection.
    if (too_large) {
      return errors::WithCause(
          "httpclient: response body exceeds " + std::to_string(cap) + " bytes",
          ErrResponseTooLarge);
    }
    if (!blocked_address.empty()) {
      return errors::WithCause(
          "httpclient: connection to " + blocked_address + " was not checked", ErrDialBlocked);
    }
    // The error buffer is more specific than the text for the code, but curl may leave it empty.
    std::string detail = errbuf[0] != '\0' ? std::string(errbuf) : curl_easy_strerror(result);
    switch (result) {
      case CURLE_COULDNT_RESOLVE_HOST:
        return errors::Typed(DialError{HostPort()}, "dial tcp: lookup " + host + ": " + detail);
      case CURLE_COULDNT_CONNECT: {
        long os_errno = 0;
        curl_easy_getinfo(easy, CURLINFO_OS_ERRNO, &os_errno);
        // A refused connection gets its own cause, so callers can tell it from other connect
        // failures.
        if (os_errno == ECONNREFUSED) {
          return errors::Typed(DialError{HostPort()},
                               "dial tcp " + HostPort() + ": connect: connection refused",
                               ErrConnectionRefused);
        }
        return errors::Typed(DialError{HostPort()}, "dial tcp " + HostPort() + ": " + detail);
      }
      case CURLE_OPERATION_TIMEDOUT: {
        curl_off_t connected = 0;
        curl_easy_getinfo(easy, CURLINFO_CONNECT_TIME_T, &connected);
        // Zero means that no TCP connection came about, so this is a dial failure. Curl's connect
        // timeout also covers the TLS handshake, so a timeout can occur with a connect time
        // already recorded.
        if (connected == 0) {
          return errors::Typed(DialError{HostPort()}, "dial tcp " + HostPort() + ": i/o timeout",
                               ErrTimeout);
        }
        return errors::WithCause(detail, ErrTimeout);
      }
      // The connection closed before the announced length had arrived.
      case CURLE_PARTIAL_FILE:
        return ErrUnexpectedEOF;
      case CURLE_GOT_NOTHING:
        return errors::New("EOF (" + detail + ")");
      default:
        return errors::New(detail);
    }
  }

  // Returns an empty Error while no deadline has passed. The header deadline is tested first, so
  // it names the failure when both have passed.
  Error CheckDeadlines() const {
    auto now = SteadyClock::now();
    if (!head_done && header_deadline && now >= *header_deadline) {
      return errors::WithCause("timeout awaiting response headers", ErrTimeout);
    }
    if (overall_deadline && now >= *overall_deadline) {
      return errors::WithCause(
          head_done ? "request timeout exceeded while reading body"
                    : "request timeout exceeded while awaiting headers",
          ErrTimeout);
    }
    return {};
  }

  // Time until the nearest deadline, at most one second. Rounding up turns 0.4 ms into 1 rather
  // than 0, which would make RunUntil spin until the deadline; a deadline already passed gives 0.
  int PollTimeoutMs() const {
    auto limit = SteadyClock::now() + std::chrono::seconds(1);
    if (!head_done && header_deadline) limit = std::min(limit, *header_deadline);
    if (overall_deadline) limit = std::min(limit, *overall_deadline);
    auto ms = std::chrono::ceil<std::chrono::milliseconds>(limit - SteadyClock::now()).count();
    return static_cast<int>(std::clamp<long long>(ms, 0, 1000));
  }

  // Drives the transfer until cond() holds or curl has finished. A cancelled context or a
  // passed deadline ends it with an error that also sticks to later reads.
  Error RunUntil(const std::function<bool()>& cond) {
    if (sticky) return sticky;
    // A stream read piece by piece would otherwise ask curl once more, for nothing, before
    // every wait.
    bool wait_first = std::exchange(drained, false);
    // An empty Error means that cond() holds or curl has finished, possibly with a failure, so
    // callers must look at finished and result themselves.
    for (;;) {
      if (ctx.Done()) return sticky = ctx.Err();
      if (Error err = CheckDeadlines()) return sticky = err;
      CURLMcode mc = CURLM_OK;
      if (!wait_first) {
        int running = 0;
        mc = curl_multi_perform(multi, &running);
        if (mc != CURLM_OK) {
          return sticky = errors::New(std::string("httpclient: ") + curl_multi_strerror(mc));
        }
        int left = 0;
        // Completion is reported only through this queue; it has to be read after
        // curl_multi_perform for result to be known.
        while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
          if (msg->msg == CURLMSG_DONE && msg->easy_handle == easy) {
            finished = true;
            result = msg->data.result;
          }
        }
        if (cond() || finished) {
          drained = true;
          return {};
        }
      }
      wait_first = false;
      // Sleeps until the socket is ready, a timer is due, or the cancel callback calls
      // curl_multi_wakeup; the next round then tests context and deadlines again.
      mc = curl_multi_poll(multi, nullptr, 0, PollTimeoutMs(), nullptr);
      if (mc != CURLM_OK) {
        return sticky = errors::New(std::string("httpclient: ") + curl_multi_strerror(mc));
      }
    }
  }
};

namespace {

struct ParsedURL {
  std::string scheme;
  std::string host;  // without brackets
  long port = 0;
};

Result<ParsedURL> parseURL(const std::string& url) {
  CURLU* u = curl_url();
  if (u == nullptr) return Fail(errors::New("httpclient: out of memory"));
  ParsedURL out;
  // Without flags curl refuses a URL that has no scheme instead of guessing one.
  CURLUcode rc = curl_url_set(u, CURLUPART_URL, url.c_str(), 0);
  if (rc != CURLUE_OK) {
    curl_url_cleanup(u);
    return Fail(errors::New(std::string("httpclient: invalid URL: ") + curl_url_strerror(rc)));
  }
  char* part = nullptr;
  if (curl_url_get(u, CURLUPART_SCHEME, &part, 0) == CURLUE_OK) {
    out.scheme = part;
    curl_free(part);
  }
  if (curl_url_get(u, CURLUPART_HOST, &part, 0) == CURLUE_OK) {
    out.host = part;
    curl_free(part);
  }
  // The flag fills in the scheme's port when the URL names none, 443 for https, so check_target,
  // the resolve entry and originOf work with a real number.
  if (curl_url_get(u, CURLUPART_PORT, &part, CURLU_DEFAULT_PORT) == CURLUE_OK) {
    out.port = std::strtol(part, nullptr, 10);
    curl_free(part);
  }
  curl_url_cleanup(u);
  if (out.scheme != "http" && out.scheme != "https") {
    return Fail(errors::New("httpclient: unsupported protocol scheme " + quote(out.scheme)));
  }
  // Curl returns an IPv6 host as [::1]; address parsing and HostPort work with the bare ::1.
  if (out.host.size() >= 2 && out.host.front() == '[' && out.host.back() == ']') {
    out.host = out.host.substr(1, out.host.size() - 2);
  }
  if (out.host.empty()) return Fail(errors::New("httpclient: no host in request URL"));
  return out;
}

// Resolves and checks the host, filling the transfer's allowed addresses and its pinned
// resolve entry.
Error pinAddresses(const Options& opts, const Context& ctx, Transfer& t) {
  std::vector<IPAddress> addrs;
  bool literal = false;
  // An address written in the URL needs no lookup, and no resolve entry either, since curl has no
  // name to look up.
  if (auto ip = IPAddress::Parse(t.host)) {
    addrs.push_back(*ip);
    literal = true;
  } else {
    auto resolved = opts.resolver ? opts.resolver(ctx, t.host) : systemResolve(ctx, t.host);
    // A cancellation takes precedence over whatever the resolver returned, so it is not reported
    // as a failed lookup.
    if (ctx.Done()) return ctx.Err();
    if (!resolved) {
      return errors::Typed(DialError{t.HostPort()},
                           "dial tcp: lookup " + t.host + ": " + resolved.error().Message(),
                           resolved.error());
    }
    addrs = std::move(*resolved);
    if (addrs.empty()) {
      return errors::Typed(DialError{t.HostPort()},
                           "dial tcp: lookup " + t.host + ": no such host");
    }
  }
  for (const IPAddress& a : addrs) {
    IPAddress plain = a.Unmap();
    // One refused address refuses the request even if others would pass, because curl may connect
    // to any address of the list.
    if (Error err = opts.check_dial(t.host, plain)) return err;
    if (std::find(t.allowed.begin(), t.allowed.end(), plain) == t.allowed.end()) {
      t.allowed.push_back(plain);
    }
  }
  t.pinned = true;
  if (!literal) {
    std::string entry = t.host + ":" + std::to_string(t.port) + ":";
    for (size_t i = 0; i < t.allowed.size(); ++i) {
      if (i > 0) entry += ",";
      entry += t.allowed[i].Is6() ? "[" + t.allowed[i].String() + "]" : t.allowed[i].String();
    }
    t.resolve_list = curl_slist_append(nullptr, entry.c_str());
  }
  return {};
}

// Builds the transfer and hands it to a multi handle; nothing is sent until it is driven.
Result<std::unique_ptr<Transfer>> startTransfer(const std::shared_ptr<Client::Impl>& impl,
                                                const Context& ctx, const Request& req,
                                                std::optional<SteadyClock::time_point> overall) {
  const Options& opts = impl->opts;
  // On the heap because curl keeps pointers into it. On an early return below, its destructor
  // releases whatever has been acquired so far.
  auto t = std::make_unique<Transfer>();
  t->owner = impl;
  t->ctx = ctx;
  t->method = req.method.empty() ? "GET" : req.method;
  t->url = req.url;
  t->body = req.body;
  t->cap = req.max_response_bytes;
  t->overall_deadline = overall;
  if (opts.header_timeout > Duration::zero()) {
    t->header_deadline =
        SteadyClock::now() + std::chrono::duration_cast<SteadyClock::duration>(opts.header_timeout);
  }

  auto parsed = parseURL(req.url);
  if (!parsed) return Fail(parsed.error());
  t->host = parsed->host;
  t->port = parsed->port;

  // Runs before the lookup, so a refused host is not resolved. Send comes through here for each
  // hop, so redirect targets are checked as well.
  if (opts.check_target) {
    if (Error err = opts.check_target(t->host, static_cast<int>(t->port))) return Fail(err);
  }

  if (opts.check_dial) {
    if (Error err = pinAddresses(opts, ctx, *t)) return Fail(err);
  }

  t->easy = curl_easy_init();
  if (t->easy == nullptr) return Fail(errors::New("httpclient: curl_easy_init failed"));
  CURL* e = t->easy;
  curl_easy_setopt(e, CURLOPT_URL, t->url.c_str());
  // Keeps curl from using signals for timeouts, which does not work in a process with several
  // threads.
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  // Send follows redirects itself, so that each hop passes the checks and loses the headers it
  // must not carry.
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t->errbuf);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &Transfer::OnHeader);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, t.get());
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Transfer::OnWrite);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, t.get());
  // Otherwise a proxy's reply to CONNECT would reach OnHeader, and its 200 would pass for the end
  // of the real headers.
  curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
  if (opts.tcp_keepalive > Duration::zero()) {
    // Curl takes whole seconds: 500 ms would round down to 0 and is raised to 1.
    long secs = static_cast<long>(std::max<long long>(
        1, std::chrono::duration_cast<std::chrono::seconds>(opts.tcp_keepalive).count()));
    curl_easy_setopt(e, CURLOPT_TCP_KEEPIDLE, secs);
    curl_easy_setopt(e, CURLOPT_TCP_KEEPINTVL, secs);
  }
  // A transfer cancelled while its name is still resolving must not wait for the resolver.
  curl_easy_setopt(e, CURLOPT_QUICK_EXIT, 1L);
  if (opts.connect_timeout > Duration::zero()) {
    // Rounded up because 0 would select curl's own default timeout; 0.3 ms becomes 1.
    curl_easy_setopt(
        e, CURLOPT_CONNECTTIMEOUT_MS,
        static_cast<long>(
            std::chrono::ceil<std::chrono::milliseconds>(opts.connect_timeout).count()));
  }
  if (opts.idle_timeout > Duration::zero()) {
    curl_easy_setopt(
        e, CURLOPT_MAXAGE_CONN,
        static_cast<long>(std::max<long long>(
            1, std::chrono::duration_cast<std::chrono::seconds>(opts.idle_timeout).count())));
  }
  if (t->pinned || !opts.proxy_from_environment || isLoopbackHost(t->host)) {
    curl_easy_setopt(e, CURLOPT_PROXY, "");
  }
  if (t->pinned) {
    if (t->resolve_list != nullptr) curl_easy_setopt(e, CURLOPT_RESOLVE, t->resolve_list);
    curl_easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, &Transfer::OnOpenSocket);
    curl_easy_setopt(e, CURLOPT_OPENSOCKETDATA, t.get());
  }

  bool has_content_type = false;
  for (const Header& h : req.headers) {
    if (equalFoldASCII(h.name, "Content-Type")) has_content_type = true;
    // To curl, "Name:" without a value means removing that header; "Name;" sends it with an empty
    // value.
    std::string line = h.value.empty() ? h.name + ";" : h.name + ": " + h.value;
    t->header_list = curl_slist_append(t->header_list, line.c_str());
  }
  // curl would otherwise wait for "100 Continue" before large bodies and label bodies as form
  // data; neither is wanted.
  t->header_list = curl_slist_append(t->header_list, "Expect:");
  if (!has_content_type) t->header_list = curl_slist_append(t->header_list, "Content-Type:");
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, t->header_list);

  if (t->method == "GET" && t->body.empty()) {
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  } else if (t->method == "HEAD") {
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else {
    // The POST fields below would make the method POST, so others are named explicitly. A GET with
    // a body also comes here, while a PUT without one gets the name only.
    if (t->method != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, t->method.c_str());
    if (t->method == "POST" || !t->body.empty()) {
      // With the size given, the body may contain NUL bytes; curl would otherwise measure it as a
      // C string. A POST sets it even for an empty body.
      curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(t->body.size()));
      curl_easy_setopt(e, CURLOPT_POSTFIELDS, t->body.data());
    }
  }

  // Borrowed only after the checks and options, so a request refused earlier takes no handle from
  // the pool.
  t->multi = impl->Acquire();
  if (t->multi == nullptr) return Fail(errors::New("httpclient: curl_multi_init failed"));
  if (CURLMcode mc = curl_multi_add_handle(t->multi, e); mc != CURLM_OK) {
    return Fail(errors::New(std::string("httpclient: ") + curl_multi_strerror(mc)));
  }
  t->waker = std::make_shared<Waker>();
  t->waker->multi = t->multi;
  // Captures the Waker and not the Transfer, so a callback that runs late finds a live object with
  // multi null. Holding the lock during the wake-up keeps Release from handing the handle on in
  // the middle of it.
  t->stop_wake = ctx.AfterFunc([w = t->waker] {
    std::lock_guard lock(w->mu);
    if (w->multi != nullptr) curl_multi_wakeup(w->multi);
  });
  return t;
}

// Other 3xx codes, such as 304, are returned to the caller as ordinary replies.
bool isRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Scheme, host and port, lower-cased: what decides whether credentials may follow a redirect.
std::string originOf(const std::string& url) {
  auto p = parseURL(url);
  if (!p) return std::string();
  std::string out = p->scheme + "://" + p->host + ":" + std::to_string(p->port);
  for (char& c : out) c = lowerASCII(c);
  return out;
}

// Refuses a request that would not reach the wire as written.
Error checkRequest(const Request& req) {
  // Send replaces an empty method with GET beforehand, as ValidToken refuses an empty one.
  if (!ValidToken(req.method)) {
    return errors::WithCause("httpclient: invalid method " + quote(req.method), ErrInvalidRequest);
  }
  for (const Header& h : req.headers) {
    if (!ValidToken(h.name)) {
      return errors::WithCause("httpclient: invalid header field name " + quote(h.name),
                               ErrInvalidRequest);
    }
    if (!ValidHeaderValue(h.value)) {
      // Names the field but leaves out its value, which may be a credential.
      return errors::WithCause("httpclient: invalid header field value for " + quote(h.name),
                               ErrInvalidRequest);
    }
  }
  return {};
}

}  // namespace

Response::Response(std::unique_ptr<Transfer> t) : t_(std::move(t)) {}
Response::~Response() = default;

int Response::Status() const { return t_->status; }
// The reference is valid only as long as the Response.
const Headers& Response::GetHeaders() const { return t_->headers; }
std::optional<std::string> Response::Header(std::string_view name) const {
  return GetHeader(t_->headers, name);
}
// After redirects this is the address of the last hop, not the one first asked for.
const std::string& Response::URL() const { return t_->url; }

// Returns as soon as there are bytes, possibly fewer than n. Zero means the end of the body,
// except for n of 0, which returns zero at once. Buffered bytes are served before an error is
// reported, and also after Close.
Result<size_t> Response::Read(char* buf, size_t n) {
  if (n == 0) return size_t{0};
  Transfer& t = *t_;
  if (t.Available() == 0) {
    if (t.easy == nullptr) {
      return Fail(t.sticky ? t.sticky : errors::New("httpclient: body closed"));
    }
    if (!t.finished) {
      if (Error err = t.RunUntil([&] { return t.Available() > 0; })) {
        if (t.Available() == 0) return Fail(err);
      }
    }
    if (t.Available() == 0) {
      if (t.result != CURLE_OK) {
        // Stored because ResultError queries the easy handle; later reads, even after Close, then
        // repeat the same error.
        if (!t.sticky) t.sticky = t.ResultError();
        return Fail(t.sticky);
      }
      return size_t{0};
    }
  }
  size_t k = std::min(n, t.Available());
  // With 10 bytes pending, pending_off at 4 and n of 4, this copies bytes 4 to 7 and leaves 2 for
  // the next call.
  std::memcpy(buf, t.pending.data() + t.pending_off, k);
  t.pending_off += k;
  if (t.pending_off == t.pending.size()) {
    t.pending.clear();
    t.pending_off = 0;
  }
  return k;
}

// A limit of 0 means none, and a body of exactly limit bytes passes. On an error the part already
// read is dropped.
Result<std::string> Response::ReadAll(size_t limit) {
  std::string out;
  char buf[16384];
  for (;;) {
    auto n = Read(buf, sizeof buf);
    if (!n) return Fail(n.error());
    if (*n == 0) return out;
    out.append(buf, *n);
    if (limit > 0 && out.size() > limit) {
      return Fail(errors::WithCause(
          "httpclient: response body exceeds " + std::to_string(limit) + " bytes",
          ErrResponseTooLarge));
    }
  }
}

// Swallows errors and returns what came before them. The request size shrinks near the end, so
// limit is not exceeded: for 10000 the reads ask for at most 4096, 4096 and 1808 bytes.
std::string Response::ReadSome(size_t limit) {
  std::string out;
  char buf[4096];
  while (out.size() < limit) {
    auto n = Read(buf, std::min(sizeof buf, limit - out.size()));
    if (!n || *n == 0) break;
    out.append(buf, *n);
  }
  return out;
}

// Status, headers, URL and bytes already buffered stay readable; reading beyond those fails.
void Response::Close() { t_->Release(); }

// No curl handle exists yet at this point, since Impl creates them on demand in Acquire.
Client::Client(Options opts) : impl_(std::make_shared<Impl>()) {
  globalInit();
  impl_->opts = std::move(opts);
}

Client::~Client() = default;

const Options& Client::options() const { return impl_->opts; }

// A cancelled context is returned as its bare error, while other failures are wrapped by urlError
// with the method and URL of the hop that failed.
Result<std::unique_ptr<Response>> Client::Send(const Context& ctx, Request req) {
  if (ctx.Done()) return Fail(ctx.Err());
  if (req.method.empty()) req.method = "GET";
  if (Error err = checkRequest(req)) return Fail(urlError(req.method, req.url, err));
  const Options& opts = impl_->opts;
  std::optional<SteadyClock::time_point> overall;
  // The smaller of the two positive timeouts wins: 10 s in the request and 30 s in the options
  // give 10 s, and 0 in the request gives 30 s. If neither is positive there is no overall
  // deadline.
  Duration limit = req.timeout;
  if (opts.request_timeout > Duration::zero() &&
      (limit <= Duration::zero() || opts.request_timeout < limit)) {
    limit = opts.request_timeout;
  }
  if (limit > Duration::zero()) {
    overall = SteadyClock::now() + std::chrono::duration_cast<SteadyClock::duration>(limit);
  }
  for (int hop = 0;; ++hop) {
    auto started = startTransfer(impl_, ctx, req, overall);
    if (!started) {
      if (ctx.Done()) return Fail(ctx.Err());
      return Fail(urlError(req.method, req.url, started.error()));
    }
    std::unique_ptr<Transfer> t = std::move(*started);
    Error err = t->RunUntil([&] { return t->head_done; });
    // Curl can finish without a complete header block, even without an error code; that must not
    // pass for a reply.
    if (!err && !t->head_done) {
      err = t->result != CURLE_OK ? t->ResultError()
                                  : errors::New("httpclient: reply ended without headers");
    }
    if (err) {
      if (ctx.Done()) return Fail(ctx.Err());
      return Fail(urlError(req.method, req.url, err));
    }
    if (!opts.follow_redirects || !isRedirect(t->status)) {
      return std::unique_ptr<Response>(new Response(std::move(t)));
    }
    char* target = nullptr;
    // Curl gives the Location as an absolute URL. Without one, the redirect reply itself goes to
    // the caller.
    curl_easy_getinfo(t->easy, CURLINFO_REDIRECT_URL, &target);
    if (target == nullptr || *target == '\0') {
      return std::unique_ptr<Response>(new Response(std::move(t)));
    }
    // target points into memory of the easy handle, which t.reset() frees, so info and status are
    // taken first. The reset also returns the multi handle before the next hop asks for one.
    RedirectInfo info{t->status, req.url, target, hop + 1};
    int status = t->status;
    t.reset();
    // With max_redirects of 3, the replies at hop 0, 1 and 2 are followed and a fourth redirect
    // fails; with 0 the first one already does.
    if (hop >= opts.max_redirects) {
      return Fail(urlError(req.method, info.to,
                           errors::WithCause("stopped after " + std::to_string(opts.max_redirects) +
                                                 " redirects",
                                             ErrTooManyRedirects)));
    }
    if (opts.check_redirect) {
      if (Error cerr = opts.check_redirect(info)) {
        return Fail(urlError(req.method, info.to, cerr));
      }
    }
    bool keep_body = status == 307 || status == 308;
    if (!keep_body) {
      // 301 and 302 turn a POST into a GET; 303 does so for each method but HEAD. 307 and 308 do
      // not come here and repeat method and body.
      if ((status != 303 && req.method == "POST") || (status == 303 && req.method != "HEAD")) {
        req.method = "GET";
      }
      req.body.clear();
      // These two describe the body that was just dropped.
      std::erase_if(req.headers, [](const Header& h) {
        return equalFoldASCII(h.name, "Content-Type") || equalFoldASCII(h.name, "Content-Length");
      });
    }
    // Has to run before req.url is overwritten below. The headers are erased from req itself, so
    // they stay gone on later hops, even if one leads back to the first origin.
    if (originOf(info.to) != originOf(req.url)) {
      // Credentials meant for one origin are not handed to another, not even to another port
      // or scheme of the same host.
      std::erase_if(req.headers, [&](const Header& h) {
        if (equalFoldASCII(h.name, "Authorization") || equalFoldASCII(h.name, "Cookie") ||
            equalFoldASCII(h.name, "Proxy-Authorization")) {
          return true;
        }
        return std::any_of(req.sensitive_headers.begin(), req.sensitive_headers.end(),
                           [&](const std::string& name) { return equalFoldASCII(h.name, name); });
      });
    }
    req.url = info.to;
  }
}

// Upper-cases the first letter and each letter after a dash and lower-cases the others:
// "content-TYPE" becomes "Content-Type".
std::string CanonicalHeaderName(std::string_view name) {
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    upper = c == '-';
  }
  return out;
}

// A body that breaks off gives an error rather than a partial response. The request's
// max_response_bytes applies while reading, through the cap in OnWrite.
Result<FullResponse> Client::Do(const Context& ctx, Request req) {
  auto resp = Send(ctx, std::move(req));
  if (!resp) return Fail(resp.error());
  FullResponse out;
  out.status = (*resp)->Status();
  out.headers = (*resp)->GetHeaders();
  out.url = (*resp)->URL();
  auto body = (*resp)->ReadAll();
  if (!body) return Fail(body.error());
  out.body = std::move(*body);
  return out;
}

// Blocks until the body ends, an error occurs or a callback returns false; the last counts as
// success, and destroying the Response then gives up the rest of the transfer. Either callback may
// be empty. The view passed to on_data points into a local buffer that the next read overwrites,
// so it must be copied to be kept.
Error Client::Stream(const Context& ctx, Request req,
                     const std::function<bool(const Response&)>& on_head,
                     const std::function<bool(std::string_view)>& on_data) {
  auto resp = Send(ctx, std::move(req));
  if (!resp) return resp.error();
  if (on_head && !on_head(**resp)) return {};
  char buf[16384];
  for (;;) {
    auto n = (*resp)->Read(buf, sizeof buf);
    if (!n) return n.error();
    if (*n == 0) return {};
    if (on_data && !on_data(std::string_view(buf, *n))) return {};
  }
}

}  // namespace kuvo::httpclient
