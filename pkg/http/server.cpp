// Listener, HTTP/1.1 connections and the worker pool. The WebSocket protocol lives in
// websocket.cpp and TLS in stream_tls.cpp, so no single file carries every heavy template.

#include "pkg/http/server.hpp"

#include <atomic>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/read_size.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/core/string.hpp>
#include <algorithm>
#include <array>
#include <charconv>
#include <condition_variable>
#include <future>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <sys/resource.h>
#include <sys/socket.h>

#include <cerrno>
#include <ctime>
#include <thread>
#include <unordered_map>

#include "pkg/ctx/fair_pool.hpp"
#include "pkg/ctx/give_back.hpp"
#include "pkg/fsguard/fsguard.hpp"
#include "pkg/http/detail/conn_table.hpp"
#include "pkg/http/detail/group_budget.hpp"
#include "pkg/http/detail/request_parser.hpp"
#include "pkg/http/detail/stream.hpp"
#include "pkg/http/detail/upgrade.hpp"
#include "pkg/http/detail/wire.hpp"
#include "pkg/httpproto/httpproto.hpp"
#include "pkg/limits/limits.hpp"

namespace kuvo::http {

int DefaultWorkerThreads() {
  const int cores = static_cast<int>(std::thread::hardware_concurrency());
  return std::max(limits::kRequestThreadsLeast, limits::kRequestThreadsPerCore * cores);
}

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
using detail::error_code;
using detail::Stream;
using detail::tcp;

namespace {

constexpr std::size_t kHeaderLimit = limits::kRequestHeadBytes;
// The read buffer a request starts with, made once its first byte has come: a connection waiting
// for a request holds none.
constexpr std::size_t kReadBuffer = 4096;
// Brief handlers hold a thread for moments only, so a few threads keep up with many of them.
constexpr int kBriefThreads = 8;
constexpr auto kCloseGrace = std::chrono::seconds(1);

// Read buffers of the size every request starts with, given back by connections that went idle
// on this thread, for the next request that starts here. A request makes one and gives it back
// when it is answered; without these the allocator would take a page-sized block from the top
// of the heap and give it back for every request, sweeping its caches of small blocks each time.
// A few per thread: what they keep is bounded whatever the load was. Blocks are freed unsized, as
// not every compiler offers the sized operator delete unless asked to.
class SpareReadBuffers {
 public:
  static constexpr std::size_t kKept = 8;
  ~SpareReadBuffers() {
    for (std::size_t i = 0; i < n_; ++i) ::operator delete(blocks_[i]);
  }
  char* Take() { return n_ > 0 ? blocks_[--n_] : nullptr; }
  bool Keep(char* p) {
    if (n_ == kKept) return false;
    blocks_[n_++] = p;
    return true;
  }

 private:
  std::array<char*, kKept> blocks_{};
  std::size_t n_ = 0;
};

// Kept out of line: a coroutine that moved to another thread must not use the thread it left.
[[gnu::noinline]] SpareReadBuffers& SparesOfThisThread() {
  thread_local SpareReadBuffers spares;
  return spares;
}

// Allocates for the read buffers of HTTP connections and counts what they take, all connections
// together; the count outlives the server while a connection's buffer does.
template <class T>
struct CountedAllocator {
  static_assert(sizeof(T) == 1, "read buffers are of bytes");
  using value_type = T;
  explicit CountedAllocator(std::shared_ptr<std::atomic<std::size_t>> n) : bytes(std::move(n)) {}
  template <class U>
  CountedAllocator(const CountedAllocator<U>& o) : bytes(o.bytes) {}
  T* allocate(std::size_t n) {
    char* p = n == kReadBuffer ? SparesOfThisThread().Take() : nullptr;
    if (p == nullptr) p = static_cast<char*>(::operator new(n));
    bytes->fetch_add(n, std::memory_order_relaxed);
    return reinterpret_cast<T*>(p);
  }
  void deallocate(T* p, std::size_t n) {
    bytes->fetch_sub(n, std::memory_order_relaxed);
    char* block = reinterpret_cast<char*>(p);
    if (n == kReadBuffer && SparesOfThisThread().Keep(block)) return;
    ::operator delete(block);
  }
  template <class U>
  bool operator==(const CountedAllocator<U>& o) const {
    return bytes == o.bytes;
  }

  std::shared_ptr<std::atomic<std::size_t>> bytes;
};

// The read buffer of an HTTP connection.
using ReadBuffer = boost::beast::basic_flat_buffer<CountedAllocator<char>>;

std::string LowerFirst(std::string s) {
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

// A request target's path as sent ("/" when empty) and its query (after "?", "" without one).
struct TargetParts {
  std::string_view path;
  std::string_view query;
};

TargetParts SplitTarget(std::string_view target) {
  if (target.starts_with("http://") || target.starts_with("https://")) {
    // Absolute form: keep only the path and query.
    std::size_t scheme_end = target.find("//") + 2;
    std::size_t path_start = target.find('/', scheme_end);
    target = path_start == std::string_view::npos ? "/" : target.substr(path_start);
  }
  const std::size_t q = target.find('?');
  TargetParts parts{target.substr(0, q), q == std::string_view::npos ? "" : target.substr(q + 1)};
  if (parts.path.empty()) parts.path = "/";
  return parts;
}

// What is wrong with the transfer codings the request names, if anything. "chunked" is the only
// one this server undoes: a body sent in another coding (gzip, say) would otherwise be read as if
// plain, and HTTP/1.1 asks a server that does not apply a coding to refuse it with 501. Chunked
// may be applied once only, so a body said to be chunked twice is not what its head says (400).
Error TransferCodingError(const bhttp::request<bhttp::string_body>& req) {
  int chunked = 0;
  const auto [first, end] = req.equal_range(bhttp::field::transfer_encoding);
  for (auto f = first; f != end; ++f) {
    std::string_view rest = f->value();
    while (!rest.empty()) {
      const std::size_t comma = rest.find(',');
      std::string_view coding = rest.substr(0, comma);
      rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
      coding = TrimOWS(coding.substr(0, coding.find(';')));
      if (coding.empty()) continue;
      if (!EqualFoldASCII(coding, "chunked")) return NewStatusError(501, "Not Implemented");
      ++chunked;
    }
  }
  return chunked > 1 ? NewStatusError(400, "Bad Request") : Error{};
}

// The path that routes match, from the path as sent.
std::string RoutedPath(std::string_view raw_path) {
  return detail::NormalizePath(PathUnescape(raw_path));
}

Request ToRequest(const bhttp::request<bhttp::string_body>& br, const Stream& stream_const,
                  std::string body) {
  auto& stream = const_cast<Stream&>(stream_const);
  Request r;
  r.method = std::string(br.method_string());
  r.target = std::string(br.target());
  const TargetParts target = SplitTarget(r.target);
  r.raw_path = std::string(target.path);
  r.raw_query = std::string(target.query);
  r.path = RoutedPath(r.raw_path);
  r.headers.Reserve(static_cast<std::size_t>(std::distance(br.begin(), br.end())));
  for (const auto& f : br) {
    r.headers.Add(std::string(f.name_string()), std::string(f.value()));
  }
  r.body = std::move(body);
  r.remote_addr = stream.Impl().RemoteAddr();
  r.tls = stream.Impl().Tls();
  return r;
}

// The Date header's value, formatted once per second per network thread.
const std::string& CachedDate() {
  thread_local std::time_t second = -1;
  thread_local std::string text;
  const auto now = std::chrono::system_clock::now();
  const std::time_t t = std::chrono::system_clock::to_time_t(now);
  if (t != second) {
    second = t;
    text = FormatHTTPDate(std::chrono::system_clock::from_time_t(t));
  }
  return text;
}

// The answer as a Beast message: the status with its reason phrase, the handler's fields, then
// Date, Content-Type when a body has none, Content-Length and Connection.
bhttp::response<bhttp::string_body> ToBeast(Response& res, bool head, bool keep_alive,
                                            unsigned version, std::string_view date) {
  int status = res.status == 0 ? 200 : res.status;
  bhttp::response<bhttp::string_body> out;
  out.version(version);
  out.result(static_cast<unsigned>(status));
  // Statuses without a registered phrase (499) read like "499 status code 499".
  std::string_view text = StatusText(status);
  out.reason(text.empty() ? "status code " + std::to_string(status) : std::string(text));
  for (auto& [k, v] : res.headers.All()) out.insert(k, v);
  out.set(bhttp::field::date, date);
  const bool no_body = detail::StatusHasNoBody(status);
  out.erase(bhttp::field::content_length);
  out.erase(bhttp::field::transfer_encoding);
  if (no_body) {
    res.body.clear();
  } else {
    if (!res.body.empty() && !res.headers.Has("Content-Type")) {
      out.set(bhttp::field::content_type, "text/plain; charset=utf-8");
    }
    out.set(bhttp::field::content_length, std::to_string(res.body.size()));
    if (!head) out.body() = std::move(res.body);
  }
  out.keep_alive(keep_alive);
  return out;
}

// Why a connection's read ended when it gave way for the total of requests in progress.
error_code GaveWay() { return asio::error::make_error_code(asio::error::no_buffer_space); }

// The bound of the bytes all requests in progress hold together: the option, else the default,
// or room for kRequestsInTotal of the largest request this server reads when that is more.
std::size_t RequestBytesTotal(const ServerOptions& o) {
  if (o.request_bytes_total > 0) return o.request_bytes_total;
  const std::size_t largest = o.body_limit + limits::kRequestHeadBytes + limits::kPipelinedBytes;
  return std::max(limits::kRequestBytesTotal, limits::kRequestsInTotal * largest);
}

// Awaits an erased operation that completes with an error code only.
template <class Start>
asio::awaitable<void> AwaitVoid(Start start, error_code& ec) {
  auto token = asio::redirect_error(asio::use_awaitable, ec);
  co_await asio::async_initiate<decltype(token), void(error_code)>(
      [&start](auto handler) {
        start([h = std::move(handler)](error_code e) mutable { std::move(h)(e); });
      },
      token);
}

// Runs fn on the pool, then resumes the awaiting coroutine on its own executor.
template <class Token>
auto RunOnPool(WorkerPool& pool, std::function<void()> fn, Token&& token) {
  return asio::async_initiate<Token, void()>(
      [&pool](auto handler, std::function<void()> fn) {
        auto ex = asio::get_associated_executor(handler);
        pool.Post([fn = std::move(fn), handler = std::move(handler), ex]() mutable {
          fn();
          asio::post(ex, std::move(handler));
        });
      },
      token, std::move(fn));
}

}  // namespace

int DefaultMaxConnections() {
  constexpr rlim_t kReserve = 64;  // logs, stores, the listener, the model's client
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur == RLIM_INFINITY) return 10000;
  if (lim.rlim_cur <= 2 * kReserve) return 32;
  return static_cast<int>(std::min<rlim_t>((lim.rlim_cur - kReserve) / 2, 1 << 20));
}

namespace detail {

namespace {

// Whether NormalizePath gives the path back as it is: it starts with "/" and has no empty, "."
// or ".." segment, except that it may end in one "/". Nearly every request's path is.
bool IsNormalPath(std::string_view p) {
  if (p.empty() || p.front() != '/') return false;
  std::size_t start = 1;
  while (start < p.size()) {
    std::size_t slash = p.find('/', start);
    if (slash == std::string_view::npos) slash = p.size();
    const std::string_view seg = p.substr(start, slash - start);
    if (seg.empty() || seg == "." || seg == "..") return false;
    start = slash + 1;
  }
  return true;
}

}  // namespace

std::string NormalizePath(std::string_view decoded) {
  if (IsNormalPath(decoded)) return std::string(decoded);
  std::string out = "/" + fsguard::CleanFromRoot(decoded);
  // A trailing slash is kept, except on the root itself.
  if (out.size() > 1 && decoded.back() == '/') out.push_back('/');
  return out;
}

namespace {

// Fields the server writes itself in place of the handler's.
bool ServerWritesField(std::string_view name) {
  switch (name.size()) {
    case 4:
      return EqualFoldASCII(name, "Date");
    case 14:
      return EqualFoldASCII(name, "Content-Length");
    case 17:
      return EqualFoldASCII(name, "Transfer-Encoding");
    default:
      return false;
  }
}

void AppendField(std::string& out, std::string_view name, std::string_view value) {
  out.append(name);
  out.append(": ", 2);
  out.append(value);
  out.append("\r\n", 2);
}

}  // namespace

bool AppendResponseHead(std::string& out, const Response& res, bool keep_alive, unsigned version,
                        std::string_view date, BodyFraming framing) {
  const int status = res.status == 0 ? 200 : res.status;
  if (status < 100 || status > 999) return false;
  const auto& fields = res.headers.All();
  // Beast keeps a field's length in 16 bits, name and value each with two bytes more.
  constexpr std::size_t kFieldMax = 0xffff - 2;
  for (std::size_t i = 0; i < fields.size(); ++i) {
    const std::string& name = fields[i].first;
    if (name.size() > kFieldMax || fields[i].second.size() > kFieldMax) return false;
    // Beast rewrites a Connection field to suit keep-alive, and groups repeated names together.
    if (EqualFoldASCII(name, "Connection")) return false;
    if (ServerWritesField(name)) continue;
    for (std::size_t j = 0; j < i; ++j) {
      if (EqualFoldASCII(fields[j].first, name)) return false;
    }
  }
  out.append("HTTP/");
  out.push_back(static_cast<char>('0' + version / 10));
  out.push_back('.');
  out.push_back(static_cast<char>('0' + version % 10));
  out.push_back(' ');
  out.push_back(static_cast<char>('0' + status / 100));
  out.push_back(static_cast<char>('0' + status / 10 % 10));
  out.push_back(static_cast<char>('0' + status % 10));
  out.push_back(' ');
  // Statuses without a registered phrase (499) read like "499 status code 499".
  const std::string_view text = StatusText(status);
  if (text.empty()) {
    out.append("status code ");
    out.append(std::to_string(status));
  } else {
    out.append(text);
  }
  out.append("\r\n");
  // Beast stores a field value without the blanks and tabs around it.
  for (const auto& [name, value] : fields) {
    if (!ServerWritesField(name)) AppendField(out, name, TrimOWS(value));
  }
  AppendField(out, "Date", TrimOWS(date));
  if (!StatusHasNoBody(status)) {
    if (!res.body.empty() && !res.headers.Has("Content-Type")) {
      AppendField(out, "Content-Type", "text/plain; charset=utf-8");
    }
    if (framing == BodyFraming::kLength) {
      char digits[24];
      const auto end = std::to_chars(digits, digits + sizeof digits, res.body.size()).ptr;
      AppendField(out, "Content-Length", std::string_view(digits, end - digits));
    } else if (framing == BodyFraming::kChunked) {
      AppendField(out, "Transfer-Encoding", "chunked");
    }
  }
  if (version >= 11 && !keep_alive) AppendField(out, "Connection", "close");
  if (version < 11 && keep_alive) AppendField(out, "Connection", "keep-alive");
  out.append("\r\n");
  return true;
}

namespace {

std::string SerializeThroughBeast(bhttp::response<bhttp::string_body>& msg, bool head_only) {
  bhttp::response_serializer<bhttp::string_body> sr(msg);
  if (head_only) sr.split(true);
  std::string out;
  error_code ec;
  do {
    sr.next(ec, [&](error_code& e, const auto& buffers) {
      e = {};
      for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers);
           ++it) {
        asio::const_buffer b(*it);
        out.append(static_cast<const char*>(b.data()), b.size());
      }
      sr.consume(asio::buffer_size(buffers));
    });
  } while (!ec && !(head_only ? sr.is_header_done() : sr.is_done()));
  return out;
}

}  // namespace

