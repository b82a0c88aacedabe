#include "tarrowind/common/db/sql.h"

#include <sqlite3.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace tarrowind::common::db {

const base::Error& ErrNoRows() {
  static const base::Error& e = base::Error::Sentinel("sql: no rows in result set");
  return e;
}
const base::Error& ErrTxDone() {
  static const base::Error& e = base::Error::Sentinel("sql: transaction has already been committed or rolled back");
  return e;
}
const base::Error& ErrDBClosed() {
  static const base::Error& e = base::Error::Sentinel("sql: database is closed");
  return e;
}
const base::Error& ErrConnHeldBySelf() {
  static const base::Error& e = base::Error::Sentinel(
      "sql: this task already holds every connection of the handle (a transaction or open rows); "
      "use the transaction instead of the handle");
  return e;
}

const base::Error& ErrWaitWhileHolding() {
  static const base::Error& e = base::Error::Sentinel(
      "sql: no connection is free and this task holds a connection of another handle; "
      "waiting could deadlock");
  return e;
}
const base::Error& ErrConnWaitTimeout() {
  static const base::Error& e = base::Error::Sentinel("sql: timed out waiting for a free connection");
  return e;
}
const base::Error& ErrWriteInConsumer() {
  static const base::Error& e = base::Error::Sentinel(
      "sql: the read-write handle is used inside a sequence's consumer; collect the rows first");
  return e;
}

namespace {
thread_local int tl_consumer_depth = 0;
}  // namespace

ConsumerScope::ConsumerScope() { ++tl_consumer_depth; }
ConsumerScope::~ConsumerScope() { --tl_consumer_depth; }
bool ConsumerScope::Inside() { return tl_consumer_depth > 0; }

namespace {
std::vector<const Statement*>& StatementList() {
  static std::vector<const Statement*> list;
  return list;
}
}  // namespace

Statement::Statement(std::string_view sql, std::string_view schema, Columns columns)
    : sql_(sql), schema_(schema), columns_(columns) {
  StatementList().push_back(this);
}

// The list outlives every statement at namespace scope (it was made during
// the first one's construction); one made elsewhere leaves no stale entry.
Statement::~Statement() { std::erase(StatementList(), this); }

const std::vector<const Statement*>& Statements() { return StatementList(); }

std::string QuoteLiteral(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') out += '\'';
    out += c;
  }
  out += '\'';
  return out;
}

namespace {

base::Error EngineError(sqlite3* db, int rc) {
  const char* msg = nullptr;
  if (db && sqlite3_extended_errcode(db) == rc) msg = sqlite3_errmsg(db);
  if (!msg || !*msg) msg = sqlite3_errstr(rc);
  return base::Error::Typed<SqliteError>(msg, SqliteError{rc & 0xff, rc});
}

// Leases held per task, over all handles: a task that waits for a table lock
// while it holds another connection may be waiting for itself.
std::mutex g_held_mu;
std::unordered_map<std::thread::id, int> g_held;

void CountHeld(std::thread::id id, int delta) {
  std::lock_guard lk(g_held_mu);
  if ((g_held[id] += delta) <= 0) g_held.erase(id);
}
int HeldByThisThread() {
  std::lock_guard lk(g_held_mu);
  auto it = g_held.find(std::this_thread::get_id());
  return it == g_held.end() ? 0 : it->second;
}

struct UnlockWait {
  std::mutex mu;
  std::condition_variable cv;
  bool fired = false;
};

void OnUnlock(void** args, int n) {
  for (int i = 0; i < n; ++i) {
    auto* w = static_cast<UnlockWait*>(args[i]);
    std::lock_guard lk(w->mu);
    w->fired = true;
    w->cv.notify_all();
  }
}

// Waits until the connection that holds the table lock we met ends its
// transaction. SQLITE_LOCKED back means the engine saw a deadlock, the wait
// limit passed, or waiting could never end.
int WaitForUnlock(sqlite3* db) {
  // The lock may be held by another connection of this very task, which
  // cannot let go while it waits: fail now rather than after any time.
  if (HeldByThisThread() > 1) return SQLITE_LOCKED_SHAREDCACHE;
  UnlockWait w;
  int rc = sqlite3_unlock_notify(db, OnUnlock, &w);
  if (rc != SQLITE_OK) return rc;
  std::unique_lock lk(w.mu);
  if (!w.cv.wait_for(lk, kLockWaitLimit, [&] { return w.fired; })) {
    lk.unlock();
    // Unregistered, and any callback running now has finished with `w`.
    sqlite3_unlock_notify(db, nullptr, nullptr);
    return SQLITE_LOCKED_SHAREDCACHE;
  }
  return SQLITE_OK;
}

bool IsSharedCacheLock(sqlite3* db, int rc) {
  return rc == SQLITE_LOCKED_SHAREDCACHE ||
         ((rc & 0xff) == SQLITE_LOCKED && sqlite3_extended_errcode(db) == SQLITE_LOCKED_SHAREDCACHE);
}

}  // namespace

