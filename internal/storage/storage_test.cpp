#include "internal/storage/storage.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <future>
#include <map>
#include <thread>

#include "internal/storage/readback.hpp"
#include "pkg/limits/limits.hpp"
#include "testing/eventually.hpp"
#include "testing/mongo_fault_proxy.hpp"
#include "testing/mongo_server.hpp"

namespace kuvo::storage {
namespace {

using namespace std::chrono_literals;

// name -> the index's keys and options as the server reports them.
std::map<std::string, nlohmann::json> indexesOf(DB& db, const std::string& coll) {
  std::map<std::string, nlohmann::json> out;
  (void)db.WithClient([&](mongoc_client_t* c) {
    mongoc_collection_t* col = mongoc_client_get_collection(c, db.Name().c_str(), coll.c_str());
    mongoc_cursor_t* cur = mongoc_collection_find_indexes_with_opts(col, nullptr);
    const bson_t* d = nullptr;
    while (mongoc_cursor_next(cur, &d)) {
      Doc copy(d);
      View v = copy.Read();
      nlohmann::json j = nlohmann::json::object();
      j["key"] = v.Json("key");
      if (v.Has("unique")) j["unique"] = v.Bool("unique");
      if (v.Has("expireAfterSeconds")) j["expireAfterSeconds"] = v.Int("expireAfterSeconds");
      out[v.Str("name")] = j;
    }
    mongoc_cursor_destroy(cur);
    mongoc_collection_destroy(col);
    return Error();
  });
  return out;
}

TEST(Connect, RefusesEmptySettingsWithoutTouchingTheNetwork) {
  auto r = Connect(Context::Background(), "", "db", 1s, 1s);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "storage: boş MongoDB URI");
  r = Connect(Context::Background(), "mongodb://127.0.0.1:1", "", 1s, 1s);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "storage: boş veritabanı adı");
}

TEST(Connect, UnreachableServerFailsWithinItsTimeout) {
  auto started = std::chrono::steady_clock::now();
  auto r = Connect(Context::Background(), "mongodb://127.0.0.1:1", "db", 300ms, 300ms);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Message().starts_with("storage: sunucuya ulaşılamadı: "))
      << r.error().Message();
  // Generous: the point is that the configured time-out, not a driver default of 30 s, applies.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);
}

TEST(Connect, CreatesEveryNamedIndexAndASecondConnectChangesNothing) {
  const std::string name = testing::FreshDatabase();
  auto db = Connect(Context::Background(), testing::MongoURI(), name, 10s, 10s);
  ASSERT_TRUE(db) << db.error().Message();
  std::map<std::string, std::map<std::string, nlohmann::json>> first;
  for (const auto& [coll, specs] : ConnectIndexes()) {
    auto got = indexesOf(**db, coll);
    for (const auto& s : specs) {
      ASSERT_TRUE(got.contains(s.name)) << coll << " " << s.name;
      nlohmann::json keys = nlohmann::json::object();
      for (const auto& [k, dir] : s.keys) keys[k] = dir;
      EXPECT_EQ(got[s.name]["key"], keys) << s.name;
      EXPECT_EQ(got[s.name].value("unique", false), s.unique) << s.name;
    }
    first[coll] = got;
  }
  EXPECT_EQ(indexesOf(**db, "notifications")["notify_ttl"]["expireAfterSeconds"], 0);
  (void)(*db)->Close(Context::Background());

  auto again = Connect(Context::Background(), testing::MongoURI(), name, 10s, 10s);
  ASSERT_TRUE(again) << again.error().Message();
  for (const auto& [coll, specs] : ConnectIndexes()) EXPECT_EQ(indexesOf(**again, coll), first[coll]);
}

TEST(Connect, ConflictingIndexFailsTheConnect) {
  struct Case {
    std::string what;
    IndexSpec existing;
  };
  // MongoDB refuses every redefinition of an index; the test server refuses only a change of
  // options, so that is the conflict shown here.
  const Case cases[] = {
      {"same keys, other options", {"user_updated", {{"userId", 1}, {"updatedAt", -1}}, true}},
  };
  for (const auto& c : cases) {
    const std::string name = testing::FreshDatabase();
    {
      auto db = Connect(Context::Background(), testing::MongoURI(), name, 10s, 10s);
      ASSERT_TRUE(db) << db.error().Message();
      ASSERT_FALSE((*db)->WithClient([&](mongoc_client_t* cl) {
        mongoc_database_t* d = mongoc_client_get_database(cl, name.c_str());
        bson_error_t e;
        bool ok = mongoc_database_drop_with_opts(d, nullptr, &e);
        mongoc_database_destroy(d);
        return ok ? Error() : errors::New(e.message);
      }));
      Error made = (*db)->Coll("conversations").CreateIndexes(Context::Background(), {c.existing.ToDoc()});
      ASSERT_FALSE(made) << c.what << ": " << made.Message();
    }
    auto r = Connect(Context::Background(), testing::MongoURI(), name, 10s, 10s);
    ASSERT_FALSE(r) << c.what;
    EXPECT_TRUE(r.error().Message().starts_with("storage: index kurulamadı: ")) << r.error().Message();
  }
}

TEST(Collection, DuplicateKeyIsRecognised) {
  auto db = Connect(Context::Background(), testing::MongoURI(), testing::FreshDatabase(), 10s, 10s);
  ASSERT_TRUE(db) << db.error().Message();
  auto c = (*db)->Coll("skills");
  Doc a;
  a.Str("_id", "1").Str("name", "x");
  Doc b;
  b.Str("_id", "2").Str("name", "x");
  ASSERT_FALSE(c.InsertOne(Context::Background(), a));
  Error err = c.InsertOne(Context::Background(), b);
  EXPECT_TRUE(IsDuplicateKey(err)) << err.Message();
  EXPECT_FALSE(IsDuplicateKey(errors::New("other")));
}

