#include "internal/tool/executor.hpp"

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "internal/storage/readback.hpp"
#include "internal/tool/test_fakes.hpp"
#include "pkg/json/json.hpp"

namespace kuvo::tool {
namespace {

using nlohmann::json;
using testing::FakeBus;
using testing::FakeRecorder;
using testing::SlowLookups;

Tool def(std::string name) {
  Tool t;
  t.Name = std::move(name);
  t.Description = "açıklama";
  return t;
}

// Records what one handler call saw.
struct Seen {
  std::mutex mu;
  std::vector<json> inputs;
  std::vector<json> configs;
  std::optional<Context::Clock::time_point> deadline;
};

class ExecutorTest : public ::testing::Test {
 protected:
  void SetUp() override { makeExecutor(std::chrono::seconds(10), 5); }

  void makeExecutor(timefmt::Duration max_wait, int max_try) {
    exec = std::make_shared<Executor>(reg, grants, audit, bus, max_wait, max_try, cap.logger);
  }

  // Registers a built-in tool with the handler; change adjusts the definition first.
  std::string add(const std::string& name, Handler h,
                  std::function<void(Tool&)> change = nullptr) {
    Tool t = def(name);
    if (change) change(t);
    auto made = reg->EnsureBuiltin(ctx, std::move(h), true, t);
    EXPECT_TRUE(made.has_value()) << (made ? "" : made.error().Message());
    return name;
  }

  kuvo::Result<Result> run(std::string ref, json input = json::object(),
                           std::string user = "") {
    ExecuteRequest req;
    req.Ref = std::move(ref);
    req.Input = std::move(input);
    req.Actor = "agent";
    req.UserID = std::move(user);
    return exec->Execute(ctx, std::move(req));
  }

  std::vector<json> logRecords(std::string_view msg) const {
    std::vector<json> out;
    for (auto& r : cap.sink->Records()) {
      if (r.is_object() && r.value("msg", "") == msg) out.push_back(r);
    }
    return out;
  }

  Context ctx = Context::Background();
  std::shared_ptr<MemoryRepo> repo = NewMemoryRepo();
  std::shared_ptr<FakeBus> bus = std::make_shared<FakeBus>();
  std::shared_ptr<Registry> reg = NewRegistry(repo, bus);
  std::shared_ptr<GrantStore> grants =
      NewGrantStore(Policy{PermRead | PermWrite | PermExecute, false, false});
  std::shared_ptr<FakeRecorder> audit = std::make_shared<FakeRecorder>();
  log::Capture cap = log::NewCaptureLogger(log::Level::kDebug, log::Format::kJSON);
  std::shared_ptr<Executor> exec;
};

Handler echo(std::shared_ptr<Seen> seen = nullptr) {
  return [seen](const Context& c, const Tool& t, const json& in) -> kuvo::Result<json> {
    if (seen) {
      std::lock_guard lock(seen->mu);
      seen->inputs.push_back(in);
      seen->configs.push_back(t.Config);
      seen->deadline = c.Deadline();
    }
    return json{{"echo", in}};
  };
}

TEST_F(ExecutorTest, SuccessFillsDefaultsAuditsAndPublishes) {
  auto seen = std::make_shared<Seen>();
  add("fs.echo", echo(seen), [](Tool& t) {
    t.InputSchema = json::parse(
        R"({"type": "object", "properties": {"n": {"type": "integer", "default": 3}}})");
    t.Risk = "medium";
  });
  bus->Clear();
  const json input = {{"s", "x"}};
  ExecuteRequest req{.Ref = " fs.echo ",
                     .Input = input,
                     .Actor = " agent ",
                     .UserID = " u1 ",
                     .ConversationID = " c1 ",
                     .Progress = nullptr};
  auto got = exec->Execute(ctx, req);
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ(req.Input, input) << "the caller's input changed";
  EXPECT_EQ(got->ToolName, "fs.echo");
  EXPECT_TRUE(got->ToolID.starts_with("tool_"));
  EXPECT_EQ(got->Output, (json{{"echo", {{"s", "x"}, {"n", 3}}}}));
  EXPECT_EQ(got->Attempts, 1);
  EXPECT_GE(got->DurationMs, 0);
  EXPECT_EQ(got->UI, "file");

  auto entries = audit->Entries();
  ASSERT_EQ(entries.size(), 1u);
  const audit::Entry& e = entries[0];
  EXPECT_EQ(e.Action, "tool.execute");
  EXPECT_EQ(e.Actor, "agent");
  EXPECT_EQ(e.UserID, "u1");
  EXPECT_EQ(e.ConversationID, "c1");
  EXPECT_EQ(e.Target, "fs.echo");
  EXPECT_EQ(e.Result, "success");
  EXPECT_TRUE(e.Detail.empty());
  EXPECT_TRUE(e.ID.empty());
  EXPECT_EQ(e.Meta["ref"], " fs.echo ");
  EXPECT_EQ(e.Meta["attempts"], 1);
  EXPECT_EQ(e.Meta["risk"], "medium");
  EXPECT_TRUE(e.Meta["elapsedMs"].is_number_integer());

  auto events = bus->Events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].Type, "ToolExecuted");
  EXPECT_EQ(events[0].UserID, "u1");
  EXPECT_EQ(events[0].ConversationID, "c1");
  EXPECT_EQ(events[0].Data["tool"], "fs.echo");
  EXPECT_EQ(events[0].Data["attempts"], 1);
  EXPECT_EQ(events[0].Data["durationMs"], got->DurationMs);

