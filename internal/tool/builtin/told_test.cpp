// Every built-in tool that changes what the server keeps here (business records, files under the
// tool root), run through the executor by many callers at once at a limit of 1 ms: a call told
// that it failed has changed nothing, and every change made was told done.

#include <gtest/gtest.h>

#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include "internal/tool/builtin/biz.hpp"
#include "internal/tool/builtin/builtin.hpp"
#include "internal/tool/executor.hpp"
#include "internal/tool/repository.hpp"
#include "internal/tool/test_fakes.hpp"
#include "pkg/fsutil/fsutil.hpp"

namespace kuvo::tool::builtin {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

// Size of each batch of calls and of the seeded customers, so index i means the same request,
// record and answer throughout a test.
constexpr int kCalls = 48;

// Gives each test its own temporary directory and an executor over all the built-in tools, each
// limited to 1 ms. The tests send batches through calls_ and then compare the answers with what is
// on disk, read without going through the tools.
class ToldAsItHappened : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "told_test_XXXXXX").string();
    // mkdtemp replaces the X's in the buffer it is given, so the template has to be a writable
    // string.
    dir_ = ::mkdtemp(tmpl.data());
    opts_.FSRoot = dir_ + "/files";
    opts_.BizEnabled = true;
    opts_.BizPath = dir_ + "/biz/records.json";
    auto defs = allDefinitions(opts_);
    ASSERT_TRUE(defs.has_value()) << defs.error().Message();
    auto registry = NewRegistry(NewMemoryRepo(), nullptr);
    for (Def& d : *defs) {
      // Keeps the bare handler for seeding; calling it directly skips the executor and so the 1 ms
      // limit set below.
      if (d.Tool.Name == "biz.add") add_ = d.Handler;
      // What an administrator can set: the shortest limit there is.
      d.Tool.TimeoutMs = 1;
      // Registers the handler wrapped by calls_, not the bare one, so that TearDown can wait
      // through calls_ for work that outlives its limit.
      auto made =
          registry->EnsureBuiltin(Context::Background(), calls_.Counted(d.Handler), true, d.Tool);
      ASSERT_TRUE(made.has_value()) << made.error().Message();
    }
    // Holds the permissions the tools under test need, so that a refused permission is not what
    // makes a call fail.
    const Permission all = PermRead | PermWrite | PermExecute | PermDelete | PermSystem;
    exec_ = std::make_shared<Executor>(registry, NewGrantStore(Policy{all, true, true}), nullptr,
                                       nullptr, 10s, 1, log::NewCaptureLogger().logger);
  }
  // The order matters: the executor goes first, then the threads are awaited, and only then is the
  // directory removed. Removing it earlier could let a handler still running write into a tree
  // being deleted.
  void TearDown() override {
    exec_.reset();
    calls_.AwaitThreadsGone();
    fs::remove_all(dir_);
  }

  // The customers in the records file on disk, by name.
  std::map<std::string, json> customersOnDisk() const {
    std::map<std::string, json> out;
    auto text = fsutil::ReadFileIfExists(opts_.BizPath);
    // EXPECT and an early return stand in for ASSERT, which cannot be used in a function that
    // returns a value.
    EXPECT_TRUE(text.has_value()) << text.error().Message();
    // A records file that does not exist yet is no error: it reads as no customers, as does a file
    // without that collection.
    if (!text || !*text) return out;
    auto data = decodeBizData(**text);
    EXPECT_TRUE(data.has_value()) << data.error().Message();
    if (!data) return out;
    auto it = data->find("customers");
    if (it == data->end()) return out;
    // Keyed by name, which works because each test gives its customers distinct names; emplace
    // would keep only the first of two equal ones.
    for (const json& c : *it->second) out.emplace(c.at("name").get<std::string>(), c);
    return out;
  }

  // Customers stored as a person confirming a form would, with no limit to meet.
  std::vector<std::string> seedCustomers(const std::string& prefix) {
    std::vector<std::string> ids;
    for (int i = 0; i < kCalls; ++i) {
      auto out = add_(Context::Background(), Tool{},
                      {{"collection", "customers"},
                       {"data", {{"name", prefix + std::to_string(i)}}},
                       {"confirmed", true}});
      EXPECT_TRUE(out.has_value()) << out.error().Message();
      // A failed add still pushes an empty id, so ids keeps kCalls entries and ids[i] stays the
      // customer numbered i.
      ids.push_back(out ? (*out)["record"]["id"].get<std::string>() : "");
    }
    return ids;
  }

  std::string dir_;
  Options opts_;
  Handler add_;
  testing::CallsAtOnce calls_;
  std::shared_ptr<Executor> exec_;
};