TEST(Collection, FindOneAndUpdateGivesTheDocumentBeforeOrAfter) {
  auto db = Connect(Context::Background(), testing::MongoURI(), testing::FreshDatabase(), 10s, 10s);
  ASSERT_TRUE(db) << db.error().Message();
  auto c = (*db)->Coll("things");
  const Context ctx = Context::Background();
  ASSERT_FALSE(c.InsertOne(ctx, std::move(Doc().Str("_id", "a").Int("n", 1))));
  auto inc = [] { return std::move(Doc().Sub("$inc", std::move(Doc().Int("n", 1)))); };
  struct Case {
    bool return_new;
    std::int64_t want;
  };
  for (const Case& k : {Case{false, 1}, Case{true, 3}}) {
    auto got = c.FindOneAndUpdate(ctx, std::move(Doc().Str("_id", "a")), inc(), k.return_new);
    ASSERT_TRUE(got && *got) << k.return_new;
    EXPECT_EQ((*got)->Read().Int("n"), k.want) << k.return_new;
  }
  auto none = c.FindOneAndUpdate(ctx, std::move(Doc().Str("_id", "zz")), inc(), true);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none) << "no match is no document, not an error";
  EXPECT_EQ(c.Count(ctx, Doc()).value(), 1) << "nothing is inserted";
}

TEST(Collection, AggregationsAndCommandsAnswerAsTheServerDoes) {
  auto db = Connect(Context::Background(), testing::MongoURI(), testing::FreshDatabase(), 10s, 10s);
  ASSERT_TRUE(db) << db.error().Message();
  const Context ctx = Context::Background();
  auto c = (*db)->Coll("knowledge_chunks").WithoutConcerns();
  std::vector<Doc> docs;
  for (int i : {3, 1, 2}) docs.push_back(std::move(Doc().Int("_id", i).Floats("v", {0.5f, -2})));
  ASSERT_FALSE(c.InsertMany(ctx, docs));

  Doc pipeline = Doc::Array();
  pipeline.Push(Doc().Sub("$match", Doc().Sub("_id", Doc().Int("$gte", 2))));
  pipeline.Push(Doc().Sub("$sort", Doc().Int32("_id", 1)));
  auto got = c.Aggregate(ctx, pipeline);
  ASSERT_TRUE(got) << got.error().Message();
  ASSERT_EQ(got->size(), 2u);
  EXPECT_EQ((*got)[0].Read().Int("_id"), 2);
  EXPECT_EQ((*got)[1].Read().Floats("v"), (std::vector<float>{0.5f, -2}));

  auto n = c.Command(ctx, Doc().Str("count", "knowledge_chunks"));
  ASSERT_TRUE(n) << n.error().Message();
  EXPECT_EQ(n->Read().Int("n"), 3);

  auto refused = c.Command(ctx, Doc().Int32("noSuchCommand", 1));
  ASSERT_FALSE(refused);
  const auto* e = errors::As<DBError>(refused.error());
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->code, 59u) << refused.error().Message();
  EXPECT_EQ(e->codeName, "CommandNotFound");
}

TEST(QuoteMeta, EscapesEveryMetacharacterAndNothingElse) {
  EXPECT_EQ(QuoteMeta(R"(\.+*?()[]{}^$|)"), R"(\\\.\+\*\?\(\)\[\]\{\}\^\$\|)");
  EXPECT_EQ(QuoteMeta("Haftalık rapor - #1"), "Haftalık rapor - #1");
}

TEST(Collection, ContainsIgnoringCaseMatchesEveryMetacharacterLiterally) {
  auto db = Connect(Context::Background(), testing::MongoURI(), testing::FreshDatabase(), 10s, 10s);
  ASSERT_TRUE(db) << db.error().Message();
  auto c = (*db)->Coll("texts");
  const Context ctx = Context::Background();
  const std::string meta = "\\.+*?()[]{}^$|";
  int id = 0;
  for (const std::string& t : {std::string("AXB"), std::string("ab"), std::string("aab")}) {
    ASSERT_FALSE(c.InsertOne(ctx, Doc().Int("_id", id++).Str("t", t)));
  }
  for (char m : meta) {
    ASSERT_FALSE(c.InsertOne(ctx, Doc().Int("_id", id++).Str("t", std::string("A") + m + "B")));
  }
  for (char m : meta) {
    const std::string q = std::string("a") + m + "b";
    auto found = c.Find(ctx, Doc().ContainsIgnoringCase("t", q), {});
    ASSERT_TRUE(found) << q;
    ASSERT_EQ(found->size(), 1u) << q;
    EXPECT_EQ((*found)[0].Read().Str("t"), std::string("A") + m + "B");
  }
}

// FindEach hands the documents over as the server sends them, batch by batch: with the next
// batch cut off, exactly one batch has arrived.
TEST(Collection, FindEachReadsBatchByBatch) {
  testing::MongoFaultProxy proxy;
  auto db = Connect(Context::Background(), proxy.URI(), testing::FreshDatabase(), 10s, 10s);
  ASSERT_TRUE(db) << db.error().Message();
  auto c = (*db)->Coll("rows");
  const Context ctx = Context::Background();
  std::vector<Doc> rows;
  for (int i = 0; i < 250; ++i) rows.push_back(std::move(Doc().Int("_id", i)));
  ASSERT_FALSE(c.InsertMany(ctx, rows));
  FindOpts opts;
  opts.sort = std::move(Doc().Int32("_id", 1));
  opts.batch_size = 40;

  std::vector<std::int64_t> seen;
  auto all = c.FindEach(ctx, Doc(), opts, [&](const View& v) {
    seen.push_back(v.Int("_id"));
    return true;
  });
  ASSERT_TRUE(all) << all.error().err.Message();
  ASSERT_EQ(seen.size(), 250u);
  EXPECT_EQ(seen.back(), 249);

  seen.clear();
  auto stopped = c.FindEach(ctx, Doc(), opts, [&](const View& v) {
    seen.push_back(v.Int("_id"));
    return seen.size() < 120;
  });
  EXPECT_TRUE(stopped);
  EXPECT_EQ(seen.size(), 120u);

  seen.clear();
  proxy.CutAt("getMore", /*stay_down=*/false);
  auto cut = c.FindEach(ctx, Doc(), opts, [&](const View& v) {
    seen.push_back(v.Int("_id"));
    return true;
  });
  ASSERT_FALSE(cut);
  EXPECT_TRUE(cut.error().reading);
  EXPECT_EQ(seen.size(), 40u);
}

TEST(Collection, ClosedDatabaseFailsPlainly) {
  auto db = Connect(Context::Background(), testing::MongoURI(), testing::FreshDatabase(), 10s, 10s);
  ASSERT_TRUE(db) << db.error().Message();
  auto c = (*db)->Coll("skills");
  EXPECT_FALSE((*db)->Close(Context::Background()));
  EXPECT_TRUE(errors::Is(c.InsertOne(Context::Background(), Doc()), ErrClosed));
}