// One engine connection with a cache of prepared statements.
class Conn {
 public:
  Conn(sqlite3* db, uint64_t epoch) : db_(db), epoch_(epoch) {}
  // The storage-fault count when it was opened (see Pools).
  uint64_t epoch() const { return epoch_; }
  ~Conn() {
    for (auto& [sql, s] : cache_) sqlite3_finalize(s);
    sqlite3_close_v2(db_);
  }
  sqlite3* raw() const { return db_; }

  base::Result<sqlite3_stmt*> Prepare(std::string_view sql, const char** tail = nullptr) {
    for (;;) {
      sqlite3_stmt* s = nullptr;
      int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &s, tail);
      if (rc == SQLITE_OK) return s;
      if (IsSharedCacheLock(db_, rc) && WaitForUnlock(db_) == SQLITE_OK) continue;
      return std::unexpected(EngineError(db_, rc));
    }
  }

  // A prepared statement for `sql`, from the cache when it is free there;
  // `owned` tells the caller to finalise it rather than give it back.
  base::Result<sqlite3_stmt*> Take(std::string_view sql, bool& owned) {
    auto it = cache_.find(std::string(sql));
    if (it != cache_.end() && !busy_.contains(it->second)) {
      busy_.insert(it->second);
      owned = false;
      return it->second;
    }
    auto s = Prepare(sql);
    if (!s) return s;
    if (it == cache_.end() && cache_.size() < kMaxCached) {
      cache_.emplace(std::string(sql), *s);
      busy_.insert(*s);
      owned = false;
    } else {
      owned = true;
    }
    return s;
  }
  void Give(sqlite3_stmt* s, bool owned) {
    if (!s) return;
    if (owned) {
      sqlite3_finalize(s);
      return;
    }
    sqlite3_reset(s);
    sqlite3_clear_bindings(s);
    busy_.erase(s);
  }

  // One step; on a shared-cache table lock waits for the holder and, when the
  // statement has produced nothing yet, runs it again.
  int Step(sqlite3_stmt* s, bool may_retry) {
    for (;;) {
      int rc = sqlite3_step(s);
      if (may_retry && IsSharedCacheLock(db_, rc)) {
        int w = WaitForUnlock(db_);
        sqlite3_reset(s);
        if (w == SQLITE_OK) continue;
        return w;
      }
      switch (rc & 0xff) {
        case SQLITE_READONLY: case SQLITE_FULL: case SQLITE_IOERR: case SQLITE_CANTOPEN: case SQLITE_CORRUPT:
        case SQLITE_NOTADB:
          storage_fault_ = true;
          break;
        default:
          break;
      }
      return rc;
    }
  }

  // The files failed under this connection (full, read-only, I/O): a fresh
  // connection sees them as they are now.
  bool StorageFault() const { return storage_fault_; }

  // The engine opened one of the files read-only, as it could not be
  // written then.
  bool OpenedReadOnly() const {
    for (int i = 0; const char* name = sqlite3_db_name(db_, i); ++i)
      if (i != 1 && sqlite3_db_readonly(db_, name) == 1) return true;  // 1 is "temp"
    return false;
  }

  // `stepped_here`: the statement runs to its end before the caller's
  // arguments go, and its bindings are cleared before it is used again, so
  // the engine may read texts and blobs where they are instead of copying
  // them (a stored message of an aggregation flush is megabytes). Rows are
  // stepped after the call that bound them has returned: they get copies.
  base::Status Bind(sqlite3_stmt* s, std::span<const Arg> args, bool stepped_here) {
    auto* keep = stepped_here ? SQLITE_STATIC : SQLITE_TRANSIENT;
    int want = sqlite3_bind_parameter_count(s);
    if (want != static_cast<int>(args.size()))
      return base::Fail(fmt::format("sql: expected {} arguments, got {}", want, args.size()));
    for (int i = 0; i < want; ++i) {
      const Arg& a = args[i];
      int rc = SQLITE_OK;
      switch (a.kind) {
        case Arg::Kind::Null: rc = sqlite3_bind_null(s, i + 1); break;
        case Arg::Kind::Int: rc = sqlite3_bind_int64(s, i + 1, a.i); break;
        case Arg::Kind::Real: rc = sqlite3_bind_double(s, i + 1, a.d); break;
        case Arg::Kind::Text:
          rc = sqlite3_bind_text64(s, i + 1, a.s.data(), a.s.size(), keep, SQLITE_UTF8);
          break;
        case Arg::Kind::Blob:
          rc = sqlite3_bind_blob64(s, i + 1, a.s.empty() ? "" : a.s.data(), a.s.size(), keep);
          break;
      }
      if (rc != SQLITE_OK) return std::unexpected(EngineError(db_, rc));
    }
    return {};
  }

  base::Result<ExecResult> Run(sqlite3_stmt* s, std::span<const Arg> args) {
    if (auto st = Bind(s, args, true); !st) return std::unexpected(st.error());
    int rc;
    bool first = true;
    while ((rc = Step(s, first)) == SQLITE_ROW) first = false;
    if (rc != SQLITE_DONE) {
      auto err = EngineError(db_, rc);
      sqlite3_reset(s);
      return std::unexpected(err);
    }
    return ExecResult{sqlite3_changes64(db_), sqlite3_last_insert_rowid(db_)};
  }

  // A handle on one blob of the main database; nullptr with the error.
  base::Result<sqlite3_blob*> OpenBlob(std::string_view table, std::string_view column, int64_t rowid, bool write) {
    const std::string t(table), c(column);
    for (;;) {
      sqlite3_blob* b = nullptr;
      int rc = sqlite3_blob_open(db_, "main", t.c_str(), c.c_str(), rowid, write ? 1 : 0, &b);
      if (rc == SQLITE_OK) return b;
      sqlite3_blob_close(b);
      if (IsSharedCacheLock(db_, rc) && WaitForUnlock(db_) == SQLITE_OK) continue;
      return std::unexpected(EngineError(db_, rc));
    }
  }

  // One statement without arguments or rows, prepared once per connection:
  // the transactions' BEGIN and COMMIT come once per write.
  base::Status Control(std::string_view sql) {
    bool owned = false;
    auto s = Take(sql, owned);
    if (!s) return std::unexpected(s.error());
    auto r = Run(*s, {});
    Give(*s, owned);
    if (!r) return std::unexpected(r.error());
    return {};
  }

  // Every statement of `sql` in turn, without arguments.
  base::Status Script(std::string_view sql) {
    while (!sql.empty()) {
      const char* tail = nullptr;
      auto s = Prepare(sql, &tail);
      if (!s) return std::unexpected(s.error());
      sql.remove_prefix(tail - sql.data());
      if (!*s) continue;  // white space or a comment
      auto r = Run(*s, {});
      sqlite3_finalize(*s);
      if (!r) return std::unexpected(r.error());
    }
    return {};
  }

  base::Error Error(int rc) const { return EngineError(db_, rc); }

 private:
  static constexpr size_t kMaxCached = 64;
  sqlite3* db_;
  uint64_t epoch_;
  bool storage_fault_ = false;
  std::unordered_map<std::string, sqlite3_stmt*> cache_;
  std::unordered_set<sqlite3_stmt*> busy_;
};

