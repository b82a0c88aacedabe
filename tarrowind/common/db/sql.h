#pragma once
// A small SQL layer over the SQLite C API: connection pools ("handles") with
// a per-connection set-up, transactions, prepared statements, row scanning
// with NULL checks, and waiting on shared-cache table locks through unlock
// notification instead of failing at once.
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <vector>

#include "base/error.h"

struct sqlite3;
struct sqlite3_stmt;

namespace tarrowind::common::db {

// Payload of every error that comes from the engine.
struct SqliteError {
  int code = 0;           // primary result code (SQLITE_BUSY, ...)
  int extended_code = 0;  // extended result code
};

// "sql: no rows in result set": a single-row query found nothing.
const base::Error& ErrNoRows();
// "sql: transaction has already been committed or rolled back".
const base::Error& ErrTxDone();
// "sql: database is closed".
const base::Error& ErrDBClosed();
// The task asked a handle for a connection while it already holds every
// connection that handle may open (its own transaction or open rows): waiting
// would never end, so the request fails at once.
const base::Error& ErrConnHeldBySelf();

// The task asked a handle for a connection while it holds a connection of
// another handle, and none is free: waiting could close a circle of tasks
// that each hold what the other waits for, so the request fails at once.
const base::Error& ErrWaitWhileHolding();
// No connection came free within the wait limit.
const base::Error& ErrConnWaitTimeout();
// The read-write handle was used inside the consumer of a sequence, whose
// rows are still open on a read connection.
const base::Error& ErrWriteInConsumer();

// How long a task that holds no connection waits for one, or for a table
// lock held by another task, before the statement fails.
inline constexpr std::chrono::seconds kLockWaitLimit{30};

using Blob = std::vector<uint8_t>;

// One bound value; a view, valid for the call it is passed to.
struct Arg {
  enum class Kind : uint8_t { Null, Int, Real, Text, Blob } kind = Kind::Null;
  int64_t i = 0;
  double d = 0;
  std::string_view s;  // text or blob bytes
};

namespace detail {
template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
}  // namespace detail

template <class T>
Arg ToArg(const T& v) {
  using U = std::remove_cvref_t<T>;
  Arg a;
  if constexpr (std::is_same_v<U, std::nullptr_t> || std::is_same_v<U, std::nullopt_t>) {
  } else if constexpr (detail::IsOptional<U>::value) {
    if (v) a = ToArg(*v);
  } else if constexpr (std::is_same_v<U, bool>) {
    a.kind = Arg::Kind::Int, a.i = v ? 1 : 0;
  } else if constexpr (std::is_integral_v<U> || std::is_enum_v<U>) {
    a.kind = Arg::Kind::Int, a.i = static_cast<int64_t>(v);
  } else if constexpr (std::is_floating_point_v<U>) {
    a.kind = Arg::Kind::Real, a.d = static_cast<double>(v);
  } else if constexpr (std::is_same_v<U, Blob>) {
    a.kind = Arg::Kind::Blob, a.s = std::string_view(reinterpret_cast<const char*>(v.data()), v.size());
  } else if constexpr (std::is_convertible_v<const U&, std::string_view>) {
    a.kind = Arg::Kind::Text, a.s = std::string_view(v);
  } else {
    static_assert(sizeof(U) == 0, "no SQL binding for this type");
  }
  return a;
}

struct ExecResult {
  int64_t rows_affected = 0;
  int64_t last_insert_id = 0;
};

class Conn;
class Pool;
struct Lease;

// The rows of one query. Holds its connection until closed or destroyed,
// also past the end of the transaction they were read in.
class Rows {
 public:
  Rows() = default;
  Rows(Rows&&) noexcept;
  Rows& operator=(Rows&&) noexcept;
  ~Rows();

  // Advances to the next row; false at the end or on an error (see Err).
  bool Next();
  // The error that ended the iteration, if any.
  base::Status Err() const;
  void Close();

  // Reads the current row's columns in order into the given places. NULL may
  // only go into std::optional; text into a number must parse.
  template <class... T>
  base::Status Scan(T&... out) {
    int col = 0;
    base::Status st;
    ((st ? (st = ScanOne(col++, out)) : st), ...);
    return st;
  }

  int ColumnCount() const;
  bool IsNull(int col) const;

  // Once these rows are closed, their connection's cache lets go of the
  // pages no statement holds (shared with every connection to the same
  // files): a walk of a whole large table leaves the cache full of pages
  // only the walk wanted, and an idle agent does not need them.
  void ReleaseCacheOnClose() { release_cache_ = true; }

