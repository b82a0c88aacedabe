/*
 * Runs LineReader over in-memory text served in small chunks, so that lines straddle reads, and
 * checks the splitting and the exact length limit.
 */
#include "base/linereader.h"

#include <gtest/gtest.h>

#include <cstring>

namespace base {
namespace {

// Feeds `data` in chunks of `chunk` bytes.
LineReader Over(std::string data, size_t chunk = 7) {
  // A std::function may be copied with its captures; shared pointers make such copies continue
  // from one common position.
  auto pos = std::make_shared<size_t>(0);
  auto src = std::make_shared<std::string>(std::move(data));
  return LineReader([pos, src, chunk](char* buf, size_t len) -> Result<size_t> {
    size_t n = std::min({len, chunk, src->size() - *pos});
    std::memcpy(buf, src->data() + *pos, n);
    *pos += n;
    return n;
  });
}

std::vector<std::string> All(LineReader r) {
  std::vector<std::string> out;
  // The loop ends on an error as well as at end of input.
  while (auto l = r.Next()) {
    if (!*l) break;
    out.push_back(**l);
  }
  return out;
}

TEST(LineReader, SplitsLines) {
  EXPECT_EQ(All(Over("a\nbb\r\n\nlast")), (std::vector<std::string>{"a", "bb", "", "last"}));
  EXPECT_EQ(All(Over("")), std::vector<std::string>{});
  EXPECT_EQ(All(Over("one\n")), std::vector<std::string>{"one"});
}

TEST(LineReader, TokenTooLong) {
  // 65535 bytes and the newline fill the 64 KiB buffer exactly: accepted.
  std::string fits(65535, 'x');
  auto r = Over(fits + "\nnext\n", 4096);
  auto l = r.Next();
  ASSERT_TRUE(l);
  EXPECT_EQ((*l)->size(), 65535u);
  EXPECT_EQ(**r.Next(), "next");

  // After 65536 bytes without a newline the buffer is full, so Next fails before it asks for the
  // newline.
  auto big = Over(std::string(65536, 'x') + "\n", 4096);
  auto e = big.Next();
  ASSERT_FALSE(e);
  EXPECT_TRUE(e.error().Is(ErrTokenTooLong()));
  EXPECT_EQ(e.error().Message(), "line longer than 65535 bytes");
}

}  // namespace
}  // namespace base
