#pragma once
// Names of code addresses of the running process, for stack traces and the
// profiler's symbol look-up. Exported symbols come from the dynamic linker;
// the program's own functions, which it does not export, from the symbol
// table of its file, read only while a look-up runs so that the table never
// stays resident.
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace base::symbols {

struct Symbol {
  std::string name;        // as in the symbol table (mangled); empty when unknown
  uintptr_t start = 0;     // the symbol's address in the process; 0 when unknown
  std::string module;      // path of the file the address is in; empty when in none
  uintptr_t module_base = 0;  // where that file is mapped
};

// One entry per address, in the same order.
std::vector<Symbol> Resolve(std::span<void* const> addrs);

}  // namespace base::symbols
