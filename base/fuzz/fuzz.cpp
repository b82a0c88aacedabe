/*
 * Holds the table of fuzz targets, sorted by name, and the helpers that their seed and run
 * functions call. Static initialisers in the targets' own files fill the table at start-up, and a
 * main program then reads it through Targets or Find. The pointers those two return stay valid,
 * since a map's entries do not move and nothing here removes one. Scratch gives file-reading
 * targets one temporary directory per process.
 */
#include "base/fuzz/fuzz.h"

#include <dirent.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <stdexcept>

namespace qtel::fuzz {
namespace {

// Made on first use, because the order in which source files run their static initialisers is not
// fixed. std::less<> lets Find search with a string_view.
std::map<std::string, Target, std::less<>>& Registry() {
  static auto* r = new std::map<std::string, Target, std::less<>>;
  return *r;
}

}  // namespace

bool Register(std::string name, std::function<void(std::string_view)> run,
              std::function<Seeds(const std::string&)> seeds, std::function<void()> init) {
  // The name is copied here, as it is needed again for the key and the message.
  Target t{name, std::move(run), std::move(seeds), std::move(init)};
  if (!Registry().emplace(name, std::move(t)).second) {
    std::fprintf(stderr, "fuzz target %s registered twice\n", name.c_str());
    std::abort();
  }
  return true;
}

std::vector<const Target*> Targets() {
  std::vector<const Target*> out;
  for (const auto& [name, t] : Registry()) out.push_back(&t);
  return out;
}

const Target* Find(std::string_view name) {
  auto it = Registry().find(name);
  return it == Registry().end() ? nullptr : &it->second;
}

std::string SamplesDir() {
  const char* d = std::getenv("QTEL_SAMPLES_DIR");
  return d && *d ? d : QTEL_DEFAULT_SAMPLES_DIR;
}

std::string ReadFile(const std::string& path) {
  // A file that cannot be opened reads as an empty string.
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::vector<std::string> Lines(std::string_view text) {
  std::vector<std::string> out;
  while (!text.empty()) {
    auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (!line.empty()) out.emplace_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return out;
}

std::vector<std::string> FilesBelow(const std::string& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  // A directory that cannot be opened gives an empty list, not an exception.
  for (std::filesystem::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
    if (it->is_regular_file(ec)) out.push_back(it->path().string());
  std::sort(out.begin(), out.end());
  return out;
}

std::optional<unsigned char> TakeByte(std::string_view& input) {
  if (input.empty()) return std::nullopt;
  const auto b = static_cast<unsigned char>(input[0]);
  input.remove_prefix(1);
  return b;
}

std::vector<std::string_view> Split(std::string_view input, std::string_view sep, size_t max_parts) {
  std::vector<std::string_view> out;
  // The last part keeps any further separators: "a|b|c" split at "|" into at most 2 gives "a" and
  // "b|c". The parts point into the input's bytes.
  while (out.size() + 1 < max_parts) {
    auto at = input.find(sep);
    if (at == std::string_view::npos) break;
    out.push_back(input.substr(0, at));
    input.remove_prefix(at + sep.size());
  }
  out.push_back(input);
  return out;
}

Scratch& Scratch::Get() {
  // Not deleted, so the exit handler can still use it.
  static auto* s = new Scratch;
  return *s;
}

Scratch::Scratch() {
  std::string base = std::filesystem::temp_directory_path().string() + "/qtel-fuzz-XXXXXX";
  // mkdtemp writes the real name over the X's in place.
  if (!::mkdtemp(base.data())) throw std::runtime_error("mkdtemp failed");
  dir_ = base;
  // Removed when the process ends normally; a crashed run leaves it for
  // looking at.
  std::atexit([] {
    std::error_code ec;
    std::filesystem::remove_all(Get().dir_, ec);
  });
}

void Scratch::Write(std::string_view name, std::string_view content) const {
  std::ofstream out(Path(name), std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
}

void Scratch::Reset() const {
  std::error_code ec;
  // The directory itself stays, since dir_ is set just once.
  for (const auto& e : std::filesystem::directory_iterator(dir_, ec)) std::filesystem::remove_all(e.path(), ec);
}

void Fail(const char* file, int line, const std::string& what) {
  std::fprintf(stderr, "%s:%d: fuzz check failed: %s\n", file, line, what.c_str());
  std::abort();
}

}  // namespace qtel::fuzz
