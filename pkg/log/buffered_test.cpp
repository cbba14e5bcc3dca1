#include "pkg/log/buffered.hpp"

#include <gtest/gtest.h>
#include <limits.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "pkg/log/log.hpp"

namespace kuvo::log {
namespace {

using namespace std::chrono_literals;

// What the writer handed on, batch by batch.
struct Collected {
  std::mutex mu;
  std::string text;
  int batches = 0;

  BufferedWriter::Output AsOutput() {
    return [this](std::string_view lines) {
      std::lock_guard lock(mu);
      text.append(lines);
      ++batches;
    };
  }
  std::string Text() {
    std::lock_guard lock(mu);
    return text;
  }
};

BufferedWriter::Options slow() {
  BufferedWriter::Options o;
  o.interval = std::chrono::hours(1);  // only the calls under test write anything
  return o;
}

// Lines below warning level wait; a warning goes out at once, after them; a logger over the
// writer decides which is which.
TEST(BufferedWriterTest, WarningsGoOutAtOnceAfterTheLinesBeforeThem) {
  Collected out;
  auto w = std::make_shared<BufferedWriter>(out.AsOutput(), slow());
  Logger lg(w, Options{Level::kDebug, Format::kText, {}});
  lg.Info("bir");
  lg.Debug("iki");
  EXPECT_EQ(out.Text(), "");
  lg.Warn("üç");
  const std::string text = out.Text();
  const auto one = text.find("msg=bir"), two = text.find("msg=iki"), three = text.find("msg=üç");
  ASSERT_NE(one, std::string::npos) << text;
  ASSERT_NE(two, std::string::npos) << text;
  ASSERT_NE(three, std::string::npos) << text;
  EXPECT_LT(one, two);
  EXPECT_LT(two, three);
  lg.Error("dört");
  EXPECT_NE(out.Text().find("msg=dört"), std::string::npos);
}

TEST(BufferedWriterTest, HeldLinesLeaveWithinTheIntervalOnTheirOwn) {
  Collected out;
  BufferedWriter::Options o;
  o.interval = 5ms;
  BufferedWriter w(out.AsOutput(), o);
  w.Write("bekleyen\n", false);
  // Nothing else writes it: no flush is called and the buffer is far from full.
  for (int i = 0; i < 30000 && out.Text().empty(); ++i) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(out.Text(), "bekleyen\n");
}

TEST(BufferedWriterTest, FullBufferFlushAndCloseWriteEverything) {
  Collected out;
  BufferedWriter::Options o = slow();
  o.buffer_bytes = 16;
  o.buffers = 1;
  auto w = std::make_unique<BufferedWriter>(out.AsOutput(), o);
  w->Write("kısa\n", false);
  EXPECT_EQ(out.Text(), "");
  w->Write("dolduran satır\n", false);  // the buffer passes 16 bytes
  EXPECT_EQ(out.Text(), "kısa\ndolduran satır\n");
  w->Write("sonra\n", false);
  w->Flush();
  EXPECT_EQ(out.Text(), "kısa\ndolduran satır\nsonra\n");
  w->Write("kapanmadan\n", false);
  w->Close();
  EXPECT_EQ(out.Text(), "kısa\ndolduran satır\nsonra\nkapanmadan\n");
  w->Write("kapandıktan sonra\n", false);  // written at once
  EXPECT_EQ(out.Text(), "kısa\ndolduran satır\nsonra\nkapanmadan\nkapandıktan sonra\n");
}

// Many threads at once, with buffers small enough to fill all the time and a timer that keeps
// flushing: every line arrives whole, exactly once, and each thread's lines in its order.
TEST(BufferedWriterTest, LinesNeverTearAndKeepTheirOrderPerThread) {
  constexpr int kThreads = 8;
  constexpr int kLines = 3000;
  Collected out;
  BufferedWriter::Options o;
  o.interval = 1ms;
  o.buffer_bytes = 200;
  o.buffers = 3;  // threads share buffers
  {
    BufferedWriter w(out.AsOutput(), o);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&w, t] {
        for (int i = 0; i < kLines; ++i) {
          const std::string line = "t" + std::to_string(t) + " n" + std::to_string(i) + " " +
                                   std::string(static_cast<std::size_t>(i % 37), 'x') + "\n";
          w.Write(line, i % 500 == 499);
        }
      });
    }
    for (auto& th : threads) th.join();
  }
  std::map<int, int> next;
  std::istringstream in(out.Text());
  std::string line;
  int total = 0;
  while (std::getline(in, line)) {
    int t = -1, i = -1;
    char rest[64] = {};
    ASSERT_EQ(std::sscanf(line.c_str(), "t%d n%d %63s", &t, &i, rest) >= 2, true) << line;
    ASSERT_EQ(line, "t" + std::to_string(t) + " n" + std::to_string(i) + " " +
                        std::string(static_cast<std::size_t>(i % 37), 'x'));
    ASSERT_EQ(i, next[t]) << "thread " << t;
    next[t] = i + 1;
    ++total;
  }
  EXPECT_EQ(total, kThreads * kLines);
}

