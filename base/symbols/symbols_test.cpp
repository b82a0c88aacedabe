/*
 * Resolves four addresses in one call, two in the program and one each in libc and on the heap,
 * and checks each result at its address's index.
 */
#include "base/symbols/symbols.h"

#include <unistd.h>

#include <memory>

#include <gtest/gtest.h>

namespace {

// Not exported: only the program file's symbol table knows its name.
[[gnu::noinline]] int LocalFunctionForSymbols(int x) { return x * 3 + 1; }

TEST(SymbolsTest, NamesProgramAndLibraryFunctionsAndNothingElse) {
  auto heap = std::make_unique<int>(1);
  auto* local = reinterpret_cast<char*>(&LocalFunctionForSymbols);
  // The first address is one byte past the function's entry, so got[0].start must come back as
  // local, not local + 1; the heap address must leave every text field empty.
  std::vector<void*> addrs = {local + 1, reinterpret_cast<void*>(&::getpid), heap.get(), local};
  auto got = base::symbols::Resolve(addrs);
  ASSERT_EQ(got.size(), addrs.size());

  EXPECT_NE(got[0].name.find("LocalFunctionForSymbols"), std::string::npos) << got[0].name;
  EXPECT_EQ(got[0].start, reinterpret_cast<uintptr_t>(local));
  EXPECT_NE(got[0].module, "");
  EXPECT_EQ(got[3].name, got[0].name);

  EXPECT_NE(got[1].name.find("getpid"), std::string::npos) << got[1].name;  // or an alias of it
  EXPECT_NE(got[1].module.find("libc.so"), std::string::npos) << got[1].module;

  EXPECT_EQ(got[2].name, "");
  EXPECT_EQ(got[2].start, 0u);
  EXPECT_EQ(got[2].module, "");
}

}  // namespace
