#pragma once
// Texts of every ipset command the agent runs, alone or as lines of an
// "ipset restore" batch, the definitions of hash and bitmap sets, and the
// batch builder. Set names and entries reach ipset unquoted, so each step
// refuses a value that would become more than one argument or line.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace tarrowind::common::ipset::libipset {

// The kernel's limit on set names.
inline constexpr size_t kMaxSetNameLength = 31;
// Per-entry timeouts above this are cut to it.
inline constexpr int64_t kMaxTimeout = 2147483;

class HashSet {
 public:
  explicit HashSet(std::string name) : name_(std::move(name)) {}
  HashSet& WithDataType(std::string t) { data_type_ = std::move(t); return *this; }
  // Takes an IP version text ("ipv6" gives "inet6", anything else "inet").
  HashSet& WithFamily(std::string_view version);
  HashSet& WithMaxElem(int64_t n) { max_elem_ = n; return *this; }
  HashSet& WithTimeout(int64_t t) { timeout_ = t; return *this; }

  const std::string& name() const { return name_; }
  const std::string& data_type() const { return data_type_; }
  const std::string& family() const { return family_; }
  int64_t max_elem() const { return max_elem_; }
  int64_t timeout() const { return timeout_; }

 private:
  std::string name_;
  std::string data_type_ = "net";
  std::string family_ = "inet";
  int64_t max_elem_ = 65536;
  int64_t timeout_ = 0;
};

class BitmapSet {
 public:
  explicit BitmapSet(std::string name) : name_(std::move(name)) {}
  BitmapSet& WithDataType(std::string t) { data_type_ = std::move(t); return *this; }
  BitmapSet& WithRange(int64_t min, int64_t max) { range_min_ = min; range_max_ = max; return *this; }
  BitmapSet& WithTimeout(int64_t t) { timeout_ = t; return *this; }

  const std::string& name() const { return name_; }
  const std::string& data_type() const { return data_type_; }
  int64_t range_min() const { return range_min_; }
  int64_t range_max() const { return range_max_; }
  int64_t timeout() const { return timeout_; }

 private:
  std::string name_;
  std::string data_type_ = "port";
  int64_t range_min_ = 0;
  int64_t range_max_ = 65535;
  int64_t timeout_ = 0;
};

// Hash set "net", family "inet", 65536 entries, timeout 0; none for an empty name.
std::optional<HashSet> NewHashSet(std::string name);
// Bitmap set "port", range 0-65535, timeout 0; none for an empty name.
std::optional<BitmapSet> NewBitmapSet(std::string name);
std::string GetIpsetFamily(std::string_view version);

// Why a value cannot be one ipset argument, or empty.
std::string RefuseSetName(std::string_view name);
std::string RefuseToken(std::string_view value);

// The stateless text builder. Each step fails, naming the value, when a set
// name or entry is unusable.
class Command {
 public:
  base::Result<std::string> AddItem(std::string_view set, std::string_view entry, int64_t timeout) const;
  base::Result<std::string> DeleteItem(std::string_view set, std::string_view entry) const;
  base::Result<std::string> TestItem(std::string_view set, std::string_view entry) const;
  base::Result<std::string> CreateHashSet(const HashSet& def) const;
  base::Result<std::string> CreateBitmapSet(const BitmapSet& def) const;
  base::Result<std::string> CreateListSet(std::string_view name, int64_t size) const;
  base::Result<std::string> FlushSet(std::string_view set) const;
  base::Result<std::string> DeleteSet(std::string_view set) const;
  base::Result<std::string> SwapSets(std::string_view a, std::string_view b) const;
  base::Result<std::string> RenameSet(std::string_view from, std::string_view to) const;
  std::string ListSets() const { return "list -n -t"; }
  base::Result<std::string> CountViaTerse(std::string_view set) const;
  base::Result<std::string> CountViaSave(std::string_view set) const;
  std::string CountsViaTerse() const { return "list -t"; }
  std::string CountsViaSave() const { return "save"; }
};

