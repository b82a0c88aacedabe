// Writes the code point ranges that Quote prints as they are: letters,
// marks, numbers, punctuation and symbols (general categories L, M, N, P
// and S) and the ASCII space, from the Unicode Character Database's
// UnicodeData.txt. Run at build time; the output is a C++ initializer list.
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: print_table_gen UnicodeData.txt out.inc\n";
    return 2;
  }
  std::ifstream in(argv[1]);
  if (!in) {
    std::cerr << "cannot read " << argv[1] << "\n";
    return 1;
  }
  std::vector<bool> print(0x110000, false);
  print[0x20] = true;
  std::string line;
  long range_first = -1;
  size_t rows = 0;
  while (std::getline(in, line)) {
    std::vector<std::string> f;
    std::stringstream ss(line);
    std::string part;
    while (std::getline(ss, part, ';')) f.push_back(part);
    if (f.size() < 3) continue;
    const long cp = std::stol(f[0], nullptr, 16);
    const char cat = f[2].empty() ? 'C' : f[2][0];
    const bool yes = cat == 'L' || cat == 'M' || cat == 'N' || cat == 'P' || cat == 'S';
    ++rows;
    // Large blocks are given by their first and last code point only.
    if (f[1].ends_with(", First>")) {
      range_first = cp;
      continue;
    }
    long lo = cp;
    if (f[1].ends_with(", Last>") && range_first >= 0) lo = range_first;
    range_first = -1;
    for (long c = lo; c <= cp && c < 0x110000; ++c) print[c] = yes || print[c];
  }
  if (rows < 10000) {
    std::cerr << argv[1] << ": only " << rows << " rows\n";
    return 1;
  }
  std::ofstream out(argv[2]);
  out << "// Generated from " << argv[1] << "; do not edit.\n";
  for (long c = 0; c < 0x110000;) {
    if (!print[c]) {
      ++c;
      continue;
    }
    long hi = c;
    while (hi + 1 < 0x110000 && print[hi + 1]) ++hi;
    char buf[64];
    std::snprintf(buf, sizeof buf, "{0x%lX, 0x%lX},\n", c, hi);
    out << buf;
    c = hi + 1;
  }
  return out ? 0 : 1;
}