std::string ResponseBytesThroughBeast(Response res, bool head_only, bool keep_alive,
                                      unsigned version, std::string_view date) {
  auto msg = ToBeast(res, head_only, keep_alive, version, date);
  return SerializeThroughBeast(msg, head_only);
}

std::string PiecesHeadThroughBeast(const Response& res, bool keep_alive, unsigned version,
                                   std::string_view date, BodyFraming framing) {
  const bool no_body = StatusHasNoBody(res.status == 0 ? 200 : res.status);
  // The head only: the body counts for whether there is one, not for its bytes.
  Response shape;
  shape.status = res.status;
  shape.headers = res.headers;
  if (!res.body.empty()) shape.body = " ";
  auto msg = ToBeast(shape, true, keep_alive, version, date);
  if (!no_body) {
    msg.erase(bhttp::field::content_length);
    if (framing == BodyFraming::kChunked) {
      msg.chunked(true);
      // Connection comes last, as the direct head writes it.
      msg.erase(bhttp::field::connection);
      msg.keep_alive(keep_alive);
    }
  }
  return SerializeThroughBeast(msg, true);
}

// One HTTP connection: its stream and one deadline. Moving the deadline is a plain store on the
// strand; a single timer per connection wakes at most once per `tick` to compare it with the
// clock, so a request costs no timer operation at all.
struct HttpConn : std::enable_shared_from_this<HttpConn> {
  using Clock = std::chrono::steady_clock;

  HttpConn(Stream s, asio::any_io_executor ex, std::chrono::nanoseconds tick)
      : stream(std::move(s)), strand(ex), timer(ex), tick(tick) {}

  // d <= 0 removes the deadline.
  void SetDeadline(std::chrono::nanoseconds d) {
    if (tick <= std::chrono::nanoseconds::zero()) return;
    if (d <= std::chrono::nanoseconds::zero()) {
      deadline = Clock::time_point::max();
      return;
    }
    deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(d);
    // Deadlines at least one tick away never come before the timer's next wake; only a shorter
    // one (the close grace) re-arms it.
    if (!armed || deadline < wake) Watch(std::min(deadline, Clock::now() + tick));
  }

  void StopWatch() {
    armed = false;
    timer.cancel();
  }

  void Watch(Clock::time_point at) {
    armed = true;
    wake = at;
    timer.expires_at(at);
    timer.async_wait([w = weak_from_this()](error_code ec) {
      if (ec) return;
      auto c = w.lock();
      if (!c || !c->armed) return;
      const auto now = Clock::now();
      if (now >= c->deadline) {
        c->armed = false;
        c->stream.Impl().Close();
        return;
      }
      c->Watch(std::min(c->deadline, now + c->tick));
    });
  }

  Stream stream;
  // The stream's executor, kept apart: the stream itself moves away with an upgrade.
  const asio::any_io_executor strand;
  asio::steady_timer timer;
  const std::chrono::nanoseconds tick;  // 0: no deadlines at all
  Clock::time_point deadline = Clock::time_point::max();
  Clock::time_point wake{};
  bool armed = false;
  std::atomic<bool> idle{true};
  // The head of the answer being written; kept so that later answers reuse its memory.
  std::string head;
  // The connection's place in the server's count, held by the stream too (wherever it goes).
  std::shared_ptr<ConnTable::Slot> slot;
  // The client's address group (httpproto::AddressGroup): what every bound counted per address
  // counts it by.
  std::string group;
  // Strand only: the stream went to a WebSocket.
  bool handed_over = false;
  // Strand only: the bytes of the request in progress counted in the server's total. Written
  // also by the request's handler through Ctx::HoldBesides, on whatever thread it runs: the
  // strand leaves them alone until the handler has returned.
  std::size_t request_held = 0;
  // Of request_held, what the handler counted besides the request's bytes (values parsed from
  // its body), kept until the answer is written.
  std::size_t besides_held = 0;
  // Of request_held, what the parse of the request's head and trailer made besides their bytes
  // (RequestParser::Made), kept until the answer is written.
  std::size_t head_made = 0;
  // Guarded by the server's lock of unsent answers: the bytes of the answer's piece this
  // connection holds unsent (made, or being made, and not yet taken by the client), since when,
  // and whether it was told to give way already.
  std::size_t unsent = 0;
  Clock::time_point unsent_since{};
  bool giving_way = false;
  // Whom the request being served counts against for worker threads: the connection's address
  // group, and the account of its request.
  FairPool::Caller caller;
  // Strand only, while the request waits for a worker thread or runs on one: what ends it when
  // the connection gives way or its client goes away. withdraw takes back a request still
  // waiting, unrun; cancel ends the context of one running.
  std::function<void()> withdraw;
  CancelFunc cancel;

  // The request in progress is over for its client: whatever of it still waits never runs, and
  // whatever runs is told to stop. Strand only.
  void Abandon() {
    if (auto w = std::exchange(withdraw, nullptr)) w();
    if (cancel) cancel();
  }
};

