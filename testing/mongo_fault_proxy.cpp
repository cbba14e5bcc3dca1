/*
 * Relays MongoDB wire messages between clients and the test server, one whole message at a time,
 * so that faults can be tied to single commands. An accept thread gives each connection two pump
 * threads, one per direction. The client side matches each command against the rules tests have
 * set under mu_, and tells the server side through the shared Conn which reply to swallow. When
 * either pump ends it cuts both sockets, which ends the other pump as well.
 */
#include "testing/mongo_fault_proxy.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <bson/bson.h>

#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <thread>

#include "testing/mongo_server.hpp"

namespace kuvo::testing {

namespace {

constexpr std::int32_t kOpMsg = 2013;

// recv may hand over fewer bytes than asked for, so it is repeated until n have come. False means
// an error or that the peer closed first, even if part of the data was read.
bool readFull(int fd, char* buf, std::size_t n) {
  while (n > 0) {
    ssize_t got = ::recv(fd, buf, n, 0);
    if (got <= 0) return false;
    buf += got;
    n -= static_cast<std::size_t>(got);
  }
  return true;
}

bool writeFull(int fd, const char* buf, std::size_t n) {
  while (n > 0) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error return; without it SIGPIPE could
    // end the test process.
    ssize_t put = ::send(fd, buf, n, MSG_NOSIGNAL);
    if (put <= 0) return false;
    buf += put;
    n -= static_cast<std::size_t>(put);
  }
  return true;
}

std::int32_t le32(const char* p) {
  std::uint32_t v = 0;
  std::memcpy(&v, p, 4);  // the wire format is little-endian, as is this machine
  return static_cast<std::int32_t>(v);
}

// The command of an OP_MSG: the first key of its body section. Empty for anything else.
std::string commandOf(const std::string& msg) {
  // header (16) + flagBits (4) + section kind (1) + document length (4) + element type (1)
  if (msg.size() < 27 || le32(msg.data() + 12) != kOpMsg || msg[20] != 0) return {};
  // The five fields before the key add up to 16 + 4 + 1 + 4 + 1 = 26 bytes. strnlen keeps the read
  // inside the message if the key has no terminator.
  const char* key = msg.data() + 26;
  std::size_t max = msg.size() - 26;
  return std::string(key, strnlen(key, max));
}

// The value of an OP_MSG's first element when it is a string: the collection a command names.
std::string collectionOf(const std::string& msg) {
  if (msg.size() < 27 || le32(msg.data() + 12) != kOpMsg || msg[20] != 0 || msg[25] != 0x02) {
    return {};
  }
  // For the key "insert" this is 26 + 6 + 1 = 33: the string's length is at 33 and its text at 37.
  // The length counts the closing zero byte, so "orders" is stored with 7 and 6 bytes are
  // returned.
  const std::size_t key_end = 26 + strnlen(msg.data() + 26, msg.size() - 26) + 1;
  if (key_end + 4 > msg.size()) return {};
  const std::int32_t len = le32(msg.data() + key_end);
  if (len < 1 || key_end + 4 + static_cast<std::size_t>(len) > msg.size()) return {};
  return std::string(msg.data() + key_end + 4, static_cast<std::size_t>(len) - 1);
}

// The body section of an OP_MSG, read in place into *b; false when there is none.
bool bodyDoc(const std::string& msg, bson_t* b) {
  // *b points into msg without a copy, so msg must outlive it and stay unchanged. The smallest
  // BSON document has 5 bytes, a 4-byte length and a closing zero.
  const std::size_t at = 21;  // header (16) + flagBits (4) + section kind (1)
  if (msg.size() < at + 5) return false;
  const std::int32_t len = le32(msg.data() + at);
  if (len < 5 || at + static_cast<std::size_t>(len) > msg.size()) return false;
  return bson_init_static(b, reinterpret_cast<const std::uint8_t*>(msg.data() + at),
                          static_cast<std::size_t>(len));
}

// The body section of an OP_MSG as relaxed extended JSON.
std::string bodyOf(const std::string& msg) {
  bson_t b;
  if (!bodyDoc(msg, &b)) return {};
  char* json = bson_as_relaxed_extended_json(&b, nullptr);
  std::string out = json != nullptr ? json : "";
  bson_free(json);
  return out;
}

// Whether an OP_MSG reply says the command was carried out: "ok" 1 and no write errors.
bool carriedOut(const std::string& reply) {
  bson_t b;
  if (reply.size() < 16 || le32(reply.data() + 12) != kOpMsg || !bodyDoc(reply, &b)) return false;
  bson_iter_t it;
  // The number is read as a double whichever numeric type the server used for "ok". A reply can
  // have "ok" 1 and still list writeErrors, so both are checked.
  const bool ok = bson_iter_init_find(&it, &b, "ok") && bson_iter_as_double(&it) == 1.0;
  return ok && !bson_iter_init_find(&it, &b, "writeErrors");
}

// A whole wire message: its length prefix and the rest.
bool readMessage(int fd, std::string& msg) {
  char header[4];
  if (!readFull(fd, header, 4)) return false;
  // The length counts the whole message with its 16-byte header, so a smaller one is refused. The
  // prefix is kept in msg, which can then be forwarded byte for byte.
  const std::int32_t len = le32(header);
  if (len < 16) return false;
  msg.assign(static_cast<std::size_t>(len), '\0');
  std::memcpy(msg.data(), header, 4);
  return readFull(fd, msg.data() + 4, msg.size() - 4);
}

int connectTo(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

// Shared by both pumps and by conns_, which keeps it until the proxy is destroyed. The sockets are
// closed only when the last owner lets go.
struct MongoFaultProxy::Conn {
  int client = -1;
  int server = -1;
  std::atomic<bool> closed{false};
  // The request whose reply is to be swallowed (0: none); set before the request is forwarded.
  std::atomic<std::int32_t> lose_reply_to{0};
  // Whether the proxy stalls as that reply is swallowed.
  std::atomic<bool> stall_on_loss{false};
  // Shutting down wakes a pump blocked in recv but keeps the descriptors reserved, so their
  // numbers cannot be reused by a new connection while a pump still holds them. The exchange lets
  // only the first caller do it.
  void cut() {
    if (closed.exchange(true)) return;
    ::shutdown(client, SHUT_RDWR);
    ::shutdown(server, SHUT_RDWR);
  }
  ~Conn() {
    if (client >= 0) ::close(client);
    if (server >= 0) ::close(server);
  }
};

MongoFaultProxy::MongoFaultProxy(int port) {
  const std::string& up = MongoURI();
  upstream_port_ = std::stoi(up.substr(up.rfind(':') + 1));
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  socklen_t len = sizeof a;
  const int on = 1;
  ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  // getsockname reads back the port actually bound, which uri_ needs when `port` is 0.
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(listen_fd_, 64) != 0 ||
      ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    throw std::runtime_error("fault proxy: cannot listen");
  }
  uri_ = "mongodb://127.0.0.1:" + std::to_string(ntohs(a.sin_port));
  acceptor_ = std::thread([this] { acceptLoop(); });
}

// The acceptor is joined first, so no connection or thread can be added afterwards. cutAll then
// wakes the pumps blocked on their sockets; joining them before it could wait forever.
MongoFaultProxy::~MongoFaultProxy() {
  stopping_ = true;
  acceptor_.join();
  cutAll();
  for (auto& t : threads_) t.join();
  ::close(listen_fd_);
}

void MongoFaultProxy::CutAt(std::string command, bool stay_down, int pass,
                            std::string collection) {
  std::lock_guard lock(mu_);
  cut_command_ = std::move(command);
  cut_collection_ = std::move(collection);
  stay_down_ = stay_down;
  pass_ = pass;
}

void MongoFaultProxy::LoseReplies(std::string command, int times, std::string collection,
                                  int pass, bool stall_after) {
  std::lock_guard lock(mu_);
  stall_after_loss_ = stall_after;
  lose_command_ = std::move(command);
  lose_collection_ = std::move(collection);
  lose_times_ = times;
  lose_pass_ = pass;
}

void MongoFaultProxy::Delay(std::string command, std::chrono::milliseconds by,
                            std::string collection) {
  std::lock_guard lock(mu_);
  delay_command_ = std::move(command);
  delay_collection_ = std::move(collection);
  delay_ = by;
}

// Unlike in the other rules, an empty collection is no wildcard here, as the name is compared
// exactly.
void MongoFaultProxy::HoldNext(std::string command, std::string collection) {
  std::lock_guard lock(mu_);
  hold_command_ = std::move(command);
  hold_collection_ = std::move(collection);
}

// The swap empties held_, so a command is sent at most once, even if the connection then fails.
// The connection goes straight to the server, so no rule applies to it and Seen does not count it
// again. mu_ is free during the exchange, so the pumps keep running.
bool MongoFaultProxy::Deliver() {
  std::string msg;
  {
    std::lock_guard lock(mu_);
    msg.swap(held_);
  }
  if (msg.empty()) return false;
  const int fd = connectTo(upstream_port_);
  if (fd < 0) return false;
  std::string reply;
  const bool answered = writeFull(fd, msg.data(), msg.size()) && readMessage(fd, reply);
  ::close(fd);
  return answered && carriedOut(reply);
}

int MongoFaultProxy::Seen(const std::string& command) const {
  std::lock_guard lock(mu_);
  auto it = seen_.find(command);
  return it == seen_.end() ? 0 : it->second;
}

std::string MongoFaultProxy::Last(const std::string& command) const {
  std::lock_guard lock(mu_);
  auto it = last_.find(command);
  return it == last_.end() ? std::string() : it->second;
}

// Each matching command first uses up lose_pass_, then lose_times_. With times 2 and pass 1 the
// first match goes through and the second and third lose their replies.
bool MongoFaultProxy::loseReplyOf(const std::string& msg) {
  std::lock_guard lock(mu_);
  if (lose_times_ <= 0 || commandOf(msg) != lose_command_) return false;
  if (!lose_collection_.empty() && collectionOf(msg) != lose_collection_) return false;
  if (lose_pass_ > 0) {
    --lose_pass_;
    return false;
  }
  --lose_times_;
  return true;
}

bool MongoFaultProxy::stallAfterLoss() {
  std::lock_guard lock(mu_);
  return lose_times_ <= 0 && stall_after_loss_;
}

// Takes mu_, which is not recursive, so callers must not hold it.
void MongoFaultProxy::cutAll() {
  std::lock_guard lock(mu_);
  for (auto& c : conns_) c->cut();
}

void MongoFaultProxy::acceptLoop() {
  while (!stopping_) {
    pollfd p{listen_fd_, POLLIN, 0};
    // The 50 ms limit lets the loop notice stopping_ when no client connects.
    if (::poll(&p, 1, 50) <= 0) continue;
    int fd = ::accept(listen_fd_, nullptr, nullptr);
    if (fd < 0) continue;
    if (down_) {
      ::close(fd);
      continue;
    }
    auto c = std::make_shared<Conn>();
    c->client = fd;
    c->server = connectTo(upstream_port_);
    // Dropping the only reference closes the client's socket too.
    if (c->server < 0) continue;
    std::lock_guard lock(mu_);
    conns_.push_back(c);
    threads_.emplace_back([this, c] { pumpFromClient(c); });
    threads_.emplace_back([this, c] { pumpFromServer(c); });
  }
}

void MongoFaultProxy::pumpFromServer(std::shared_ptr<Conn> c) {
  std::string msg;
  while (readMessage(c->server, msg)) {
    const std::int32_t lose = c->lose_reply_to.load();
    if (lose != 0 && le32(msg.data() + 8) == lose) {  // responseTo
      // Set before the cut, so a client that reconnects on losing its connection already meets a
      // silent proxy.
      if (c->stall_on_loss) stalled_ = true;
      ++lost_;
      break;
    }
    if (!writeFull(c->client, msg.data(), msg.size())) break;
  }
  c->cut();
}

void MongoFaultProxy::pumpFromClient(std::shared_ptr<Conn> c) {
  std::string msg;
  while (readMessage(c->client, msg)) {
    bool cut = false;
    bool all = false;
    std::chrono::milliseconds delay{0};
    {
      std::lock_guard lock(mu_);
      const std::string command = commandOf(msg);
      // Counted before any rule is applied, so cut, held and stalled commands are included.
      ++seen_[command];
      if (!command.empty()) last_[command] = bodyOf(msg);
      if (delay_.count() > 0 && command == delay_command_ &&
          (delay_collection_.empty() || collectionOf(msg) == delay_collection_)) {
        delay = delay_;
      }
      // pass_ is tested last, so only matching commands lower it: with 2, two go through and the
      // third is cut. Clearing the name then makes the rule fire once.
      if (!cut_command_.empty() && command == cut_command_ &&
          (cut_collection_.empty() || collectionOf(msg) == cut_collection_) && pass_-- <= 0) {
        cut = true;
        all = stay_down_;
        cut_command_.clear();
      }
      if (!cut && !hold_command_.empty() && command == hold_command_ &&
          collectionOf(msg) == hold_collection_) {
        held_ = msg;
        hold_command_.clear();
        continue;
      }
    }
    if (cut) {
      ++cuts_;
      if (all) {
        // Raised before the connections drop, so a client that reconnects at once is turned away.
        // cutAll can run here because the block above has released mu_.
        down_ = true;
        cutAll();
      }
      break;
    }
    if (stalled_) continue;
    // Only this connection waits: its client sent the command and waits for the reply.
    if (delay.count() > 0) std::this_thread::sleep_for(delay);
    if (loseReplyOf(msg)) {
      // Both fields are set before the request is forwarded, as the reply may reach the other pump
      // at once. The stall flag comes first because that pump reads it after matching the id.
      c->stall_on_loss = stallAfterLoss();
      c->lose_reply_to = le32(msg.data() + 4);  // requestID
    }
    if (!writeFull(c->server, msg.data(), msg.size())) break;
  }
  c->cut();
}

}  // namespace kuvo::testing
