// The plain TCP look at the database's addresses that Connect takes before it hands over to the
// driver. The driver's pooled client keeps trying an address that refuses until the whole
// server-selection time-out has passed; an address where nothing listens answers at once, so
// the start need not wait for it.

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <string>
#include <vector>

#include "internal/storage/storage.hpp"
#include "pkg/timefmt/timefmt.hpp"

namespace kuvo::storage {
namespace {

enum class Outcome { kPending, kAnswered, kRefused, kNoRoute, kOther };

Outcome fromErrno(int e) {
  switch (e) {
    case 0:
      return Outcome::kAnswered;
    case ECONNREFUSED:
      return Outcome::kRefused;
    case ENETUNREACH:
    case EHOSTUNREACH:
      return Outcome::kNoRoute;
    default:
      return Outcome::kOther;
  }
}

struct Attempt {
  std::size_t host = 0;  // index into the hosts
  int fd = -1;
  Outcome outcome = Outcome::kPending;
};

// Starts a non-blocking connect; a refusal on loopback is known before connect returns.
Attempt start(std::size_t host, const addrinfo& ai) {
  Attempt a;
  a.host = host;
  a.fd = ::socket(ai.ai_family, ai.ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai.ai_protocol);
  if (a.fd < 0) {
    a.outcome = Outcome::kOther;
    return a;
  }
  if (::connect(a.fd, ai.ai_addr, ai.ai_addrlen) == 0) {
    a.outcome = Outcome::kAnswered;
  } else if (errno != EINPROGRESS) {
    a.outcome = fromErrno(errno);
  }
  return a;
}

std::string label(const HostPort& h) {
  const bool v6 = h.host.find(':') != std::string::npos;
  return (v6 ? "[" + h.host + "]" : h.host) + ":" + std::to_string(h.port);
}

}  // namespace

Error ProbeHosts(const Context& ctx, const std::vector<HostPort>& hosts,
                 std::chrono::milliseconds timeout) {
  if (hosts.empty()) return {};
  std::vector<Attempt> attempts;
  bool unresolved = false;
  for (std::size_t i = 0; i < hosts.size(); ++i) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    const std::string port = std::to_string(hosts[i].port);
    if (::getaddrinfo(hosts[i].host.c_str(), port.c_str(), &hints, &res) != 0 || res == nullptr) {
      unresolved = true;  // the driver's own lookup has the say
      continue;
    }
    for (const addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) attempts.push_back(start(i, *ai));
    ::freeaddrinfo(res);
  }
  struct Closer {
    std::vector<Attempt>& all;
    ~Closer() {
      for (const Attempt& a : all) {
        if (a.fd >= 0) ::close(a.fd);
      }
    }
  } closer{attempts};

  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    std::vector<pollfd> waiting;
    std::vector<Attempt*> who;
    for (Attempt& a : attempts) {
      if (a.outcome == Outcome::kAnswered) return {};
      if (a.outcome == Outcome::kPending) {
        waiting.push_back(pollfd{a.fd, POLLOUT, 0});
        who.push_back(&a);
      }
    }
    if (waiting.empty()) break;
    if (Error err = ctx.Err()) return err;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left <= std::chrono::milliseconds(0)) {
      std::string names;
      for (const HostPort& h : hosts) names += (names.empty() ? "" : ", ") + label(h);
      return errors::New(names + ": " + timefmt::FormatDuration(timeout) +
                         " içinde bağlantı kurulamadı");
    }
    // Short slices, so that a cancelled start is noticed.
    const int slice = static_cast<int>(std::min<std::int64_t>(left.count() + 1, 100));
    if (::poll(waiting.data(), waiting.size(), slice) < 0 && errno != EINTR) return {};
    for (std::size_t i = 0; i < waiting.size(); ++i) {
      if (waiting[i].revents == 0) continue;
      int e = 0;
      socklen_t len = sizeof e;
      if (::getsockopt(who[i]->fd, SOL_SOCKET, SO_ERROR, &e, &len) != 0) e = errno;
      who[i]->outcome = fromErrno(e);
    }
  }
  // Every address has answered, and none took the connection. Only when each of them said that
  // nothing listens there (or that there is no way to it) is the answer final.
  if (unresolved || attempts.empty()) return {};
  std::vector<Outcome> per_host(hosts.size(), Outcome::kPending);
  for (const Attempt& a : attempts) {
    if (a.outcome == Outcome::kOther) return {};
    if (per_host[a.host] != Outcome::kRefused) per_host[a.host] = a.outcome;
  }
  std::string why;
  for (std::size_t i = 0; i < hosts.size(); ++i) {
    why += (why.empty() ? "" : "; ") + label(hosts[i]) + ": " +
           (per_host[i] == Outcome::kRefused ? "bağlantı reddedildi" : "ağ üzerinden ulaşılamıyor");
  }
  return errors::WithCause(why, ErrUnavailable);
}

}  // namespace kuvo::storage