// A parse error of the request (as opposed to the peer going away mid-request).
bool IsParseError(const error_code& ec) {
  return ec.category() == bhttp::make_error_code(bhttp::error::bad_target).category() &&
         ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message;
}

// A WebSocket handler's thread and whether it has finished.
struct WsThread {
  std::thread thread;
  std::shared_ptr<std::atomic<bool>> done;
};

}  // namespace detail

using detail::HttpConn;
using detail::IsParseError;

class Server::Impl final : public detail::UpgradeHost {
 public:
  Impl(ServerOptions opts, Handler handler)
      : opts_(std::move(opts)),
        handler_(std::move(handler)),
        work_(asio::make_work_guard(ioc_)),
        pool_({.threads = opts_.worker_threads > 0 ? opts_.worker_threads : DefaultWorkerThreads(),
               .per_address = opts_.worker_threads_per_address,
               .per_account = opts_.worker_threads_per_account}),
        worker_wait_(opts_.worker_wait > std::chrono::nanoseconds::zero()
                         ? opts_.worker_wait
                         : std::chrono::seconds(limits::kRequestThreadWaitSeconds)),
        brief_pool_(opts_.brief_threads > 0 ? opts_.brief_threads : kBriefThreads),
        acceptor_(asio::make_strand(ioc_)),
        max_conns_(opts_.max_connections > 0 ? opts_.max_connections : DefaultMaxConnections()),
        tick_(DeadlineTick()),
        unsent_cap_(opts_.unsent_answer_total > 0 ? opts_.unsent_answer_total
                                                   : limits::kUnsentAnswerTotal) {}

  ~Impl() override { Stop(); }

  Error SetTLS(const std::string& cert, const std::string& key) {
    auto r = detail::LoadTlsContext(cert, key);
    if (!r.error.empty()) return errors::New(r.error);
    tls_ = std::move(r.ctx);
    return {};
  }

  Error Bind(std::string_view addr) {
    std::string host, port_text;
    const std::string prefix = "listen tcp " + std::string(addr) + ": ";
    if (!httpproto::SplitHostPort(addr, &host, &port_text)) {
      return errors::New("listen tcp: address " + std::string(addr) + ": missing port in address");
    }
    unsigned long port = 0;
    try {
      std::size_t used = 0;
      port = port_text.empty() ? 0 : std::stoul(port_text, &used);
      if (used != port_text.size() || port > 65535) throw std::out_of_range("port");
    } catch (const std::exception&) {
      return errors::New("listen tcp: address " + std::string(addr) + ": invalid port");
    }
    std::vector<tcp::endpoint> eps;
    if (host.empty()) {
      eps.emplace_back(asio::ip::address_v6::any(), static_cast<unsigned short>(port));
      eps.emplace_back(asio::ip::address_v4::any(), static_cast<unsigned short>(port));
    } else {
      error_code ec;
      auto ip = asio::ip::make_address(host, ec);
      if (!ec) {
        eps.emplace_back(ip, static_cast<unsigned short>(port));
      } else {
        tcp::resolver resolver(ioc_);
        auto results = resolver.resolve(host, port_text.empty() ? "0" : port_text, ec);
        if (ec) return errors::New("listen tcp: lookup " + host + ": " + LowerFirst(ec.message()));
        for (const auto& r : results) eps.push_back(r.endpoint());
        std::stable_sort(eps.begin(), eps.end(), [](const auto& a, const auto& b) {
          return a.address().is_v4() && !b.address().is_v4();
        });
      }
    }
    error_code ec;
    for (const auto& ep : eps) {
      error_code ignored;
      acceptor_.close(ignored);
      acceptor_.open(ep.protocol(), ec);
      if (ec) continue;  // e.g. no IPv6 on this host: try the next candidate
      if (ep.address().is_v6() && host.empty()) {
        acceptor_.set_option(asio::ip::v6_only(false), ignored);
      }
      acceptor_.set_option(asio::socket_base::reuse_address(true), ignored);
      acceptor_.bind(ep, ec);
      if (ec) return errors::New(prefix + "bind: " + LowerFirst(ec.message()));
      acceptor_.listen(asio::socket_base::max_listen_connections, ec);
      if (ec) return errors::New(prefix + "listen: " + LowerFirst(ec.message()));
      std::lock_guard lock(mu_);
      bound_ = acceptor_.local_endpoint(ec);
      bound_ok_ = !ec;
      return {};
    }
    return errors::New(prefix + "socket: " + LowerFirst(ec.message()));
  }

  std::string Addr() const {
    std::lock_guard lock(mu_);
    return bound_ok_ ? detail::FormatEndpoint(bound_) : "";
  }
  int Port() const {
    std::lock_guard lock(mu_);
    return bound_ok_ ? bound_.port() : 0;
  }

