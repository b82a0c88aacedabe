#pragma once
// The allow-list files the product delivers or the administrator writes:
// the port allow-list files (which networks may reach which port), the index
// of the static allow-list directory, and the static allow-list files it
// names. Every call reads the files again; nothing is cached.
#include <functional>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/linereader.h"
#include "tarrowind/common/ip/ip.h"

namespace tarrowind::common::whitelist {

inline constexpr const char* kGlobalWhitelistDir = "/var/quorvantel/files/whitelist/v2";
inline constexpr const char* kDescriptionFileName = "description.json";
// The product's own list inside the static allow-list directory.
inline constexpr const char* kQuorvanWhitelistFileName = "quorvantel.txt";
inline constexpr const char* kPortWhitelistDir = "/etc/quorvantel/whitelist/ports";

// A list file read line by line (lines of less than 64 KiB; the line end
// and a carriage return before it dropped). Open and read failures are
// "open <path>: ..." and "read <path>: ..."; anything but a regular file is
// refused unread ("read <path>: not a regular file").
class LineFile {
 public:
  static base::Result<LineFile> Open(const std::string& path);
  LineFile(LineFile&& o) noexcept;
  LineFile& operator=(LineFile&&) = delete;
  ~LineFile();
  // The next line; none at the end of the file.
  base::Result<std::optional<std::string>> Next();

 private:
  LineFile(int fd, std::string path);
  int fd_;
  std::string path_;
  base::LineReader reader_;
};

// White space at both ends cut, as list files are read.
std::string_view TrimSpace(std::string_view s);

// --- the static allow-list directory ---------------------------------------------

struct FilesDescriptionItem {
  std::vector<std::string> Groups;  // "groups"
  std::string Name;                 // "name": a file name inside the directory
};

struct FilesDescription {
  std::vector<FilesDescriptionItem> Items;  // "items"
};

// The kind of the index reader's error when there is no index (nor, maybe,
// its directory): the files have not been delivered yet.
struct DescriptionMissing {};

// Reads the index file. Keys match in any letter case, unknown keys are
// ignored and a missing key leaves an empty value; a value of the wrong type
// makes the whole index unreadable. Fails with "description file <path> does
// not exist" (of kind DescriptionMissing), "failed to read description file
// <path>: ..." or "failed to parse description.json: ...". Logs nothing.
base::Result<FilesDescription> LoadFilesDescription(const std::string& path);

// Whether one of the item's groups is exactly `group`.
bool ItemMatchesGroup(const FilesDescriptionItem& item, std::string_view group);

// Whether an index item names a plain file of the directory: not empty, no
// "/", not "." or "..".
bool IsPlainFileName(std::string_view name);

// Gets each entry of a walk; false stops the walk.
using RecordFn = std::function<bool(const ip::IPRecord&)>;

// Walks the entries of one static allow-list file: per line the text before
// "#", trimmed; empty lines skipped; the rest an address or network (an IPv4
// "/32" suffix dropped). A line that is no entry a set can hold is skipped
// with the warning "Invalid IP/network in <path> line <n>: ..." (lines count
// from 1, every line counted). The file is closed however the walk ends.
// Fails with "failed to open file <path>: ..." or, after the entries read
// before it were delivered, "error reading file <path>: ..." (a line of
// 64 KiB or more ends the reading so).
base::Status LoadGlobalWhitelistFile(const std::string& path, const RecordFn& fn);

using ItemFilter = std::function<bool(const FilesDescriptionItem&)>;

// Walks the files of the description's items that `filter` accepts, in the
// index's order (an item listed twice is read twice), each file inside
// `directory`. An item whose name is not a plain file name is skipped with a
// warning. A file that fails is logged ("Failed to load file <path>: ...")
// and the walk goes on with the next item; the records it delivered before
// stay delivered. Fails when any selected file failed, so that a caller that
// replaces what it holds can keep the old instead.
base::Status LoadGlobalWhitelistFilteted(const std::string& directory, const FilesDescription& description,
                                         const ItemFilter& filter, const RecordFn& fn);
// Every item but the product's own list, and with a group only the items of
// that group.
base::Status LoadGlobalWhitelist(const std::string& directory, const FilesDescription& description,
                                 std::string_view group, const RecordFn& fn);
// The product's own list alone, whatever its groups.
base::Status LoadGlobalQuorvanWhitelist(const std::string& directory, const FilesDescription& description,
                                        const RecordFn& fn);

// --- port allow-list files ---------------------------------------------------------

// Protocol word ("tcp", "udp") -> port -> the allowed networks, each text
// once, sorted in byte order.
using PortIPs = std::map<std::string, std::map<int, std::vector<ip::IPRecord>>>;

// Parses one prepared (comment cut, trimmed, not empty) line into `result`:
// "port:networks" or "port:proto:networks".
base::Status ParsePortLine(std::string_view line, PortIPs& result);
// A comma-separated list of addresses and networks: the valid ones, and an
// error naming the invalid ones ("invalid IP/Network: x; ...") when any.
std::pair<std::vector<ip::IPRecord>, std::optional<base::Error>> ParseNetworks(std::string_view text);

class WhitelistPortIPsDenyMode {
 public:
  // LoadFromPath of the default directory.
  base::Result<PortIPs> Load() const;
  // Every "*.txt" file directly in the directory, in name order; a bad line,
  // element or file is logged and skipped. Always holds "tcp" and "udp".
  base::Result<PortIPs> LoadFromPath(const std::string& directory) const;
  // The number of port-and-network pairs of the default directory for the
  // given protocol words (none: tcp and udp; "all": both; others: nothing).
  int Count(std::initializer_list<std::string_view> protocols = {}) const;
};

}  // namespace tarrowind::common::whitelist