class Pool;

// SQLite's shared cache of a file lives while any connection to it is open,
// across handles, and keeps the file's state from when it was first opened
// (read-only, say). So when a connection meets a storage fault every pool
// lets go of its connections, the idle ones at once and the ones in use when
// handed back, and the next connection builds the cache from the files as
// they are now.
struct PoolRegistry {
  std::mutex mu;
  std::vector<std::weak_ptr<Pool>> pools;
};
PoolRegistry& Pools() {
  static auto* r = new PoolRegistry;
  return *r;
}
std::atomic<uint64_t> g_storage_epoch{0};
std::atomic<uint64_t> g_connection_resets{0};

class Pool : public std::enable_shared_from_this<Pool> {
 public:
  Pool(ConnSetup setup, DB::Options opts) : setup_(std::move(setup)), opts_(opts) {}

  static std::shared_ptr<Pool> Make(ConnSetup setup, DB::Options opts) {
    auto p = std::make_shared<Pool>(std::move(setup), opts);
    auto& r = Pools();
    std::lock_guard lk(r.mu);
    std::erase_if(r.pools, [](const std::weak_ptr<Pool>& w) { return w.expired(); });
    r.pools.push_back(p);
    return p;
  }

  void DropIdle() {
    std::vector<std::unique_ptr<Conn>> drop;
    {
      std::lock_guard lk(mu_);
      open_ -= static_cast<int>(idle_.size());
      drop = std::move(idle_);
      idle_.clear();
    }
    cv_.notify_all();
  }

