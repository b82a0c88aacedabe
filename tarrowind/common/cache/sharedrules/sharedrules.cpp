/*
 * Keeps a set of rules per plugin in memory in step with one text file. New prepares the directory
 * and file, watches the directory and loads the file once on the calling thread; from then on
 * WatchLoop, on its own thread, hands events for the file to the dedup handler, whose callback
 * runs LoadRules. LoadRules rebuilds the map under the exclusive lock and tells the agent, while
 * Match reads under the shared lock. Close ends the watcher before joining the thread, because the
 * loop returns only once the watcher has nothing more to give.
 */
#include "tarrowind/common/cache/sharedrules/sharedrules.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>

#include "base/linereader.h"
#include "base/oserror.h"

namespace tarrowind::common::cache::sharedrules {
namespace {

namespace fs = std::filesystem;
namespace fsn = base::fsnotify;

// Gives the path a single spelling, because WatchLoop compares event names with it exactly:
// "/etc//rules/./list/" becomes "/etc/rules/list". The root "/" keeps its slash and an empty path
// becomes ".".
std::string Clean(const std::string& path) {
  std::string p = fs::path(path).lexically_normal().string();
  while (p.size() > 1 && p.ends_with('/')) p.pop_back();
  return p.empty() ? "." : p;
}

// The result is a view into the caller's text and lives no longer than that text. Input of blanks
// alone gives an empty view.
std::string_view Trim(std::string_view s) {
  const char* ws = " \t\r\n\v\f";
  auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

}  // namespace

// Splits at the first two colons only, so the third field keeps the rest: "ossec:5710:a:b" gives
// ossec, 5710 and a:b. The plugin is lowered before the lookup, so `supported` must hold
// lower-case names; the rule keeps its case and may be empty.
base::Result<ParsedLine> ParseLine(std::string_view line, const std::set<std::string, std::less<>>& supported) {
  std::vector<std::string_view> fields;
  std::string_view rest = line;
  while (fields.size() < 2) {
    auto c = rest.find(':');
    if (c == std::string_view::npos) break;
    fields.push_back(rest.substr(0, c));
    rest = rest.substr(c + 1);
  }
  fields.push_back(rest);
  if (fields.size() < 3) {
    return base::Fail(fmt::format("wrong amount of fields, 3 expected but {} found", fields.size()));
  }
  std::string plugin(Trim(fields[0]));
  // tolower is undefined for negative values other than EOF, hence the unsigned char parameter.
  std::transform(plugin.begin(), plugin.end(), plugin.begin(), [](unsigned char c) { return std::tolower(c); });
  if (!supported.contains(plugin)) return base::Fail(fmt::format("unknown plugin ID value '{}'", plugin));
  return ParsedLine{std::move(plugin), std::string(Trim(fields[1]))};
}

NewResult New(const std::string& config_file_path, const std::vector<std::string>& supported_plugins,
              base::Duration delay, std::shared_ptr<rpc::AgentCommunicator> comm) {
  auto log = logger::Named("sharedRules");
  const std::string path = Clean(config_file_path);
  const std::string dir = fs::path(path).parent_path().string();
  std::error_code ec;
  fs::create_directories(dir, ec);
  // Failing to set the mode is tolerated: the error is cleared, so the check below concerns only
  // the directory itself.
  if (!ec) fs::permissions(dir, fs::perms(0755), ec), ec.clear();
  if (ec || !fs::is_directory(dir)) {
    auto cause = base::Error(ec ? ec.message() : "not a directory");
    return {std::make_shared<NoopAPI>(), base::Errorf("failed to create rules dir {}: {}", base::Quote(dir), cause)};
  }
  if (::access(path.c_str(), F_OK) != 0 && errno == ENOENT) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) {
      log->Warnf("sharedRules: cannot create {}: {}", base::Quote(path), base::PathError("open", path, errno));
    } else {
      ::close(fd);
    }
  }
  auto w = fsn::Watcher::New();
  if (!w) return {std::make_shared<NoopAPI>(), base::Errorf("failed to create watcher: {}", w.error())};
  if (const auto& why = (*w)->Polling())
    logger::S()->Warnf("sharedRules: no file-change notification ({}), {} is looked at every second instead", *why,
                       base::Quote(dir));
  // Watching the directory instead of the file keeps events coming after the file is removed and
  // created again.
  if (auto st = (*w)->Add(dir); !st) {
    (*w)->Close();
    return {std::make_shared<NoopAPI>(), base::Errorf("failed to add {} to watcher: {}", base::Quote(path), st.error())};
  }
  // The constructor is private and open to New as a friend, which make_shared could not use.
  std::shared_ptr<SharedRules> r(new SharedRules(path, supported_plugins, std::move(comm), std::move(*w)));
  r->LoadRules(path);
  // The callbacks hold a raw pointer, as a shared one stored inside the object would keep it alive
  // forever. The handler must be set before the thread starts, because WatchLoop uses it without a
  // check.
  r->dedup_ = dedup::NewDedupHandler(delay, [raw = r.get()](const std::string& p) { raw->LoadRules(p); });
  r->task_ = std::thread([raw = r.get()] { raw->WatchLoop(); });
  return {r, std::nullopt};
}

