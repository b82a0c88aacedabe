/*
 * Keeps the latest contents of a token file in memory and has the token renewed by age. Start
 * reads the file and launches the tasks: one follows directory events, one checks the age, and one
 * polls by interval while no watch is in place. Their paths meet in LoadToken, which replaces
 * token_ under mu_, so GetToken may be called from another thread at any time. Stop bars new
 * tasks, wakes the running ones and waits for them.
 */
#include "tarrowind/common/token/token.h"

#include <sys/stat.h>

#include <cerrno>
#include <filesystem>

#include <nlohmann/json.hpp>

#include "base/jsonlimit/jsonlimit.h"
#include "base/oserror.h"
#include "base/timer.h"
#include "tarrowind/logger/logger.h"

namespace tarrowind::common::token {
namespace {

namespace fsn = base::fsnotify;

// Unicode white space at both ends, as the token file may carry it.
std::string TrimSpace(std::string_view s) {
  // In UTF-8 these entries are one to three bytes long, and a whole entry is matched, so trimming
  // never cuts a character in half.
  static constexpr std::string_view kSpaces[] = {
      " ",      "\t",     "\n",     "\v",     "\f",     "\r",     "\u0085", "\u00A0", "\u1680", "\u2000",
      "\u2001", "\u2002", "\u2003", "\u2004", "\u2005", "\u2006", "\u2007", "\u2008", "\u2009", "\u200A",
      "\u2028", "\u2029", "\u202F", "\u205F", "\u3000"};
  auto strip = [&](bool front) {
    for (auto ws : kSpaces) {
      if (front ? s.starts_with(ws) : s.ends_with(ws)) {
        front ? s.remove_prefix(ws.size()) : s.remove_suffix(ws.size());
        return true;
      }
    }
    return false;
  };
  // A call strips one character at most, hence the loops; text made only of white space ends up
  // empty.
  while (strip(true)) {
  }
  while (strip(false)) {
  }
  return std::string(s);
}

base::Result<struct stat> Stat(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return base::Fail(base::PathError("stat", path, errno));
  return st;
}

// The "result" of the companion agent's reply, as its JSON decoder sees it.
base::Result<std::string> ParseResult(const std::string& reply) {
  // A blank reply gets its own message before the parser sees it, and text nested too deep is
  // turned away before a tree is built from it.
  if (TrimSpace(reply).empty()) return base::Fail("unexpected end of JSON input");
  if (base::jsonlimit::TextTooDeep(reply)) return base::Fail("json: exceeded max depth");
  nlohmann::json j;
  try {
    j = nlohmann::json::parse(reply);
  } catch (const nlohmann::json::exception& e) {
    return base::Fail(e.what());
  }
  // A null reply, a missing result and a null result give an empty string, not an error.
  // RefreshToken then refuses it, because it is not "success".
  if (j.is_null()) return std::string();
  if (!j.is_object()) return base::Fail(fmt::format("json: cannot unmarshal {} into a response object", j.type_name()));
  auto it = j.find("result");
  if (it == j.end() || it->is_null()) return std::string();
  if (!it->is_string()) return base::Fail(fmt::format("json: cannot unmarshal {} into field result of type string", it->type_name()));
  return it->get<std::string>();
}

}  // namespace

base::Result<std::unique_ptr<TokenManager>> NewTokenManager(base::Duration files_wait_interval, std::string token_path,
                                                            std::shared_ptr<rpc::AgentCommunicator> agent_comm,
                                                            WallClock now) {
  auto w = fsn::Watcher::New();
  if (!w) return std::unexpected(w.error());
  if (const auto& why = (*w)->Polling())
    logger::S()->Warnf("Token manager: no file-change notification ({}), the token's directory is looked at every "
                       "second instead", *why);
  // The constructor is private and this function is a friend, so the object is made with plain
  // new; make_unique could not reach it.
  return std::unique_ptr<TokenManager>(new TokenManager(files_wait_interval, std::move(token_path),
                                                        std::move(agent_comm), std::move(*w), std::move(now)));
}

// The directory is derived from the normalised path, so token_path_ must be initialised first, as
// the class declares it. "a//b/../tok" becomes "a/tok" with directory "a", and a bare "tok" gets
// ".". EventTask compares both strings with event names.
TokenManager::TokenManager(base::Duration check_interval, std::string token_path,
                           std::shared_ptr<rpc::AgentCommunicator> comm, std::unique_ptr<fsn::Watcher> watcher,
                           WallClock now)
    : check_interval_(check_interval),
      token_path_(std::filesystem::path(token_path).lexically_normal().string()),
      token_dir_(std::filesystem::path(token_path_).has_parent_path()
                     ? std::filesystem::path(token_path_).parent_path().string()
                     : "."),
      agent_comm_(std::move(comm)),
      watcher_(std::move(watcher)),
      now_(std::move(now)),
      stop_(base::WithCancel(base::Context::Background())) {}

TokenManager::~TokenManager() { Stop(); }

std::string TokenManager::GetToken() const {
  std::shared_lock lk(mu_);
  return token_;
}

// The file is read and trimmed before the lock is taken, so readers wait only for the swap. If the
// read fails, token_ becomes empty; the previous value is not kept.
void TokenManager::LoadToken() {
  std::string token;
  // Start-up waits for this read: a FIFO in the file's place must not hang it.
  auto data = base::ReadRegularFile(token_path_, static_cast<size_t>(-1));
  if (!data) {
    logger::S()->Errorf("Failed to load token: {}", data.error());
  } else {
    token = TrimSpace(*data);
  }
  std::unique_lock lk(mu_);
  token_ = std::move(token);
}

base::Status TokenManager::Watch() {
  return watcher_->Add(token_dir_,
                       fsn::Create | fsn::CloseWrite | fsn::Remove | fsn::Rename);
}

// The stopped_ check and the launch share one lock, so once Stop has set the flag no task can slip
// in behind its Wait.
void TokenManager::Spawn(void (TokenManager::*task)()) {
  std::lock_guard lk(tasks_mu_);
  if (stopped_) return;
  if (auto st = tasks_.Go("token", [this, task](const base::Context&) { (this->*task)(); }); !st) {
    logger::S()->Errorf("Unable to start a token manager task: {}", st.error());
    // StartWaiting set the flag ahead of the launch; left true, it would turn away every later
    // request to wait.
    if (task == &TokenManager::WaitingTask) waiting_ = false;
  }
}

void TokenManager::Start() {
  bool watched = false;
  if (auto st = Stat(token_path_); !st) {
    logger::S()->Errorf("Token file file error, will wait for solve: {}", st.error());
    // Its directory's events show the file the moment it is made, without
    // a look every interval; only a missing directory needs those.
    if (Watch()) {
      watched = true;
      // A file made between the first Stat and Watch raises no event, so it is looked for once
      // more. Clearing the flag by exchange makes a create event that is already queued a plain
      // reload, not a second detection.
      awaiting_file_ = true;
      // Made before the watch began.
      if (Stat(token_path_) && awaiting_file_.exchange(false)) FileDetected();
    }
  } else {
    LoadToken();
    if (auto w = Watch(); !w) {
      logger::S()->Errorf("Failed add token path to watcher: {}", w.error());
    } else {
      watched = true;
    }
  }
  if (!watched) StartWaiting();
  Spawn(&TokenManager::EventTask);
  Spawn(&TokenManager::ExpiryTask);
}

// The flag keeps this to one polling task, though both Start and EventTask may ask for it. The
// lock is released before Spawn, which takes the same non-recursive mutex.
void TokenManager::StartWaiting() {
  {
    std::lock_guard lk(tasks_mu_);
    if (waiting_) return;
    waiting_ = true;
  }
  Spawn(&TokenManager::WaitingTask);
}

void TokenManager::WaitingTask() {
  const auto& ctx = stop_.ctx;
  while (!ctx.WaitUntil(base::TickAfter(check_interval_))) {
    if (!Stat(token_path_)) continue;
    // The watch is set before the load, so a write after the load raises an event; in the other
    // order a write between the two would be missed.
    if (!Watch()) continue;
    FileDetected();
    break;
  }
  std::lock_guard lk(tasks_mu_);
  waiting_ = false;
}

void TokenManager::EventTask() {
  for (;;) {
    auto n = watcher_->Next(stop_.ctx);
    if (!n) return;
    if (auto* err = std::get_if<base::Error>(&*n)) {
      logger::S()->Errorf("Watcher error: {}", *err);
      continue;
    }
    const auto& ev = std::get<fsn::Event>(*n);
    if (ev.name == token_dir_ && (ev.Has(fsn::Remove) || ev.Has(fsn::Rename))) {
      // The directory itself went away: nothing inside it can be seen now.
      (void)watcher_->Remove(token_dir_);
      // The polling task sets the watch up again once the token file can be found, and loads it
      // then.
      StartWaiting();
      continue;
    }
    // Other files of the directory are none of our business.
    if (ev.name != token_path_) continue;
    logger::S()->Debugf("received event: {}", ev.String());
    // A file that is created and then written gives Create first, perhaps while it is still empty;
    // the load at CloseWrite picks up the full text.
    if (ev.Has(fsn::Create) || ev.Has(fsn::CloseWrite)) {
      if (awaiting_file_.exchange(false)) {
        FileDetected();
      } else {
        LoadToken();
      }
    } else if (ev.Has(fsn::Remove) || ev.Has(fsn::Rename)) {
      // The directory stays watched: the file's return, by create or by
      // rename, is seen at once. The old token stays until then.
      logger::S()->Infof("Got removed {}", ev.name);
    }
  }
}

void TokenManager::ExpiryTask() {
  // The first check comes one interval after the start; from then on each check names the delay to
  // the next.
  base::Duration delay = check_interval_;
  while (!stop_.ctx.WaitUntil(base::TickAfter(delay))) delay = CheckTokenExpirationAndRefresh();
}

void TokenManager::FileDetected() {
  logger::S()->Info("Token file detected and added to watcher");
  LoadToken();
}

base::Duration TokenManager::CheckTokenExpirationAndRefresh() {
  if (GetToken().empty()) {
    logger::S()->Warn("No token find");
    return check_interval_;
  }
  auto st = Stat(token_path_);
  if (!st) {
    logger::S()->Warnf("Can't stat token file, {}", st.error());
    return check_interval_;
  }
  auto mtime = std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::seconds(st->st_mtim.tv_sec) + std::chrono::nanoseconds(st->st_mtim.tv_nsec)));
  auto age = std::chrono::duration_cast<base::Duration>(now_() - mtime);
  if (age < kTokenExpirationThreshold) {
    refresh_failures_ = 0;
    // A file 21 hours old gives 22 h + 30 min - 21 h = 1 h 30 min. One stamped an hour in the
    // future has an age of -1 h and waits 23 h 30 min.
    auto delay = kTokenExpirationThreshold + kRecheckMargin - age;
    logger::S()->Debugf("Token age: {}, waiting {} until refresh time", base::FormatDuration(age),
                        base::FormatDuration(delay));
    return delay;
  }
  logger::S()->Info("Token is older than 22 hours, attempting refresh");
  auto r = RefreshToken();
  if (r) {
    refresh_failures_ = 0;
    return kTokenExpirationThreshold + kRecheckMargin;
  }
  // n counts the failures before this one. With a 5 s interval the delays are 5, 10, 20 and 40 s,
  // then 80 s cut to 60. The shift stops at 4, so the factor never passes 16, and an interval
  // above a minute is cut to 60 s too.
  int n = refresh_failures_++;
  base::Duration delay = check_interval_ * (int64_t{1} << std::min(n, 4));
  if (delay > kMaxRetryDelay) delay = kMaxRetryDelay;
  if (refresh_failures_ >= 6) {
    logger::S()->Errorf("Token refresh failed (attempt {}, sustained failure), retrying in {}: {}", refresh_failures_,
                        base::FormatDuration(delay), r.error());
  } else {
    logger::S()->Warnf("Token refresh failed (attempt {}), retrying in {}: {}", refresh_failures_,
                       base::FormatDuration(delay), r.error());
  }
  return delay;
}