  // A pool with a limit hands its connections over in the order they were
  // asked for: a task that gives its connection back and asks again at once
  // (a long write committing every few thousand rows) goes behind those that
  // waited meanwhile, instead of winning the connection back each time.
  base::Result<std::unique_ptr<Conn>> Get() {
    auto me = std::this_thread::get_id();
    std::optional<std::chrono::steady_clock::time_point> deadline;
    std::vector<std::unique_ptr<Conn>> stale;  // closed after the lock is released
    std::unique_lock lk(mu_);
    std::optional<uint64_t> ticket;
    // Leaves the queue on every way out; the next in line may go now.
    struct Leave {
      Pool& pool;
      std::optional<uint64_t>& ticket;
      ~Leave() {
        if (!ticket) return;
        std::erase(pool.queue_, *ticket);
        pool.cv_.notify_all();
      }
    } leave{*this, ticket};
    const bool limited = opts_.max_open > 0;
    for (;;) {
      if (closed_) return std::unexpected(ErrDBClosed());
      if (!idle_.empty() && idle_.back()->epoch() != g_storage_epoch.load()) {
        stale.push_back(std::move(idle_.back()));
        idle_.pop_back();
        --open_;
        continue;
      }
      // A task that holds a connection of another handle must not wait (the
      // holder of this one may be waiting for a table lock it holds), so it
      // takes a free connection whoever is in line.
      const bool my_turn =
          !limited || (ticket ? queue_.front() == *ticket : queue_.empty()) || HeldByThisThread() > 0;
      const bool free = !idle_.empty() || !limited || open_ < opts_.max_open;
      if (my_turn && free) break;
      if (holders_.contains(me)) return std::unexpected(ErrConnHeldBySelf());
      if (HeldByThisThread() > 0) return std::unexpected(ErrWaitWhileHolding());
      if (deadline && std::chrono::steady_clock::now() >= *deadline) return std::unexpected(ErrConnWaitTimeout());
      if (!ticket) {
        ticket = next_ticket_++;
        queue_.push_back(*ticket);
      }
      if (!deadline) {
        deadline = std::chrono::steady_clock::now() + kLockWaitLimit;
        ++wait_count_;
      }
      const auto waited_from = std::chrono::steady_clock::now();
      cv_.wait_until(lk, *deadline);
      wait_duration_ += std::chrono::steady_clock::now() - waited_from;
    }
    if (ticket) {
      std::erase(queue_, *ticket);
      ticket.reset();
      cv_.notify_all();
    }
    holders_[me]++;
    if (!idle_.empty()) {
      auto c = std::move(idle_.back());
      idle_.pop_back();
      return c;
    }
    ++open_;
    lk.unlock();
    auto c = Open();
    if (!c) {
      lk.lock();
      --open_;
      Forget(me);
      cv_.notify_all();
    }
    return c;
  }