 private:
  friend class Querier;
  friend class Stmt;
  base::Status ScanOne(int col, int64_t& out) const;
  base::Status ScanOne(int col, int& out) const;
  base::Status ScanOne(int col, int16_t& out) const;
  base::Status ScanOne(int col, double& out) const;
  base::Status ScanOne(int col, std::string& out) const;
  base::Status ScanOne(int col, Blob& out) const;
  base::Status ScanOne(int col, bool& out) const;
  template <class T>
  base::Status ScanOne(int col, std::optional<T>& out) const {
    if (IsNull(col)) {
      out.reset();
      return {};
    }
    T v{};
    auto st = ScanOne(col, v);
    if (st) out = std::move(v);
    return st;
  }

  std::shared_ptr<Lease> lease_;
  Conn* conn_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
  bool owned_ = false;  // finalise on close rather than hand back to the cache
  bool started_ = false;
  bool done_ = true;
  bool release_cache_ = false;
  std::optional<base::Error> err_;
};

// A single-row result: Scan fails with ErrNoRows() when there was none.
class Row {
 public:
  explicit Row(base::Result<Rows> rows) : rows_(std::move(rows)) {}
  template <class... T>
  base::Status Scan(T&... out) {
    if (!rows_) return std::unexpected(rows_.error());
    if (!rows_->Next()) {
      auto err = rows_->Err();
      rows_->Close();
      if (!err) return err;
      return std::unexpected(ErrNoRows());
    }
    auto st = rows_->Scan(out...);
    rows_->Close();
    return st;
  }

 private:
  base::Result<Rows> rows_;
};

// Where statements run: a handle (a connection from its pool per call) or a
// transaction (its one connection).
class Querier {
 public:
  virtual ~Querier() = default;

  template <class... A>
  base::Result<ExecResult> Exec(std::string_view sql, const A&... args) {
    std::array<Arg, sizeof...(A)> a{ToArg(args)...};
    return ExecArgs(sql, a);
  }
  template <class... A>
  base::Result<Rows> Query(std::string_view sql, const A&... args) {
    std::array<Arg, sizeof...(A)> a{ToArg(args)...};
    return QueryArgs(sql, a);
  }
  template <class... A>
  Row QueryRow(std::string_view sql, const A&... args) {
    return Row(Query(sql, args...));
  }

  base::Result<ExecResult> ExecArgs(std::string_view sql, std::span<const Arg> args);
  base::Result<Rows> QueryArgs(std::string_view sql, std::span<const Arg> args);

 protected:
  struct Use {
    Conn* conn;
    std::shared_ptr<Lease> lease;
  };
  virtual base::Result<Use> Acquire() = 0;
};

// A statement prepared once and run many times on one connection; the
// connection keeps it prepared for the next transaction that asks for it.
class Stmt {
 public:
  Stmt() = default;
  Stmt(Stmt&&) noexcept;
  Stmt& operator=(Stmt&&) noexcept;
  ~Stmt();

  template <class... A>
  base::Result<ExecResult> Exec(const A&... args) {
    std::array<Arg, sizeof...(A)> a{ToArg(args)...};
    return ExecArgs(a);
  }
  base::Result<ExecResult> ExecArgs(std::span<const Arg> args);
  void Close();

 private:
  friend class Tx;
  std::shared_ptr<Lease> lease_;
  Conn* conn_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
  bool owned_ = false;  // finalise on close rather than hand back to the cache
};

class DB;

// A transaction; it holds its handle's connection from Begin until Commit or
// Rollback. Destroying an open transaction rolls it back.
class Tx final : public Querier {
 public:
  Tx(Tx&&) noexcept = default;
  Tx& operator=(Tx&&) noexcept;
  ~Tx() override;

  base::Status Commit();
  base::Status Rollback();
  base::Result<Stmt> Prepare(std::string_view sql);
  // Whether `sql` compiles against the files as they are now; nothing runs,
  // and the connection's statement cache is left as it was.
  base::Status CheckCompiles(std::string_view sql);

  // A blob of the main database written or read in place, page by page: a
  // statement would first copy the whole value into a record of its own
  // (for a write, on top of the caller's buffer). Worth it for values of
  // megabytes. WriteBlob fills a value that already has exactly the size of
  // `data` (inserted as zeroblob(n)); an index may not cover the column.
  base::Status WriteBlob(std::string_view table, std::string_view column, int64_t rowid,
                         std::span<const uint8_t> data);
  base::Result<Blob> ReadBlob(std::string_view table, std::string_view column, int64_t rowid);

 protected:
  base::Result<Use> Acquire() override;