// On a pipe or a socket, a batch is cut at line ends into writes no longer than a pipe takes
// whole, so another writer's lines can fall between two of them but never inside one. A
// packet socket shows each write as it was made.
TEST(BufferedWriterTest, SharedPipeWritesAreWholeLinesOfAtMostPipeBuf) {
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET, 0, fds), 0);
  std::vector<std::string> writes;
  std::thread reader([&] {
    std::vector<char> buf(1 << 20);
    for (;;) {
      const ssize_t n = ::read(fds[0], buf.data(), buf.size());
      if (n <= 0) return;
      writes.emplace_back(buf.data(), static_cast<std::size_t>(n));
    }
  });
  std::string want;
  {
    auto w = BufferedWriter::ForFD(fds[1], slow());
    for (int i = 0; i < 2000; ++i) {
      const std::string line = "satır " + std::to_string(i) + "\n";
      want += line;
      w->Write(line, false);
    }
    const std::string longLine = std::string(3 * PIPE_BUF, 'u') + "\n";
    want += longLine;
    w->Write(longLine, true);
  }
  ::shutdown(fds[1], SHUT_WR);
  reader.join();
  ::close(fds[0]);
  ::close(fds[1]);
  std::string got;
  for (const std::string& one : writes) {
    got += one;
    EXPECT_EQ(one.back(), '\n');
    const bool single_line = one.find('\n') == one.size() - 1;
    EXPECT_TRUE(one.size() <= PIPE_BUF || single_line) << one.size();
  }
  EXPECT_GT(writes.size(), 2u);
  EXPECT_EQ(got, want);
}

std::set<std::string> taskIDs() {
  std::set<std::string> ids;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/task")) {
    ids.insert(e.path().filename().string());
  }
  return ids;
}

// The writer's own thread never takes a signal: the process may leave interrupt and terminate
// to a thread of its choosing only after the writer exists, and the default action of a signal
// delivered to the writer's thread would end the process.
TEST(BufferedWriterTest, BackgroundThreadBlocksSignals) {
  const auto before = taskIDs();
  Collected out;
  BufferedWriter w(out.AsOutput(), slow());
  std::string flusher;
  for (const std::string& id : taskIDs()) {
    if (!before.contains(id)) flusher = id;
  }
  ASSERT_FALSE(flusher.empty());
  std::ifstream status("/proc/self/task/" + flusher + "/status");
  std::string line;
  unsigned long long blocked = 0;
  while (std::getline(status, line)) {
    if (line.starts_with("SigBlk:")) blocked = std::stoull(line.substr(7), nullptr, 16);
  }
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
    EXPECT_NE(blocked & (1ULL << (sig - 1)), 0u) << "signal " << sig;
  }
}

}  // namespace
}  // namespace kuvo::log