  void Put(std::unique_ptr<Conn> c, std::thread::id holder) {
    std::unique_ptr<Conn> drop;
    // A writer opened read-only, as a file could not be written then, is as
    // faulty as one whose files failed under it.
    const bool ro = c->OpenedReadOnly();
    const bool fault = c->StorageFault() || (opts_.begin_immediate && ro);
    if (fault) g_storage_epoch.fetch_add(1);
    // A reader made while a file could not be written read without a fault,
    // but kept idle it would keep the shared cache read-only after the file
    // can be written again, and the next write would fail on it.
    const bool opened_ro = !fault && ro;
    if (fault || opened_ro) g_connection_resets.fetch_add(1);
    {
      std::lock_guard lk(mu_);
      Forget(holder);
      if (closed_ || static_cast<int>(idle_.size()) >= std::max(opts_.max_idle, 1) ||
          !sqlite3_get_autocommit(c->raw()) || fault || opened_ro || c->epoch() != g_storage_epoch.load()) {
        drop = std::move(c);
        --open_;
        if (!closed_ && static_cast<int>(idle_.size()) >= std::max(opts_.max_idle, 1)) ++max_idle_closed_;
      } else {
        idle_.push_back(std::move(c));
      }
    }
    // Every waiter looks: only the first in line takes it.
    cv_.notify_all();
    drop.reset();
    if (fault) CloseIdleConnections();
  }

  PoolStats Stats() {
    std::lock_guard lk(mu_);
    PoolStats s;
    s.max_open = opts_.max_open;
    s.open = open_;
    s.idle = static_cast<int>(idle_.size());
    s.in_use = open_ - s.idle;
    s.wait_count = wait_count_;
    s.wait_duration = wait_duration_;
    s.max_idle_closed = max_idle_closed_;
    return s;
  }

  void Close() {
    std::vector<std::unique_ptr<Conn>> drop;
    {
      std::lock_guard lk(mu_);
      closed_ = true;
      open_ -= static_cast<int>(idle_.size());
      drop = std::move(idle_);
    }
    cv_.notify_all();
  }

 private:
  void Forget(std::thread::id id) {
    auto it = holders_.find(id);
    if (it != holders_.end() && --it->second <= 0) holders_.erase(it);
  }

  base::Result<std::unique_ptr<Conn>> Open() {
    sqlite3* raw = nullptr;
    const uint64_t epoch = g_storage_epoch.load();
    int rc = sqlite3_open_v2(setup_.uri.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI,
                             nullptr);
    if (rc != SQLITE_OK) {
      auto err = EngineError(raw, rc);
      sqlite3_close_v2(raw);
      return std::unexpected(err);
    }
    sqlite3_extended_result_codes(raw, 1);
    auto c = std::make_unique<Conn>(raw, epoch);
    for (const auto& cmd : setup_.commands) {
      if (setup_.before_command) setup_.before_command(cmd);
      auto st = c->Script(cmd);
      if (st) continue;
      if (!c->StorageFault() || std::ranges::find(setup_.storage_settings, cmd) == setup_.storage_settings.end())
        return base::Fail(base::Errorf("failed to execute command '{}': {}", cmd, st.error()));
      if (setup_.on_storage_setting_failed) setup_.on_storage_setting_failed(cmd, st.error());
    }
    return c;
  }

  ConnSetup setup_;
  DB::Options opts_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::unique_ptr<Conn>> idle_;
  std::unordered_map<std::thread::id, int> holders_;
  // Tickets of the tasks waiting for a connection, oldest first.
  std::deque<uint64_t> queue_;
  uint64_t next_ticket_ = 0;
  int open_ = 0;
  bool closed_ = false;
  int64_t wait_count_ = 0;
  std::chrono::steady_clock::duration wait_duration_{};
  int64_t max_idle_closed_ = 0;
};

// The pools still in use, taken out of the registry so that their own work
// runs without its lock.
static std::vector<std::shared_ptr<Pool>> LivePools() {
  std::vector<std::shared_ptr<Pool>> live;
  auto& r = Pools();
  std::lock_guard lk(r.mu);
  for (auto& w : r.pools)
    if (auto p = w.lock()) live.push_back(std::move(p));
  return live;
}

void CloseIdleConnections() {
  for (auto& p : LivePools()) p->DropIdle();
}

uint64_t ConnectionResets() { return g_connection_resets.load(); }

