#pragma once

// A loopback TCP proxy in front of the MongoDB test server that can cut the database off when
// a chosen command arrives, or hold it silent. It shows what a store does when the database fails
// between two of its commands or stops answering, which a healthy server never lets a test
// arrange.

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kuvo::testing {

class MongoFaultProxy {
 public:
  // Forwards to the test server of MongoURI(); listens on 127.0.0.1 at `port` (0: any free one).
  explicit MongoFaultProxy(int port = 0);
  ~MongoFaultProxy();
  MongoFaultProxy(const MongoFaultProxy&) = delete;
  MongoFaultProxy& operator=(const MongoFaultProxy&) = delete;

  // "mongodb://127.0.0.1:<port>" of the proxy.
  const std::string& URI() const { return uri_; }

  // The next command named `command` ("insert", "aggregate", ...) is not forwarded: its
  // connection is cut. With stay_down every connection is cut with it and new ones are
  // refused, as if the server had gone; otherwise later commands pass again.
  // With `pass` above 0, that many commands of the name go through first. With `collection`,
  // only commands on that collection count.
  void CutAt(std::string command, bool stay_down, int pass = 0, std::string collection = {});
  // While stalled the connections stay open and every command sent on them, old connections or
  // new, is swallowed unanswered, as by a database that hangs.
  void Stall(bool on) { stalled_ = on; }
  // The next `times` commands named `command` (on `collection` when it is not empty), after
  // `pass` of them have gone through, reach the database and are carried out, but their replies
  // are swallowed and their connections cut: the database acted and the client cannot know it,
  // as when a network fails between the two.
  // With stall_after, the proxy stalls (Stall(true)) as the last of them is swallowed, before
  // its client learns of the cut: the database acted, then stopped answering.
  void LoseReplies(std::string command, int times, std::string collection = {}, int pass = 0,
                   bool stall_after = false);
  // Every later command named `command` (on `collection` when it is not empty) reaches the
  // database `by` late, as a query the database takes that long over; the other commands, the
  // ping included, pass as before. A zero `by` ends it.
  void Delay(std::string command, std::chrono::milliseconds by, std::string collection = {});
  // The next command named `command` on `collection` is held on its way: not forwarded, and its
  // client gets no reply, as from a network that holds a packet. Deliver carries it out later.
  void HoldNext(std::string command, std::string collection);
  // Sends the held command to the database on a connection of its own, whatever became of its
  // client, and waits for the database's answer: true when it says the command was carried
  // out. False when no command is held.
  bool Deliver();
  // How many commands named `command` arrived so far, whatever became of them.
  int Seen(const std::string& command) const;
  // The last command named `command` as the database got it, in relaxed extended JSON; empty
  // when none came.
  std::string Last(const std::string& command) const;
  // How many replies were swallowed so far.
  int Lost() const { return lost_.load(); }
  // How many commands were cut so far.
  int Cuts() const { return cuts_.load(); }

 private:
  struct Conn;
  void acceptLoop();
  void pumpFromClient(std::shared_ptr<Conn> c);
  void cutAll();
  void pumpFromServer(std::shared_ptr<Conn> c);
  bool loseReplyOf(const std::string& msg);
  // Whether the reply loseReplyOf just chose to swallow is the last, after which the proxy
  // stalls.
  bool stallAfterLoss();

  int listen_fd_ = -1;
  int upstream_port_ = 0;
  std::string uri_;
  std::atomic<bool> stopping_{false};
  std::atomic<bool> down_{false};
  std::atomic<bool> stalled_{false};
  std::atomic<int> cuts_{0};
  std::atomic<int> lost_{0};
  mutable std::mutex mu_;
  std::string cut_command_;  // guarded by mu_
  std::string cut_collection_;  // guarded by mu_
  bool stay_down_ = false;   // guarded by mu_
  int pass_ = 0;             // guarded by mu_
  std::string lose_command_;     // guarded by mu_
  std::string lose_collection_;  // guarded by mu_
  int lose_times_ = 0;           // guarded by mu_
  int lose_pass_ = 0;            // guarded by mu_
  bool stall_after_loss_ = false;  // guarded by mu_
  std::string delay_command_;     // guarded by mu_
  std::string delay_collection_;  // guarded by mu_
  std::chrono::milliseconds delay_{0};  // guarded by mu_
  std::string hold_command_;     // guarded by mu_
  std::string hold_collection_;  // guarded by mu_
  std::string held_;             // the held command's message; guarded by mu_
  std::map<std::string, int> seen_;     // guarded by mu_
  std::map<std::string, std::string> last_;  // guarded by mu_
  std::vector<std::shared_ptr<Conn>> conns_;
  std::vector<std::thread> threads_;
  std::thread acceptor_;
};

}  // namespace kuvo::testing
