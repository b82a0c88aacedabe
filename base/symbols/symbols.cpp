#include "base/symbols/symbols.h"

#include <dlfcn.h>
#include <elf.h>
#include <fcntl.h>
#include <link.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <map>

namespace base::symbols {

namespace {

// A file mapped read-only for the length of one look-up.
class MappedFile {
 public:
  explicit MappedFile(const char* path) {
    int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    struct stat st {};
    if (::fstat(fd, &st) == 0 && st.st_size > 0) {
      void* p = ::mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
      if (p != MAP_FAILED) {
        data_ = static_cast<const unsigned char*>(p);
        size_ = static_cast<size_t>(st.st_size);
      }
    }
    ::close(fd);
  }
  ~MappedFile() {
    if (data_) ::munmap(const_cast<unsigned char*>(data_), size_);
  }
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;

  // `count` objects of type T at `offset`, or nullptr when they are not all
  // inside the file.
  template <class T>
  const T* At(uint64_t offset, uint64_t count = 1) const {
    if (!data_ || offset > size_ || count > (size_ - offset) / sizeof(T)) return nullptr;
    if (offset % alignof(T) != 0) return nullptr;
    return reinterpret_cast<const T*>(data_ + offset);
  }
  size_t size() const { return size_; }

 private:
  const unsigned char* data_ = nullptr;
  size_t size_ = 0;
};

// Fills the unnamed entries of `out` at `which` from the symbol table of the
// file at `path`, loaded with the bias `bias`.
void FromSymbolTable(const char* path, uintptr_t bias, const std::vector<size_t>& which,
                     std::span<void* const> addrs, std::vector<Symbol>& out) {
  MappedFile f(path);
  const auto* eh = f.At<Elf64_Ehdr>(0);
  if (!eh || std::memcmp(eh->e_ident, ELFMAG, SELFMAG) != 0 || eh->e_ident[EI_CLASS] != ELFCLASS64 ||
      eh->e_shentsize != sizeof(Elf64_Shdr))
    return;
  const auto* sections = f.At<Elf64_Shdr>(eh->e_shoff, eh->e_shnum);
  if (!sections) return;
  for (uint16_t s = 0; s < eh->e_shnum; ++s) {
    const Elf64_Shdr& tab = sections[s];
    if (tab.sh_type != SHT_SYMTAB || tab.sh_entsize != sizeof(Elf64_Sym) || tab.sh_link >= eh->e_shnum) continue;
    const Elf64_Shdr& strtab = sections[tab.sh_link];
    const auto* syms = f.At<Elf64_Sym>(tab.sh_offset, tab.sh_size / sizeof(Elf64_Sym));
    const auto* names = f.At<char>(strtab.sh_offset, strtab.sh_size);
    if (!syms || !names || strtab.sh_size == 0) return;
    const size_t n = tab.sh_size / sizeof(Elf64_Sym);
    for (size_t i = 0; i < n; ++i) {
      const Elf64_Sym& sym = syms[i];
      const int type = ELF64_ST_TYPE(sym.st_info);
      if ((type != STT_FUNC && type != STT_GNU_IFUNC) || sym.st_shndx == SHN_UNDEF || sym.st_size == 0 ||
          sym.st_name >= strtab.sh_size)
        continue;
      const uintptr_t start = bias + sym.st_value;
      for (size_t k : which) {
        const auto a = reinterpret_cast<uintptr_t>(addrs[k]);
        if (a < start || a - start >= sym.st_size || !out[k].name.empty()) continue;
        // The name must end inside the table.
        const char* name = names + sym.st_name;
        const size_t len = ::strnlen(name, strtab.sh_size - sym.st_name);
        if (len == strtab.sh_size - sym.st_name) continue;
        out[k].name.assign(name, len);
        out[k].start = start;
      }
    }
    return;
  }
}

}  // namespace

std::vector<Symbol> Resolve(std::span<void* const> addrs) {
  std::vector<Symbol> out(addrs.size());
  // Addresses the dynamic linker cannot name, by the object they are in.
  std::map<const link_map*, std::vector<size_t>> unnamed;
  for (size_t i = 0; i < addrs.size(); ++i) {
    Dl_info info{};
    link_map* map = nullptr;
    if (dladdr1(addrs[i], &info, reinterpret_cast<void**>(&map), RTLD_DL_LINKMAP) == 0) continue;
    if (info.dli_fname) out[i].module = info.dli_fname;
    out[i].module_base = reinterpret_cast<uintptr_t>(info.dli_fbase);
    if (info.dli_sname) {
      out[i].name = info.dli_sname;
      out[i].start = reinterpret_cast<uintptr_t>(info.dli_saddr);
    } else if (map) {
      unnamed[map].push_back(i);
    }
  }
  for (const auto& [map, which] : unnamed) {
    // The program itself has no name of its own in the linker's list.
    const char* path = map->l_name && *map->l_name ? map->l_name : "/proc/self/exe";
    FromSymbolTable(path, map->l_addr, which, addrs, out);
  }
  return out;
}

}  // namespace base::symbols
