#pragma once
// The remote IP-list sync exchange with the maker's API: one POST with the
// last sync point and what the host holds, answered by a stream of records,
// one JSON object per line, that add or remove networks of a list or carry
// the next sync point. Lists can hold millions of networks, so neither the
// reply nor a list's networks are ever held in memory whole: the reply is
// spooled to an unlinked temporary file and each line is parsed as a stream
// of events, the networks going to a second spool that the database and
// kernel steps read back in chunks.
#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/context.h"
#include "base/error.h"

namespace tarrowind::common::db {
class DB;
}

namespace tarrowind::plugins::remoteiplists::serverapi {

inline constexpr const char* kSyncPath = "/api/sync/v1/iplist";
inline constexpr std::chrono::seconds kHTTPTimeout{60};
// Bounds on what the server may send: a whole reply, one line (one list's
// record), the sync point, and a record's purposes.
inline constexpr uint64_t kMaxReplyBytes = uint64_t{1} << 30;
inline constexpr uint64_t kMaxLineBytes = uint64_t{256} << 20;
inline constexpr size_t kMaxSyncPointBytes = 1 << 20;
inline constexpr size_t kMaxPurposes = 64;

// The four purposes the request asks for; a reply's other purpose texts are
// refused, since each would become part of a kernel set's name.
inline constexpr std::array<std::string_view, 4> kRequestPurposes = {"white", "drop", "captcha", "splashscreen"};

// An unlinked temporary file that texts are appended to and read back from.
class Spool {
 public:
  static base::Result<std::shared_ptr<Spool>> Create();
  ~Spool();
  Spool(const Spool&) = delete;
  Spool& operator=(const Spool&) = delete;

  base::Status Append(std::string_view bytes);
  // Writes what Append buffered; the file's size then counts it.
  base::Status Flush();
  uint64_t Size() const { return written_ + buf_.size(); }
  // Up to `len` bytes from `off`; fewer only at the end of the file.
  base::Status ReadAt(uint64_t off, size_t len, std::string& out) const;
  int Fd() const { return fd_; }

 private:
  explicit Spool(int fd) : fd_(fd) {}
  int fd_;
  uint64_t written_ = 0;
  std::string buf_;
};

// A list of networks in their canonical text, one a line in a spool.
struct NetList {
  std::shared_ptr<Spool> spool;
  uint64_t begin = 0;
  uint64_t end = 0;
  size_t count = 0;
  bool v4 = false;
  bool v6 = false;

  bool Empty() const { return count == 0; }
  // Reads the list in order, `max` texts at a time.
  class Reader {
   public:
    explicit Reader(const NetList& l) : list_(l), pos_(l.begin) {}
    // Replaces `out` with the next texts; empty at the end.
    base::Status Next(size_t max, std::vector<std::string>& out);

   private:
    const NetList& list_;
    uint64_t pos_;
    std::string buf_;
    size_t buf_at_ = 0;
  };
};

// An address or network from the server in the form the database keeps it
// (IPv6 lengths above 64 cut to 64), host bits cleared; none for a text
// that is no address or network, holds a zone, or has prefix length 0.
std::optional<std::string> CanonicalNetwork(std::string_view text, int* version = nullptr);

// The request, encoded with its keys in this order.
struct SyncRequest {
  nlohmann::ordered_json SyncPoint = nlohmann::ordered_json::object();
  std::string ServerID;
  std::vector<std::string> Purposes;
  std::map<int64_t, int64_t> Checksum;  // list id -> records held
  nlohmann::ordered_json License;
  std::string Encode() const;
};

// Error of Sync: the HTTP status when the server answered with another one
// than 200, else 0. The error's text is that of the cause.
struct IpListAPIRequestError {
  int StatusCode = 0;
};
// The status of an IpListAPIRequestError anywhere in the chain, else 0.
int RequestErrorStatus(const base::Error& e);
// A passed deadline, a cancellation or a network time-out in the chain.
bool IsTransientNetworkError(const base::Error& e);

// The next sync point and how long to wait before the next request.
struct SyncResponseSync {
  int64_t Delay = 0;
  nlohmann::ordered_json SyncPoint = nlohmann::ordered_json::object();
};
// Every network of the list removed ("unblock" a non-empty text), then the
// block networks added.
struct SyncResponseItemsAll {
  int64_t ID = 0;
  std::string Unblock;
  std::optional<NetList> Block;
  std::vector<std::string> Purposes;
};
// Networks removed from and added to the list.
struct SyncResponseItems {
  int64_t ID = 0;
  std::optional<NetList> Block;
  std::optional<NetList> Unblock;
  std::vector<std::string> Purposes;
};

// What a record's database step changed: the networks (a change record's
// removals, any record's additions) and how many.
struct Changed {
  NetList Nets;
  int64_t Count = 0;
};

// One reply record of any kind.
class AnyResponse {
 public:
  using Record = std::variant<SyncResponseSync, SyncResponseItemsAll, SyncResponseItems>;
  explicit AnyResponse(Record r) : r_(std::move(r)) {}
  bool IsSyncResponse() const { return std::holds_alternative<SyncResponseSync>(r_); }
  bool IsAll() const { return std::holds_alternative<SyncResponseItemsAll>(r_); }
  int64_t GetDelay() const;
  nlohmann::ordered_json GetSyncPoint() const;
  // Logs the record (LogProcessing); 0 for a sync record.
  int64_t GetID() const;
  // The same without the line.
  int64_t ID() const;
  // "Processing response id=..." for a list record; nothing for a sync record.
  void LogProcessing() const;
  // Removes the record's networks from the list (a change record) or all of
  // them (a full replace, keeping the purposes when it also blocks).
  // Once `ctx` ends, the record's transaction is rolled back and the
  // context's error returned.
  base::Result<Changed> DoUnblock(common::db::DB& rw, const base::Context& ctx = base::Context::Background()) const;
  // Replaces the list's purposes and adds the block networks; `ctx` as above.
  base::Result<Changed> DoBlock(common::db::DB& rw, const base::Context& ctx = base::Context::Background()) const;
  const Record& Get() const { return r_; }

 private:
  Record r_;
};

struct SyncReply {
  std::vector<AnyResponse> Records;
  // Failures of the exchange (no records) or of single lines (the other
  // lines' records are kept), joined into one line: the first few, escaped
  // and clipped, and a count of the rest.
  std::optional<base::Error> Err;
};

// Decodes a reply body held in `body`, networks going to `nets`.
// Once `ctx` ends, decoding stops and the reply carries the context's error
// with the records decoded so far. With `each`, every record goes to it as
// soon as it is decoded and the reply keeps none, so a reply of many records
// is never held whole.
using RecordSink = std::function<void(AnyResponse)>;
SyncReply ParseReply(const Spool& body, const std::shared_ptr<Spool>& nets,
                     const base::Context& ctx = base::Context::Background(), const RecordSink& each = nullptr);

class RemoteIPListAPI {
 public:
  explicit RemoteIPListAPI(std::string base_url, std::chrono::milliseconds timeout = kHTTPTimeout)
      : base_url_(std::move(base_url)), timeout_(timeout) {}
  virtual ~RemoteIPListAPI() = default;
  // The records go to `each` when given (see ParseReply).
  virtual SyncReply Sync(const base::Context& ctx, const SyncRequest& req, const RecordSink& each = nullptr);
  const std::string& BaseURL() const { return base_url_; }

 private:
  std::string base_url_;
  std::chrono::milliseconds timeout_;
};

}  // namespace tarrowind::plugins::remoteiplists::serverapi