// A connection taken from a pool; hands it back when the last user lets go.
struct Lease {
  Lease(std::shared_ptr<Pool> p, std::unique_ptr<Conn> c)
      : pool(std::move(p)), conn(std::move(c)), holder(std::this_thread::get_id()) {
    CountHeld(holder, 1);
  }
  ~Lease() {
    CountHeld(holder, -1);
    pool->Put(std::move(conn), holder);
  }
  std::shared_ptr<Pool> pool;
  std::unique_ptr<Conn> conn;
  std::thread::id holder;
};

// ---- Rows ----

Rows::Rows(Rows&& o) noexcept { *this = std::move(o); }
Rows& Rows::operator=(Rows&& o) noexcept {
  if (this != &o) {
    Close();
    lease_ = std::move(o.lease_);
    conn_ = std::exchange(o.conn_, nullptr);
    stmt_ = std::exchange(o.stmt_, nullptr);
    owned_ = o.owned_;
    started_ = o.started_;
    done_ = std::exchange(o.done_, true);
    release_cache_ = std::exchange(o.release_cache_, false);
    err_ = std::move(o.err_);
  }
  return *this;
}
Rows::~Rows() { Close(); }

bool Rows::Next() {
  if (done_ || !stmt_) return false;
  int rc = conn_->Step(stmt_, !started_);
  started_ = true;
  if (rc == SQLITE_ROW) return true;
  done_ = true;
  if (rc != SQLITE_DONE) err_ = conn_->Error(rc);
  Close();
  return false;
}

base::Status Rows::Err() const {
  if (err_) return std::unexpected(*err_);
  return {};
}

void Rows::Close() {
  done_ = true;
  if (stmt_) {
    conn_->Give(stmt_, owned_);
    // Pages held by other statements, and those a transaction changed, stay.
    if (release_cache_) sqlite3_db_release_memory(conn_->raw());
  }
  stmt_ = nullptr;
  conn_ = nullptr;
  lease_.reset();
}

int Rows::ColumnCount() const { return stmt_ ? sqlite3_column_count(stmt_) : 0; }
bool Rows::IsNull(int col) const { return sqlite3_column_type(stmt_, col) == SQLITE_NULL; }

namespace {
base::Error ScanError(sqlite3_stmt* s, int col, std::string_view why) {
  const char* name = sqlite3_column_name(s, col);
  return base::Error(fmt::format("sql: Scan error on column index {}, name \"{}\": {}", col, name ? name : "", why));
}

base::Result<int64_t> ColumnInt(sqlite3_stmt* s, int col, std::string_view type) {
  switch (sqlite3_column_type(s, col)) {
    case SQLITE_NULL: return base::Fail(ScanError(s, col, fmt::format("converting NULL to {} is unsupported", type)));
    case SQLITE_INTEGER: return static_cast<int64_t>(sqlite3_column_int64(s, col));
    case SQLITE_FLOAT: {
      double d = sqlite3_column_double(s, col);
      auto i = static_cast<int64_t>(d);
      if (static_cast<double>(i) != d)
        return base::Fail(ScanError(s, col, fmt::format("converting {} to {}: not a whole number", d, type)));
      return i;
    }
    default: {
      auto p = reinterpret_cast<const char*>(sqlite3_column_text(s, col));
      std::string_view t(p ? p : "", sqlite3_column_bytes(s, col));
      int64_t v = 0;
      auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
      if (ec != std::errc() || end != t.data() + t.size())
        return base::Fail(ScanError(s, col, fmt::format("converting \"{}\" to {}: invalid syntax", t, type)));
      return v;
    }
  }
}

template <class T>
base::Status ScanIntInto(sqlite3_stmt* s, int col, T& out, std::string_view type) {
  auto v = ColumnInt(s, col, type);
  if (!v) return std::unexpected(v.error());
  if (*v < std::numeric_limits<T>::min() || *v > std::numeric_limits<T>::max())
    return base::Fail(ScanError(s, col, fmt::format("converting {} to {}: value out of range", *v, type)));
  out = static_cast<T>(*v);
  return {};
}
}  // namespace