  EXPECT_EQ(nlohmann::ordered_json(*got).dump(),
            R"({"toolId":")" + got->ToolID +
                R"(","toolName":"fs.echo","output":{"echo":{"n":3,"s":"x"}},"attempts":1,)" +
                R"("durationMs":)" + std::to_string(got->DurationMs) + R"(,"ui":"file"})");
}


TEST_F(ExecutorTest, NonBlockingHandlerRunsOnTheCallingThreadAndIsAudited) {
  struct Case {
    std::string name;
    bool non_blocking;
  } cases[] = {{"a.inline", true}, {"a.pooled", false}};
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto ran_on = std::make_shared<std::thread::id>();
    Handler h = [ran_on](const Context&, const Tool&, const json& in) -> kuvo::Result<json> {
      *ran_on = std::this_thread::get_id();
      return json{{"echo", in}};
    };
    add(tc.name, tc.non_blocking ? NonBlocking(h) : h);
    const std::size_t before = audit->Entries().size();
    auto got = run(tc.name, json{{"k", 1}});
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    EXPECT_EQ(got->Output, (json{{"echo", {{"k", 1}}}}));
    EXPECT_EQ(*ran_on == std::this_thread::get_id(), tc.non_blocking);
    auto entries = audit->Entries();
    ASSERT_EQ(entries.size(), before + 1);
    EXPECT_EQ(entries.back().Result, "success");
  }
  EXPECT_TRUE(IsNonBlocking(NonBlocking(echo())));
  EXPECT_FALSE(IsNonBlocking(echo()));
}

TEST_F(ExecutorTest, RefusalsAreAuditedAndReturned) {
  add("a.echo", echo());
  add("a.off", echo());
  ASSERT_TRUE(reg->SetStatus(ctx, reg->GetByName(ctx, "a.off")->ID, "disabled").has_value());
  add("a.delete", echo(), [](Tool& t) { t.Permissions = {"delete"}; });
  add("a.high", echo(), [](Tool& t) { t.Risk = "high"; });
  add("a.typed", echo(), [](Tool& t) {
    t.InputSchema = json::parse(R"({"type": "object", "required": ["q"]})");
    t.Permissions = {"delete"};
  });
  ASSERT_TRUE(reg->Register(ctx, def("a.nohandler")).has_value());

  struct Case {
    const char* name;
    std::string ref;
    json input;
    Error want;  // matched with errors::Is
    std::string text;
    std::string result;
    std::string target;
  };
  const std::vector<Case> cases = {
      {"unknown reference", "nope", json::object(), ErrNotFound, "tool: bulunamadı", "error", ""},
      {"no handler", "a.nohandler", json::object(), ErrNotExecutable,
       "tool: çalıştırılabilir uygulaması yok", "error", ""},
      {"disabled", "a.off", json::object(), ErrDisabled, "tool: devre dışı bırakılmış", "error",
       "a.off"},
      {"missing permission", "a.delete", json::object(), ErrForbidden,
       R"(tool "a.delete" çalıştırılamaz: eksik izin delete)", "denied", "a.delete"},
      {"high risk", "a.high", json::object(), ErrForbidden,
       R"(tool "a.high" çalıştırılamaz: HIGH riskli işlemler için izin verilmedi)", "denied",
       "a.high"},
      {"input checked before permissions", "a.typed", json::object(), {},
       R"(tool "a.typed" girdisi geçersiz: 1 hata)", "error", "a.typed"},
  };
  for (const auto& c : cases) {
    std::size_t before = audit->Entries().size();
    auto got = run(c.ref, c.input);
    ASSERT_FALSE(got.has_value()) << c.name;
    if (c.want) {
      EXPECT_TRUE(errors::Is(got.error(), c.want)) << c.name;
    }
    EXPECT_EQ(got.error().Message(), c.text) << c.name;
    auto entries = audit->Entries();
    ASSERT_EQ(entries.size(), before + 1) << c.name;
    const audit::Entry& e = entries.back();
    EXPECT_EQ(e.Result, c.result) << c.name;
    EXPECT_EQ(e.Target, c.target) << c.name;
    EXPECT_EQ(e.Detail, c.text) << c.name;
    EXPECT_EQ(e.Meta["attempts"], 0) << c.name;
    EXPECT_EQ(e.Meta.contains("risk"), !c.target.empty()) << c.name;
  }
  for (const auto& type : bus->Types()) EXPECT_NE(type, "ToolExecuted");
}

