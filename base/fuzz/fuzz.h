#pragma once
// The shared frame of the fuzz targets. A target is one function over one
// input plus the seeds it starts from, registered by name from its own
// source file. Each group of targets (a program's readers) links into one
// replay program that runs every target's seeds as an ordinary test; a
// fuzzing build (clang, scripts/fuzz.sh) also links each target's source
// into a libFuzzer program of its own.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qtel::fuzz {

using Seeds = std::vector<std::string>;

struct Target {
  std::string name;
  // Runs one input; it must not fail however odd the input. Faults show as
  // sanitizer reports, crashes, hangs or a failed QTEL_FUZZ_CHECK.
  std::function<void(std::string_view input)> run;
  // The starting inputs, from the samples directory and the target's own
  // small examples and regression inputs.
  std::function<Seeds(const std::string& samples_dir)> seeds;
  // Runs once before the first input (optional).
  std::function<void()> init;
};

// Registers a target at start-up; returns true so it can initialise a
// static.
bool Register(std::string name, std::function<void(std::string_view)> run,
              std::function<Seeds(const std::string&)> seeds, std::function<void()> init = {});
// Every registered target, in the order of their names.
std::vector<const Target*> Targets();
const Target* Find(std::string_view name);

// The samples directory: QTEL_SAMPLES_DIR, else the one the build names.
std::string SamplesDir();

// Helpers for seeds and inputs.
std::string ReadFile(const std::string& path);
// The non-empty lines of a text.
std::vector<std::string> Lines(std::string_view text);
// Every regular file below `dir`, sorted.
std::vector<std::string> FilesBelow(const std::string& dir);
// Takes the first byte off an input, for targets that serve several readers
// and pick one with it; none for an empty input.
std::optional<unsigned char> TakeByte(std::string_view& input);
// Splits an input into parts at a separator byte sequence, for targets that
// need several inputs (a file and the file it includes, ...).
std::vector<std::string_view> Split(std::string_view input, std::string_view sep, size_t max_parts);
// A directory of its own for targets that read files, made once per process
// and emptied by Reset().
class Scratch {
 public:
  static Scratch& Get();
  const std::string& dir() const { return dir_; }
  std::string Path(std::string_view name) const { return dir_ + "/" + std::string(name); }
  void Write(std::string_view name, std::string_view content) const;
  void Reset() const;

 private:
  Scratch();
  std::string dir_;
};

// A failed invariant: aborts with the message, which libFuzzer reports as a
// crash and the replay test as a failure.
[[noreturn]] void Fail(const char* file, int line, const std::string& what);

}  // namespace qtel::fuzz

#define QTEL_FUZZ_CHECK(cond, what)                                    \
  do {                                                                 \
    if (!(cond)) ::qtel::fuzz::Fail(__FILE__, __LINE__, (what));       \
  } while (0)

#define QTEL_FUZZ_CAT2(a, b) a##b
#define QTEL_FUZZ_CAT(a, b) QTEL_FUZZ_CAT2(a, b)
// QTEL_FUZZ_TARGET("name", run, seeds[, init]) at namespace scope; unique
// within a unity build's batch of files.
#define QTEL_FUZZ_TARGET(...)                                                  \
  [[maybe_unused]] static const bool QTEL_FUZZ_CAT(qtel_fuzz_registered_, __COUNTER__) = \
      ::qtel::fuzz::Register(__VA_ARGS__)