SharedRules::SharedRules(std::string path, const std::vector<std::string>& supported,
                         std::shared_ptr<rpc::AgentCommunicator> comm, std::unique_ptr<fsn::Watcher> watcher)
    : path_(std::move(path)),
      watcher_(std::move(watcher)),
      comm_(std::move(comm)),
      supported_(supported.begin(), supported.end()),
      log_(logger::Named("sharedRules")) {}

// The reset has to be explicit: mu_, cache_, supported_ and log_ are declared after dedup_ and
// would otherwise be destroyed before it, while a load may still be using them.
SharedRules::~SharedRules() {
  Close();
  dedup_.reset();  // waits for a load still running
}

void SharedRules::WatchLoop() {
  for (;;) {
    auto n = watcher_->Next();
    if (!n) {
      log_->Info("watcher closed, exiting");
      return;
    }
    if (auto* err = std::get_if<base::Error>(&*n)) {
      log_->Errorf("error watching path {}: {}", path_, *err);
      // A watch error does not end the loop; later changes are still picked up.
      continue;
    }
    const auto& ev = std::get<fsn::Event>(*n);
    // Only the file itself: "old-disabled-rules" beside it is another file.
    if (ev.name != path_) continue;
    if (!(ev.Has(fsn::Create) || ev.Has(fsn::Write) || ev.Has(fsn::Remove))) continue;
    dedup_->Handle(ev.name);
  }
}

// The map is emptied first and the exclusive lock is held throughout, so Match sees either the old
// list or the finished new one. When the file cannot be opened, the list stays empty and the agent
// is still told.
void SharedRules::LoadRules(const std::string& path) {
  log_->Infof("reacting to modification event: {}", path);
  std::unique_lock lk(mu_);
  cache_.clear();
  // Read under the write lock that every match waits for: a FIFO put in
  // the file's place must not hold it.
  auto opened = base::OpenRegularFile(path);
  if (!opened) {
    // A missing file simply means that no rules are disabled, so it is not logged as an error.
    if (!base::IsErrno(opened.error(), ENOENT)) log_->Errorf("unable to open file: {}.", opened.error());
    NotifyAgent(0);
    return;
  }
  const int fd = *opened;
  int count = 0;
  int number = 0;
  auto reader = base::LineReader::FromFd(fd);
  for (;;) {
    auto next = reader.Next();
    if (!next || !*next) break;  // the end, or a line too long: what came before stays
    // Blank lines are counted too, so that logged numbers agree with the file.
    ++number;
    std::string_view line = Trim(**next);
    if (line.empty()) continue;
    auto parsed = ParseLine(line, supported_);
    if (!parsed) {
      log_->Warnf("failed to parse line {} ({}) from file: {}.", base::Quote(path), number, parsed.error());
      continue;
    }
    cache_[parsed->plugin].insert(parsed->rule);
    // Counts accepted lines, not distinct rules: a line given twice adds 2 here but one entry to
    // the set.
    ++count;
  }
  NotifyAgent(count);
  if (::close(fd) != 0) log_->Errorf("unable to close file {}: {}.", base::Quote(path), base::ErrnoError(errno));
}

// Without a communicator only the count is logged. A failed request is logged and not repeated;
// the loaded rules stay in use.
void SharedRules::NotifyAgent(int count) {
  log_->Infof("{} shared disabled rules loaded.", count);
  if (!comm_) return;
  auto r = comm_->SendRequest({{"rules", "update-shared-disabled-rules"}, nlohmann::json::object()}, false);
  if (!r) log_->Errorf("Cannot send rules update command to the agent: {}", r.error());
}

bool SharedRules::Match(const std::string& plugin, const std::string& rule) const {
  std::shared_lock lk(mu_);
  auto it = cache_.find(plugin);
  return it != cache_.end() && it->second.contains(rule);
}

// May be called by the owner and again by the destructor; the body runs once. The joinable and
// null checks cover an object destroyed before New has set the thread and the handler.
void SharedRules::Close() {
  std::call_once(close_once_, [this] {
    watcher_->Close();
    if (task_.joinable()) task_.join();
    {
      std::unique_lock lk(mu_);
      cache_.clear();
    }
    if (dedup_) dedup_->Stop();
  });
}

}  // namespace tarrowind::common::cache::sharedrules