TEST_F(ExecutorTest, InputSizeLimit) {
  add("a.echo", echo());
  // {"s":"xxx..."} is the string plus 8 bytes.
  auto sized = [](std::size_t n) { return json{{"s", std::string(n - 8, 'x')}}; };
  EXPECT_TRUE(run("a.echo", sized(65536)).has_value());

  for (const json& input : {sized(65537), json{{"n", std::nan("")}}}) {
    auto got = run("a.echo", input);
    ASSERT_FALSE(got.has_value());
    const InputError* ie = errors::As<InputError>(got.error());
    ASSERT_NE(ie, nullptr);
    EXPECT_EQ(ie->Tool, "a.echo");
    EXPECT_EQ(ie->Errors, (std::vector<FieldError>{{"", "girdi çok büyük"}}));
  }
}

TEST_F(ExecutorTest, SchemaViolationsBecomeFieldErrors) {
  add("a.rows", echo(), [](Tool& t) {
    t.InputSchema = json::parse(R"({"type": "object", "properties": {"data": {"type": "object",
        "properties": {"rows": {"type": "array", "items": {"type": "number"}}}}}})");
  });
  struct Case {
    const char* name;
    json input;
    std::vector<FieldError> want;
  };
  const std::vector<Case> cases = {
      {"top level", json::array({1}), {{"input", "tipi object olmalı (alınan: array)"}}},
      {"nested", json::parse(R"({"data": {"rows": [1, "x"]}})"),
       {{"data.rows[1]", "tipi number olmalı (alınan: string)"}}},
  };
  for (const auto& c : cases) {
    auto got = run("a.rows", c.input);
    ASSERT_FALSE(got.has_value()) << c.name;
    const InputError* ie = errors::As<InputError>(got.error());
    ASSERT_NE(ie, nullptr) << c.name;
    EXPECT_EQ(ie->Errors, c.want) << c.name;
  }
  EXPECT_TRUE(run("a.rows", json()).has_value()) << "absent input is an empty object";
}

// Fails with a retryable error until `succeed_at`, then succeeds; counts calls.
Handler flaky(std::shared_ptr<std::atomic<int>> calls, int succeed_at) {
  return [calls, succeed_at](const Context&, const Tool& t, const json&) -> kuvo::Result<json> {
    int n = ++*calls;
    if (succeed_at > 0 && n >= succeed_at) return json{{"n", n}};
    return Fail(NewFailedError(t.Name, "",
                               RetryableError(errors::Wrap(ErrRemoteUnavailable, "HTTP 503"))));
  };
}

TEST_F(ExecutorTest, RetriesOnlyRetryableFailuresWithinLimits) {
  struct Case {
    const char* name;
    int max_try;
    std::int64_t retries;
    int succeed_at;  // 0: never
    int want_calls;
    bool ok;
  };
  const std::vector<Case> cases = {
      {"fails once then succeeds", 5, 1, 2, 2, true},
      {"no retries configured", 5, 0, 0, 1, false},
      {"retries capped by max_try", 2, 4, 0, 2, false},
      {"all retries used", 5, 4, 0, 5, false},
  };
  for (const auto& c : cases) {
    makeExecutor(std::chrono::seconds(10), c.max_try);
    auto calls = std::make_shared<std::atomic<int>>(0);
    std::string name = std::string("r.t") + std::to_string(&c - cases.data());
    add(name, flaky(calls, c.succeed_at), [&](Tool& t) {
      t.Retry = {c.retries, 1};
    });
    cap.sink->Clear();
    int progress = 0;
    ExecuteRequest req{.Ref = name,
                       .Input = json::object(),
                       .Actor = "user",
                       .UserID = "",
                       .ConversationID = "",
                       .Progress = [&](std::string_view stage, int pct) {
                         EXPECT_EQ(stage, "başlıyor");
                         EXPECT_EQ(pct, 0);
                         ++progress;
                       }};
    auto got = exec->Execute(ctx, req);
    EXPECT_EQ(got.has_value(), c.ok) << c.name;
    EXPECT_EQ(calls->load(), c.want_calls) << c.name;
    EXPECT_EQ(progress, c.want_calls) << c.name;
    auto warnings = logRecords("tool yeniden deneniyor");
    ASSERT_EQ(warnings.size(), static_cast<std::size_t>(c.want_calls - 1)) << c.name;
    for (std::size_t i = 0; i < warnings.size(); ++i) {
      EXPECT_EQ(warnings[i]["deneme"], static_cast<int>(i) + 2) << c.name;
      EXPECT_EQ(warnings[i]["tool"], name) << c.name;
    }
    if (c.ok) {
      EXPECT_EQ(got->Attempts, c.want_calls) << c.name;
    } else {
      EXPECT_NE(errors::As<FailedError>(got.error()), nullptr) << c.name;
      EXPECT_EQ(audit->Entries().back().Meta["attempts"], c.want_calls) << c.name;
    }
  }
}

