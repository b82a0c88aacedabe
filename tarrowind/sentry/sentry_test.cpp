#include <gtest/gtest.h>
TEST(SentryTest, Placeholder) {}
