/*
 * Checks that wrapping, formatting and joining errors keep the identity and the typed payload of
 * the errors inside, while the messages are built from their texts.
 */
#include "base/error.h"

#include <gtest/gtest.h>

namespace base {
namespace {

struct LineFailure {
  int line;
};

TEST(Error, WrapKeepsIdentityAndKind) {
  const Error sentinel("not found");
  Error wrapped = Error::Wrap(sentinel, "natsbus: create stream X");
  EXPECT_EQ(wrapped.Message(), "natsbus: create stream X: not found");
  EXPECT_TRUE(wrapped.Is(sentinel));
  EXPECT_FALSE(wrapped.Is(Error("not found")));  // same text, other identity

  Error typed = Error::Typed("line 3 failed", LineFailure{3});
  // Errorf prints typed through its message and also records it as a cause, so As below walks one
  // level down to the payload.
  Error outer = Errorf("apply: {}", typed);
  EXPECT_EQ(outer.Message(), "apply: line 3 failed");
  ASSERT_NE(outer.As<LineFailure>(), nullptr);
  EXPECT_EQ(outer.As<LineFailure>()->line, 3);
  EXPECT_EQ(sentinel.As<LineFailure>(), nullptr);
}

TEST(Error, JoinLooksIntoEveryPart) {
  const Error a("a"), b("b");
  Error j = Error::Join({a, Error::Wrap(b, "ctx")});
  EXPECT_EQ(j.Message(), "a\nctx: b");
  EXPECT_TRUE(j.Is(a));
  EXPECT_TRUE(j.Is(b));
  EXPECT_EQ(fmt::format("{}", j), "a\nctx: b");
}

}  // namespace
}  // namespace base