TEST_F(ExecutorTest, HandlerErrorsAreClassified) {
  const Error plain = errors::New("disk dolu");
  const Error inner_failed = NewFailedError("other", "kendi nedeni");
  struct Case {
    const char* name;
    Error returned;
    std::string text;
    bool warned;  // "tool hata döndürdü" logged
    Error kept;   // what the returned error still matches
  };
  const Error blocked = errors::Wrap(ErrBlockedTarget, "10.0.0.1");
  const Error rejected = errors::Wrap(ErrRemoteRejected, "HTTP 404");
  const Error late = errors::Wrap(ErrDeadlineExceeded, "okuma");
  // The store's failures, in the driver's words, which name the database: told in the house's.
  const Error cut = errors::WithCause("Failed to read 4 bytes: socket error (kuvo_ai.memories)",
                                      storage::ErrNoReply);
  const Error unknown = storage::NotFoundYet(cut);
  const std::vector<Case> cases = {
      {"plain error", plain, R"(tool "c.t" başarısız: tool hata döndürdü)", true, plain},
      {"blocked target", blocked,
       R"(tool "c.t" başarısız: hedef adres güvenlik nedeniyle engellendi (iç ağ/özel adres))",
       false, ErrBlockedTarget},
      {"http disabled", ErrHTTPDisabled,
       R"(tool "c.t" başarısız: uzak tool çalıştırma kapalı (TOOL_HTTP_ENABLED=false))", false,
       ErrHTTPDisabled},
      {"remote rejected", rejected, R"(tool "c.t" başarısız: uzak servis isteği reddetti (4xx))",
       false, rejected},
      {"failed error passes unchanged", errors::Wrap(inner_failed, "sarılmış"),
       R"(tool "other" başarısız: kendi nedeni)", false, inner_failed},
      {"handler's deadline error", late, R"(tool "c.t" başarısız: zaman aşımı)", false, late},
      {"handler's cancellation", ErrCanceled, "context canceled", false, ErrCanceled},
      {"store cut off, in the handler's words",
       NewFailedError("c.t", "okunamadı: " + cut.Message(), cut),
       R"(tool "c.t" başarısız: veritabanına şu anda ulaşılamıyor; biraz sonra yeniden deneyin)",
       false, storage::ErrNoReply},
      {"store's write of unknown outcome", unknown,
       R"(tool "c.t" başarısız: veritabanı yanıt vermedi; isteğin kaydedilip kaydedilmediği )"
       R"(bilinmiyor, aynı isteği biraz sonra yeniden gönderebilirsiniz)",
       false, storage::ErrOutcomeUnknown},
  };
  auto current = std::make_shared<Error>();
  auto calls = std::make_shared<std::atomic<int>>(0);
  add("c.t",
      [current, calls](const Context&, const Tool&, const json&) -> kuvo::Result<json> {
        ++*calls;
        return Fail(*current);
      },
      [](Tool& t) { t.Retry = {4, 1}; });
  for (const auto& c : cases) {
    *current = c.returned;
    *calls = 0;
    cap.sink->Clear();
    auto got = run("c.t");
    ASSERT_FALSE(got.has_value()) << c.name;
    EXPECT_EQ(got.error().Message(), c.text) << c.name;
    EXPECT_TRUE(errors::Is(got.error(), c.kept)) << c.name << ": cause lost";
    EXPECT_EQ(calls->load(), 1) << c.name << ": not retryable";
    EXPECT_EQ(logRecords("tool hata döndürdü").size(), c.warned ? 1u : 0u) << c.name;
    EXPECT_EQ(audit->Entries().back().Result, "error") << c.name;
    EXPECT_EQ(audit->Entries().back().Meta["attempts"], 1) << c.name;
  }
}

TEST_F(ExecutorTest, HandlerThatThrowsFailsTheCallOnly) {
  add("p.std", [](const Context&, const Tool&, const json&) -> kuvo::Result<json> {
    throw std::runtime_error("boom");
  }, [](Tool& t) { t.Retry = {4, 1}; });
  add("p.other", [](const Context&, const Tool&, const json&) -> kuvo::Result<json> {
    throw 42;
  });
  add("p.ok", echo());

  auto got = run("p.std");
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Message(), R"(tool "p.std" başarısız: panik: boom)");
  EXPECT_FALSE(errors::As<FailedError>(got.error())->Retryable());
  EXPECT_EQ(audit->Entries().back().Meta["attempts"], 1);
  auto panics = logRecords("tool panikledi");
  ASSERT_EQ(panics.size(), 1u);
  EXPECT_EQ(panics[0]["tool"], "p.std");
  EXPECT_EQ(panics[0]["panic"], "boom");
  EXPECT_EQ(panics[0]["level"], "ERROR");

  auto other = run("p.other");
  ASSERT_FALSE(other.has_value());
  EXPECT_EQ(other.error().Message(), R"(tool "p.other" başarısız: panik: bilinmeyen istisna)");

  EXPECT_TRUE(run("p.ok").has_value()) << "the process goes on";
}

