#pragma once
// The shared disabled-rules list: an in-memory copy of a text file that
// other programs of the product edit, one "plugin:rule:comment" line per
// disabled rule. It is reloaded shortly after every change of the file, and
// the companion agent is told after every load.
#include <memory>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/error.h"
#include "base/fsnotify/fsnotify.h"
#include "base/textfmt.h"
#include "tarrowind/common/dedup/dedup.h"
#include "tarrowind/common/rpc/rpc.h"
#include "tarrowind/logger/logger.h"

namespace tarrowind::common::cache::sharedrules {

inline constexpr const char* kDefaultConfigFilePath = "/etc/quorvantel/rules/disabled-rules";

class API {
 public:
  virtual ~API() = default;
  // True when `rule` is listed for `plugin`; both compared exactly.
  virtual bool Match(const std::string& plugin, const std::string& rule) const = 0;
  virtual void Close() = 0;
};

// Stands in when the file cannot be watched: nothing is ever disabled.
class NoopAPI : public API {
 public:
  bool Match(const std::string&, const std::string&) const override { return false; }
  void Close() override {}
};

struct ParsedLine {
  std::string plugin;
  std::string rule;
};
// One trimmed, non-empty line of the file.
base::Result<ParsedLine> ParseLine(std::string_view line, const std::set<std::string, std::less<>>& supported);

class SharedRules : public API {
 public:
  ~SharedRules() override;
  bool Match(const std::string& plugin, const std::string& rule) const override;
  void Close() override;

 private:
  friend struct NewResult New(const std::string&, const std::vector<std::string>&, base::Duration,
                              std::shared_ptr<rpc::AgentCommunicator>);
  SharedRules(std::string path, const std::vector<std::string>& supported,
              std::shared_ptr<rpc::AgentCommunicator> comm, std::unique_ptr<base::fsnotify::Watcher> watcher);
  void WatchLoop();
  void LoadRules(const std::string& path);
  void NotifyAgent(int count);

  const std::string path_;
  std::unique_ptr<base::fsnotify::Watcher> watcher_;
  std::shared_ptr<rpc::AgentCommunicator> comm_;
  std::unique_ptr<dedup::Handler> dedup_;
  mutable std::shared_mutex mu_;
  std::unordered_map<std::string, std::unordered_set<std::string>> cache_;
  std::set<std::string, std::less<>> supported_;
  std::shared_ptr<logger::Logger> log_;
  std::thread task_;
  std::once_flag close_once_;
};

struct NewResult {
  std::shared_ptr<API> api;         // the watcher, or the stand-in after a failure
  std::optional<base::Error> err;   // logged by the caller; the api is used anyway
};
NewResult New(const std::string& config_file_path, const std::vector<std::string>& supported_plugins,
              base::Duration delay, std::shared_ptr<rpc::AgentCommunicator> comm);

}  // namespace tarrowind::common::cache::sharedrules
