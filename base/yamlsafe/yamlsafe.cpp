#include "base/yamlsafe/yamlsafe.h"

#include <sstream>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>
#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/yaml.h>

namespace base::yamlsafe {
namespace {

struct Spent {};

// Adds up the parser's events with every alias standing for the size of
// what its anchor holds, in one pass over the text.
class Expansion : public YAML::EventHandler {
 public:
  explicit Expansion(size_t budget) : budget_(budget) {}
  bool cycle = false;

  // Where the last document began: a document that begins where the one
  // before it did consumed nothing (yaml-cpp hands out empty documents for
  // ever at a token it cannot place, such as a stray ",").
  bool stalled = false;
  void OnDocumentStart(const YAML::Mark& mark) override {
    if (documents_++ > 0 && mark.pos == last_start_) {
      stalled = true;
      throw Spent{};
    }
    last_start_ = mark.pos;
  }
  void OnDocumentEnd() override {}
  void OnNull(const YAML::Mark&, YAML::anchor_t anchor) override { Leaf(anchor, 1); }
  void OnScalar(const YAML::Mark&, const std::string&, YAML::anchor_t anchor, const std::string& value) override {
    Leaf(anchor, 1 + value.size());
  }
  void OnAlias(const YAML::Mark&, YAML::anchor_t anchor) override {
    auto it = sizes_.find(anchor);
    // An alias inside its own anchor would make the tree a cycle.
    if (it == sizes_.end()) {
      cycle = true;
      throw Spent{};
    }
    Add(it->second);
  }
  void OnSequenceStart(const YAML::Mark&, const std::string&, YAML::anchor_t anchor, YAML::EmitterStyle::value) override {
    Open(anchor);
  }
  void OnSequenceEnd() override { Close(); }
  void OnMapStart(const YAML::Mark&, const std::string&, YAML::anchor_t anchor, YAML::EmitterStyle::value) override {
    Open(anchor);
  }
  void OnMapEnd() override { Close(); }

 private:
  void Add(size_t n) {
    total_ += n;
    if (total_ > budget_) throw Spent{};
  }
  void Leaf(YAML::anchor_t anchor, size_t n) {
    Add(n);
    if (anchor) sizes_[anchor] = n;
  }
  void Open(YAML::anchor_t anchor) {
    open_.push_back({anchor, total_});
    Add(1);
  }
  void Close() {
    if (open_.empty()) return;
    auto [anchor, start] = open_.back();
    open_.pop_back();
    if (anchor) sizes_[anchor] = total_ - start;
  }

  size_t budget_;
  size_t total_ = 0;
  size_t documents_ = 0;
  int last_start_ = 0;
  std::vector<std::pair<YAML::anchor_t, size_t>> open_;
  std::unordered_map<YAML::anchor_t, size_t> sizes_;
};

}  // namespace

Status CheckExpansion(const std::string& text, size_t budget) {
  std::istringstream in(text);
  Expansion counter(budget);
  try {
    YAML::Parser parser(in);
    while (parser.HandleNextDocument(counter)) {
    }
  } catch (const Spent&) {
    // What follows is the loader's to accept or report.
    if (counter.stalled) return {};
    if (counter.cycle) return Fail("yaml: document expands without end (an alias inside its own anchor)");
    return Fail(fmt::format("yaml: document expands to more than {} bytes", budget));
  } catch (const YAML::Exception&) {
    // Malformed text is the loader's to report, in its own words.
  }
  return {};
}

std::optional<bool> PlainBool(const YAML::Node& n) {
  if (!n.IsScalar() || n.Tag() != "?") return std::nullopt;
  static const char* const kTrue[] = {"true", "True", "TRUE", "yes", "Yes", "YES", "on", "On", "ON"};
  static const char* const kFalse[] = {"false", "False", "FALSE", "no", "No", "NO", "off", "Off", "OFF"};
  const std::string& s = n.Scalar();
  for (auto* t : kTrue)
    if (s == t) return true;
  for (auto* f : kFalse)
    if (s == f) return false;
  return std::nullopt;
}

}  // namespace base::yamlsafe