TEST_F(ExecutorTest, AttemptLimitIsTheToolsOrMaxWait) {
  makeExecutor(std::chrono::seconds(2), 5);
  struct Case {
    const char* name;
    std::int64_t timeout_ms;
    timefmt::Duration want;
  };
  const std::vector<Case> cases = {
      {"shorter than max wait", 500, std::chrono::milliseconds(500)},
      {"longer than max wait", 30000, std::chrono::seconds(2)},
  };
  for (const auto& c : cases) {
    auto seen = std::make_shared<Seen>();
    std::string name = "l.t" + std::to_string(c.timeout_ms);
    add(name, echo(seen), [&](Tool& t) { t.TimeoutMs = c.timeout_ms; });
    auto before = Context::Clock::now();
    ASSERT_TRUE(run(name).has_value()) << c.name;
    auto after = Context::Clock::now();
    ASSERT_TRUE(seen->deadline.has_value()) << c.name;
    // The attempt's deadline was set between the two readings.
    EXPECT_GE(*seen->deadline, before + c.want) << c.name;
    EXPECT_LE(*seen->deadline, after + c.want) << c.name;
  }
}

TEST_F(ExecutorTest, StoreBoundHandlerEndsWithinItsBoundOfTheCallsStart) {
  using std::chrono::milliseconds;
  auto slow = std::make_shared<SlowLookups>();
  reg = NewRegistry(slow, bus);
  makeExecutor(std::chrono::seconds(10), 5);
  constexpr auto kLimit = milliseconds(2000);
  struct Case {
    const char* name;
    milliseconds bound;  // zero: not store-bound
    // How long before Execute the request that asks for the call arrived; none: not told.
    std::optional<milliseconds> arrived;
  };
  const Case cases[] = {{"b.bound", milliseconds(300), std::nullopt},
                        {"b.arrived", milliseconds(300), milliseconds(100)},
                        {"b.free", milliseconds(0), std::nullopt}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto seen = std::make_shared<Seen>();
    const bool bound = c.bound > milliseconds::zero();
    // The bound handler settles its write until its context ends and then tells it unknown,
    // as the notification tools do.
    Handler h = [seen, bound](const Context& ctx, const Tool& t,
                              const json&) -> kuvo::Result<json> {
      {
        std::lock_guard lock(seen->mu);
        seen->deadline = ctx.Deadline();
      }
      if (!bound) return json::object();
      ctx.Wait();
      return Fail(NewFailedError(t.Name, "saklanıp saklanmadığı bilinmiyor"));
    };
    Handler marked = StoreBound(h, c.bound);
    EXPECT_EQ(StoreBoundOf(marked).has_value(), bound);
    add(c.name, marked, [&](Tool& t) { t.TimeoutMs = kLimit.count(); });

    // The lookup of the record takes most of the bound.
    slow->delay = milliseconds(200);
    const auto before = Context::Clock::now();
    ExecuteRequest req{.Ref = c.name, .Actor = "agent"};
    if (c.arrived) req.Began = before - *c.arrived;
    auto got = exec->Execute(ctx, req);
    slow->delay = milliseconds(0);
    ASSERT_TRUE(seen->deadline.has_value());
    if (!bound) {
      // Any other handler keeps the attempt's whole limit, counted once it was looked up.
      EXPECT_GE(*seen->deadline, slow->ended + kLimit);
      EXPECT_TRUE(got.has_value()) << got.error().Message();
      continue;
    }
    if (req.Began) {
      EXPECT_EQ(*seen->deadline, *req.Began + c.bound);
    } else {
      // Counted from the call's start, the lookup included, not from the handler's start.
      EXPECT_GE(*seen->deadline, before + c.bound);
      EXPECT_LE(*seen->deadline, slow->began + c.bound);
    }
    // The answer it settled by then is its own, not a time-out of the attempt.
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().Message(),
              std::string("tool \"") + c.name +
                  "\" başarısız: saklanıp saklanmadığı bilinmiyor");
  }
}

TEST_F(ExecutorTest, SlowHandlerDoesNotHoldTheCaller) {
  // The handler ignores its context and stays blocked until the test lets it go, which is only
  // after Execute has returned: if the executor waited for it, this test would never finish.
  auto release = std::make_shared<std::promise<void>>();
  auto released = release->get_future().share();
  auto finished = std::make_shared<std::promise<void>>();
  auto calls = std::make_shared<std::atomic<int>>(0);
  add("s.slow",
      [released, finished, calls](const Context&, const Tool&, const json&)
          -> kuvo::Result<json> {
        ++*calls;
        released.wait();
        finished->set_value();
        return json{{"late", true}};
      },
      [](Tool& t) {
        t.TimeoutMs = 50;
        t.Retry = {4, 1};
      });
  bus->Clear();
  auto got = run("s.slow");
  release->set_value();
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Message(), R"(tool "s.slow" başarısız: zaman aşımı)");
  EXPECT_TRUE(errors::Is(got.error(), ErrDeadlineExceeded));
  EXPECT_EQ(calls->load(), 1) << "a time-out is never retried";
  EXPECT_EQ(audit->Entries().back().Result, "error");
  EXPECT_EQ(audit->Entries().back().Meta["attempts"], 1);

  finished->get_future().wait();
  // The late success changed nothing.
  EXPECT_TRUE(bus->Events().empty());
  EXPECT_EQ(audit->Entries().size(), 1u);
}