// Runs three batches against one records file. Each comparison is an equality, so it fails both
// when a call told it failed has left a change and when a change told done is absent.
TEST_F(ToldAsItHappened, BusinessRecordsAddedUpdatedAndDeleted) {
  std::vector<json> adds;
  for (int i = 0; i < kCalls; ++i) {
    adds.push_back({{"collection", "customers"},
                    {"data", {{"name", "yeni " + std::to_string(i)}}},
                    {"confirmed", true}});
  }
  const std::vector<bool> added = calls_.Run(*exec_, "biz.add", adds);
  // The adds take the records' lock in turn and each writes the file: most wait past 1 ms.
  EXPECT_NE(std::count(added.begin(), added.end(), false), 0) << "no call timed out";
  auto stored = customersOnDisk();
  for (int i = 0; i < kCalls; ++i) {
    EXPECT_EQ(stored.contains("yeni " + std::to_string(i)), added[i]) << "biz.add " << i;
  }

  // The updates and deletes need records that surely exist, and the adds above may have timed out,
  // so fresh customers are seeded under another prefix.
  const std::vector<std::string> ids = seedCustomers("eski ");
  std::vector<json> updates;
  for (int i = 0; i < kCalls; ++i) {
    // Seeded customers have only a name given, so the presence of a phone afterwards shows that
    // this update was applied.
    updates.push_back({{"collection", "customers"},
                       {"ref", ids[i]},
                       {"changes", {{"phone", "0555 000 00 " + std::to_string(10 + i)}}}});
  }
  const std::vector<bool> updated = calls_.Run(*exec_, "biz.update", updates);
  stored = customersOnDisk();
  for (int i = 0; i < kCalls; ++i) {
    // at() throws if the customer is gone, so an update that loses a record fails the test as
    // well.
    const json& c = stored.at("eski " + std::to_string(i));
    EXPECT_EQ(c.contains("phone"), updated[i]) << "biz.update " << i;
  }

  // Aims at all the seeded customers, whether or not their update went through.
  std::vector<json> deletes;
  for (int i = 0; i < kCalls; ++i) {
    deletes.push_back({{"collection", "customers"}, {"ref", ids[i]}, {"confirmed", true}});
  }
  const std::vector<bool> deleted = calls_.Run(*exec_, "biz.delete", deletes);
  stored = customersOnDisk();
  for (int i = 0; i < kCalls; ++i) {
    // The sense is reversed here: a delete told done means that the name is absent.
    EXPECT_EQ(stored.contains("eski " + std::to_string(i)), !deleted[i])
        << "biz.delete " << i;
  }
}

TEST_F(ToldAsItHappened, FilesWrittenAndDeleted) {
  // About as large as a call's input may be.
  const std::string content(60000, 'x');
  std::vector<json> writes;
  for (int i = 0; i < kCalls; ++i) {
    writes.push_back({{"path", "yeni/" + std::to_string(i) + ".txt"}, {"content", content}});
  }
  const std::vector<bool> written = calls_.Run(*exec_, "fs.write_text", writes);
  for (int i = 0; i < kCalls; ++i) {
    const fs::path p = opts_.FSRoot + "/yeni/" + std::to_string(i) + ".txt";
    EXPECT_EQ(fs::exists(p), written[i]) << "fs.write_text " << i;
    // A file that exists must hold all 60000 bytes; a partly written one fails even if its call
    // was told done.
    if (fs::exists(p)) {
      EXPECT_EQ(fs::file_size(p), content.size()) << p;
    }
  }

  std::vector<json> deletes;
  for (int i = 0; i < kCalls; ++i) {
    const std::string dir = opts_.FSRoot + "/eski/" + std::to_string(i);
    fs::create_directories(dir);
    // Filling each directory with 64 files makes a recursive delete many steps long, which gives
    // the 1 ms limit a chance to pass while one is under way.
    for (int f = 0; f < 64; ++f) std::ofstream(dir + "/" + std::to_string(f)) << "x";
    deletes.push_back({{"path", "eski/" + std::to_string(i)}, {"recursive", true}});
  }
  const std::vector<bool> deleted = calls_.Run(*exec_, "fs.delete", deletes);
  for (int i = 0; i < kCalls; ++i) {
    const fs::path p = opts_.FSRoot + "/eski/" + std::to_string(i);
    EXPECT_EQ(fs::exists(p), !deleted[i]) << "fs.delete " << i;
  }
}

}  // namespace
}  // namespace kuvo::tool::builtin