base::Status Rows::ScanOne(int col, int64_t& out) const { return ScanIntInto(stmt_, col, out, "int64"); }
base::Status Rows::ScanOne(int col, int& out) const { return ScanIntInto(stmt_, col, out, "int"); }
base::Status Rows::ScanOne(int col, int16_t& out) const { return ScanIntInto(stmt_, col, out, "int16"); }
base::Status Rows::ScanOne(int col, bool& out) const {
  int64_t v = 0;
  auto st = ScanIntInto(stmt_, col, v, "bool");
  out = v != 0;
  return st;
}
base::Status Rows::ScanOne(int col, double& out) const {
  switch (sqlite3_column_type(stmt_, col)) {
    case SQLITE_NULL: return base::Fail(ScanError(stmt_, col, "converting NULL to float64 is unsupported"));
    case SQLITE_INTEGER:
    case SQLITE_FLOAT: out = sqlite3_column_double(stmt_, col); return {};
    default: {
      auto p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, col));
      std::string_view t(p ? p : "", sqlite3_column_bytes(stmt_, col));
      auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), out);
      if (ec != std::errc() || end != t.data() + t.size())
        return base::Fail(ScanError(stmt_, col, fmt::format("converting \"{}\" to float64: invalid syntax", t)));
      return {};
    }
  }
}
base::Status Rows::ScanOne(int col, std::string& out) const {
  if (sqlite3_column_type(stmt_, col) == SQLITE_NULL)
    return base::Fail(ScanError(stmt_, col, "converting NULL to string is unsupported"));
  auto p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, col));
  out.assign(p ? p : "", sqlite3_column_bytes(stmt_, col));
  return {};
}
base::Status Rows::ScanOne(int col, Blob& out) const {
  auto p = static_cast<const uint8_t*>(sqlite3_column_blob(stmt_, col));
  int n = sqlite3_column_bytes(stmt_, col);
  out.assign(p, p + (p ? n : 0));
  return {};
}

// ---- Querier ----

base::Result<ExecResult> Querier::ExecArgs(std::string_view sql, std::span<const Arg> args) {
  auto use = Acquire();
  if (!use) return std::unexpected(use.error());
  bool owned = false;
  auto s = use->conn->Take(sql, owned);
  if (!s) return std::unexpected(s.error());
  auto r = use->conn->Run(*s, args);
  use->conn->Give(*s, owned);
  return r;
}

base::Result<Rows> Querier::QueryArgs(std::string_view sql, std::span<const Arg> args) {
  auto use = Acquire();
  if (!use) return std::unexpected(use.error());
  bool owned = false;
  auto s = use->conn->Take(sql, owned);
  if (!s) return std::unexpected(s.error());
  if (auto st = use->conn->Bind(*s, args, false); !st) {
    use->conn->Give(*s, owned);
    return std::unexpected(st.error());
  }
  Rows rows;
  rows.lease_ = std::move(use->lease);
  rows.conn_ = use->conn;
  rows.stmt_ = *s;
  rows.owned_ = owned;
  rows.done_ = false;
  return rows;
}

// ---- Stmt ----

Stmt::Stmt(Stmt&& o) noexcept { *this = std::move(o); }
Stmt& Stmt::operator=(Stmt&& o) noexcept {
  if (this != &o) {
    Close();
    lease_ = std::move(o.lease_);
    conn_ = std::exchange(o.conn_, nullptr);
    stmt_ = std::exchange(o.stmt_, nullptr);
    owned_ = o.owned_;
  }
  return *this;
}
Stmt::~Stmt() { Close(); }
void Stmt::Close() {
  if (stmt_) conn_->Give(stmt_, owned_);
  stmt_ = nullptr;
  conn_ = nullptr;
  lease_.reset();
}
base::Result<ExecResult> Stmt::ExecArgs(std::span<const Arg> args) {
  if (!stmt_) return base::Fail("sql: statement is closed");
  auto r = conn_->Run(stmt_, args);
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
  return r;
}

// ---- Tx ----

Tx& Tx::operator=(Tx&& o) noexcept {
  if (this != &o) {
    if (lease_) (void)Rollback();
    lease_ = std::move(o.lease_);
  }
  return *this;
}
Tx::~Tx() {
  if (lease_) (void)Rollback();
}

base::Result<Querier::Use> Tx::Acquire() {
  if (!lease_) return std::unexpected(ErrTxDone());
  // Rows share the lease: rows left open past the commit keep the connection
  // out of the pool until they are closed.
  return Use{lease_->conn.get(), lease_};
}

