/*
 * Checks the exact text of the ipset commands, the refusal of values that would break a line
 * apart, and the batch builder's order, counts and errors. The first two tests are tables of calls
 * made up front and compared in a loop. The batch tests then chain steps on one builder and
 * compare its line list with literal lines, and finally with the text its reader yields in pieces
 * of several sizes.
 */
#include "tarrowind/common/ipset/libipset/command.h"

#include <gtest/gtest.h>

namespace tarrowind::common::ipset::libipset {
namespace {

// Covers both ends of the add timeout: 0 leaves the words out, and 9999999 is cut to 2147483. In
// create lines a timeout of 0 is written out.
TEST(Command, Texts) {
  Command c;
  struct Case {
    base::Result<std::string> got;
    std::string want;
  } cases[] = {
      {c.AddItem("qtel.ipv4.blacklist", "192.0.2.0/24", 0), "add qtel.ipv4.blacklist 192.0.2.0/24 -exist"},
      {c.AddItem("qtel.ipv4.blacklist", "192.0.2.0/24", 3600), "add qtel.ipv4.blacklist 192.0.2.0/24 timeout 3600 -exist"},
      {c.AddItem("qtel.ipv4.blacklist", "192.0.2.0/24", 9999999),
       "add qtel.ipv4.blacklist 192.0.2.0/24 timeout 2147483 -exist"},
      {c.DeleteItem("S", "2001:db8::/64"), "del S 2001:db8::/64 -exist"},
      {c.CreateHashSet(NewHashSet("qtel.ipv6.whitelist")->WithFamily("ipv6").WithMaxElem(2000000)),
       "create qtel.ipv6.whitelist hash:net family inet6 maxelem 2000000 timeout 0 -exist"},
      {c.CreateHashSet(NewHashSet("S")->WithDataType("net,port").WithFamily("ipv4").WithTimeout(60)),
       "create S hash:net,port family inet maxelem 65536 timeout 60 -exist"},
      {c.CreateBitmapSet(*NewBitmapSet("P")), "create P bitmap:port range 0-65535 timeout 0 -exist"},
      {c.CreateBitmapSet(NewBitmapSet("P")->WithRange(1, 1024).WithTimeout(5)),
       "create P bitmap:port range 1-1024 timeout 5 -exist"},
      {c.CreateListSet("L", 8), "create L list:set size 8 -exist"},
      {c.FlushSet("S"), "flush S"},
      {c.DeleteSet("S"), "destroy S"},
      {c.SwapSets("A", "B"), "swap A B"},
      {c.RenameSet("A", "B"), "rename A B"},
      {c.CountViaTerse("S"), "list S -terse"},
      {c.CountViaSave("S"), "save S"},
  };
  for (const auto& k : cases) {
    // Stops at a refusal, since reading the text of a failed result would be wrong.
    ASSERT_TRUE(k.got) << k.want << ": " << k.got.error().Message();
    EXPECT_EQ(*k.got, k.want);
  }
  EXPECT_EQ(c.ListSets(), "list -n -t");
  EXPECT_EQ(c.CountsViaTerse(), "list -t");
  EXPECT_EQ(c.CountsViaSave(), "save");
  // An empty name gives no definition at all, so callers must test the optional before they use
  // it.
  EXPECT_FALSE(NewHashSet(""));
  EXPECT_FALSE(NewBitmapSet(""));
  EXPECT_EQ(GetIpsetFamily("ipv6"), "inet6");
  // Anything but the exact text "ipv6" counts as IPv4.
  EXPECT_EQ(GetIpsetFamily("IPv6"), "inet");
}

// Each refused value would change the command if it were written as it is: the entry with a line
// feed would add a "destroy S" line to a restore batch, and the one with a blank would set a
// timeout of its own.
TEST(Command, RefusesValuesThatWouldSplit) {
  Command c;
  // Exactly at the limit, so that adding one character tests the first length refused.
  const std::string name31(31, 'n');
  struct Case {
    const char* name;
    base::Result<std::string> got;
    std::string error;  // empty: accepted
  } cases[] = {
      {"31 characters", c.FlushSet(name31), ""},
      {"32 characters", c.FlushSet(name31 + "x"),
       "refused ipset set name \"" + name31 + "x\": longer than 31 characters"},
      {"newline in entry", c.AddItem("S", "1.2.3.4\ndestroy S", 0),
       "refused ipset entry \"1.2.3.4\\ndestroy S\": contains white space or a control character"},
      {"blank in entry", c.AddItem("S", "1.2.3.4 timeout 1", 0),
       "refused ipset entry \"1.2.3.4 timeout 1\": contains white space or a control character"},
      {"blank in set name", c.DeleteItem("S -exist", "1.2.3.4"),
       "refused ipset set name \"S -exist\": contains white space or a control character"},
      {"empty entry", c.DeleteItem("S", ""), "refused ipset entry \"\": is empty"},
      {"second swap name", c.SwapSets("A", "B\tC"),
       "refused ipset set name \"B\\tC\": contains white space or a control character"},
      {"data type", c.CreateHashSet(NewHashSet("S")->WithDataType("net family inet6")),
       "refused ipset data type \"net family inet6\": contains white space or a control character"},
  };
  for (const auto& k : cases) {
    // Accepted cases check only that there is a result; the texts are covered by the test above.
    if (k.error.empty()) {
      EXPECT_TRUE(k.got) << k.name;
    } else {
      ASSERT_FALSE(k.got) << k.name;
      EXPECT_EQ(k.got.error().Message(), k.error) << k.name;
    }
  }
}

TEST(BatchBuilder, LinesInOrderAndRefusals) {
  auto b = NewBatch();
  EXPECT_TRUE(b.Commands().empty());
  // Four steps give five lines, because DestroySet() writes a flush and a destroy.
  b.CreateHashSet(*NewHashSet("S")).AddItem("S", "192.0.2.1", 0).DestroySet("T").SwapSets("S", "T");
  EXPECT_EQ(b.Commands(), (std::vector<std::string>{"create S hash:net family inet maxelem 65536 timeout 0 -exist",
                                                    "add S 192.0.2.1 -exist", "flush T", "destroy T", "swap S T"}));
  EXPECT_TRUE(b.Err());
  // Only the create line counts: "T" is destroyed and swapped but not created here.
  EXPECT_EQ(b.Created(), std::vector<std::string>{"S"});

  // Two of the three steps are refused and the one between them still goes in, so the five lines
  // become six.
  b.AddItem("S", "bad entry", 0).AddItem("S", "192.0.2.2", 0).DeleteItem("S", "x\ny");
  // The list was already built above; the changed line count makes Commands() build it again.
  EXPECT_EQ(b.Commands().back(), "add S 192.0.2.2 -exist");
  EXPECT_EQ(b.Commands().size(), 6u);
  auto err = b.Err();
  ASSERT_FALSE(err);
  // The message quotes the first refusal and only counts the second, the entry with a line feed.
  EXPECT_EQ(err.error().Message(),
            "refused ipset entry \"bad entry\": contains white space or a control character (and 1 more refused)");
}

// Add lines of one set and timeout share their head and tail in storage;
// every change of set, timeout or kind of line must still come out whole and
// in order, however the reader's pieces cut the text.
TEST(BatchBuilder, TextReadInPiecesIsTheLines) {
  auto b = NewBatch();
  b.CreateHashSet(*NewHashSet("S"));
  // About 34 KB of bodies in one stretch, which fills several blocks, as they start at 256 bytes
  // and double. The remainder keeps the last octet below 250.
  for (int i = 0; i < 3000; ++i) b.AddItem("S", "192.0.2." + std::to_string(i % 250), 0);
  // The timeout is kept with the entry, so these three lines continue the same stretch although
  // their timeouts differ.
  b.AddItem("S", "198.51.100.1", 60).AddItem("S", "198.51.100.2", 60).AddItem("S", "198.51.100.3", 0);
  // Another set, a delete line and then the first set again: each starts a new stretch.
  b.AddItem("T", "198.51.100.4", 0).DeleteItem("T", "198.51.100.5").AddItem("S", "198.51.100.6", 0);
  // Both are refused, one for its set name and one for its empty entry, and neither may leave a
  // line behind.
  b.AddItem("S S", "198.51.100.7", 0).AddItem("S", "", 0);
  // One create, 3000 adds, then three and three more lines.
  ASSERT_EQ(b.Size(), 3007u);
  const auto& lines = b.Commands();
  ASSERT_EQ(lines.size(), 3007u);
  EXPECT_EQ(lines[1], "add S 192.0.2.0 -exist");
  // The last six lines span each change of stretch after the long fill.
  EXPECT_EQ(std::vector<std::string>(lines.end() - 6, lines.end()),
            (std::vector<std::string>{"add S 198.51.100.1 timeout 60 -exist", "add S 198.51.100.2 timeout 60 -exist",
                                      "add S 198.51.100.3 -exist", "add T 198.51.100.4 -exist",
                                      "del T 198.51.100.5 -exist", "add S 198.51.100.6 -exist"}));
  EXPECT_FALSE(b.Err());

  std::string want;
  // No line here has an end time, so the clock cannot make the list and the text differ.
  for (const auto& l : lines) want += l + "\n";
  // One byte cuts inside every word, 7 bytes drift across line ends, 4096 take many lines at once,
  // and the last size gets everything in one call with room to spare.
  for (size_t piece : {size_t{1}, size_t{7}, size_t{4096}, want.size() + 1}) {
    auto read = b.Text();
    std::string got, buf(piece, '\0');
    for (size_t n; (n = read(buf.data(), piece)) > 0;) got.append(buf, 0, n);
    EXPECT_EQ(got, want) << "pieces of " << piece;
    // A reader that has ended stays at its end.
    EXPECT_EQ(read(buf.data(), piece), 0u);
  }
  auto empty = NewBatch();
  char c;
  // With no lines the first call already answers 0.
  EXPECT_EQ(empty.Text()(&c, 1), 0u);
}

}  // namespace
}  // namespace tarrowind::common::ipset::libipset