// A handler that changes something tells so before it does: past the limit, the change is
// refused and the call told "zaman aşımı" changed nothing; begun before the limit, the change is
// waited for and its outcome told, success or failure, however long it takes.
TEST_F(ExecutorTest, ACallToldItTimedOutChangedNothingAndAChangeBegunIsWaitedFor) {
  struct Case {
    std::string name;
    bool begin_before_limit;  // the handler asks to change before the limit passes
    bool change_fails;        // and the change itself then fails
  };
  const Case cases[] = {
      {"asked after the limit", false, false},
      {"begun before the limit", true, false},
      {"begun before the limit, failing", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto begun = std::make_shared<std::promise<bool>>();
    auto release = std::make_shared<std::promise<void>>();
    auto released = release->get_future().share();
    auto finished = std::make_shared<std::promise<void>>();
    auto changes = std::make_shared<std::atomic<int>>(0);
    const std::string name = "w.change" + std::to_string(&c - cases);
    add(name,
        [c, begun, released, finished, changes](const Context& ctx, const Tool&,
                                                const json&) -> kuvo::Result<json> {
          if (!c.begin_before_limit) ctx.Wait();  // the caller gives up first
          const Error refused = BeginChange(ctx);
          const bool may = !refused;
          begun->set_value(may);
          kuvo::Result<json> out = json{{"changed", true}};
          if (may) {
            released.wait();  // the change takes longer than the limit
            if (c.change_fails) {
              out = Fail(NewFailedError("w", "kayıt dosyaya yazılamadı", ctx.Err()));
            } else {
              ++*changes;
            }
          } else {
            out = Fail(refused);
          }
          finished->set_value();
          return out;
        },
        [](Tool& t) { t.TimeoutMs = 30; });
    std::thread late;
    if (c.begin_before_limit) {
      // Let the change go on only once the limit has long passed.
      late = std::thread([begun, release] {
        begun->get_future().wait();
        std::this_thread::sleep_for(std::chrono::milliseconds(120));
        release->set_value();
      });
    }
    auto got = run(name);
    if (late.joinable()) late.join();
    finished->get_future().wait();
    if (!c.begin_before_limit) {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().Message(), "tool \"" + name + "\" başarısız: zaman aşımı");
      EXPECT_EQ(changes->load(), 0);
    } else if (c.change_fails) {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().Message(), "tool \"w\" başarısız: kayıt dosyaya yazılamadı");
      EXPECT_EQ(changes->load(), 0);
    } else {
      ASSERT_TRUE(got.has_value()) << got.error().Message();
      EXPECT_EQ(got->Output, (json{{"changed", true}}));
      EXPECT_EQ(changes->load(), 1);
    }
  }
}

TEST_F(ExecutorTest, HandlerThatHonoursItsDeadlineTimesOut) {
  add("s.polite",
      [](const Context& c, const Tool&, const json&) -> kuvo::Result<json> {
        c.Wait();
        return Fail(c.Err());
      },
      [](Tool& t) {
        t.TimeoutMs = 20;
        t.Retry = {4, 1};
      });
  auto got = run("s.polite");
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Message(), R"(tool "s.polite" başarısız: zaman aşımı)");
  EXPECT_EQ(audit->Entries().back().Meta["attempts"], 1);
}

TEST_F(ExecutorTest, CallerContextEnds) {
  auto calls = std::make_shared<std::atomic<int>>(0);
  auto started = std::make_shared<std::promise<void>>();
  auto release = std::make_shared<std::promise<void>>();
  auto released = release->get_future().share();
  add("k.block", [calls, started, released](const Context&, const Tool&,
                                            const json&) -> kuvo::Result<json> {
    if (++*calls == 1) started->set_value();
    released.wait();
    return json::object();
  });

  {
    auto [ended, cancel] = WithCancel(ctx);
    cancel();
    auto got = exec->Execute(ended, ExecuteRequest{.Ref = "k.block"});
    ASSERT_FALSE(got.has_value());
    EXPECT_TRUE(got.error().SameAs(ErrCanceled));
    EXPECT_EQ(calls->load(), 0) << "no attempt may start";
    EXPECT_EQ(audit->Entries().back().Result, "error");
    EXPECT_EQ(audit->Entries().back().Meta["attempts"], 0);
  }
  {
    // Cancelled while the handler, which ignores its context, is still running.
    auto [live, cancel] = WithCancel(ctx);
    std::thread canceller([&, cancel = cancel] {
      started->get_future().wait();
      cancel();
    });
    auto got = exec->Execute(live, ExecuteRequest{.Ref = "k.block"});
    canceller.join();
    release->set_value();
    ASSERT_FALSE(got.has_value());
    EXPECT_TRUE(got.error().SameAs(ErrCanceled));
    EXPECT_EQ(audit->Entries().back().Meta["attempts"], 1);
  }
}