 private:
  friend class DB;
  explicit Tx(std::shared_ptr<Lease> lease) : lease_(std::move(lease)) {}
  base::Status Finish(std::string_view sql);
  std::shared_ptr<Lease> lease_;
};

// What every new connection runs before its first use.
struct ConnSetup {
  std::string uri;
  std::vector<std::string> commands;
  // Called before each command runs (for the debug log).
  std::function<void(const std::string&)> before_command;
  // Those of `commands` that change how the files are written, not what a
  // connection sees (the journal mode): where the files cannot be written
  // (read-only, full) they fail, and the connection goes on with the files
  // as they are, after `on_storage_setting_failed`.
  std::vector<std::string> storage_settings;
  std::function<void(const std::string&, const base::Error&)> on_storage_setting_failed;
};

// Figures of a handle's connection pool, for the metrics endpoint.
struct PoolStats {
  int max_open = 0;  // 0: no limit
  int open = 0;
  int in_use = 0;
  int idle = 0;
  int64_t wait_count = 0;
  std::chrono::steady_clock::duration wait_duration{};
  int64_t max_idle_closed = 0;
};

// A pool of connections to one database ("a handle").
class DB final : public Querier {
 public:
  struct Options {
    int max_open = 0;  // 0: no limit
    int max_idle = 2;
    // Transactions take the write locks at their start; this also marks the
    // read-write handle, which refuses work inside a sequence's consumer.
    bool begin_immediate = false;
  };
  DB(ConnSetup setup, Options opts);
  ~DB() override;

  base::Result<Tx> Begin();
  base::Status Ping();
  PoolStats Stats() const;
  // Closes idle connections now and every other one when it comes back;
  // later calls fail with ErrDBClosed().
  base::Status Close();

 protected:
  base::Result<Use> Acquire() override;

 private:
  std::shared_ptr<Pool> pool_;
  bool begin_immediate_;
};

// Runs work(tx) in a transaction of its own: committed when the work
// succeeds, rolled back when it fails. Work returns a base::Result.
template <class F>
auto InTransaction(DB& db, F&& work) -> std::invoke_result_t<F, Tx&> {
  auto tx = db.Begin();
  if (!tx) return std::unexpected(tx.error());
  auto r = std::forward<F>(work)(*tx);
  if (!r) {
    (void)tx->Rollback();
    return r;
  }
  if (auto st = tx->Commit(); !st) return std::unexpected(st.error());
  return r;
}

// Consumer side of a lazily read sequence: return false to stop early.
template <class T>
using Yield = std::function<bool(base::Result<T>)>;
// A sequence of results (rows or one error) read on demand.
template <class T>
using Seq = std::function<void(const Yield<T>&)>;

// Marks this task as inside a sequence's consumer while it lives.
class ConsumerScope {
 public:
  ConsumerScope();
  ~ConsumerScope();
  ConsumerScope(const ConsumerScope&) = delete;
  ConsumerScope& operator=(const ConsumerScope&) = delete;
  static bool Inside();
};

// A sequence from a producer that reads rows and yields them. The consumer
// runs while the producer's rows are open on a read connection, so a write
// from it (the read-write handle) fails at once with ErrWriteInConsumer()
// instead of waiting on its own read lock.
template <class T, class F>
Seq<T> MakeSeq(F producer) {
  return [producer = std::move(producer)](const Yield<T>& consumer) {
    const Yield<T> guarded = [&consumer](base::Result<T> v) {
      ConsumerScope scope;
      return consumer(std::move(v));
    };
    producer(guarded);
  };
}

// A statement the agent runs on its database files, defined once at
// namespace scope where it is used, so that every one is known before the
// start. The start prepares them all without running them: files of another
// layout than the agent reads end the start with the engine's words for what
// is missing (table and column), rather than failing at every use while the
// agent protects nothing.
class Statement {
 public:
  enum class Columns : uint8_t {
    kInstalled,  // only what the installer's schema has
    kAdded,      // also columns the agent adds itself when it can write the file
  };
  // `schema`: the name under which the file it reads is attached ("main"
  // for the tables named without one). `sql` must live as long as the
  // statement: a literal.
  explicit Statement(std::string_view sql, std::string_view schema = "main", Columns columns = Columns::kInstalled);
  ~Statement();
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  operator std::string_view() const { return sql_; }
  std::string_view Sql() const { return sql_; }
  std::string_view Schema() const { return schema_; }
  Columns NeedsColumns() const { return columns_; }

 private:
  std::string_view sql_;
  std::string_view schema_;
  Columns columns_;
};

// Every statement defined so far, in the order they were defined.
const std::vector<const Statement*>& Statements();

// Quotes a text as an SQL string literal ('it''s').
std::string QuoteLiteral(std::string_view text);

// Moves whenever the pools let go of connections that may have been the last
// ones to a file: after a storage fault, or a connection opened read-only.
// The engine's state of a file, `data_version` among it, may then start
// again, so whatever was keyed on it must be taken afresh.
uint64_t ConnectionResets();

// Every pool closes its idle connections; the next use opens one afresh.
// After a flood: the connections in the pools then were opened or filled
// during it, and their prepared statements, lookaside and schema copies lie
// in small blocks across the heap pages the flood used, pinning them long
// after the pages around them came free.
void CloseIdleConnections();

}  // namespace tarrowind::common::db