base::Status Tx::Finish(std::string_view sql) {
  if (!lease_) return std::unexpected(ErrTxDone());
  auto lease = std::move(lease_);
  auto st = lease->conn->Control(sql);
  // A failed commit may leave the transaction open (busy): end it so that the
  // connection goes back clean.
  if (!sqlite3_get_autocommit(lease->conn->raw())) (void)lease->conn->Control("ROLLBACK");
  return st;
}

base::Status Tx::Commit() { return Finish("COMMIT"); }
base::Status Tx::Rollback() { return Finish("ROLLBACK"); }

base::Result<Stmt> Tx::Prepare(std::string_view sql) {
  if (!lease_) return std::unexpected(ErrTxDone());
  Stmt st;
  auto s = lease_->conn->Take(sql, st.owned_);
  if (!s) return std::unexpected(s.error());
  st.lease_ = lease_;
  st.conn_ = lease_->conn.get();
  st.stmt_ = *s;
  return st;
}

base::Status Tx::CheckCompiles(std::string_view sql) {
  if (!lease_) return std::unexpected(ErrTxDone());
  auto s = lease_->conn->Prepare(sql);
  if (!s) return std::unexpected(s.error());
  sqlite3_finalize(*s);
  return {};
}

base::Status Tx::WriteBlob(std::string_view table, std::string_view column, int64_t rowid,
                           std::span<const uint8_t> data) {
  if (!lease_) return std::unexpected(ErrTxDone());
  Conn* conn = lease_->conn.get();
  auto b = conn->OpenBlob(table, column, rowid, true);
  if (!b) return std::unexpected(b.error());
  // A blob's size is an int: a longer buffer never matches.
  const int size = sqlite3_blob_bytes(*b);
  if (static_cast<size_t>(size) != data.size()) {
    sqlite3_blob_close(*b);
    return base::Fail(fmt::format("sql: {} bytes written into a blob of {}", data.size(), size));
  }
  int rc = size > 0 ? sqlite3_blob_write(*b, data.data(), size, 0) : SQLITE_OK;
  if (rc != SQLITE_OK) {
    auto err = conn->Error(rc);
    sqlite3_blob_close(*b);
    return std::unexpected(err);
  }
  if (rc = sqlite3_blob_close(*b); rc != SQLITE_OK) return std::unexpected(conn->Error(rc));
  return {};
}

base::Result<Blob> Tx::ReadBlob(std::string_view table, std::string_view column, int64_t rowid) {
  if (!lease_) return std::unexpected(ErrTxDone());
  Conn* conn = lease_->conn.get();
  auto b = conn->OpenBlob(table, column, rowid, false);
  if (!b) return std::unexpected(b.error());
  Blob out(static_cast<size_t>(sqlite3_blob_bytes(*b)));
  int rc = out.empty() ? SQLITE_OK : sqlite3_blob_read(*b, out.data(), static_cast<int>(out.size()), 0);
  if (rc != SQLITE_OK) {
    auto err = conn->Error(rc);
    sqlite3_blob_close(*b);
    return std::unexpected(err);
  }
  sqlite3_blob_close(*b);
  return out;
}

// ---- DB ----

DB::DB(ConnSetup setup, Options opts)
    : pool_(Pool::Make(std::move(setup), opts)), begin_immediate_(opts.begin_immediate) {}
DB::~DB() { pool_->Close(); }

base::Result<Querier::Use> DB::Acquire() {
  if (begin_immediate_ && ConsumerScope::Inside()) return std::unexpected(ErrWriteInConsumer());
  auto c = pool_->Get();
  if (!c) return std::unexpected(c.error());
  auto lease = std::make_shared<Lease>(pool_, std::move(*c));
  Conn* raw = lease->conn.get();
  return Use{raw, std::move(lease)};
}

base::Result<Tx> DB::Begin() {
  auto use = Acquire();
  if (!use) return std::unexpected(use.error());
  if (auto st = use->conn->Control(begin_immediate_ ? "BEGIN IMMEDIATE" : "BEGIN"); !st)
    return std::unexpected(st.error());
  return Tx(std::move(use->lease));
}

PoolStats DB::Stats() const { return pool_->Stats(); }

base::Status DB::Ping() {
  auto use = Acquire();
  if (!use) return std::unexpected(use.error());
  return {};
}

base::Status DB::Close() {
  pool_->Close();
  return {};
}

}  // namespace tarrowind::common::db