TEST_F(ExecutorTest, CallerIdentityComesOnlyFromTheRequest) {
  auto seen = std::make_shared<Seen>();
  add("u.who", echo(seen), [](Tool& t) { t.Config = {{"k", "v"}}; });
  // A record stored with caller keys (as an older store may hold) must not speak for a caller.
  Tool stored = *repo->GetByName(ctx, "u.who");
  stored.Config["userId"] = "mallory";
  stored.Config["conversationId"] = "c-mallory";
  stored.Config["addressGroup"] = "203.0.113.9";
  ASSERT_FALSE(repo->Update(ctx, stored));

  struct Case {
    const char* name;
    std::string user, conv, group;
    json want;
  };
  const std::vector<Case> cases = {
      {"user, conversation and address", " u1 ", " c1 ", "2001:db8:1:2::",
       {{"k", "v"},
        {"userId", "u1"},
        {"conversationId", "c1"},
        {"addressGroup", "2001:db8:1:2::"}}},
      {"user only", "u1", "", "", {{"k", "v"}, {"userId", "u1"}}},
      {"no user", "", "", "", {{"k", "v"}}},
      {"conversation or address alone adds nothing", "  ", "c1", "192.0.2.1", {{"k", "v"}}},
  };
  for (const auto& c : cases) {
    ExecuteRequest req{
        .Ref = "u.who", .UserID = c.user, .ConversationID = c.conv, .AddressGroup = c.group};
    ASSERT_TRUE(exec->Execute(ctx, req).has_value()) << c.name;
    std::lock_guard lock(seen->mu);
    EXPECT_EQ(seen->configs.back(), c.want) << c.name;
  }
  EXPECT_EQ(repo->GetByName(ctx, "u.who")->Config["userId"], "mallory") << "store untouched";
}

// A confirmation form's seal goes back only to the tool, only with the call that answers the
// form: no caller reads it in the output, and no stored configuration can forge one.
TEST_F(ExecutorTest, AFormsSealIsTakenOutOfTheOutputAndHandedBackOnlyFromTheRequest) {
  const json form = {{"confirm", {{"action", "delete"}, {"seal", {{"id", "cus_1"}}}}},
                     {"ok", false}};
  auto seen = std::make_shared<Seen>();
  auto sealing = [seen, form](const Context& c, const Tool& t, const json& in) {
    (void)echo(seen)(c, t, in);
    return kuvo::Result<json>(form);
  };
  add("b.seal", sealing);
  Tool stored = *repo->GetByName(ctx, "b.seal");
  stored.Config = {{"k", "v"}, {"seal", "forged"}};
  ASSERT_FALSE(repo->Update(ctx, stored));

  ExecuteRequest first{.Ref = "b.seal", .UserID = "u1"};
  auto shown = exec->Execute(ctx, first);
  ASSERT_TRUE(shown.has_value());
  EXPECT_EQ(shown->Output, (json{{"confirm", {{"action", "delete"}}}, {"ok", false}}));
  EXPECT_EQ(shown->Seal, (json{{"id", "cus_1"}}));
  {
    std::lock_guard lock(seen->mu);
    EXPECT_EQ(seen->configs.back(), (json{{"k", "v"}, {"userId", "u1"}}));
  }

  ExecuteRequest answer{.Ref = "b.seal", .Seal = shown->Seal};
  ASSERT_TRUE(exec->Execute(ctx, answer).has_value());
  {
    std::lock_guard lock(seen->mu);
    EXPECT_EQ(seen->configs.back(), (json{{"k", "v"}, {"seal", {{"id", "cus_1"}}}}));
  }

  // Another kind of tool answers what its author or server wrote, and it is handed on whole.
  Tool custom = def("c.seal");
  custom.Kind = std::string(kKindCustom);
  ASSERT_TRUE(reg->Register(ctx, custom).has_value());
  reg->Bind("c.seal", sealing);
  auto other = run("c.seal");
  ASSERT_TRUE(other.has_value()) << other.error().Message();
  EXPECT_EQ(other->Output, form);
  EXPECT_TRUE(other->Seal.is_null());
}

TEST_F(ExecutorTest, ActorIsAuditedAsOneOfThree) {
  add("a.echo", echo());
  const std::vector<std::pair<std::string, std::string>> cases = {
      {" agent ", "agent"}, {"user", "user"}, {"admin", "system"}, {"", "system"},
      {"User", "system"}};
  for (const auto& [actor, want] : cases) {
    ASSERT_TRUE(exec->Execute(ctx, ExecuteRequest{.Ref = "a.echo", .Actor = actor}).has_value());
    EXPECT_EQ(audit->Entries().back().Actor, want) << actor;
  }
}

TEST_F(ExecutorTest, WithoutRecorderOrBus) {
  add("a.echo", echo());
  Executor bare(reg, grants, nullptr, nullptr, std::chrono::seconds(1), 1, cap.logger);
  auto got = bare.Execute(ctx, ExecuteRequest{.Ref = "a.echo", .Input = {{"x", 1}}});
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->Output, (json{{"echo", {{"x", 1}}}}));
  EXPECT_TRUE(audit->Entries().empty());
  EXPECT_EQ(bus->Types(), (std::vector<std::string>{"ToolRegistered"}));
}