  Error Serve() {
    {
      std::lock_guard lock(mu_);
      if (closed_) return ErrServerClosed;
      if (!acceptor_.is_open()) return errors::New("http: Serve without a bound listener");
      if (serving_) return errors::New("http: Server already serving");
      serving_ = true;
      StartThreadsLocked();
    }
    asio::co_spawn(acceptor_.get_executor(), AcceptLoop(), asio::detached);
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return accept_done_; });
    Error result = accept_err_;
    serve_exited_ = true;  // Stop waits for this before the server goes away
    cv_.notify_all();
    return result;
  }

  Error Shutdown(const Context& ctx) {
    CloseListener();
    for (;;) {
      if (CloseIdleConns() == 0) return {};
      if (ctx.WaitFor(std::chrono::milliseconds(10))) return ctx.Err();
    }
  }

  void Stop() {
    CloseListener();
    {
      std::lock_guard lock(mu_);
      if (stopping_) return;
      stopping_ = true;
    }
    // End every connection; handlers still running finish on the pool.
    for (auto& c : Conns()) {
      asio::post(c->stream.get_executor(), [c] { c->stream.Impl().Close(); });
    }
    std::vector<std::shared_ptr<WebSocketConn>> ws;
    {
      std::lock_guard lock(mu_);
      for (auto& [p, w] : ws_conns_) {
        if (auto c = w.lock()) ws.push_back(std::move(c));
      }
    }
    for (auto& c : ws) detail::AbortWebSocket(*c);
    // The aborts run on the connections' strands. Stopping the network threads before they ran
    // would leave a connection served through events holding its events object, which holds
    // the connection: neither would ever be freed.
    for (auto& c : ws) detail::AwaitWebSocketEnd(*c, std::chrono::seconds(5));
    ws.clear();
    {
      // A Serve still running returns ErrServerClosed once the accept loop has seen the closed
      // listener, which needs the network threads; wait for it before stopping them.
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] { return !serving_ || serve_exited_; });
    }
    pool_.Join();
    brief_pool_.Join();
    std::list<detail::WsThread> threads;
    {
      std::lock_guard lock(mu_);
      threads.swap(ws_threads_);
    }
    for (auto& t : threads) {
      if (t.thread.joinable()) t.thread.join();
    }
    AwaitConnectionsFreed(std::chrono::seconds(5));
    work_.reset();
    ioc_.stop();
    for (auto& t : io_threads_) {
      if (t.joinable()) t.join();
    }
    io_threads_.clear();
  }

  // UpgradeHost
  void SpawnThread(std::function<void()> fn) override {
    std::list<detail::WsThread> finished;
    {
      std::lock_guard lock(mu_);
      if (stopping_) return;
      // Join threads whose connection has ended so the lists stay small.
      for (auto it = ws_threads_.begin(); it != ws_threads_.end();) {
        auto next = std::next(it);
        if (*it->done) finished.splice(finished.end(), ws_threads_, it);
        it = next;
      }
      auto done = std::make_shared<std::atomic<bool>>(false);
      ws_threads_.push_back(detail::WsThread{std::thread([fn = std::move(fn), done] {
                                               fn();
                                               *done = true;
                                             }),
                                             done});
    }
    for (auto& t : finished) t.thread.join();
  }
  void Track(std::weak_ptr<WebSocketConn> conn) override {
    std::lock_guard lock(mu_);
    const WebSocketConn* key = conn.lock().get();
    if (key != nullptr) ws_conns_.insert_or_assign(key, std::move(conn));
  }
  void Untrack(const WebSocketConn* conn) override {
    std::lock_guard lock(mu_);
    ws_conns_.erase(conn);
  }
  std::shared_ptr<const void> Hold() override {
    std::lock_guard lock(mu_);
    return hold_;
  }
  std::size_t TrackedWebSockets() const {
    std::lock_guard lock(mu_);
    return ws_conns_.size();
  }
  detail::GroupBudget& Budget() override { return budget_; }
  detail::GroupBudget& OutboundBudget() override { return outbound_budget_; }
  std::size_t UnsentFrameBytes() const { return outbound_budget_.Held(); }
  std::size_t UnfinishedMessageBytes() const { return budget_.Held(); }
  std::size_t RequestBytesHeld() const { return request_budget_->Held(); }
  int WaitingForWorkers() const { return pool_.Waiting(); }
  std::size_t ReadBufferBytes() const { return read_buffer_bytes_->load(); }
  int OpenConnections() const { return table_.Count(); }
  std::size_t UnsentAnswerBytes() const {
    std::lock_guard lock(unsent_mu_);
    return unsent_total_;
  }
  std::size_t MostUnsentAnswerBytes() const {
    std::lock_guard lock(unsent_mu_);
    return unsent_most_;
  }
  std::chrono::nanoseconds HandshakeTimeout() const override {
    return opts_.read_timeout > std::chrono::nanoseconds::zero()
               ? opts_.read_timeout
               : std::chrono::nanoseconds(std::chrono::seconds(30));
  }

 private:
  void StartThreadsLocked() {
    if (!io_threads_.empty()) return;
    int n = std::max(1, opts_.io_threads);
    for (int i = 0; i < n; ++i) {
      io_threads_.emplace_back([this] {
        for (;;) {
          try {
            ioc_.run();
            return;
          } catch (...) {
            // A handler threw; the connection it served is lost, the server goes on.
          }
        }
      });
    }
  }

  // An ended connection's handle may still be held elsewhere for a moment (a session that
  // another thread is closing); freeing it needs the network state, so that stays, running, until
  // the last one is let go or the limit passes.
  void AwaitConnectionsFreed(std::chrono::milliseconds limit) {
    std::weak_ptr<const void> held;
    {
      std::lock_guard lock(mu_);
      held = hold_;
      hold_.reset();
    }
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!held.expired() && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }

  void CloseListener() {
    {
      std::lock_guard lock(mu_);
      if (closed_) return;
      closed_ = true;
    }
    std::promise<void> done;
    auto fut = done.get_future();
    asio::post(acceptor_.get_executor(), [this, &done] {
      error_code ec;
      acceptor_.close(ec);
      done.set_value();
    });
    bool running;
    {
      std::lock_guard lock(mu_);
      running = !io_threads_.empty();
    }
    if (running) {
      fut.wait();
    } else {
      error_code ec;
      acceptor_.close(ec);
    }
  }

  std::vector<std::shared_ptr<HttpConn>> Conns() {
    std::vector<std::shared_ptr<HttpConn>> out;
    std::lock_guard lock(mu_);
    for (auto& [p, w] : conns_) {
      if (auto c = w.lock()) out.push_back(std::move(c));
    }
    return out;
  }

  // Closes connections waiting for a request; returns how many connections are still open.
  std::size_t CloseIdleConns() {
    auto conns = Conns();
    for (auto& c : conns) {
      asio::post(c->stream.get_executor(), [c] {
        if (c->idle) c->stream.Impl().Close();
      });
    }
    std::lock_guard lock(mu_);
    return conns_.size();
  }

  asio::awaitable<void> AcceptLoop() {
    Error result;
    for (;;) {
      error_code ec;
      tcp::socket socket = co_await acceptor_.async_accept(
          asio::make_strand(ioc_), asio::redirect_error(asio::use_awaitable, ec));
      if (ec) {
        bool closed;
        {
          std::lock_guard lock(mu_);
          closed = closed_;
        }
        if (closed || ec == asio::error::operation_aborted) {
          result = ErrServerClosed;
          break;
        }
        if (ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
            ec == asio::error::connection_aborted || ec == asio::error::no_memory) {
          // Temporary: wait a little and accept again.
          asio::steady_timer t(acceptor_.get_executor(), std::chrono::milliseconds(10));
          co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
          continue;
        }
        result = errors::New("accept tcp " + Addr() + ": " + LowerFirst(ec.message()));
        break;
      }
      // Streamed answers are many small frames; without this each one can wait for the
      // previous one's acknowledgement.
      socket.set_option(tcp::no_delay(true), ec);
      const tcp::endpoint peer = socket.remote_endpoint(ec);
      std::string group =
          ec ? std::string() : httpproto::AddressGroup(peer.address().to_string());
      if (table_.Count() < max_conns_) {
        Admit(std::move(socket), std::move(group), std::nullopt);
      } else if (waiting_for_room_.load(std::memory_order_relaxed) <
                 limits::kNewcomersWaitingForRoom) {
        auto ex = socket.get_executor();
        waiting_for_room_.fetch_add(1, std::memory_order_relaxed);
        asio::co_spawn(ex, AdmitOnceRoomIsMade(std::move(socket), std::move(group)),
                       asio::detached);
      } else {
        // Refused at once: queuing it would only hold a descriptor for nothing.
        detail::EndTcpAtOnce(socket);
      }
    }
    std::lock_guard lock(mu_);
    accept_err_ = result;
    accept_done_ = true;
    cv_.notify_all();
  }

  void Forget(HttpConn* c) {
    std::lock_guard lock(mu_);
    conns_.erase(c);
  }

  // Serves a new connection, in the room made for it when it came at the limit.
  void Admit(tcp::socket socket, std::string group, std::optional<detail::ConnTable::Room> room) {
    auto ex = socket.get_executor();
    std::unique_ptr<detail::StreamImpl> impl =
        tls_ ? detail::MakeTlsStream(std::move(socket), *tls_)
             : detail::MakePlainStream(std::move(socket));
    auto conn = std::make_shared<HttpConn>(Stream(std::move(impl)), ex, tick_);
    conn->group = group;
    // Held by the stream wherever it goes (an upgraded WebSocket too), so the count covers
    // every open connection.
    conn->slot = room ? table_.Open(std::move(group), conn, std::move(*room))
                      : table_.Open(std::move(group), conn);
    conn->stream.Impl().slot = conn->slot;
    {
      std::lock_guard lock(mu_);
      if (stopping_) {
        conn->stream.Impl().Close();
        return;
      }
      conns_[conn.get()] = conn;
    }
    asio::co_spawn(ex, RunConn(conn), asio::detached);
  }

  // Completes with the place of the connection that gave way for a newcomer of the group once it
  // has closed, or with nothing when no connection can give way.
  template <class Token>
  auto AwaitRoom(const std::string& group, Token&& token) {
    using Room = detail::ConnTable::Room;
    return asio::async_initiate<Token, void(std::optional<Room>)>(
        [this](auto handler, const std::string& group) {
          auto ex = asio::get_associated_executor(handler);
          // Completed once, either at once or when the connection has closed.
          auto h = std::make_shared<decltype(handler)>(std::move(handler));
          auto shed = table_.TakeShed(group, [h, ex](Room room) {
            asio::post(ex, [h, room = std::move(room)]() mutable {
              std::move(*h)(std::optional<Room>(std::move(room)));
            });
          });
          if (!shed.taken) {
            asio::post(ex, [h] { std::move(*h)(std::optional<Room>()); });
            return;
          }
          if (shed.conn) EndGivingWay(shed.conn, shed.kind);
        },
        token, group);
  }

  // A newcomer at the limit: the connection that gives way for it (see ConnTable) is ended at
  // once, whatever it is doing, and only once it has closed is the newcomer served, in its place.
  // Until then the newcomer holds a descriptor but no place; a few at a time may wait so.
  asio::awaitable<void> AdmitOnceRoomIsMade(tcp::socket socket, std::string group) {
    std::optional<detail::ConnTable::Room> room = co_await AwaitRoom(group, asio::use_awaitable);
    waiting_for_room_.fetch_sub(1, std::memory_order_relaxed);
    if (!room || ShuttingDown()) {
      detail::EndTcpAtOnce(socket);
      co_return;
    }
    Admit(std::move(socket), std::move(group), std::move(room));
  }

  // Ends a connection that gives way, at once and whatever it is doing (any thread). An HTTP
  // connection's sending side is shut so it ends in order; a WebSocket is closed with status
  // 1001.
  static void EndGivingWay(std::shared_ptr<void> conn, detail::ConnTable::Kind kind) {
    if (kind == detail::ConnTable::kWebSocket) {
      detail::ShedWebSocket(std::static_pointer_cast<WebSocketConn>(std::move(conn)));
      return;
    }
    auto victim = std::static_pointer_cast<HttpConn>(std::move(conn));
    asio::post(victim->strand, [victim] {
      if (victim->handed_over) {
        // It became a WebSocket since it was chosen: that one goes instead.
        auto [kind, ws] = detail::ConnTable::Holder(*victim->slot);
        if (ws && kind == detail::ConnTable::kWebSocket) {
          detail::ShedWebSocket(std::static_pointer_cast<WebSocketConn>(std::move(ws)));
        }
        return;
      }
      detail::EndTcpAtOnce(victim->stream.Impl().Socket());
      victim->stream.Impl().Close();
      victim->Abandon();
    });
  }

  std::chrono::nanoseconds FirstRequestWait() const {
    return opts_.first_request_timeout > std::chrono::nanoseconds::zero()
               ? opts_.first_request_timeout
               : opts_.read_timeout;
  }

  // How often a connection's timer compares its deadline with the clock: the shortest limit, so
  // that a deadline set at least that far ahead never needs the timer moved.
  std::chrono::nanoseconds DeadlineTick() const {
    std::chrono::nanoseconds tick{0};
    for (auto d : {opts_.read_timeout, opts_.write_timeout, opts_.idle_timeout, FirstRequestWait()}) {
      if (d > std::chrono::nanoseconds::zero() && (tick == tick.zero() || d < tick)) tick = d;
    }
    return tick;
  }

  // Asked twice per request by every connection: a plain atomic read, not the server's lock.
  bool ShuttingDown() const { return closed_.load(std::memory_order_acquire); }

  void HandleError(Ctx& c, const Error& err) {
    // The error is the whole answer: whatever body the chain started is not sent.
    c.Res().more = nullptr;
    try {
      if (opts_.error_handler) {
        opts_.error_handler(c, err);
        return;
      }
      const StatusError* se = AsStatusError(err);
      c.Res().status = se ? se->status : 500;
      c.Res().headers.Set("Content-Type", "text/plain; charset=utf-8");
      c.Res().body = err.Message();
    } catch (...) {
      c.Res() = Response{};
      c.Res().status = 500;
      c.Res().headers.Set("Content-Type", "text/plain; charset=utf-8");
      c.Res().body = "Internal Server Error";
    }
  }

  // The handler's error; an exception it throws is an error too, and drops what it answered.
  static Error RunHandler(const Handler& h, Ctx& c) {
    try {
      return h(c);
    } catch (const std::exception& e) {
      c.Res() = Response{};
      return errors::New(std::string("http: handler exception: ") + e.what());
    } catch (...) {
      c.Res() = Response{};
      return errors::New("http: handler exception");
    }
  }

  // Runs the handler (or answers a preset error) on the calling worker thread.
  void Dispatch(Ctx& c, const Error& preset) {
    if (preset) {
      HandleError(c, preset);
      return;
    }
    Error err = RunHandler(handler_, c);
    if (err) {
      c.TakeUpgrade();
      if (auto later = c.TakeDeferred()) later->Abandon();
      if (c.Res().status == 101) c.Res().status = 0;
      HandleError(c, err);
    }
  }

  // Bytes a client sends while its answer is deferred that are kept for after the answer (a
  // pipelined request): as much as the largest request head this server reads.
  static constexpr std::size_t kReadAhead = limits::kPipelinedBytes;

  // A deferred answer as the connection awaits it, on its strand.
  struct DeferredWait {
    explicit DeferredWait(const asio::any_io_executor& ex)
        : wake(ex, asio::steady_timer::time_point::max()) {}
    asio::steady_timer wake;  // cancelled when the answer came, the client left or a read ended
    Handler fill;
    bool answered = false;
    bool gone = false;
    bool over = false;     // no longer awaited
    bool reading = false;  // a read-ahead is under way
    bool dropped = false;  // bytes past kReadAhead were read and thrown away
    std::size_t body = 0;  // what the request's body holds, counted with what is read ahead
    std::array<char, 4096> scrap;
  };

  // How the wait for a deferred answer ended.
  enum class DeferredEnd { kGone, kSend, kSendThenClose };

  // Reads on while an answer is deferred, so that the client's leaving is seen whatever it sent
  // after its request: the end of the stream or a reset means it is gone (a half-closed
  // connection included, which cannot be told from a closed one). Up to kReadAhead bytes are
  // kept in buf and served after the answer; past that they are read and thrown away, and the
  // connection ends after the answer, since what followed can no longer be served whole. What
  // is kept counts with the request in the total of requests in progress; a connection that
  // gives way for it is gone.
  void ReadAhead(std::shared_ptr<HttpConn> conn, ReadBuffer& buf,
                 std::shared_ptr<DeferredWait> w) {
    const bool keep = buf.size() < kReadAhead;
    const asio::mutable_buffer into =
        keep ? buf.prepare(std::min<std::size_t>(w->scrap.size(), kReadAhead - buf.size()))
             : asio::buffer(w->scrap);
    w->reading = true;
    // The waiting coroutine, which owns buf, does not end before this read has.
    conn->stream.Impl().ReadSome(into, [this, conn, &buf, w, keep](error_code ec, std::size_t n) {
      w->reading = false;
      if (keep) {
        buf.commit(n);
        if (!ec && !HoldRequest(*conn, RequestBytes(buf, w->body))) {
          GiveWayNow(*conn);
          ec = GaveWay();
        }
      } else if (n > 0) {
        w->dropped = true;
      }
      if (!w->over && !ec) {
        ReadAhead(conn, buf, w);
        return;
      }
      if (!w->over) w->gone = true;
      w->wake.cancel();
    });
  }

  // Waits for a deferred answer, holding no thread, and fills the response with it. When the
  // client goes away first, the handle's Gone context ends and the answer (which then comes
  // soon) is filled all the same, for what the handler and the middleware record, but not sent.
  // What the client sends meanwhile lands in buf (ReadAhead).
  asio::awaitable<DeferredEnd> AwaitDeferred(HttpConn& conn, Ctx& c,
                                             std::shared_ptr<Deferred> later,
                                             ReadBuffer& buf) {
    const asio::any_io_executor ex = conn.stream.get_executor();
    auto w = std::make_shared<DeferredWait>(ex);
    // However the wait ends, the answer is no longer taken (the frame may also go away with the
    // network threads at shutdown).
    struct Abandon {
      Deferred* d;
      ~Abandon() { d->Abandon(); }
    } abandon{later.get()};
    later->Arm([ex, w](Handler fill) {
      asio::post(ex, [w, fill = std::move(fill)]() mutable {
        if (w->over) return;
        w->fill = std::move(fill);
        w->answered = true;
        w->wake.cancel();
      });
    });
    w->body = c.Req().body.capacity();
    ReadAhead(conn.shared_from_this(), buf, w);
    bool told_gone = false;
    while (!w->answered) {
      if (w->gone && !told_gone) {
        told_gone = true;
        later->ClientGone();
        continue;
      }
      error_code ec;
      co_await w->wake.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
    w->over = true;
    if (w->reading) {
      error_code ignored;
      conn.stream.Impl().Socket().cancel(ignored);
      while (w->reading) {
        error_code ec;
        co_await w->wake.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      }
    }
    const Error err = RunHandler(w->fill, c);
    if (err) HandleError(c, err);
    for (auto& after : later->TakeAfter()) {
      try {
        after(c, err);
      } catch (...) {
        // What runs after the answer cannot change it.
      }
    }
    if (w->gone) co_return DeferredEnd::kGone;
    co_return w->dropped ? DeferredEnd::kSendThenClose : DeferredEnd::kSend;
  }

  asio::awaitable<bool> WriteResponse(HttpConn& conn, Ctx& c, bool head, bool keep_alive,
                                      unsigned version, Lane lane = Lane::kWorkers) {
    Response& res = c.Res();
    if (res.more) co_return co_await WritePieces(conn, c, head, keep_alive, version, lane);
    conn.SetDeadline(opts_.write_timeout);
    error_code ec;
    conn.head.clear();
    if (detail::AppendResponseHead(conn.head, res, keep_alive, version, CachedDate())) {
      const bool body = !head && !detail::StatusHasNoBody(res.status == 0 ? 200 : res.status);
      const std::array<asio::const_buffer, 2> bufs{
          asio::buffer(conn.head), body ? asio::buffer(res.body) : asio::const_buffer()};
      // The stream writes every byte before it completes.
      co_await conn.stream.async_write_some(bufs, asio::redirect_error(asio::use_awaitable, ec));
      // A rare huge head does not keep its memory for the connection's whole life.
      if (conn.head.capacity() > 16 * 1024) std::string().swap(conn.head);
      co_return !ec;
    }
    auto out = ToBeast(res, head, keep_alive, version, CachedDate());
    bhttp::response_serializer<bhttp::string_body> sr(out);
    if (head) sr.split(true);
    if (head) {
      co_await bhttp::async_write_header(conn.stream, sr,
                                         asio::redirect_error(asio::use_awaitable, ec));
    } else {
      co_await bhttp::async_write(conn.stream, sr, asio::redirect_error(asio::use_awaitable, ec));
    }
    co_return !ec;
  }

  // Writes an answer whose body comes a piece at a time (Response::more): each piece is made
  // only once the client has taken the one before, so that a client that does not read holds
  // one piece, and a piece that would pass the bound of all connections together waits for
  // room. Each piece has the write time-out to go out. When the first piece is the whole body,
  // the answer goes out with its length like any other; when making it fails, the error is the
  // answer. False when the connection must end: the client went away, or making a later piece
  // failed, in which case the body is left without its end so that the client cannot take it
  // for a whole one.
  asio::awaitable<bool> WritePieces(HttpConn& conn, Ctx& c, bool head, bool keep_alive,
                                    unsigned version, Lane lane) {
    Response& res = c.Res();
    auto after = std::move(res.after_pieces);
    res.after_pieces = nullptr;
    std::int64_t sent = 0;
    bool ok = co_await WritePiecesOf(conn, c, head, keep_alive, version, lane, sent);
    if (after) {
      try {
        after(c.Res().status == 0 ? 200 : c.Res().status, sent);
      } catch (...) {
        // Only a record; the answer went as it went.
      }
    }
    co_return ok;
  }

  asio::awaitable<bool> WritePiecesOf(HttpConn& conn, Ctx& c, bool head, bool keep_alive,
                                      unsigned version, Lane lane, std::int64_t& sent) {
    Response& res = c.Res();
    if (detail::StatusHasNoBody(res.status == 0 ? 200 : res.status)) {
      res.more = nullptr;
      co_return co_await WriteResponse(conn, c, head, keep_alive, version, lane);
    }
    std::string piece = std::move(res.body);
    res.body = std::string();
    std::optional<Result<bool>> first_made = co_await MakePiece(conn, res, piece, lane);
    if (!first_made) co_return false;
    Result<bool> made = std::move(*first_made);
    if (!made || *made) {
      // The answer is whole already, or is the error: it goes out with its length.
      if (!made) {
        HoldUnsent(conn, 0);
        std::string().swap(piece);
        HandleError(c, made.error());
      } else {
        res.body = std::move(piece);
        res.more = nullptr;
      }
      sent = head ? 0 : static_cast<std::int64_t>(res.body.size());
      const bool ok = co_await WriteResponse(conn, c, head, keep_alive, version, lane);
      HoldUnsent(conn, 0);
      co_return ok;
    }
    const auto framing =
        version >= 11 ? detail::BodyFraming::kChunked : detail::BodyFraming::kToClose;
    // An HTTP/1.0 client learns where such a body ends from the connection's end.
    if (framing == detail::BodyFraming::kToClose) keep_alive = false;
    conn.head.clear();
    // The head's default Content-Type goes by the body: the first piece stands for it.
    res.body.swap(piece);
    if (!detail::AppendResponseHead(conn.head, res, keep_alive, version, CachedDate(), framing)) {
      conn.head = detail::PiecesHeadThroughBeast(res, keep_alive, version, CachedDate(), framing);
    }
    res.body.swap(piece);
    error_code ec;
    if (head) {
      HoldUnsent(conn, 0);
      std::string().swap(piece);
      conn.SetDeadline(opts_.write_timeout);
      co_await conn.stream.async_write_some(asio::buffer(conn.head),
                                            asio::redirect_error(asio::use_awaitable, ec));
      co_return !ec && framing == detail::BodyFraming::kChunked;
    }
    const bool chunked = framing == detail::BodyFraming::kChunked;
    static constexpr std::string_view kCRLF = "\r\n";
    static constexpr std::string_view kLastChunk = "0\r\n\r\n";
    bool first = true;
    bool done = false;
    for (;;) {
      char size_line[24];
      std::size_t size_len = 0;
      if (chunked && !piece.empty()) {
        size_len = static_cast<std::size_t>(
            std::to_chars(size_line, size_line + 20, piece.size(), 16).ptr - size_line);
        size_line[size_len++] = '\r';
        size_line[size_len++] = '\n';
      }
      const bool framed = size_len > 0;
      const std::array<asio::const_buffer, 5> bufs{
          first ? asio::buffer(conn.head) : asio::const_buffer(),
          asio::buffer(size_line, size_len), asio::buffer(piece),
          framed ? asio::buffer(kCRLF.data(), kCRLF.size()) : asio::const_buffer(),
          chunked && done ? asio::buffer(kLastChunk.data(), kLastChunk.size())
                          : asio::const_buffer()};
      conn.SetDeadline(opts_.write_timeout);
      co_await conn.stream.async_write_some(bufs, asio::redirect_error(asio::use_awaitable, ec));
      if (first && conn.head.capacity() > 16 * 1024) std::string().swap(conn.head);
      first = false;
      if (!ec) sent += static_cast<std::int64_t>(piece.size());
      HoldUnsent(conn, 0);
      if (ec || done) co_return !ec && framing == detail::BodyFraming::kChunked;
      // The next piece is written into the same memory: one buffer per answer rather than one
      // per piece, which the allocator would keep besides in every thread that made one.
      piece.clear();
      std::optional<Result<bool>> next = co_await MakePiece(conn, res, piece, lane);
      if (!next || !*next) {
        HoldUnsent(conn, 0);
        co_return false;
      }
      done = **next;
    }
  }

  // Makes the next piece into out, once there is room for it; counts it as the connection's.
  // Nothing when the connection ended while it waited for room.
  asio::awaitable<std::optional<Result<bool>>> MakePiece(HttpConn& conn, Response& res,
                                                         std::string& out, Lane lane) {
    if (!co_await AwaitUnsentRoom(conn, out)) co_return std::nullopt;
    Result<bool> made = false;
    auto make = [&] {
      try {
        made = res.more(out, limits::kAnswerPieceBytes);
      } catch (const std::exception& e) {
        made = Fail(errors::New(std::string("http: body pieces exception: ") + e.what()));
      } catch (...) {
        made = Fail(errors::New("http: body pieces exception"));
      }
    };
    switch (co_await RunOn(conn, lane, make)) {
      case WorkerEnd::kRan:
        break;
      case WorkerEnd::kNoWorker:
        made = Fail(NoWorkerError());
        break;
      case WorkerEnd::kGone:
        co_return std::nullopt;
    }
    HoldUnsent(conn, out.size());
    co_return made;
  }

  // Takes room for the connection's next piece within the bound of all connections together.
  // While there is none, the connection lets go of its buffer, and the connection that has held
  // its piece longest, of the address holding the most, is closed to make some; its piece goes
  // once its write fails. False when this connection ended meanwhile (its write time-out, or the
  // server stopping).
  asio::awaitable<bool> AwaitUnsentRoom(HttpConn& conn, std::string& buffer) {
    conn.SetDeadline(opts_.write_timeout);
    std::optional<asio::steady_timer> pause;
    while (!ReserveUnsent(conn, limits::kAnswerPieceBytes)) {
      std::string().swap(buffer);
      GiveWay();
      if (!pause) pause.emplace(conn.stream.get_executor());
      pause->expires_after(std::chrono::milliseconds(10));
      error_code ec;
      co_await pause->async_wait(asio::redirect_error(asio::use_awaitable, ec));
      if (!conn.stream.Impl().IsOpen()) co_return false;
    }
    co_return true;
  }

  // Room for n unsent bytes of the connection in place of what it holds, unless that would pass
  // the bound of all connections together (a connection is let through when nothing at all is
  // held, so that a bound below one piece still lets answers out one at a time).
  bool ReserveUnsent(HttpConn& conn, std::size_t n) {
    std::lock_guard lock(unsent_mu_);
    if (unsent_total_ - conn.unsent > 0 && unsent_total_ - conn.unsent + n > unsent_cap_) {
      return false;
    }
    HoldUnsentLocked(conn, n);
    return true;
  }

  void HoldUnsent(HttpConn& conn, std::size_t n) {
    std::lock_guard lock(unsent_mu_);
    HoldUnsentLocked(conn, n);
  }

  // Notes that the connection holds n unsent bytes now. Called with unsent_mu_ held.
  void HoldUnsentLocked(HttpConn& conn, std::size_t n) {
    if (n == conn.unsent) return;
    unsent_total_ = unsent_total_ - conn.unsent + n;
    // Counted by address group, as every bound per address is.
    std::size_t& by_addr = unsent_by_addr_[conn.group];
    by_addr = by_addr - conn.unsent + n;
    if (by_addr == 0) unsent_by_addr_.erase(conn.group);
    if (n == 0) {
      unsent_holders_.erase(&conn);
    } else if (conn.unsent == 0) {
      conn.unsent_since = HttpConn::Clock::now();
      unsent_holders_[&conn] = conn.weak_from_this();
    }
    conn.unsent = n;
    unsent_most_ = std::max(unsent_most_, n);
  }

  // At the bound of unsent pieces: of the address holding the most, the connection that has held
  // its piece longest is closed.
  void GiveWay() {
    std::shared_ptr<HttpConn> victim;
    {
      std::lock_guard lock(unsent_mu_);
      const std::string* most = nullptr;
      std::size_t most_bytes = 0;
      for (const auto& [addr, bytes] : unsent_by_addr_) {
        if (bytes > most_bytes) {
          most = &addr;
          most_bytes = bytes;
        }
      }
      if (most == nullptr) return;
      HttpConn* pick = nullptr;
      for (const auto& [held, w] : unsent_holders_) {
        if (held->group != *most || held->giving_way) continue;
        if (pick == nullptr || held->unsent_since < pick->unsent_since) pick = held;
      }
      // Those of that address are on their way out already: their pieces go soon.
      if (pick == nullptr) return;
      victim = unsent_holders_[pick].lock();
      if (!victim) return;
      pick->giving_way = true;
    }
    asio::post(victim->stream.get_executor(), [victim] { victim->stream.Impl().Close(); });
  }

  // How a request's wait for a worker thread ended.
  enum class WorkerEnd {
    kRan,       // fn ran
    kNoWorker,  // none came free within the wait; fn never ran
    kGone,      // the connection gave way or its client went away meanwhile; fn never ran
  };

  // Runs fn on a worker thread once one is free for the connection's caller, then completes on
  // the awaiting coroutine's executor (the connection's strand). While fn waits, the connection
  // can take it back (HttpConn::Abandon): it is withdrawn at once, unrun, and whatever the
  // request holds goes with the coroutine that ends. Only a request that has to wait arms a timer.
  template <class Token>
  auto RunForCaller(HttpConn& conn, std::function<void()> fn, Token&& token) {
    return asio::async_initiate<Token, void(WorkerEnd)>(
        [this, &conn](auto handler, std::function<void()> fn) {
          using Handler = decltype(handler);
          struct Wait {
            explicit Wait(Handler h) : handler(std::move(h)) {}
            // Strand only; the first end is the one told.
            void End(WorkerEnd how) {
              if (over) return;
              over = true;
              if (timer) timer->cancel();
              std::move(handler)(how);
            }
            Handler handler;
            std::optional<asio::steady_timer> timer;
            bool over = false;
          };
          const auto ex = asio::get_associated_executor(handler);
          auto w = std::make_shared<Wait>(std::move(handler));
          const FairPool::Ticket ticket = pool_.Post(conn.caller, [fn = std::move(fn), w, ex] {
            fn();
            asio::post(ex, [w] { w->End(WorkerEnd::kRan); });
          });
          // Here, on the awaiting strand, the end of a task that started at once cannot have
          // been seen yet, so the timer is only armed for one still waiting.
          if (!pool_.IsWaiting(ticket)) return;
          w->timer.emplace(ex, worker_wait_);
          w->timer->async_wait([this, w, ticket](error_code ec) {
            // Once the task has started it ends as it ends, and its end answers.
            if (!ec && pool_.Withdraw(ticket)) w->End(WorkerEnd::kNoWorker);
          });
          // Held weakly: the waiting task holds the coroutine, whose frame holds the connection.
          conn.withdraw = [this, weak_wait = std::weak_ptr<Wait>(w),
                           weak_ticket = std::weak_ptr<FairPool::Entry>(ticket)] {
            auto wait = weak_wait.lock();
            auto task = weak_ticket.lock();
            if (wait && task && pool_.Withdraw(task)) wait->End(WorkerEnd::kGone);
          };
        },
        token, std::move(fn));
  }

  // Runs fn where the lane says: on this network thread, on the pool of brief handlers, or on a
  // worker thread once one is free for the connection's caller (CountAs).
  asio::awaitable<WorkerEnd> RunOn(HttpConn& conn, Lane lane, std::function<void()> fn) {
    if (lane == Lane::kInline) {
      fn();
      co_return WorkerEnd::kRan;
    }
    if (lane == Lane::kBrief) {
      co_await RunOnPool(brief_pool_, std::move(fn), asio::use_awaitable);
      co_return WorkerEnd::kRan;
    }
    const WorkerEnd end = co_await RunForCaller(conn, std::move(fn), asio::use_awaitable);
    conn.withdraw = nullptr;
    co_return end;
  }

  // While the connection's request waits for a worker thread or runs on one, nothing reads the
  // connection; this notices meanwhile that the client went away (the connection reached its end
  // or was reset), and abandons the request. Bytes the client sent behind the request end the
  // watch: they are read, and served, after the answer.
  struct ClientWatch {
    bool on = true;
  };
  static void WatchClient(const std::shared_ptr<HttpConn>& conn,
                          const std::shared_ptr<ClientWatch>& watch) {
    conn->stream.Impl().Socket().async_wait(
        tcp::socket::wait_read,
        asio::bind_executor(conn->strand, [weak = std::weak_ptr<HttpConn>(conn),
                                           watch](error_code ec) {
          auto c = weak.lock();
          if (ec || !c || !watch->on) return;
          char byte = 0;
          const ssize_t n = ::recv(c->stream.Impl().Socket().native_handle(), &byte, 1,
                                   MSG_PEEK | MSG_DONTWAIT);
          if (n > 0) return;
          if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
            WatchClient(c, watch);
            return;
          }
          watch->on = false;
          c->Abandon();
        }));
  }
  static void StopWatchingClient(HttpConn& conn, ClientWatch& watch) {
    if (!watch.on) return;
    watch.on = false;
    error_code ignored;
    conn.stream.Impl().Socket().cancel(ignored);
  }

  // Notes whom the connection's request counts against for worker threads: its client's address
  // group, and the account that account_of names for req (none without req).
  void CountAs(HttpConn& conn, const Request* req) {
    if (conn.caller.address.empty()) conn.caller.address = conn.group;
    conn.caller.account.clear();
    if (req == nullptr || !opts_.account_of) return;
    try {
      conn.caller.account = opts_.account_of(*req);
    } catch (...) {
      // Not known: the address alone counts.
    }
  }

  static Error NoWorkerError() {
    return errors::Typed(StatusError{503, "Service Unavailable"}, "Service Unavailable",
                         ErrNoWorker);
  }

  static Error TooLarge() { return NewStatusError(413, "Request Entity Too Large"); }

  // The body bound of the route of the request whose head this is, when it has one below the
  // server's body limit; else 0.
  std::size_t RouteBodyLimit(const bhttp::request<bhttp::string_body>& head) const {
    if (!opts_.body_limit_of) return 0;
    const std::size_t bound = opts_.body_limit_of(
        head.method_string(), RoutedPath(SplitTarget(head.target()).path));
    return opts_.body_limit == 0 || bound < opts_.body_limit ? bound : 0;
  }

  // Answers a request the server refuses itself (413, 431, 400) through the error handler, then
  // the connection closes.
  asio::awaitable<void> Refuse(HttpConn& conn, const bhttp::request<bhttp::string_body>& header,
                               Error err) {
    Ctx c(ToRequest(header, conn.stream, ""), opts_.base_context);
    // Counted against the address alone: what the head named is not to be trusted.
    CountAs(conn, nullptr);
    if (co_await RunOn(conn, Lane::kWorkers, [&] { Dispatch(c, err); }) != WorkerEnd::kRan) {
      co_return;
    }
    co_await WriteResponse(conn, c, header.method() == bhttp::verb::head, false,
                           header.version() == 10 ? 10 : 11);
  }

  asio::awaitable<void> RunConn(std::shared_ptr<HttpConn> conn) {
    bool upgraded = co_await Exchange(*conn);
    if (!upgraded) {
      conn->SetDeadline(kCloseGrace);
      error_code ec;
      co_await AwaitVoid(
          [&](detail::VoidHandler h) { conn->stream.Impl().Shutdown(std::move(h)); }, ec);
      conn->stream.Impl().Close();
    }
    conn->StopWatch();
    Forget(conn.get());
  }

  // Serves requests on the connection; true when it was handed over to WebSocket.
  asio::awaitable<bool> Exchange(HttpConn& conn) {
    Stream& stream = conn.stream;
    error_code ec;
    // The first request, TLS handshake included, must start within first_request_timeout.
    conn.SetDeadline(FirstRequestWait());
    if (stream.Impl().Tls()) {
      co_await AwaitVoid([&](detail::VoidHandler h) { stream.Impl().Handshake(std::move(h)); },
                         ec);
      if (ec) co_return false;
    }
    ReadBuffer buf{CountedAllocator<char>(read_buffer_bytes_)};
    bool first = true;
    for (;;) {
      conn.idle = true;
      if (ShuttingDown() && !first) co_return false;
      if (buf.size() == 0) {
        // Waiting for the first byte of the next request: the idle limit applies, except to
        // the connection's first request, whose wait was set above.
        if (!first) {
          conn.SetDeadline(opts_.idle_timeout > std::chrono::nanoseconds::zero()
                               ? opts_.idle_timeout
                               : opts_.read_timeout);
          // Between requests it may give way to a newcomer, as a new one may from the start.
          detail::ConnTable::Idle(*conn.slot);
        }
        buf.shrink_to_fit();
        if (!co_await AwaitRequestStart(conn, buf, ec)) co_return false;
        detail::ConnTable::Busy(*conn.slot);
      }
      conn.idle = false;
      conn.SetDeadline(opts_.read_timeout);
      first = false;

      // Whatever the request holds counts in the server's total until its answer is written.
      RequestHold held{*this, request_budget_, conn};
      detail::RequestParser parser;
      parser.header_limit(kHeaderLimit);
      if (opts_.body_limit > 0) {
        parser.body_limit(opts_.body_limit);
      } else {
        parser.body_limit(boost::none);
      }
      co_await ReadRequest(conn, buf, parser, false, ec);
      if (ec == GaveWay()) co_return GiveWayNow(conn);
      if (ec == bhttp::error::header_limit) {
        co_await Refuse(conn, parser.get(),
                        NewStatusError(431, "Request Header Fields Too Large"));
        co_return false;
      }
      if (ec == bhttp::error::body_limit) {
        co_await Refuse(conn, parser.get(), TooLarge());
        co_return false;
      }
      if (ec) {
        if (IsParseError(ec)) {
          co_await Refuse(conn, parser.get(), NewStatusError(400, "Bad Request"));
        }
        co_return false;
      }
      if (Error coding = TransferCodingError(parser.get())) {
        co_await Refuse(conn, parser.get(), std::move(coding));
        co_return false;
      }
      std::size_t body_bound = opts_.body_limit;
      if (!parser.is_done()) {
        // A route whose bodies are small refuses a larger one before any of it is read (before
        // a "100 Continue" too); a chunked one is refused once its chunks pass the bound.
        if (const std::size_t bound = RouteBodyLimit(parser.get()); bound > 0) {
          if (parser.content_length().value_or(0) > bound) {
            co_await Refuse(conn, parser.get(), TooLarge());
            co_return false;
          }
          parser.body_limit(bound);
          body_bound = bound;
        }
      }
      if (boost::beast::iequals(parser.get()[bhttp::field::expect], "100-continue")) {
        static const std::string kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
        co_await asio::async_write(stream, asio::buffer(kContinue),
                                   asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return false;
      }
      if (!parser.is_done()) {
        co_await ReadRequest(conn, buf, parser, true, ec, limits::FramedBodyBytes(body_bound));
        if (ec == GaveWay()) co_return GiveWayNow(conn);
        if (ec == bhttp::error::header_limit) {  // the trailer's fields
          co_await Refuse(conn, parser.get(),
                          NewStatusError(431, "Request Header Fields Too Large"));
          co_return false;
        }
        if (ec == bhttp::error::body_limit) {
          co_await Refuse(conn, parser.get(), TooLarge());
          co_return false;
        }
        if (ec) {
          if (IsParseError(ec)) {
            co_await Refuse(conn, parser.get(), NewStatusError(400, "Bad Request"));
          }
          co_return false;
        }
      }
      conn.SetDeadline({});

      bhttp::request<bhttp::string_body> breq = parser.release();
      const bool head = breq.method() == bhttp::verb::head;
      bool keep_alive = breq.keep_alive();
      const unsigned version = breq.version() == 10 ? 10 : 11;
      Ctx c(ToRequest(breq, stream, std::move(breq.body())), opts_.base_context);
      c.SetHoldBesides([this, &conn](std::size_t bytes) { return HoldBesides(conn, bytes); });
      const Lane lane = opts_.lane_of ? opts_.lane_of(c.Req()) : Lane::kWorkers;
      if (lane == Lane::kWorkers) {
        // The request holds its bytes and its caller's place until it is answered: its context
        // ends, and a place it still waits for is given back, as soon as the connection gives
        // way or the client goes away.
        CountAs(conn, &c.Req());
        auto [request_ctx, cancel] = WithCancel(opts_.base_context);
        c.SetRequestContext(std::move(request_ctx));
        conn.cancel = std::move(cancel);
        auto watch = std::make_shared<ClientWatch>();
        WatchClient(conn.shared_from_this(), watch);
        const WorkerEnd end = co_await RunOn(conn, lane, [&] { Dispatch(c, Error{}); });
        StopWatchingClient(conn, *watch);
        if (end == WorkerEnd::kGone) co_return false;
        if (end == WorkerEnd::kNoWorker) Dispatch(c, NoWorkerError());
      } else {
        co_await RunOn(conn, lane, [&] { Dispatch(c, Error{}); });
      }
      if (auto later = c.TakeDeferred()) {
        const DeferredEnd end = co_await AwaitDeferred(conn, c, std::move(later), buf);
        if (end == DeferredEnd::kGone) co_return false;
        if (end == DeferredEnd::kSendThenClose) keep_alive = false;
      }

      if (auto up = c.TakeUpgrade(); up && c.Res().status == 101) {
        breq.body().clear();
        if (buf.size() > 0) {
          auto data = buf.data();
          stream.Impl().unread.assign(static_cast<const char*>(data.data()), data.size());
        }
        conn.StopWatch();
        Forget(&conn);
        conn.handed_over = true;
        detail::StartWebSocket(*this, std::move(conn.stream), std::move(breq), std::move(up),
                               conn.group);
        co_return true;
      }
      bool again = keep_alive && !ShuttingDown();
      if (!co_await WriteResponse(conn, c, head, again, version, lane)) co_return false;
      if (!again) co_return false;
    }
  }

  // Reads the first bytes of the connection's next request into buf, which holds no memory while
  // the request has not started: the buffer is made once bytes have come. A plain connection
  // takes what has arrived into a buffer made for it and given back at once when nothing has,
  // then waits until something has, so that a request already there (as under load) costs one
  // read; a TLS one reads the request's first byte alone, then what came with it. False when the
  // connection ended instead (ec says why).
  asio::awaitable<bool> AwaitRequestStart(HttpConn& conn, ReadBuffer& buf, error_code& ec) {
    detail::StreamImpl& impl = conn.stream.Impl();
    if (!impl.Tls() && impl.unread.empty() && impl.Socket().non_blocking()) {
      // A read of a socket that does not block takes only what is there.
      tcp::socket& socket = impl.Socket();
      for (;;) {
        const std::size_t n = socket.read_some(buf.prepare(kReadBuffer), ec);
        if (!ec) {
          buf.commit(n);
          co_return true;
        }
        if (ec != asio::error::would_block && ec != asio::error::try_again) co_return false;
        buf.shrink_to_fit();
        co_await socket.async_wait(tcp::socket::wait_read,
                                   asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return false;
      }
    }
    char lead = 0;
    co_await conn.stream.async_read_some(asio::buffer(&lead, 1),
                                         asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return false;
    const asio::mutable_buffer room = buf.prepare(kReadBuffer);
    *static_cast<char*>(room.data()) = lead;
    buf.commit(1 + impl.TryRead(room + 1));
    co_return true;
  }

  // Reads the request's head, or the rest of the request (whole), into the parser, counting
  // what the request holds after every read. ec is GaveWay() when the connection gave way for the
  // total of requests in progress. The rest of a request reads at most `framed_bound` bytes of
  // body as they come, its framing included (chunk sizes, extensions, a trailer), 0 for no bound:
  // the parser bounds only the data, and a chunk's extension is as long as the sender likes. A
  // body that would pass it ends with bhttp::error::body_limit, having read no more than it; a
  // trailer past the bytes of a head ends with bhttp::error::header_limit as soon as they come.
  asio::awaitable<void> ReadRequest(HttpConn& conn, ReadBuffer& buf,
                                    detail::RequestParser& parser, bool whole,
                                    error_code& ec, std::size_t framed_bound = 0) {
    parser.eager(whole);
    auto done = [&] { return whole ? parser.is_done() : parser.is_header_done(); };
    std::size_t framed = 0;  // body bytes the parser took, framing included
    // What is in the buffer belongs to the body while the request is not done.
    auto past_bound = [&] {
      return framed_bound > 0 && framed + (parser.is_done() ? 0 : buf.size()) > framed_bound;
    };
    for (;;) {
      while (buf.size() > 0 && !done()) {
        const std::size_t used =
            parser.Put({static_cast<const char*>(buf.data().data()), buf.size()}, ec);
        buf.consume(used);
        if (whole) framed += used;
        if (ec == bhttp::error::need_more) {
          ec = {};
          break;
        }
        if (ec || used == 0) break;
      }
      // What the request holds now (the bytes read and what their parse made) counts before
      // anything more is read or the request goes on, refused or not: one count a read.
      conn.head_made = parser.Made();
      if (!HoldRequest(conn, RequestBytes(buf, BodyBytes(parser)))) {
        ec = GaveWay();
        co_return;
      }
      if (ec) co_return;
      if (past_bound()) {
        ec = bhttp::error::body_limit;
        co_return;
      }
      if (done()) co_return;
      std::size_t size = boost::beast::read_size(buf, 65536);
      if (framed_bound > 0) size = std::min(size, framed_bound + 1 - framed - buf.size());
      if (size == 0) {
        ec = bhttp::error::buffer_overflow;
        co_return;
      }
      const std::size_t n = co_await conn.stream.async_read_some(
          buf.prepare(size), asio::redirect_error(asio::use_awaitable, ec));
      buf.commit(n);
      if (ec == asio::error::eof) {
        if (!parser.got_some()) {
          ec = bhttp::error::end_of_stream;
          co_return;
        }
        ec = {};
        parser.put_eof(ec);
        co_return;
      }
      if (ec) co_return;
    }
  }

  // The bytes a request in progress holds: its body, and its read buffer (its head, and
  // requests sent behind it), which a connection holds only while a request is in progress.
  static std::size_t RequestBytes(const ReadBuffer& buf, std::size_t body) {
    return buf.capacity() + body;
  }
  // What the body being parsed takes besides the parser itself: none while it fits in the
  // string's own room.
  static std::size_t BodyBytes(const detail::RequestParser& parser) {
    const std::size_t room = parser.get().body().capacity();
    return room > std::string().capacity() ? room : 0;
  }

  // Counts what the connection's request in progress holds now, besides what its handler and
  // the parse of its head hold (strand only). Connections that give way for the total are ended
  // at once; false when this one does itself.
  bool HoldRequest(HttpConn& conn, std::size_t bytes) {
    bytes += conn.besides_held + conn.head_made;
    if (bytes == conn.request_held) return true;
    conn.request_held = bytes;
    bool self = false;
    for (auto& w : request_budget_->Hold(conn.group, &conn, conn.weak_from_this(), bytes)) {
      auto other = std::static_pointer_cast<HttpConn>(w.lock());
      if (other.get() == &conn) {
        self = true;
      } else if (other) {
        EndGivingWay(std::move(other), detail::ConnTable::kHttp);
      }
    }
    return !self;
  }

  // What the request's handler holds besides the request's bytes (Ctx::HoldBesides), counted
  // with them, from the handler's thread. When the connection itself gives way it is ended as
  // any other that gives way; the handler is told, and its answer is never sent.
  bool HoldBesides(HttpConn& conn, std::size_t bytes) {
    const std::size_t own = conn.request_held - conn.besides_held - conn.head_made;
    conn.besides_held = bytes;
    if (HoldRequest(conn, own)) return true;
    EndGivingWay(conn.shared_from_this(), detail::ConnTable::kHttp);
    return false;
  }

  // The connection gave way for the total of requests in progress: it ends at once, unanswered.
  static bool GiveWayNow(HttpConn& conn) {
    detail::EndTcpAtOnce(conn.stream.Impl().Socket());
    conn.stream.Impl().Close();
    return false;
  }

  // What a connection's request counts in the total of requests in progress, given back when
  // the request is over, however it ends.
  struct RequestHold {
    Impl& server;
    std::shared_ptr<detail::GroupBudget> budget;
    HttpConn& conn;
    ~RequestHold() {
      conn.cancel = nullptr;
      conn.besides_held = 0;
      conn.head_made = 0;
      if (conn.request_held == 0) return;
      // One take of the total's lock: the request is over, and how full the total was with it.
      if (budget->Release(&conn) >= kTrimAfterTotalBytes) {
        server.peaked_.store(true, std::memory_order_relaxed);
      }
      if (conn.request_held >= kTrimAfterBytes ||
          server.peaked_.load(std::memory_order_relaxed)) {
        server.TrimSoon();
      }
      conn.request_held = 0;
    }
  };

  // Gives memory freed after a peak back to the system. glibc keeps what a thread frees in that
  // thread's arena for its next allocations, so a burst of large requests (or of values parsed
  // from them) on many request threads would stay resident long after they were answered. Once
  // a request that held this much is over a trim runs within a second, one at a time and at most
  // one a second whatever the load; it costs a walk of the arenas' free pages. Many small
  // requests held at once (heads announcing bodies that never come) leave as much behind, spread
  // over the network threads' arenas: once the requests in progress together have held
  // kTrimAfterTotalBytes, every request that ends asks for a trim in the same way, until they
  // hold less than kTrimAfterBytes at a trim.
  static constexpr std::size_t kTrimAfterBytes = std::size_t{1} << 20;
  static constexpr std::size_t kTrimAfterTotalBytes = std::size_t{16} << 20;
  void TrimSoon() {
    if (trim_armed_.exchange(true, std::memory_order_acq_rel)) return;
    auto timer = std::make_shared<asio::steady_timer>(ioc_, std::chrono::seconds(1));
    timer->async_wait([this, timer](error_code ec) {
      if (!ec) GiveBackMemory();
      if (request_budget_->Held() < kTrimAfterBytes) {
        peaked_.store(false, std::memory_order_relaxed);
      }
      trim_armed_.store(false, std::memory_order_release);
    });
  }

  ServerOptions opts_;
  Handler handler_;
  asio::io_context ioc_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  FairPool pool_;           // handlers that may block, shared out by caller
  const std::chrono::nanoseconds worker_wait_;
  WorkerPool brief_pool_;  // handlers that block only briefly (Lane::kBrief)
  tcp::acceptor acceptor_;
  tcp::endpoint bound_;
  std::shared_ptr<asio::ssl::context> tls_;
  // Copied by every connection object; see AwaitConnectionsFreed.
  std::shared_ptr<const void> hold_ = std::make_shared<char>(0);

  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool bound_ok_ = false;
  // Listener closed: no new connections, keep-alive ends. Written under mu_, read without it.
  std::atomic<bool> closed_{false};
  std::atomic<bool> trim_armed_{false};  // a trim is due (TrimSoon)
  // The requests in progress held kTrimAfterTotalBytes together since the last trim that found
  // them holding little (TrimSoon).
  std::atomic<bool> peaked_{false};
  bool stopping_ = false;   // destructor running
  bool serving_ = false;
  bool accept_done_ = false;
  bool serve_exited_ = false;
  Error accept_err_;
  std::map<HttpConn*, std::weak_ptr<HttpConn>> conns_;
  // Every open connection by address; see AwaitRoom.
  detail::ConnTable table_;
  // Newcomers at the limit waiting for a connection to give way.
  std::atomic<int> waiting_for_room_{0};
  // What requests in progress hold, all connections together; shared with the requests, whose
  // frames may outlive the server's members at its end.
  std::shared_ptr<detail::GroupBudget> request_budget_ =
      std::make_shared<detail::GroupBudget>(RequestBytesTotal(opts_));
  // What the read buffers of HTTP connections take, all together.
  std::shared_ptr<std::atomic<std::size_t>> read_buffer_bytes_ =
      std::make_shared<std::atomic<std::size_t>>(0);
  detail::GroupBudget budget_{opts_.ws_unfinished_bytes > 0 ? opts_.ws_unfinished_bytes
                                                            : limits::kWsUnfinishedBytesTotal};
  detail::GroupBudget outbound_budget_{
      opts_.ws_unsent_bytes > 0 ? opts_.ws_unsent_bytes : limits::kWsUnsentBytesTotal};
  const int max_conns_;
  const std::chrono::nanoseconds tick_;
  // Upgraded connections until they end; each entry is dropped by the connection's end, since
  // even an expired weak pointer keeps the connection's whole allocation.
  std::unordered_map<const WebSocketConn*, std::weak_ptr<WebSocketConn>> ws_conns_;
  std::list<detail::WsThread> ws_threads_;
  std::vector<std::thread> io_threads_;

  // Pieces of answers written as the client reads them, made and not yet taken: in all, by
  // client address, and the connections holding them.
  mutable std::mutex unsent_mu_;
  const std::size_t unsent_cap_;
  std::size_t unsent_total_ = 0;
  std::size_t unsent_most_ = 0;  // the most one connection held at once, for tests
  std::unordered_map<std::string, std::size_t> unsent_by_addr_;
  std::unordered_map<HttpConn*, std::weak_ptr<HttpConn>> unsent_holders_;
};

Server::Server(ServerOptions opts, Handler handler)
    : impl_(std::make_shared<Impl>(std::move(opts), std::move(handler))) {}

Server::~Server() { impl_->Stop(); }

Error Server::SetTLS(const std::string& cert_file, const std::string& key_file) {
  return impl_->SetTLS(cert_file, key_file);
}
Error Server::Bind(std::string_view addr) { return impl_->Bind(addr); }
std::string Server::Addr() const { return impl_->Addr(); }
int Server::Port() const { return impl_->Port(); }
Error Server::Serve() { return impl_->Serve(); }
Error Server::Listen(std::string_view addr) {
  if (Error err = impl_->Bind(addr)) return err;
  return impl_->Serve();
}
Error Server::Shutdown(const Context& ctx) { return impl_->Shutdown(ctx); }
std::size_t Server::TrackedWebSockets() const { return impl_->TrackedWebSockets(); }
std::size_t Server::UnsentAnswerBytes() const { return impl_->UnsentAnswerBytes(); }
std::size_t Server::MostUnsentAnswerBytes() const { return impl_->MostUnsentAnswerBytes(); }
std::size_t Server::UnsentFrameBytes() const { return impl_->UnsentFrameBytes(); }
std::size_t Server::UnfinishedMessageBytes() const { return impl_->UnfinishedMessageBytes(); }
std::size_t Server::RequestBytesHeld() const { return impl_->RequestBytesHeld(); }
std::size_t Server::ReadBufferBytes() const { return impl_->ReadBufferBytes(); }
int Server::OpenConnections() const { return impl_->OpenConnections(); }
int Server::WaitingForWorkers() const { return impl_->WaitingForWorkers(); }

}  // namespace kuvo::http