class BatchBuilderAPI {
 public:
  virtual ~BatchBuilderAPI() = default;
  virtual BatchBuilderAPI& AddItem(std::string_view set, std::string_view entry, int64_t timeout) = 0;
  virtual BatchBuilderAPI& DeleteItem(std::string_view set, std::string_view entry) = 0;
  virtual BatchBuilderAPI& CreateHashSet(const HashSet& def) = 0;
  virtual BatchBuilderAPI& CreateBitmapSet(const BitmapSet& def) = 0;
  virtual BatchBuilderAPI& CreateListSet(std::string_view name, int64_t size) = 0;
  virtual BatchBuilderAPI& FlushSet(std::string_view set) = 0;
  virtual BatchBuilderAPI& SwapSets(std::string_view a, std::string_view b) = 0;
  // "flush" and then "destroy".
  virtual BatchBuilderAPI& DestroySet(std::string_view set) = 0;
  // The lines in the order they were added; a refused step adds none.
  virtual const std::vector<std::string>& Commands() const = 0;
  // Reads the same lines as restore input, each ended by a line feed: every
  // call fills up to `n` bytes of `buf` and answers how many, 0 at the end.
  // Valid while the builder lives and takes no more steps. A line never
  // holds another control character: each step refuses values with one.
  using TextReader = std::function<size_t(char* buf, size_t n)>;
  virtual TextReader Text() const = 0;
  // The number of lines.
  virtual size_t Size() const = 0;
  // The first refusal (with how many more followed), or success.
  virtual base::Status Err() const = 0;
  // The sets the batch's create lines make, in order: there are few, and
  // knowing them spares a walk over every line of a large batch.
  virtual const std::vector<std::string>& Created() const = 0;
};

class BatchBuilder : public BatchBuilderAPI {
 public:
  BatchBuilderAPI& AddItem(std::string_view set, std::string_view entry, int64_t timeout) override;
  BatchBuilderAPI& DeleteItem(std::string_view set, std::string_view entry) override;
  BatchBuilderAPI& CreateHashSet(const HashSet& def) override;
  BatchBuilderAPI& CreateBitmapSet(const BitmapSet& def) override;
  BatchBuilderAPI& CreateListSet(std::string_view name, int64_t size) override;
  BatchBuilderAPI& FlushSet(std::string_view set) override;
  BatchBuilderAPI& SwapSets(std::string_view a, std::string_view b) override;
  BatchBuilderAPI& DestroySet(std::string_view set) override;
  const std::vector<std::string>& Commands() const override;
  TextReader Text() const override;
  size_t Size() const override { return lines_; }
  base::Status Err() const override;
  const std::vector<std::string>& Created() const override { return created_; }
  // An add line for an entry that ends at the Unix time `expires` (0: it
  // stays). Its timeout is the time left when the line is handed to ipset
  // (when Text() reads it), at least a second: a fill that takes a while
  // must not let its entries outlive what they stand for by that while.
  BatchBuilder& AddItemUntil(std::string_view set, std::string_view entry, int64_t expires);
  // Adds `more`'s lines after these, and its refusals to these.
  BatchBuilder& AppendBatch(const BatchBuilder& more);
  // An empty line: ipset skips it but counts it, so that the lines after
  // one left out keep their numbers.
  BatchBuilder& KeepPlace();

  // Lines in a row that share their head and tail ("add S " and " -exist"
  // for a fill of set S) keep only what differs, in blocks that are filled
  // in place: a fill of a large set adds one line per entry, and whole lines
  // in one growing buffer cost four times the memory, each byte of it new to
  // the process and copied on every growth.
  struct Stretch {
    std::string head, tail;           // both empty for lines kept whole
    std::vector<std::string> blocks;  // the bodies, each ended by a line feed
    // The bodies end in " timeout <Unix time the entry ends>", which the
    // line handed over turns into the time left.
    bool until = false;
  };

 private:
  BatchBuilderAPI& Add(base::Result<std::string> line);
  BatchBuilderAPI& AddCreate(base::Result<std::string> line, std::string_view set);
  void Append(std::string_view head, std::string_view tail, std::string_view body, bool until = false);
  std::vector<Stretch> stretches_;
  size_t lines_ = 0;
  // Commands() builds the lines on demand.
  mutable std::vector<std::string> commands_;
  // The set name of the last accepted add line; the next one to the same set
  // needs no second check.
  std::string checked_set_;
  // An add line's entry with its timeout.
  std::string body_;
  std::optional<base::Error> first_refused_;
  size_t refused_ = 0;
  std::vector<std::string> created_;
  Command cmd_builder_;
};

BatchBuilder NewBatch();

}  // namespace tarrowind::common::ipset::libipset