TEST_F(ExecutorTest, ConstructorLimits) {
  struct Case {
    timefmt::Duration wait;
    int tries;
    timefmt::Duration want_wait;
    int want_tries;
  };
  using std::chrono::seconds;
  const std::vector<Case> cases = {
      {seconds(0), 0, seconds(300), 5},
      {seconds(-1), 6, seconds(300), 5},
      {seconds(301), 3, seconds(300), 3},
      {seconds(300), 1, seconds(300), 1},
      {std::chrono::nanoseconds(1), 5, std::chrono::nanoseconds(1), 5},
  };
  for (const auto& c : cases) {
    Executor e(reg, nullptr, nullptr, nullptr, c.wait, c.tries, nullptr);
    EXPECT_EQ(e.max_wait(), c.want_wait);
    EXPECT_EQ(e.max_try(), c.want_tries);
  }
  // Without a grant store: read, write and execute, no risk grants.
  add("g.write", echo(), [](Tool& t) { t.Permissions = {"write"}; });
  add("g.delete", echo(), [](Tool& t) { t.Permissions = {"delete"}; });
  auto e = NewExecutor(reg, nullptr, nullptr, nullptr, seconds(1), 1, cap.logger);
  EXPECT_TRUE(e->Execute(ctx, ExecuteRequest{.Ref = "g.write"}).has_value());
  EXPECT_TRUE(errors::Is(e->Execute(ctx, ExecuteRequest{.Ref = "g.delete"}).error(),
                         ErrForbidden));
}

TEST(ResolveUITest, Table) {
  auto tool = [](std::string name, std::string ui) {
    Tool t;
    t.Name = std::move(name);
    t.UI = std::move(ui);
    return t;
  };
  const std::vector<std::pair<Tool, std::string>> cases = {
      {tool("FS.read", "auto"), "file"},  {tool("fs.write", ""), "file"},
      {tool("biz.add", "auto"), "table"}, {tool("memory.x", "auto"), "table"},
      {tool("knowledge.q", "auto"), "table"}, {tool("sys.exec", "auto"), "code"},
      {tool("web.fetch", "auto"), "list"}, {tool("web", "auto"), "json"},
      {tool("calc.eval", "auto"), "json"}, {tool("fs.read", "table"), "table"},
      {tool("x", "metrics"), "metrics"},
  };
  for (const auto& [t, want] : cases) EXPECT_EQ(ResolveUI(&t), want) << t.Name;
  EXPECT_EQ(ResolveUI(nullptr), "json");
}

TEST_F(ExecutorTest, AuditRecorderWritesTheAuditLog) {
  auto path = std::filesystem::temp_directory_path() /
              ("kuvo_tool_audit_" + std::to_string(::getpid()) + ".jsonl");
  std::filesystem::remove(path);
  auto log = audit::New(path.string(), cap.logger);
  ASSERT_TRUE(log.has_value()) << log.error().Message();
  add("a.echo", echo());
  Executor e(reg, grants, AuditRecorder(*log), nullptr, std::chrono::seconds(1), 1, cap.logger);
  ASSERT_TRUE(e.Execute(ctx, ExecuteRequest{.Ref = "a.echo", .Actor = "user"}).has_value());
  ASSERT_FALSE((*log)->Close());

  std::ifstream in(path);
  std::string line;
  ASSERT_TRUE(std::getline(in, line));
  json rec = json::parse(line);
  EXPECT_EQ(rec["action"], "tool.execute");
  EXPECT_EQ(rec["actor"], "user");
  EXPECT_EQ(rec["target"], "a.echo");
  EXPECT_EQ(rec["result"], "success");
  EXPECT_TRUE(rec["id"].get<std::string>().starts_with("aud_"));
  EXPECT_FALSE(std::getline(in, line));
  std::filesystem::remove(path);
}

TEST_F(ExecutorTest, ConcurrentCallsAgainstOneRegistry) {
  add("m.echo", echo());
  add("m.fail", [](const Context&, const Tool& t, const json&) -> kuvo::Result<json> {
    return Fail(NewFailedError(t.Name, "olmadı"));
  });
  add("m.deny", echo(), [](Tool& t) { t.Permissions = {"system"}; });
  constexpr int kThreads = 8;
  constexpr int kCalls = 200;
  std::atomic<int> ok{0}, failed{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      const char* refs[] = {"m.echo", "m.fail", "m.deny", "m.none"};
      for (int j = 0; j < kCalls; ++j) {
        ExecuteRequest req{.Ref = refs[(i + j) % 4],
                           .Input = {{"i", i}, {"j", j}},
                           .UserID = "user" + std::to_string(i % 3)};
        auto got = exec->Execute(ctx, std::move(req));
        (got ? ok : failed)++;
      }
    });
  }
  // The catalogue and the policies change while the calls run.
  threads.emplace_back([&] {
    for (int j = 0; j < 50; ++j) {
      auto t = reg->Register(ctx, def("m.extra" + std::to_string(j)));
      if (t) (void)reg->SetStatus(ctx, t->ID, "disabled");
      grants->SetPolicy("user" + std::to_string(j % 3),
                        Policy{PermRead | PermExecute, j % 2 == 0, false});
      reg->Bind("m.extra" + std::to_string(j), echo());
    }
  });
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok + failed, kThreads * kCalls);
  EXPECT_EQ(ok.load(), kThreads * kCalls / 4);
  EXPECT_EQ(audit->Entries().size(), static_cast<std::size_t>(kThreads * kCalls));
}

}  // namespace
}  // namespace kuvo::tool
