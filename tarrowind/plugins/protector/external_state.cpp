/*
 * Keeps the state that the agent shares with a script through one JSON file: versions, outdated
 * sets and tombstones of flushed sets, by protocol. A load replaces the copy in memory with what
 * the file says. A save reads the file again under a lock file, merges in the agent's part and
 * puts the result in place with a rename. The mutex guards the copy in memory, and the methods
 * ending in Locked expect it to be held. Until a load has succeeded, the queries answer from an
 * empty state, so EnsureLoaded belongs before them.
 */
#include "tarrowind/plugins/protector/external_state.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "base/jsonlimit/jsonlimit.h"
#include "base/oserror.h"

namespace tarrowind::plugins::protector {
namespace {

// Owns the descriptor that carries the lock; -1 means that nothing was opened.
struct FileLock {
  int fd = -1;
  ~FileLock() {
    if (fd >= 0) ::close(fd);  // closing releases the lock
  }
};

// Locks a file next to the state file, not the state file itself. A save replaces that one by
// rename, so a lock on it would stay with the old inode and not stop a process that opens the new
// one.
base::Result<std::unique_ptr<FileLock>> LockFile(const std::string& path) {
  auto l = std::make_unique<FileLock>();
  const std::string lock_path = path + ".lock";
  l->fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (l->fd < 0) return base::Fail(base::PathError("open", lock_path, errno));
  // Blocks until the lock is free; a signal only restarts the wait.
  while (::flock(l->fd, LOCK_EX) != 0) {
    if (errno != EINTR) return base::Fail(base::PathError("flock", lock_path, errno));
  }
  return l;
}

// The file's content; none when it does not exist.
// Read under the state's mutex: a FIFO in the file's place must not hold it.
base::Result<std::optional<std::string>> ReadFile(const std::string& path) {
  // The largest size_t means no limit on the size. Only a missing file becomes "none"; every other
  // error is passed on.
  auto text = base::ReadRegularFile(path, static_cast<size_t>(-1));
  if (!text) {
    if (base::IsErrno(text.error(), ENOENT)) return std::optional<std::string>{};
    return base::Fail(text.error());
  }
  return std::optional<std::string>(std::move(*text));
}

base::Result<Protocol> KeyProtocol(const std::string& key) {
  Protocol p;
  if (!p.UnmarshalText(key)) return base::Fail(fmt::format("invalid protocol value: {}", key));
  return p;
}

// Writes the keys that KeyProtocol reads back, so the two have to agree or a saved file would fail
// the next load.
std::string Key(Protocol p) { return p.AsIPSetNamePart(); }

// An absent or null key gives no value, while "{}" gives an empty map. A protocol whose list is
// null gets an empty list. An unknown protocol or an entry that is not a string fails the whole
// decode, so no partial result gets out.
base::Result<std::optional<std::map<Protocol, std::vector<std::string>>>> DecodeLists(const nlohmann::json& obj,
                                                                                       const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return std::optional<std::map<Protocol, std::vector<std::string>>>{};
  if (!it->is_object()) return base::Fail(fmt::format("json: cannot unmarshal {} into {}", it->type_name(), key));
  std::map<Protocol, std::vector<std::string>> out;
  for (const auto& [k, v] : it->items()) {
    auto p = KeyProtocol(k);
    if (!p) return base::Fail(p.error());
    std::vector<std::string> names;
    if (!v.is_null()) {
      if (!v.is_array()) return base::Fail(fmt::format("json: cannot unmarshal {} into {}", v.type_name(), key));
      for (const auto& n : v) {
        if (!n.is_string()) return base::Fail(fmt::format("json: cannot unmarshal {} into {}", n.type_name(), key));
        names.push_back(n.get<std::string>());
      }
    }
    out[*p] = std::move(names);
  }
  return std::optional(std::move(out));
}

nlohmann::json EncodeLists(const std::map<Protocol, std::vector<std::string>>& m) {
  nlohmann::json o = nlohmann::json::object();
  for (const auto& [p, names] : m) o[Key(p)] = names;
  return o;
}

}  // namespace

// Decodes into local variables and assigns the members only at the end, so a malformed file leaves
// the previous state in use.
base::Status ExternalState::LoadLocked() {
  auto content = ReadFile(path_);
  if (!content) return base::Fail(content.error());
  // A missing file is a valid, empty state. The two optionals are filled, not left absent, so the
  // next save writes both keys as empty objects if the file still lacks them.
  if (!*content) {
    versions_.emplace();
    outdated_.emplace();
    tombstones_.clear();
    loaded_ = true;
    return {};
  }
  // The script writes this file too; what it kept is copied and written
  // back recursively, so nesting beyond any real state is refused.
  if (base::jsonlimit::TextTooDeep(**content))
    return base::Fail(fmt::format("failed to decode {}: json: exceeded max depth", path_));
  // The last argument turns exceptions off: bad text comes back as a discarded value, which the
  // next line checks.
  auto j = nlohmann::json::parse(**content, nullptr, false);
  if (j.is_discarded()) return base::Fail(fmt::format("failed to decode {}: invalid JSON", path_));
  if (!j.is_object()) return base::Fail(fmt::format("json: cannot unmarshal {} into ExternalState", j.type_name()));
  std::map<Protocol, nlohmann::json> versions;
  if (auto it = j.find("versions"); it != j.end() && !it->is_null()) {
    if (!it->is_object()) return base::Fail(fmt::format("json: cannot unmarshal {} into versions", it->type_name()));
    for (const auto& [k, v] : it->items()) {
      auto p = KeyProtocol(k);
      if (!p) return base::Fail(p.error());
      // The version stays raw JSON and is not interpreted, so a later save can write it back in
      // the same shape.
      versions[*p] = v;
    }
  }
  auto outdated = DecodeLists(j, "outdated_ipsets");
  if (!outdated) return base::Fail(outdated.error());
  auto tomb = DecodeLists(j, "flushed_tombstones");
  if (!tomb) return base::Fail(tomb.error());
  // The file is the truth: what it dropped is dropped here too.
  versions_ = std::move(versions);
  outdated_ = outdated->value_or(Lists{});
  tombstones_ = tomb->value_or(Lists{});
  loaded_ = true;
  return {};
}

base::Status ExternalState::Load() {
  std::lock_guard lk(mu_);
  return LoadLocked();
}

// The check and the load happen under one lock, so two first callers do not both read the file. A
// failed load leaves loaded_ false, and the next call tries again.
base::Status ExternalState::EnsureLoaded() {
  std::lock_guard lk(mu_);
  if (loaded_) return {};
  return LoadLocked();
}

// The file lock is held from reading the old content to the rename. Otherwise another process that
// takes the same lock could save in between, and its changes would be lost.
base::Status ExternalState::SaveLocked() {
  // The directory holds the databases too: one that exists keeps its mode.
  const auto dir = std::filesystem::path(path_).parent_path();
  if (!dir.empty())
    if (auto st = base::MkdirAll(dir.string(), 0755); !st) return st;
  auto lock = LockFile(path_);
  if (!lock) return base::Fail(lock.error());

  // The object starts from what the file holds now, so keys this code does not know survive the
  // save.
  nlohmann::json obj = nlohmann::json::object();
  // Nesting too deep to write back counts as garbage, like text that is not
  // JSON: the save goes on with the agent's own keys.
  if (auto content = ReadFile(path_); content && *content && !base::jsonlimit::TextTooDeep(**content)) {
    auto j = nlohmann::json::parse(**content, nullptr, false);
    if (!j.is_discarded() && j.is_object()) obj = std::move(j);
  }
  // For tombstones the memory wins over the file, the reverse of the two keys below, which are
  // written only where the file lacks them.
  obj["flushed_tombstones"] = EncodeLists(tombstones_);
  // The script owns these two: what it wrote since our last load stays.
  if (!obj.contains("versions") && versions_) {
    nlohmann::json v = nlohmann::json::object();
    for (const auto& [p, s] : *versions_) v[Key(p)] = s;
    obj["versions"] = std::move(v);
  }
  if (!obj.contains("outdated_ipsets") && outdated_) obj["outdated_ipsets"] = EncodeLists(*outdated_);

  // Invalid UTF-8 in a name is replaced; the default handler would throw here.
  std::string text = obj.dump(4, ' ', false, nlohmann::json::error_handler_t::replace);
  // The temporary file sits in the same directory, because a rename is atomic only within one
  // filesystem. mkostemp writes the final name over the X's, so tmp is the real path from then on.
  std::string tmp = path_ + ".tmp-XXXXXX";
  int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
  if (fd < 0) return base::Fail(base::PathError("open", tmp, errno));
  // Removes the temporary file on every failing path; keep is set once the rename has taken the
  // name away.
  struct Unlink {
    std::string p;
    bool keep = false;
    ~Unlink() {
      if (!keep) ::unlink(p.c_str());
    }
  } cleanup{tmp};
  auto fail = [&](const char* op) {
    // Saved first, since close may overwrite errno.
    int e = errno;
    ::close(fd);
    return base::Fail(base::PathError(op, tmp, e));
  };
  std::string_view rest(text);
  // A write may take only part of the data: if 4096 of 5000 bytes go out, the loop continues with
  // the other 904.
  while (!rest.empty()) {
    ssize_t w = ::write(fd, rest.data(), rest.size());
    if (w < 0 && errno == EINTR) continue;
    if (w < 0) return fail("write");
    rest.remove_prefix(static_cast<size_t>(w));
  }
  // mkostemp creates the file readable by its owner only; other users must be able to read the
  // state.
  if (::fchmod(fd, 0644) != 0) return fail("chmod");
  // The data has to reach the disk before the rename, or a crash could leave the real name on an
  // empty or partial file.
  if (::fsync(fd) != 0) return fail("sync");
  ::close(fd);
  if (::rename(tmp.c_str(), path_.c_str()) != 0) return base::Fail(base::PathError("rename", tmp, errno));
  cleanup.keep = true;
  return {};
}

base::Status ExternalState::Save() {
  std::lock_guard lk(mu_);
  return SaveLocked();
}

// A protocol with an empty list does not count as outdated.
bool ExternalState::AnyInOutdatedIpsets() {
  std::lock_guard lk(mu_);
  if (!outdated_) return false;
  for (const auto& [p, names] : *outdated_)
    if (!names.empty()) return true;
  return false;
}

bool ExternalState::IsTombstoned(Protocol p, const std::string& name) {
  std::lock_guard lk(mu_);
  auto it = tombstones_.find(p);
  return it != tombstones_.end() && std::find(it->second.begin(), it->second.end(), name) != it->second.end();
}

// Saves only when a name is new: with "a" stored, marking a, b, b adds b once and writes the file
// once. If that save fails, the error is returned but the names stay marked in memory.
base::Status ExternalState::MarkTombstoned(Protocol p, const std::vector<std::string>& names) {
  if (names.empty()) return {};
  std::lock_guard lk(mu_);
  auto& list = tombstones_[p];
  bool added = false;
  for (const auto& n : names) {
    if (std::find(list.begin(), list.end(), n) != list.end()) continue;
    list.push_back(n);
    added = true;
  }
  if (list.empty()) tombstones_.erase(p);
  if (!added) return {};
  return SaveLocked();
}

// A tombstone is kept while its set still exists and is not required again. With tombstones a, b,
// c, existing a, b and required b, only a stays and the result is true. Only memory changes here;
// true tells the caller that a Save is due.
bool ExternalState::ReconcileTombstones(Protocol p, const std::vector<std::string>& existing,
                                        const std::vector<std::string>& required) {
  std::lock_guard lk(mu_);
  auto it = tombstones_.find(p);
  if (it == tombstones_.end()) return false;
  auto has = [](const std::vector<std::string>& v, const std::string& n) {
    return std::find(v.begin(), v.end(), n) != v.end();
  };
  std::vector<std::string> kept;
  for (const auto& n : it->second)
    if (has(existing, n) && !has(required, n)) kept.push_back(n);
  // Compared before the move below, which replaces the old list.
  const bool dropped = kept.size() != it->second.size();
  if (kept.empty())
    tombstones_.erase(it);
  else
    it->second = std::move(kept);
  return dropped;
}

// Returns a copy, so the caller can walk it without holding the mutex.
std::map<Protocol, std::vector<std::string>> ExternalState::Tombstones() {
  std::lock_guard lk(mu_);
  return tombstones_;
}

ExternalState& State() {
  static ExternalState s;
  return s;
}

}  // namespace tarrowind::plugins::protector
