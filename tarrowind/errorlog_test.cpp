#include <gtest/gtest.h>
TEST(ErrorLogTest, Placeholder) {}