base::Status TokenManager::RefreshToken() {
  logger::S()->Info("Attempting to refresh KXID token via auth-cloud-refresh-token RPC");
  auto reply = agent_comm_->SendRequest({{"auth-cloud-refresh-token"}, nlohmann::json::object()}, true);
  if (!reply) {
    logger::S()->Warnf("Failed to send auth-cloud-refresh-token request: {}", reply.error());
    return base::Fail(base::Errorf("failed to send auth-cloud-refresh-token request: {}", reply.error()));
  }
  logger::S()->Infof("auth-cloud-refresh-token request sent successfully, response: {}", *reply);
  auto result = ParseResult(*reply);
  if (!result) {
    logger::S()->Errorf("Failed to parse auth-cloud-refresh-token response: {}", result.error());
    return base::Fail(base::Errorf("failed to parse auth-cloud-refresh-token response: {}", result.error()));
  }
  // The match is exact: "Success" or an empty result counts as a refusal, and the token in memory
  // stays as it was.
  if (*result != "success") {
    logger::S()->Errorf("auth-cloud-refresh-token request failed: {}", *reply);
    return base::Fail("auth-cloud-refresh-token request failed");
  }
  logger::S()->Info("KXID token refresh initiated successfully");
  // This takes the file as it stands now; a rewrite that comes later reaches token_ through
  // EventTask.
  LoadToken();
  return {};
}

// The order matters: the flag stops new launches, cancel and Close end the waits of the running
// tasks, and only then are they waited for. tasks_mu_ is released before that, because WaitingTask
// takes it on its way out and would otherwise never finish.
void TokenManager::Stop() {
  {
    std::lock_guard lk(tasks_mu_);
    stopped_ = true;
  }
  stop_.cancel();
  watcher_->Close();
  tasks_.Wait();
}

}  // namespace tarrowind::common::token
