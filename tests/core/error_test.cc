/*
 * Builds chains of errors by wrapping and checks that the joined text, the causes, a typed payload
 * and an identity can be read back from the outermost one. Also shows a result holding either a
 * value or an error.
 */
#include "core/error.h"

#include <gtest/gtest.h>

namespace quillmark::core {
namespace {

// A payload derived from ErrorKind, so that Find can look it up by type and hand back its code.
struct StatusKind : ErrorKind {
  explicit StatusKind(int c) : code(c) {}
  int code;
};

constexpr ErrorId kInconsistent{"inconsistent"};

TEST(ErrorTest, WrapJoinsTextsAndKeepsTheChain) {
  Error leaf("connection refused");
  Error mid = Error::Wrap("json http request failed", leaf);
  Error top = Error::Wrap("rest request failed", mid);
  EXPECT_EQ(top.Text(), "rest request failed: json http request failed: connection refused");
  ASSERT_NE(top.Cause(), nullptr);
  EXPECT_EQ(top.Cause()->Text(), mid.Text());
  EXPECT_EQ(top.Cause()->Cause()->Text(), "connection refused");
}

TEST(ErrorTest, FindLocatesKindAnywhereInTheChain) {
  Error with_kind = Error::WithKind("status code returned 500: boom", std::make_shared<StatusKind>(500));
  // Puts the payload two wraps deep, so Find has to walk the causes and not just look at the top
  // error.
  Error top = Error::Wrap("outer", Error::Wrap("inner", with_kind));
  const auto* k = top.Find<StatusKind>();
  ASSERT_NE(k, nullptr);
  EXPECT_EQ(k->code, 500);
  EXPECT_EQ(Error("plain").Find<StatusKind>(), nullptr);
}

TEST(ErrorTest, IdentifiedValueIsFoundByIdentityNotText) {
  Error id = Error::Identified(kInconsistent, "db inconsistent");
  EXPECT_TRUE(Error::Wrap("walk failed", id).Is(kInconsistent));
  // Equal text without the id must not match, so a message that happens to read the same is not
  // taken for the condition.
  EXPECT_FALSE(Error("db inconsistent").Is(kInconsistent));
}

TEST(ErrorTest, ResultCarriesValueOrError) {
  auto half = [](int v) -> Result<int> {
    if (v % 2) return Fail("odd");
    return v / 2;
  };
  EXPECT_EQ(*half(4), 2);
  EXPECT_EQ(half(3).error().Text(), "odd");
}

}  // namespace
}  // namespace quillmark::core
