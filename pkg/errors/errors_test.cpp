/*
 * Exercises the error chain: no error, wrapping, typed payloads and Result. kErrMissing is the
 * sentinel that tests wrap or return and then find again by identity.
 */
#include "pkg/errors/errors.hpp"

#include <gtest/gtest.h>

namespace kuvo {
namespace {

inline const Error kErrMissing = errors::New("kayıt bulunamadı");

struct FieldProblem {
  std::string field;
};

TEST(Errors, NoErrorIsFalse) {
  Error none;
  EXPECT_FALSE(none);
  EXPECT_EQ(none.Message(), "");
  EXPECT_TRUE(errors::Is(none, Error()));
}

TEST(Errors, WrapKeepsCauseAndComposesText) {
  // The inner Wrap puts "depo: " before the sentinel's text and the outer one "servis: " before
  // that, so the chain has three links with kErrMissing innermost.
  Error wrapped = errors::Wrap(errors::Wrap(kErrMissing, "depo"), "servis");
  EXPECT_EQ(wrapped.Message(), "servis: depo: kayıt bulunamadı");
  EXPECT_TRUE(errors::Is(wrapped, kErrMissing));
  EXPECT_FALSE(errors::Is(wrapped, errors::New("kayıt bulunamadı")));  // identity, not text
  EXPECT_TRUE(errors::Root(wrapped).SameAs(kErrMissing));
}

TEST(Errors, TypedPayloadFoundAlongChain) {
  Error typed = errors::Typed(FieldProblem{"name"}, "geçersiz alan");
  Error outer = errors::Wrap(typed, "kayıt");
  // The payload of outer itself is empty, so As passes over it and finds the FieldProblem one link
  // further in.
  const FieldProblem* p = errors::As<FieldProblem>(outer);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->field, "name");
  EXPECT_EQ(errors::As<int>(outer), nullptr);
}

TEST(Errors, ResultCarriesValueOrError) {
  auto parse = [](bool ok) -> Result<int> {
    if (!ok) return Fail(kErrMissing);
    return 7;
  };
  EXPECT_EQ(*parse(true), 7);
  EXPECT_TRUE(errors::Is(parse(false).error(), kErrMissing));
}

}  // namespace
}  // namespace kuvo
