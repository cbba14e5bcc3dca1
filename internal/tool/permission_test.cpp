/*
 * Pins down permission parsing, the decisions of a policy, the errors it refuses with and the
 * store of policies per user. Most decisions sit in one table that pairs a policy and a tool with
 * the exact message expected, so a change of wording fails here as much as a change of outcome.
 * The tests after it look inside the typed error, at the JSON forms and at how the store picks a
 * policy.
 */
#include "internal/tool/permission.hpp"

#include <gtest/gtest.h>

namespace kuvo::tool {
namespace {

// Does not call Normalize, so the permissions and the risk reach the code under test exactly as
// written.
Tool toolWith(std::vector<std::string> perms, std::string risk) {
  Tool t;
  t.Name = "x";
  t.Permissions = std::move(perms);
  t.Risk = std::move(risk);
  return t;
}

TEST(PermissionTest, ParseAndNames) {
  EXPECT_EQ(ParsePermission("  Write ").value(), PermWrite);
  auto bad = ParsePermission(" admin ");
  ASSERT_FALSE(bad.has_value());
  // The name is quoted with its spaces, although it was trimmed for the lookup.
  EXPECT_EQ(bad.error().Message(),
            R"(tool: bilinmeyen izin " admin " (read, write, execute, delete, system))");

  // The unknown name sits between two valid ones: the call must fail with its error and not return
  // the bits of "read".
  std::vector<std::string> mixed = {"read", "bogus", "write"};
  auto of = PermissionsOf(mixed);
  ASSERT_FALSE(of.has_value());
  EXPECT_EQ(of.error().Message(),
            R"(tool: bilinmeyen izin "bogus" (read, write, execute, delete, system))");
  std::vector<std::string> good = {"read", "EXECUTE"};
  EXPECT_EQ(PermissionsOf(good).value(), PermRead | PermExecute);

  EXPECT_EQ(Permission().String(), "none");
  EXPECT_TRUE(Permission().Names().empty());
  EXPECT_EQ((PermRead | PermDelete).String(), "read,delete");
  Permission all = PermRead | PermWrite | PermExecute | PermDelete | PermSystem;
  EXPECT_EQ(all.String(), "read,write,execute,delete,system");
  EXPECT_EQ(all.Names(),
            (std::vector<std::string>{"read", "write", "execute", "delete", "system"}));
  // Held bits 5 against required 6: execute is covered, write (2) is left. The extra read bit
  // plays no part.
  EXPECT_EQ((PermRead | PermExecute).Missing(PermWrite | PermExecute), PermWrite);
}

TEST(PermissionTest, RequiredAlwaysHoldsExecute) {
  // Execute is needed even by a tool that declares no permissions.
  EXPECT_EQ(Required(toolWith({}, "low")), PermExecute);
  EXPECT_EQ(Required(toolWith({"write", "delete"}, "low")), PermWrite | PermDelete | PermExecute);
  // An unknown name makes the whole list count for nothing.
  EXPECT_EQ(Required(toolWith({"write", "admin"}, "low")), PermExecute);
}

TEST(PolicyTest, AuthorizeTable) {
  const Permission rwx = PermRead | PermWrite | PermExecute;
  struct Case {
    const char* name;
    Policy policy;
    Tool tool;
    std::string want;  // empty: allowed
  };
  // Policies that list only grants leave both risk flags false. Where three values are given, the
  // second admits high risk and the third critical, and the mixed cases show that neither stands
  // in for the other. In the last case both checks would refuse, and the missing bit is the one
  // reported.
  const std::vector<Case> cases = {
      {"read only lacks execute", {PermRead}, toolWith({}, "low"),
       R"(tool "x" çalıştırılamaz: eksik izin execute)"},
      {"missing write and delete", {PermRead | PermExecute}, toolWith({"write", "delete"}, "low"),
       R"(tool "x" çalıştırılamaz: eksik izin write,delete)"},
      {"read", {rwx}, toolWith({"read"}, "low"), ""},
      {"write", {rwx}, toolWith({"write"}, "medium"), ""},
      {"execute", {PermExecute}, toolWith({"execute"}, "low"), ""},
      {"delete refused", {rwx}, toolWith({"delete"}, "low"),
       R"(tool "x" çalıştırılamaz: eksik izin delete)"},
      {"delete granted", {rwx | PermDelete}, toolWith({"delete"}, "low"), ""},
      {"system refused", {rwx | PermDelete}, toolWith({"system"}, "low"),
       R"(tool "x" çalıştırılamaz: eksik izin system)"},
      {"system granted", {PermSystem | PermExecute}, toolWith({"system"}, "low"), ""},
      {"high refused", {rwx}, toolWith({}, "high"),
       R"(tool "x" çalıştırılamaz: HIGH riskli işlemler için izin verilmedi)"},
      {"high with the high grant", {rwx, true, false}, toolWith({}, "high"), ""},
      {"high with only the critical grant", {rwx, false, true}, toolWith({}, "high"),
       R"(tool "x" çalıştırılamaz: HIGH riskli işlemler için izin verilmedi)"},
      {"critical with only the high grant", {rwx, true, false}, toolWith({}, "critical"),
       R"(tool "x" çalıştırılamaz: CRITICAL riskli işlemler için izin verilmedi)"},
      {"critical with the critical grant", {rwx, false, true}, toolWith({}, "critical"), ""},
      {"missing bits reported before risk", {PermRead}, toolWith({}, "critical"),
       R"(tool "x" çalıştırılamaz: eksik izin execute)"},
  };
  for (const auto& c : cases) {
    Error err = c.policy.Authorize(&c.tool);
    // Allows must agree with Authorize in each case, refused or not.
    EXPECT_EQ(c.policy.Allows(&c.tool), c.want.empty()) << c.name;
    if (c.want.empty()) {
      EXPECT_FALSE(err) << c.name << ": " << err.Message();
      continue;
    }
    ASSERT_TRUE(err) << c.name;
    EXPECT_EQ(err.Message(), c.want) << c.name;
    // A refusal has to be recognisable in two ways: as ErrForbidden by identity and as a
    // PermissionError that carries the details.
    EXPECT_TRUE(errors::Is(err, ErrForbidden)) << c.name;
    EXPECT_NE(errors::As<PermissionError>(err), nullptr) << c.name;
  }
  EXPECT_TRUE(errors::Is(Policy{}.Authorize(nullptr), ErrNotFound));
}

TEST(PolicyTest, ErrorDetailsAndForbiddenMatching) {
  // Needs write and execute and is critical, so the grants alone decide which of the two checks
  // refuses it.
  Tool t = toolWith({"write"}, "critical");
  // Execute alone lacks write. Authorize stops there, so the risk stays empty although the
  // critical level was not granted either.
  Error missing = Policy{PermExecute}.Authorize(&t);
  const PermissionError* pe = errors::As<PermissionError>(missing);
  ASSERT_NE(pe, nullptr);
  EXPECT_EQ(pe->Tool, "x");
  EXPECT_EQ(pe->Missing, PermWrite);
  EXPECT_TRUE(pe->Risk.empty());
  EXPECT_TRUE(pe->Is(ErrForbidden));

  // With both bits granted the risk check is reached, and now the missing set is the empty one.
  Error risk = Policy{PermExecute | PermWrite}.Authorize(&t);
  EXPECT_EQ(errors::As<PermissionError>(risk)->Risk, "critical");
  EXPECT_TRUE(errors::As<PermissionError>(risk)->Missing.empty());

  // Matching goes by identity: a newly made error is not the sentinel, whatever its text says.
  EXPECT_FALSE(errors::Is(errors::New("tool: yetki yok"), ErrForbidden));
  EXPECT_FALSE(errors::Is(NewFailedError("x", "r"), ErrForbidden));
  // Wrapping keeps the cause, so a refusal is still recognised after a caller has added context.
  EXPECT_TRUE(errors::Is(errors::Wrap(risk, "çağrı"), ErrForbidden));
}

TEST(PolicyTest, ViewAndJSON) {
  Policy p{PermRead | PermExecute, true, false};
  PolicyView v = p.View();
  EXPECT_EQ(v.Grants, (std::vector<std::string>{"read", "execute"}));
  EXPECT_EQ(nlohmann::ordered_json(v).dump(),
            R"({"grants":["read","execute"],"allowHighRisk":true,"allowCritical":false})");
  EXPECT_EQ(nlohmann::ordered_json(Policy{}.View()).dump(),
            R"({"grants":[],"allowHighRisk":false,"allowCritical":false})");
  // Written directly, the policy has no grants; they appear only through its View.
  EXPECT_EQ(nlohmann::ordered_json(p).dump(), R"({"allowHighRisk":true,"allowCritical":false})");
}

TEST(GrantStoreTest, PoliciesPerUser) {
  GrantStore store(Policy{PermRead});
  // No policy has been set for this user yet, so the default answers.
  EXPECT_EQ(store.PolicyFor("alice").Grants, PermRead);

  // Stored under the trimmed id, so lookups with or without the spaces find it.
  store.SetPolicy(" alice ", Policy{PermRead | PermWrite, true, false});
  // Ids are case-sensitive: "Bob" and "bob" are two users.
  store.SetPolicy("Bob", Policy{PermExecute});
  store.SetPolicy("bob", Policy{PermDelete});
  EXPECT_EQ(store.PolicyFor("  alice").Grants, PermRead | PermWrite);
  EXPECT_TRUE(store.PolicyFor("alice").AllowHighRisk);
  EXPECT_EQ(store.PolicyFor("").Grants, PermRead);
  EXPECT_EQ(store.PolicyFor("   ").Grants, PermRead);

  // An id of spaces only trims to nothing and replaces the default. That reaches "carol", who has
  // no policy, but not "alice", whose own is read again below.
  store.SetPolicy("  ", Policy{PermSystem});
  EXPECT_EQ(store.PolicyFor("").Grants, PermSystem);
  EXPECT_EQ(store.PolicyFor("carol").Grants, PermSystem);
  // Byte order puts capitals before small letters, so "Bob" comes ahead of "alice". The default is
  // not listed.
  EXPECT_EQ(store.Users(), (std::vector<std::string>{"Bob", "alice", "bob"}));

  Policy copy = store.PolicyFor("alice");
  copy.Grants = PermSystem;  // a copy: the store is not changed through it
  EXPECT_EQ(store.PolicyFor("alice").Grants, PermRead | PermWrite);
}

}  // namespace
}  // namespace kuvo::tool