TEST(RedactURI, MasksPasswordsAndSecretOptions) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"mongodb://localhost:27017", "mongodb://localhost:27017"},
      {"mongodb://u:p%40ss@db1:27017,db2:27018/app", "mongodb://u:***@db1:27017,db2:27018/app"},
      {"mongodb://u@h:1", "mongodb://u@h:1"},
      {"mongodb://h:1/?authMechanism=MONGODB-AWS&authMechanismProperties=AWS_SESSION_TOKEN:tok",
       "mongodb://h:1/?authmechanism=MONGODB-AWS&authmechanismproperties=***"},
      {"mongodb://h:1/?tls=true&tlsCertificateKeyFilePassword=secret",
       "mongodb://h:1/?tls=true&tlscertificatekeyfilepassword=***"},
      {"mongodb://user:pa@ss@host", "mongodb://***"},
      {"not a uri with:secret@x", "***"},
  };
  for (const auto& c : cases) {
    std::string got = RedactURI(c.in);
    EXPECT_EQ(got, c.want) << c.in;
    EXPECT_EQ(got.find("secret"), std::string::npos);
    EXPECT_EQ(got.find("tok"), std::string::npos);
  }
}

TEST(Connect, DriverErrorsNeverCarryThePassword) {
  auto r = Connect(Context::Background(), "mongodb://u:hunter2@127.0.0.1:1/?connectTimeoutMS=x",
                   "db", 200ms, 200ms);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message().find("hunter2"), std::string::npos) << r.error().Message();
}

// A loopback port in one of three states, held for the life of the value: nothing listens
// (connections are refused), something accepts, or something listens whose queue is full, so
// that a new connection is never answered at all.
class Port {
 public:
  enum Kind { kRefusing, kAccepting, kSilent };
  explicit Port(Kind kind) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    if (kind == kRefusing) return;  // bound, never listening: the kernel refuses
    EXPECT_EQ(::listen(fd_, kind == kSilent ? 0 : 16), 0);
    if (kind == kSilent) {
      // A backlog of 0 holds one finished connection; further handshakes go unanswered.
      filler_ = ::socket(AF_INET, SOCK_STREAM, 0);
      EXPECT_EQ(::connect(filler_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    }
  }
  ~Port() {
    if (filler_ >= 0) ::close(filler_);
    ::close(fd_);
  }
  std::uint16_t Number() const { return port_; }
  HostPort Host() const { return HostPort{"127.0.0.1", port_}; }

 private:
  int fd_ = -1;
  int filler_ = -1;
  std::uint16_t port_ = 0;
};

TEST(ProbeHosts, RefusalOnEveryAddressIsFinalAtOnceAndSilenceWaitsForTheTimeout) {
  Port refusing(Port::kRefusing), refusing2(Port::kRefusing), accepting(Port::kAccepting),
      silent(Port::kSilent);
  struct Case {
    std::string name;
    std::vector<HostPort> hosts;
    std::string want;  // part of the error; empty: no error
    bool unavailable;
  };
  const std::string refused = "127.0.0.1:" + std::to_string(refusing.Number()) +
                              ": bağlantı reddedildi";
  const Case cases[] = {
      {"one refusing", {refusing.Host()}, refused, true},
      {"two refusing",
       {refusing.Host(), refusing2.Host()},
       refused + "; 127.0.0.1:" + std::to_string(refusing2.Number()) + ": bağlantı reddedildi",
       true},
      {"a name with refusing addresses", {HostPort{"localhost", refusing.Number()}},
       "localhost:" + std::to_string(refusing.Number()) + ": ", true},
      {"accepting", {accepting.Host()}, "", false},
      {"refusing and accepting", {refusing.Host(), accepting.Host()}, "", false},
      {"silent", {silent.Host()}, "300ms içinde bağlantı kurulamadı", false},
      {"refusing and silent", {refusing.Host(), silent.Host()}, "içinde bağlantı kurulamadı",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Error err = ProbeHosts(Context::Background(), c.hosts, 300ms);
    if (c.want.empty()) {
      EXPECT_FALSE(err) << err.Message();
      continue;
    }
    ASSERT_TRUE(err);
    EXPECT_NE(err.Message().find(c.want), std::string::npos) << err.Message();
    EXPECT_EQ(errors::Is(err, ErrUnavailable), c.unavailable) << err.Message();
  }
}

TEST(ProbeHosts, EndsWithTheContext) {
  Port silent(Port::kSilent);
  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  Error err = ProbeHosts(ctx, {silent.Host()}, 60s);
  EXPECT_TRUE(errors::Is(err, ErrCanceled)) << err.Message();
}

// A port that refuses fails the connect at once by its refusal, although the time-outs are a
// minute; an address that does not answer is given the whole connect time-out.
TEST(Connect, RefusedAddressFailsAtOnceAndSilentOneAfterItsTimeout) {
  Port refusing(Port::kRefusing), silent(Port::kSilent);
  struct Case {
    const Port& port;
    std::chrono::milliseconds timeout;
    std::string why;
  };
  const Case cases[] = {
      {refusing, 60s, "bağlantı reddedildi"},
      {silent, 300ms, "300ms içinde bağlantı kurulamadı"},
  };
  for (const Case& c : cases) {
    const std::string addr = "127.0.0.1:" + std::to_string(c.port.Number());
    auto r = Connect(Context::Background(), "mongodb://" + addr, "db", c.timeout, c.timeout);
    ASSERT_FALSE(r) << addr;
    EXPECT_EQ(r.error().Message(), "storage: sunucuya ulaşılamadı: " + addr + ": " + c.why);
  }
}

// A database that went away mid-run: the operations fail with ErrUnavailable as their cause;
// a refusal by a server that answers does not. Each of them, and a call on a closed connection,
// is known for a failure of the store (Failed), which callers tell in the house's words; an
// error of another kind is not.
TEST(Collection, UnreachableDatabaseIsUnavailable) {
  testing::MongoFaultProxy proxy;
  auto db = Connect(Context::Background(), proxy.URI(), testing::FreshDatabase(), 2s, 2s);
  ASSERT_TRUE(db) << db.error().Message();
  auto c = (*db)->Coll("skills");
  const Context ctx = Context::Background();
  ASSERT_FALSE(c.InsertOne(ctx, Doc().Str("_id", "1").Str("name", "x")));
  Error dup = c.InsertOne(ctx, Doc().Str("_id", "1").Str("name", "x"));
  ASSERT_TRUE(dup);
  EXPECT_FALSE(errors::Is(dup, ErrUnavailable)) << dup.Message();

  proxy.CutAt("find", /*stay_down=*/true);
  auto found = c.Find(ctx, Doc(), {});
  ASSERT_FALSE(found);
  EXPECT_TRUE(errors::Is(found.error().err, ErrUnavailable)) << found.error().err.Message();
  // Later operations find no server at all.
  Error later = c.InsertOne(ctx, Doc().Str("_id", "2").Str("name", "y"));
  EXPECT_TRUE(errors::Is(later, ErrUnavailable)) << later.Message();
  auto cmd = c.Command(ctx, Doc().Str("count", "skills"));
  ASSERT_FALSE(cmd);
  EXPECT_TRUE(errors::Is(cmd.error(), ErrUnavailable)) << cmd.error().Message();

  EXPECT_FALSE((*db)->Close(ctx));
  const Error closed = c.InsertOne(ctx, Doc().Str("_id", "3").Str("name", "z"));
  for (const Error& err : {dup, found.error().err, later, cmd.error(), closed}) {
    EXPECT_TRUE(Failed(err)) << err.Message();
  }
  EXPECT_FALSE(Failed(errors::New("başka bir hata")));
}


// A database that keeps its connections open but answers nothing: every kind of call ends
// with ErrUnavailable within a few store time-outs, not after the driver's five minutes.
TEST(Collection, SilentDatabaseEndsEachCallWithinTheStoreTimeout) {
  testing::MongoFaultProxy proxy;
  auto db = Connect(Context::Background(), proxy.URI(), testing::FreshDatabase(), 1s, 1s);
  ASSERT_TRUE(db) << db.error().Message();
  auto c = (*db)->Coll("rows");
  const Context ctx = Context::Background();
  ASSERT_FALSE(c.InsertOne(ctx, Doc().Int("_id", 1)));

  proxy.Stall(true);
  struct Case {
    std::string name;
    std::function<Error()> call;
  };
  const Case cases[] = {
      {"find", [&] {
         auto r = c.Find(ctx, Doc(), {});
         return r ? Error() : r.error().err;
       }},
      {"insert", [&] { return c.InsertOne(ctx, Doc().Int("_id", 2)); }},
      {"delete many", [&] {
         auto r = c.DeleteMany(ctx, Doc().Int("_id", 1));
         return r ? Error() : r.error();
       }},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    const auto started = std::chrono::steady_clock::now();
    Error err = k.call();
    ASSERT_TRUE(err);
    EXPECT_TRUE(errors::Is(err, ErrUnavailable)) << err.Message();
    // Generous: the point is the store's second, not the driver's default of 300 s.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);
  }
}


// The fault proxy's lost replies: the insert reaches the database but its caller hears only a
// broken connection, which is what the stores must settle by reading back.
TEST(Collection, ALostReplyLeavesTheWriteDoneAndTheCallerInTheDark) {
  testing::MongoFaultProxy proxy;
  auto db = Connect(Context::Background(), proxy.URI(), testing::FreshDatabase(), 2s, 2s);
  ASSERT_TRUE(db) << db.error().Message();
  auto c = (*db)->Coll("rows");
  auto other = (*db)->Coll("others");
  const Context ctx = Context::Background();
  ASSERT_FALSE(c.InsertOne(ctx, Doc().Int("_id", 1)));

  proxy.LoseReplies("insert", /*times=*/1, /*collection=*/"rows");
  ASSERT_FALSE(other.InsertOne(ctx, Doc().Int("_id", 1)));  // another collection passes
  Error lost = c.InsertOne(ctx, Doc().Int("_id", 2));
  EXPECT_EQ(proxy.Lost(), 1);
  EXPECT_TRUE(errors::Is(lost, ErrUnavailable)) << (lost ? lost.Message() : "no error");
  // A cut that came at once says nothing of the next call: the read-back goes to the database.
  EXPECT_TRUE((*db)->Answering());
  auto found = c.Find(ctx, Doc().Int("_id", 2), {});
  ASSERT_TRUE(found) << found.error().err.Message();
  EXPECT_EQ(found->size(), 1u);
  ASSERT_FALSE(c.InsertOne(ctx, Doc().Int("_id", 3)));  // later writes are answered again
}

// A call ends by its caller's deadline whatever the database does: a silent database costs it
// what was left of its time, not the driver's whole wait for a reply and a quick look after it.
// Cut short by its caller, it says nothing of the database. A call whose time is up before it
// is sent is not sent, and fails as one the database did not answer in time.
TEST(Collection, ACallEndsByItsCallersDeadlineWhateverTheDatabaseDoes) {
  testing::MongoFaultProxy proxy;
  auto db = Connect(Context::Background(), proxy.URI(), testing::FreshDatabase(), 4s, 4s);
  ASSERT_TRUE(db) << db.error().Message();
  auto c = (*db)->Coll("rows");
  ASSERT_FALSE(c.InsertOne(Context::Background(), Doc().Int("_id", 1)));

  proxy.Stall(true);
  struct Case {
    std::string name;
    std::function<Error(const Context&)> call;
  };
  const Case cases[] = {
      {"find", [&](const Context& ctx) {
         auto r = c.Find(ctx, Doc(), {});
         return r ? Error() : r.error().err;
       }},
      {"insert", [&](const Context& ctx) { return c.InsertOne(ctx, Doc().Int("_id", 2)); }},
      {"count", [&](const Context& ctx) {
         auto r = c.Count(ctx, Doc());
         return r ? Error() : r.error();
       }},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    auto [ctx, cancel] = WithTimeout(Context::Background(), 300ms);
    const auto started = std::chrono::steady_clock::now();
    Error err = k.call(ctx);
    const auto took = std::chrono::steady_clock::now() - started;
    cancel();
    ASSERT_TRUE(err);
    EXPECT_TRUE(errors::Is(err, ErrUnavailable)) << err.Message();
    // Wide: the driver alone waits 2 s for the reply, and the look up to 1 s after it.
    EXPECT_LT(took, 1500ms);
  }
  EXPECT_TRUE((*db)->Answering());

  auto [spent, cancel] = WithTimeout(Context::Background(), 1ms);
  ASSERT_TRUE(spent.WaitFor(1s));
  Error late = c.InsertOne(spent, Doc().Int("_id", 3));
  cancel();
  EXPECT_TRUE(errors::Is(late, ErrNoTime)) << (late ? late.Message() : "stored");
  EXPECT_FALSE(errors::Is(late, ErrDeadlineExceeded));
  proxy.Stall(false);
}

// Which failed writes may still land: only one whose command went out and whose answer never
// came. One refused before it was sent, or answered by the database, cannot land any more; one
// that never left is known not to have landed at all.
TEST(Collection, AWriteTellsWhetherItMayStillLand) {
  testing::MongoFaultProxy proxy;
  auto db = Connect(Context::Background(), proxy.URI(), testing::FreshDatabase(), 2s, 2s);
  ASSERT_TRUE(db) << db.error().Message();
  (*db)->SetLogger(log::NewCaptureLogger().logger);
  auto c = (*db)->Coll("rows");
  const Context ctx = Context::Background();
  ASSERT_FALSE(c.InsertOne(ctx, Doc().Int("_id", 1)));

  Error dup = c.InsertOne(ctx, Doc().Int("_id", 1));
  ASSERT_TRUE(IsDuplicateKey(dup)) << (dup ? dup.Message() : "stored");
  EXPECT_FALSE(MayLand(dup));

  proxy.LoseReplies("insert", 1, "rows");
  Error lost = c.InsertOne(ctx, Doc().Int("_id", 2));
  ASSERT_TRUE(errors::Is(lost, ErrUnavailable)) << (lost ? lost.Message() : "stored");
  EXPECT_TRUE(MayLand(lost)) << lost.Message();

  // Held on its way past the driver's wait for the reply, then carried out.
  proxy.Delay("insert", 1500ms, "rows");
  Error late = c.InsertOne(ctx, Doc().Int("_id", 3));
  ASSERT_TRUE(errors::Is(late, ErrUnavailable)) << (late ? late.Message() : "stored");
  EXPECT_TRUE(MayLand(late)) << late.Message();
  ASSERT_TRUE(testing::Eventually([&] {
    auto n = c.Count(ctx, Doc().Int("_id", 3));
    return n && *n == 1;
  }));
  proxy.Delay("insert", 0ms);

  // The database gone: nothing reaches it.
  proxy.CutAt("find", /*stay_down=*/true);
  (void)c.Find(ctx, Doc(), {});
  Error refused = c.InsertOne(ctx, Doc().Int("_id", 4));
  ASSERT_TRUE(errors::Is(refused, ErrUnavailable)) << (refused ? refused.Message() : "stored");
  EXPECT_FALSE(MayLand(refused)) << refused.Message();
  EXPECT_TRUE(NotSent(refused)) << refused.Message();
  EXPECT_FALSE(NotSent(lost)) << lost.Message();
  EXPECT_FALSE(NotSent(late)) << late.Message();
  EXPECT_FALSE(NotSent(dup)) << dup.Message();
}

// A failed write is read back until it is found, told failed only when it was not found and can
// no longer land (or at once, unread, when it was never sent), and told unknown when the time
// runs out first.
TEST(Settle, AWriteIsToldFailedOnlyOnceItCanNoLongerLand) {
  const Error no_reply = errors::Wrap(ErrNoReply, "kayıt eklenemedi");
  const Error refused = errors::Wrap(ErrNotAnswering, "kayıt eklenemedi");
  const Error answered = errors::New("kayıt eklenemedi: E11000 duplicate key");
  const Error read_failed = errors::Wrap(ErrUnavailable, "kayıt okunamadı");
  struct Case {
    std::string name;
    Error write;
    // What each read answers in turn; the last one again after them.
    std::vector<Result<bool>> reads;
    std::chrono::milliseconds window;
    std::string outcome;  // "saved", "failed", "unknown"
    int reads_made;       // at least, for "unknown"
  };
  const std::vector<Case> cases = {
      {"found at once", no_reply, {true}, 5s, "saved", 1},
      {"found once it landed", no_reply, {false, false, true}, 5s, "saved", 3},
      {"found once the reads answer", no_reply, {Fail(read_failed), true}, 5s, "saved", 2},
      {"never sent", refused, {true}, 5s, "failed", 0},
      {"refused by the database", answered, {false}, 5s, "failed", 1},
      {"not found while it may still land", no_reply, {false}, 300ms, "unknown", 2},
      {"never read", no_reply, {Fail(read_failed)}, 300ms, "unknown", 2},
      {"no time left", no_reply, {true}, 0ms, "unknown", 0},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    int asked = 0;
    Error got = Settle(Context::Background(), Context::Clock::now() + k.window, k.write,
                       [&](const Context& rctx) -> Result<bool> {
                         EXPECT_TRUE(rctx.Deadline().has_value());
                         const std::size_t at =
                             std::min<std::size_t>(asked++, k.reads.size() - 1);
                         return k.reads[at];
                       });
    if (k.outcome == "saved") {
      EXPECT_FALSE(got) << got.Message();
      EXPECT_EQ(asked, k.reads_made);
    } else if (k.outcome == "failed") {
      ASSERT_TRUE(got);
      EXPECT_TRUE(got.SameAs(k.write)) << got.Message();
      EXPECT_EQ(asked, k.reads_made);
    } else {
      ASSERT_TRUE(got);
      EXPECT_GE(asked, k.reads_made);
      EXPECT_TRUE(errors::Is(got, ErrOutcomeUnknown)) << got.Message();
      EXPECT_TRUE(errors::Is(got, ErrUnavailable)) << got.Message();
    }
  }
}

using Clock = std::chrono::steady_clock;

// A database that stopped answering costs one caller the store's time-out; later callers are
// refused at once instead of each waiting as long, until the probe finds it answering again.
TEST(Outage, SilentDatabaseRefusesLaterCallsAtOnceUntilItAnswersAgain) {
  testing::MongoFaultProxy proxy;
  auto db = Connect(Context::Background(), proxy.URI(), testing::FreshDatabase(), 2s, 2s);
  ASSERT_TRUE(db) << db.error().Message();
  auto logs = log::NewCaptureLogger();
  (*db)->SetLogger(logs.logger);
  auto c = (*db)->Coll("rows");
  const Context ctx = Context::Background();
  ASSERT_FALSE(c.InsertOne(ctx, Doc().Int("_id", 1)));

  proxy.Stall(true);
  Error first = c.InsertOne(ctx, Doc().Int("_id", 2));
  EXPECT_TRUE(errors::Is(first, ErrUnavailable)) << first.Message();
  EXPECT_FALSE((*db)->Answering());
  EXPECT_TRUE(logs.sink->Contains("MongoDB yanıt vermiyor")) << logs.sink->Text();

  const auto asked = Clock::now();
  auto later = c.Find(ctx, Doc(), {});
  // The driver alone waits a second on the socket before it gives up.
  EXPECT_LT(Clock::now() - asked, 500ms);
  ASSERT_FALSE(later);
  EXPECT_TRUE(errors::Is(later.error().err, ErrNotAnswering)) << later.error().err.Message();
  EXPECT_TRUE(errors::Is(later.error().err, ErrUnavailable));

  proxy.Stall(false);
  ASSERT_TRUE(testing::Eventually([&] { return (*db)->Answering(); }));
  EXPECT_FALSE(c.InsertOne(ctx, Doc().Int("_id", 3)));
  EXPECT_TRUE(logs.sink->Contains("MongoDB yeniden yanıt veriyor")) << logs.sink->Text();
  // Nothing was missing, so nothing is said to have been re-created.
  EXPECT_FALSE(logs.sink->Contains("yeniden kuruldu")) << logs.sink->Text();
  (void)(*db)->Close(ctx);
}

// A database silent for a moment comes back with all it had: calls go on as soon as its indexes
// are found in place, without the repairs, which put back only what an emptied database lost.
TEST(Outage, ADatabaseThatKeptItsIndexesIsServedWithoutTheRepairs) {
  testing::MongoFaultProxy proxy;
  auto db = Connect(Context::Background(), proxy.URI(), testing::FreshDatabase(), 2s, 2s);
  ASSERT_TRUE(db) << db.error().Message();
  std::atomic<int> repairs{0};
  (*db)->AfterOutage([&](const Context&) -> Result<std::vector<std::string>> {
    ++repairs;
    return std::vector<std::string>{};
  });
  auto c = (*db)->Coll("rows");
  const Context ctx = Context::Background();
  ASSERT_FALSE(c.InsertOne(ctx, Doc().Int("_id", 1)));

  proxy.Stall(true);
  Error tripped = c.InsertOne(ctx, Doc().Int("_id", 2));
  ASSERT_TRUE(errors::Is(tripped, ErrUnavailable)) << (tripped ? tripped.Message() : "stored");
  ASSERT_FALSE((*db)->Answering());
  proxy.Stall(false);
  ASSERT_TRUE(testing::Eventually([&] { return (*db)->Answering(); }));
  EXPECT_FALSE(c.InsertOne(ctx, Doc().Int("_id", 3)));
  EXPECT_EQ(repairs.load(), 0);
  (void)(*db)->Close(ctx);
}

// A caller waiting for a pooled connection while the only one is held by a silent call gives up
// when the wait leaves no room for the call itself to end within the store's time-out, or
// sooner when that call marks the database as not answering, instead of waiting for the
// connection and then waiting out a time-out of its own.
TEST(Outage, CallsWaitingForAConnectionEndWhenTheDatabaseIsFoundSilent) {
  testing::MongoFaultProxy proxy;
  auto db = Connect(Context::Background(), proxy.URI() + "/?maxPoolSize=1",
                    testing::FreshDatabase(), 4s, 4s);
  ASSERT_TRUE(db) << db.error().Message();
  auto c = (*db)->Coll("rows");
  const Context ctx = Context::Background();
  ASSERT_FALSE(c.InsertOne(ctx, Doc().Int("_id", 1)));

  proxy.Stall(true);
  std::thread holder([&] { (void)c.InsertOne(ctx, Doc().Int("_id", 2)); });
  std::this_thread::sleep_for(200ms);
  const auto asked = Clock::now();
  Error waited = c.InsertOne(ctx, Doc().Int("_id", 3));
  const auto took = Clock::now() - asked;
  holder.join();
  EXPECT_TRUE(errors::Is(waited, ErrBusy) || errors::Is(waited, ErrNotAnswering))
      << waited.Message();
  EXPECT_TRUE(errors::Is(waited, ErrUnavailable));
  // At most the rest of the holder's 2 s on the socket, not that and a wait of its own.
  EXPECT_LT(took, 3s);
  (void)(*db)->Close(ctx);
}

// The database comes back empty after an outage (dropped, replaced): the indexes of Connect and
// those kept by EnsureIndexes exist again and the repairs have run before any other call goes
// through, and the log names what was re-created.
TEST(Outage, AnEmptiedDatabaseGetsItsIndexesAndRepairsBackBeforeCallsGoOn) {
  testing::MongoFaultProxy proxy;
  const std::string name = testing::FreshDatabase();
  auto db = Connect(Context::Background(), proxy.URI(), name, 2s, 2s);
  ASSERT_TRUE(db) << db.error().Message();
  auto logs = log::NewCaptureLogger();
  (*db)->SetLogger(logs.logger);
  const Context ctx = Context::Background();
  auto users = (*db)->Coll("users");
  ASSERT_FALSE(users.EnsureIndexes(ctx, {IndexSpec{"", {{"username", 1}}, true}}));
  auto memories = (*db)->Coll("memories");
  auto seeds = (*db)->Coll("seeds");

  // The repair holds until the test has seen a call refused while it runs.
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::promise<std::vector<std::string>> seen_indexes;
  std::atomic<int> runs{0};
  (*db)->AfterOutage([&](const Context& rctx) -> Result<std::vector<std::string>> {
    if (runs++ == 0) {
      auto names = memories.IndexNames(rctx);
      seen_indexes.set_value(names ? *names : std::vector<std::string>{});
    }
    released.wait();
    if (Error err = seeds.InsertOne(rctx, Doc().Str("_id", "seed"))) return Fail(err);
    return std::vector<std::string>{"seed"};
  });

  proxy.Stall(true);
  Error tripped = memories.InsertOne(ctx, Doc().Str("_id", "m0"));
  ASSERT_TRUE(errors::Is(tripped, ErrUnavailable)) << (tripped ? tripped.Message() : "stored");
  ASSERT_FALSE((*db)->Answering());
  testing::DropDatabase(name);
  proxy.Stall(false);

  auto indexes = seen_indexes.get_future();
  ASSERT_EQ(indexes.wait_for(30s), std::future_status::ready);
  const auto names = indexes.get();
  EXPECT_NE(std::find(names.begin(), names.end(), "mem_user_hash_unique"), names.end());
  // While the repair runs, calls other than its own are still refused.
  Error early = memories.InsertOne(ctx, Doc().Str("_id", "m1").Str("userId", "u").Str("hash", "h"));
  EXPECT_TRUE(errors::Is(early, ErrNotAnswering)) << (early ? early.Message() : "stored");
  EXPECT_FALSE((*db)->Answering());
  release.set_value();
  ASSERT_TRUE(testing::Eventually([&] { return (*db)->Answering(); }));

  auto memory = [](const std::string& id) {
    return Doc().Str("_id", id).Str("userId", "u").Str("hash", "h");
  };
  ASSERT_FALSE(memories.InsertOne(ctx, memory("m2")));
  EXPECT_TRUE(IsDuplicateKey(memories.InsertOne(ctx, memory("m3"))));
  ASSERT_FALSE(users.InsertOne(ctx, Doc().Str("_id", "1").Str("username", "ali")));
  EXPECT_TRUE(IsDuplicateKey(users.InsertOne(ctx, Doc().Str("_id", "2").Str("username", "ali"))));
  auto seeded = seeds.FindOne(ctx, Doc().Str("_id", "seed"));
  ASSERT_TRUE(seeded);
  EXPECT_TRUE(seeded->has_value());

  const std::string text = logs.sink->Text();
  EXPECT_NE(text.find("eksikler yeniden kuruldu"), std::string::npos) << text;
  for (const char* item : {"memories.mem_user_hash_unique", "tools.tool_name_unique",
                           "notifications.notify_ttl", "users.username_1", "seed"}) {
    EXPECT_NE(text.find(item), std::string::npos) << item << "\n" << text;
  }
  (void)(*db)->Close(ctx);
}

// A query the database takes longer over than the socket wait fails for its caller only: the
// ping that follows is answered, so the others' calls still go to the database.
TEST(Outage, ASlowQueryOfADatabaseThatAnswersAPingFailsOnlyItsCaller) {
  testing::MongoFaultProxy proxy;
  auto db = Connect(Context::Background(), proxy.URI(), testing::FreshDatabase(), 2s, 2s);
  ASSERT_TRUE(db) << db.error().Message();
  auto logs = log::NewCaptureLogger();
  (*db)->SetLogger(logs.logger);
  auto slow = (*db)->Coll("rows");
  auto other = (*db)->Coll("others");
  const Context ctx = Context::Background();
  ASSERT_FALSE(slow.InsertOne(ctx, Doc().Int("_id", 1)));

  proxy.Delay("find", 3s, "rows");
  const int pings = proxy.Seen("ping");
  auto found = slow.Find(ctx, Doc(), {});
  ASSERT_FALSE(found);
  EXPECT_TRUE(errors::Is(found.error().err, ErrUnavailable)) << found.error().err.Message();
  EXPECT_GT(proxy.Seen("ping"), pings);
  EXPECT_TRUE((*db)->Answering());
  EXPECT_FALSE(logs.sink->Contains("MongoDB yanıt vermiyor")) << logs.sink->Text();
  Error err = other.InsertOne(ctx, Doc().Int("_id", 1));
  EXPECT_FALSE(err) << err.Message();
  auto listed = other.Find(ctx, Doc(), {});
  ASSERT_TRUE(listed) << listed.error().err.Message();
  EXPECT_EQ(listed->size(), 1u);
  proxy.Delay("find", 0ms);
  (void)(*db)->Close(ctx);
}

// A database that answers again just as a call gives up on it: the look that follows can be sent
// while it is still silent and go unanswered, while the calls sent after it have their replies.
// Those tell that it answers, so it is not marked as not answering.
TEST(Outage, ALookUnansweredWhileOthersHaveTheirRepliesMarksNothing) {
  testing::MongoFaultProxy proxy;
  auto db = Connect(Context::Background(), proxy.URI(), testing::FreshDatabase(), 2s, 2s);
  ASSERT_TRUE(db) << db.error().Message();
  auto logs = log::NewCaptureLogger();
  (*db)->SetLogger(logs.logger);
  auto lost = (*db)->Coll("rows");
  auto other = (*db)->Coll("others");
  const Context ctx = Context::Background();
  ASSERT_FALSE(lost.InsertOne(ctx, Doc().Int("_id", 1)));

  // The find's reply never comes, and the look's ping is answered only after the look gave up.
  proxy.HoldNext("find", "rows");
  proxy.Delay("ping", 2s);
  std::atomic<bool> done{false};
  std::atomic<int> stored{0};
  std::thread others([&] {
    for (int i = 0; !done; ++i) {
      if (!other.InsertOne(ctx, Doc().Int("_id", i))) ++stored;
      std::this_thread::sleep_for(5ms);
    }
  });
  auto found = lost.Find(ctx, Doc(), {});
  done = true;
  others.join();
  ASSERT_FALSE(found);
  EXPECT_TRUE(errors::Is(found.error().err, ErrUnavailable)) << found.error().err.Message();
  EXPECT_GT(stored.load(), 0);
  EXPECT_TRUE((*db)->Answering());
  EXPECT_FALSE(logs.sink->Contains("MongoDB yanıt vermiyor")) << logs.sink->Text();
  EXPECT_FALSE(other.InsertOne(ctx, Doc().Str("_id", "after")));
  proxy.Delay("ping", 0ms);
  (void)(*db)->Close(ctx);
}

// A read whose reply comes too late is sent once: the driver's retry would wait a second time,
// behind a second server selection, past the store's time-out.
TEST(Collection, AReadWhoseReplyComesTooLateIsSentOnce) {
  testing::MongoFaultProxy proxy;
  auto db = Connect(Context::Background(), proxy.URI(), testing::FreshDatabase(), 2s, 2s);
  ASSERT_TRUE(db) << db.error().Message();
  auto c = (*db)->Coll("rows");
  const Context ctx = Context::Background();
  ASSERT_FALSE(c.InsertOne(ctx, Doc().Int("_id", 1)));

  proxy.Delay("find", 1500ms, "rows");
  const int before = proxy.Seen("find");
  auto found = c.Find(ctx, Doc(), {});
  ASSERT_FALSE(found);
  EXPECT_TRUE(errors::Is(found.error().err, ErrUnavailable)) << found.error().err.Message();
  EXPECT_EQ(proxy.Seen("find") - before, 1);
  proxy.Delay("find", 0ms);
}

// Every query tells the database how long it may run: no longer than what is left of the
// caller's context, nor than the driver waits for the reply.
TEST(Collection, QueriesCarryAServerSideTimeLimitWithinWhatIsLeft) {
  testing::MongoFaultProxy proxy;
  auto db = Connect(Context::Background(), proxy.URI(), testing::FreshDatabase(), 4s, 4s);
  ASSERT_TRUE(db) << db.error().Message();
  auto c = (*db)->Coll("rows");
  ASSERT_FALSE(c.InsertOne(Context::Background(), Doc().Int("_id", 1)));
  auto limitOf = [&](const std::string& command) -> std::int64_t {
    const std::string last = proxy.Last(command);
    auto j = nlohmann::json::parse(last, nullptr, false);
    if (!j.is_object() || !j.contains("maxTimeMS")) return -1;
    return j["maxTimeMS"].get<std::int64_t>();
  };
  struct Case {
    std::string name;
    std::string command;
    std::function<bool(const Context&)> call;
  };
  const Case cases[] = {
      {"find", "find", [&](const Context& ctx) { return c.Find(ctx, Doc(), {}).has_value(); }},
      {"count", "aggregate",
       [&](const Context& ctx) { return c.Count(ctx, Doc()).has_value(); }},
      {"aggregate", "aggregate",
       [&](const Context& ctx) {
         return c.Aggregate(ctx, Doc::Array().Push(Doc().Sub("$match", Doc()))).has_value();
       }},
      {"find and modify", "findAndModify",
       [&](const Context& ctx) {
         return c.FindOneAndUpdate(ctx, Doc().Int("_id", 1),
                                   Doc().Sub("$set", Doc().Int("n", 1)), true)
             .has_value();
       }},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    // No deadline: the socket wait of 2 s bounds it.
    ASSERT_TRUE(k.call(Context::Background()));
    const std::int64_t open = limitOf(k.command);
    EXPECT_GT(open, 0) << proxy.Last(k.command);
    EXPECT_LE(open, 2000) << proxy.Last(k.command);
    auto [ctx, cancel] = WithTimeout(Context::Background(), 300ms);
    ASSERT_TRUE(k.call(ctx));
    cancel();
    const std::int64_t tight = limitOf(k.command);
    EXPECT_GT(tight, 0) << proxy.Last(k.command);
    EXPECT_LE(tight, 300) << proxy.Last(k.command);
  }
}

// One account's searches hold at most its share of the database's connections: one search
// beyond it waits for a turn of its own and gives up for its caller alone, while another
// account's search goes straight to the database.
TEST(Collection, OneCallersSearchesLeaveRoomForAnother) {
  testing::MongoFaultProxy proxy;
  auto db = Connect(Context::Background(), proxy.URI(), testing::FreshDatabase(), 4s, 4s);
  ASSERT_TRUE(db) << db.error().Message();
  auto c = (*db)->Coll("rows");
  const Context ctx = Context::Background();
  ASSERT_FALSE(c.InsertOne(ctx, Doc().Int("_id", 1)));
  auto search = [&](const std::string& caller) {
    FindOpts o;
    o.caller = caller;
    auto r = c.Find(ctx, Doc(), o);
    return r ? Error() : r.error().err;
  };

  // Slower than the wait for a turn (4 s less the socket wait and the quick look: 1 s), quicker
  // than the socket wait (2 s).
  proxy.Delay("find", 1500ms, "rows");
  const int before = proxy.Seen("find");
  const int share = limits::kAccountTextSearches;
  std::vector<std::future<Error>> mine;
  for (int i = 0; i <= share; ++i) mine.push_back(std::async(std::launch::async, search, "a"));
  ASSERT_TRUE(testing::Eventually([&] { return proxy.Seen("find") - before >= share; }));
  Error theirs = search("b");
  EXPECT_FALSE(theirs) << theirs.Message();
  int done = 0;
  int busy = 0;
  for (auto& f : mine) {
    Error err = f.get();
    if (!err) {
      ++done;
    } else if (errors::Is(err, ErrBusy)) {
      ++busy;
    } else {
      ADD_FAILURE() << err.Message();
    }
  }
  EXPECT_EQ(done, share);
  EXPECT_EQ(busy, 1);
  // The searches that reached the database: the share, and the other account's one.
  EXPECT_EQ(proxy.Seen("find") - before, share + 1);
  EXPECT_TRUE((*db)->Answering());
  proxy.Delay("find", 0ms);
}

// The last owner of the database may let go of it inside a repair, which runs on the probe's
// thread (the database comes back emptied, so the repair runs): the probe then ends without
// touching what the DB held.
TEST(Outage, TheLastOwnerMayLetGoInsideARepair) {
  testing::MongoFaultProxy proxy;
  const std::string name = testing::FreshDatabase();
  auto db = Connect(Context::Background(), proxy.URI(), name, 2s, 2s);
  ASSERT_TRUE(db) << db.error().Message();
  auto held = std::make_shared<std::shared_ptr<DB>>(std::move(*db));
  std::promise<void> released;
  auto gone = released.get_future();
  (*held)->AfterOutage([held, &released](const Context&) -> Result<std::vector<std::string>> {
    if (*held) {
      held->reset();
      released.set_value();
    }
    return std::vector<std::string>{};
  });
  std::weak_ptr<DB> watch = *held;
  {
    auto c = (*held)->Coll("rows");
    proxy.Stall(true);
    Error err = c.InsertOne(Context::Background(), Doc().Int("_id", 1));
    ASSERT_TRUE(errors::Is(err, ErrUnavailable)) << (err ? err.Message() : "stored");
    ASSERT_FALSE((*held)->Answering());
  }
  testing::DropDatabase(name);
  proxy.Stall(false);
  ASSERT_EQ(gone.wait_for(30s), std::future_status::ready);
  EXPECT_TRUE(watch.expired());
  // The probe's thread, let go of, ends on its own: give it the moment it needs to return.
  std::this_thread::sleep_for(500ms);
}

}  // namespace
}  // namespace kuvo::storage
