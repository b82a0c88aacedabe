/*
 * Posts a sync request to a list server, stores the reply body in an unlinked temporary file, and
 * decodes it line by line into records that block or unblock networks. Sync fills one Spool with
 * the body and passes it with a second Spool to ParseReply, where LineBuf feeds one line at a time
 * to the JSON parser and LineSax appends the networks to the second spool. Decode turns the
 * gathered fields into an AnyResponse for the caller's sink or the returned reply. The lists of a
 * reply share that second spool: a NetList is a byte range in it plus a count, which DoUnblock and
 * DoBlock later stream to the database in chunks.
 */
#include "tarrowind/plugins/remote_iplists/serverapi/serverapi.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <istream>
#include <mutex>
#include <streambuf>

#include <fmt/format.h>

#include "base/textfmt.h"
#include "base/httpclient/httpclient.h"
#include "base/jsonlimit/jsonlimit.h"
#include "base/oserror.h"
#include "tarrowind/common/db/remote_lists.h"
#include "tarrowind/common/db/sql.h"
#include "tarrowind/common/ip/ip.h"
#include "tarrowind/logger/limit.h"
#include "tarrowind/logger/logger.h"

namespace tarrowind::plugins::remoteiplists::serverapi {
namespace {

namespace db = common::db;
using json = nlohmann::json;
using ojson = nlohmann::ordered_json;

// Bytes asked of a spool per read (64 KiB). WithoutNetworksThatCutTheHostOff also uses the number
// as its count of networks per chunk.
constexpr size_t kReadBlock = 1 << 16;
// Appends are gathered up to 1 MiB before they are written, so that a list of short texts does not
// cost a system call per network.
constexpr size_t kSpoolBuffer = 1 << 20;

// A network failure that reports a time-out.
struct NetTimeout {};

// Keeps the message of the failure and attaches the failure itself as the cause. Status 0 stands
// for a failure without an HTTP status, which is also what RequestErrorStatus returns for an error
// of another type.
base::Error RequestError(base::Error cause, int status = 0) {
  return base::Error::Typed(cause.Message(), IpListAPIRequestError{status}, {cause});
}

}  // namespace

// --- spool -----------------------------------------------------------------------

base::Result<std::shared_ptr<Spool>> Spool::Create() {
  // An unset TMPDIR and an empty one both fall back to /tmp.
  const char* tmpdir = std::getenv("TMPDIR");
  std::string path = std::string(tmpdir && *tmpdir ? tmpdir : "/tmp") + "/iplist-sync-XXXXXX";
  // mkostemp writes the chosen name over the X's in place, so path holds the real name for the
  // unlink below. O_CLOEXEC keeps the descriptor out of programs started by exec.
  int fd = ::mkostemp(path.data(), O_CLOEXEC);
  if (fd < 0) return base::Fail(base::Errorf("failed to create spool file: {}", base::PathError("open", path, errno)));
  // Nobody else needs the name; the file goes with its last descriptor.
  ::unlink(path.c_str());
  return std::shared_ptr<Spool>(new Spool(fd));
}

// Closing the last descriptor frees the disk space of the unlinked file. Bytes still in buf_ are
// dropped, not written.
Spool::~Spool() { ::close(fd_); }

// A failure may concern bytes of earlier calls, since the write happens when the buffer fills up
// and not on each append.
base::Status Spool::Append(std::string_view bytes) {
  buf_.append(bytes);
  if (buf_.size() >= kSpoolBuffer) return Flush();
  return {};
}

// pwrite may take fewer bytes than offered, so each pass moves both the rest and written_ forward
// by what was taken. With 100 bytes buffered and 60 taken, the next pass offers 40 bytes at an
// offset 60 higher.
base::Status Spool::Flush() {
  std::string_view rest(buf_);
  while (!rest.empty()) {
    ssize_t w = ::pwrite(fd_, rest.data(), rest.size(), static_cast<off_t>(written_));
    // A signal arrived before anything was written; the same bytes are offered again at the same
    // offset.
    if (w < 0 && errno == EINTR) continue;
    if (w < 0) return base::Fail(base::Errorf("failed to write spool file: {}", base::ErrnoError(errno)));
    rest.remove_prefix(static_cast<size_t>(w));
    written_ += static_cast<uint64_t>(w);
  }
  buf_.clear();
  return {};
}

// Reads across the file, which holds the first written_ bytes, and the append buffer that follows
// it. With written_ at 100 and 20 bytes buffered, ReadAt(90, 50) takes 10 bytes from the file and
// 20 from the buffer, and out ends up 30 long. A short or empty result means the end of the data
// and is no error.
base::Status Spool::ReadAt(uint64_t off, size_t len, std::string& out) const {
  out.resize(len);
  size_t got = 0;
  // Bytes still in the append buffer are read from there.
  while (got < len && off + got < written_) {
    size_t want = static_cast<size_t>(std::min<uint64_t>(len - got, written_ - (off + got)));
    ssize_t r = ::pread(fd_, out.data() + got, want, static_cast<off_t>(off + got));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return base::Fail(base::Errorf("failed to read spool file: {}", base::ErrnoError(errno)));
    // The file ended before written_. The result stays short, and the buffer is not consulted
    // below because its bytes would not adjoin those already read.
    if (r == 0) break;
    got += static_cast<size_t>(r);
  }
  if (got < len && off + got >= written_) {
    uint64_t in_buf = off + got - written_;
    if (in_buf < buf_.size()) {
      size_t n = std::min(len - got, buf_.size() - static_cast<size_t>(in_buf));
      std::copy_n(buf_.data() + in_buf, n, out.data() + got);
      got += n;
    }
  }
  out.resize(got);
  return {};
}

// Hands out up to max networks and continues where the last call stopped. An empty out with a good
// status means the list is finished, and a list without a spool is finished from the start.
base::Status NetList::Reader::Next(size_t max, std::vector<std::string>& out) {
  out.clear();
  if (!list_.spool) return {};
  while (out.size() < max) {
    auto nl = buf_.find('\n', buf_at_);
    if (nl == std::string::npos) {
      if (pos_ >= list_.end) break;
      buf_.erase(0, buf_at_);
      buf_at_ = 0;
      std::string more;
      // The read stops at the end of this list, because the bytes after it may belong to the next
      // list in the same spool.
      size_t want = static_cast<size_t>(std::min<uint64_t>(kReadBlock, list_.end - pos_));
      if (auto st = list_.spool->ReadAt(pos_, want, more); !st) return st;
      // Bytes are still due here, so an empty read is an error; going on would repeat the same
      // read without end.
      if (more.empty()) return base::Fail("failed to read spool file: unexpected end");
      pos_ += more.size();
      buf_ += more;
      continue;
    }
    out.emplace_back(buf_, buf_at_, nl - buf_at_);
    buf_at_ = nl + 1;
  }
  return {};
}

namespace {

struct CanonicalNet {
  std::string text;
  common::ip::IPNetwork net;
};

std::optional<CanonicalNet> Canonicalize(std::string_view text) {
  // An address with a zone, such as fe80::1%eth0, has meaning on one host's interface only and
  // cannot be a list entry.
  if (text.find('%') != std::string_view::npos) return std::nullopt;
  auto n = common::ip::NewPackedIPNetwork(text);
  // A prefix length of zero would cover the whole address space in a single entry, so it is
  // refused together with negative lengths.
  if (!n || !n->Address.Zone().empty() || n->Prefix.Bits() <= 0) return std::nullopt;
  common::ip::IPNetwork m;
  m.Version = n->Version;
  m.PackedNetmask = n->PackedNetmask;
  m.PackedAddress = n->PackedAddress & n->PackedNetmask;
  auto s = m.PackedNetworkString();
  if (s.empty()) return std::nullopt;
  return CanonicalNet{std::move(s), std::move(*n)};
}

using db::CutsTheHostOff;
using db::kBlockingPurpose;
using db::kShortestBlockedPrefix4;
using db::kShortestBlockedPrefix6;

}  // namespace

// Writes the IP version through the pointer on success only, so a caller must not read it after a
// nullopt. A null pointer is accepted.
std::optional<std::string> CanonicalNetwork(std::string_view text, int* version) {
  auto c = Canonicalize(text);
  if (!c) return std::nullopt;
  if (version) *version = c->net.Version;
  return std::move(c->text);
}

// --- request and errors -------------------------------------------------------------

std::string SyncRequest::Encode() const {
  // An ordered object keeps its members in the order they are set here, so the request's fields go
  // out in that order.
  ojson j = ojson::object();
  // The server is sent an object in any case: a sync point that is null or of another type goes
  // out as {}.
  j["sync_point"] = SyncPoint.is_object() ? SyncPoint : ojson::object();
  j["server_id"] = ServerID;
  j["purposes"] = Purposes;
  // Keys in ascending text order, as a map of texts orders them.
  json sums = json::object();
  // The order is that of texts and not of numbers, so id 10 comes before id 2.
  for (const auto& [id, n] : Checksum) sums[std::to_string(id)] = n;
  j["checksum"] = sums;
  j["license"] = License;
  // With the replace handler, invalid UTF-8 in a text becomes the replacement character; the
  // default handler would throw.
  return j.dump(-1, ' ', false, json::error_handler_t::replace);
}

int RequestErrorStatus(const base::Error& e) {
  const auto* r = e.As<IpListAPIRequestError>();
  return r ? r->StatusCode : 0;
}

bool IsTransientNetworkError(const base::Error& e) {
  // NetTimeout is the mark that Sync puts on a time-out reported by the HTTP client, which is
  // neither of the two context errors. An HTTP status or a refused reply matches none of the
  // three.
  return e.Is(base::ErrDeadlineExceeded()) || e.Is(base::ErrCanceled()) || e.As<NetTimeout>() != nullptr;
}

// --- records ------------------------------------------------------------------------

int64_t AnyResponse::GetDelay() const {
  // Valid for a sync record. For another kind the call is logged as an error and gives 0, which a
  // caller cannot tell from a real delay of 0.
  if (auto* s = std::get_if<SyncResponseSync>(&r_)) return s->Delay;
  logger::S()->Error("Unexpected method called");
  return 0;
}

nlohmann::ordered_json AnyResponse::GetSyncPoint() const {
  if (auto* s = std::get_if<SyncResponseSync>(&r_)) return s->SyncPoint;
  logger::S()->Error("Unexpected method called");
  return ojson::object();
}

int64_t AnyResponse::GetID() const {
  // Each call writes the "Processing response" line, so it should be made once per record; ID()
  // gives the same number without logging.
  LogProcessing();
  return ID();
}

// A record that carries no id, such as a sync record, gives 0.
int64_t AnyResponse::ID() const {
  if (auto* a = std::get_if<SyncResponseItemsAll>(&r_)) return a->ID;
  if (auto* c = std::get_if<SyncResponseItems>(&r_)) return c->ID;
  return 0;
}

void AnyResponse::LogProcessing() const {
  // The unblock text is the server's: escaped and clipped, it can neither
  // break the line nor fill the log.
  if (auto* a = std::get_if<SyncResponseItemsAll>(&r_))
    logger::S()->Infof("Processing response id={} block={} unblock={}, purposes={}", a->ID,
                       a->Block ? a->Block->count : 0, base::EscapeClip(a->Unblock), base::FormatList(a->Purposes));
  else if (auto* c = std::get_if<SyncResponseItems>(&r_))
    logger::S()->Infof("Processing response id={} block={} unblock={}, purposes={}", c->ID,
                       c->Block ? c->Block->count : 0, c->Unblock ? c->Unblock->count : 0,
                       base::FormatList(c->Purposes));
}

namespace {

db::TextChunks Chunks(const NetList& l, const base::Context& ctx) {
  // The reader is shared, so copies of the returned function go on from one common position and
  // the list is read through once. The context is held by reference and must outlive the function;
  // it is looked at before each chunk so that a long database write can be stopped.
  auto reader = std::make_shared<NetList::Reader>(l);
  return [reader, &ctx](size_t max, std::vector<std::string>& out) -> base::Status {
    if (auto e = ctx.Err()) return base::Fail(*e);
    return reader->Next(max, out);
  };
}

}  // namespace

// Undoes blocks as the record asks. A record with an unblock text removes by list id, and the
// count comes from the database; a record with an unblock list removes those networks, and the
// count is the length of the list. A sync record is an error here, while a record without anything
// to unblock gives an empty Changed.
base::Result<Changed> AnyResponse::DoUnblock(db::DB& rw, const base::Context& ctx) const {
  if (auto e = ctx.Err()) return base::Fail(*e);
  if (auto* a = std::get_if<SyncResponseItemsAll>(&r_)) {
    // The content of the text does not matter here, just whether it is empty.
    if (a->Unblock.empty()) return Changed{};
    auto n = db::SyncUnblockAll(rw, a->Block && !a->Block->Empty(), a->ID, ctx);
    if (!n) return base::Fail(n.error());
    return Changed{{}, *n};
  }
  if (auto* c = std::get_if<SyncResponseItems>(&r_)) {
    if (!c->Unblock) return Changed{};
    if (auto st = db::SyncUnblockChunks(rw, Chunks(*c->Unblock, ctx), c->Unblock->count, c->ID); !st)
      return base::Fail(st.error());
    return Changed{*c->Unblock, static_cast<int64_t>(c->Unblock->count)};
  }
  return base::Fail("nothing to do for this type");
}

// Both item kinds take the same path once their block list, purposes and id are picked out. As in
// DoUnblock, a sync record is an error.
base::Result<Changed> AnyResponse::DoBlock(db::DB& rw, const base::Context& ctx) const {
  if (auto e = ctx.Err()) return base::Fail(*e);
  const std::optional<NetList>* block = nullptr;
  const std::vector<std::string>* purposes = nullptr;
  int64_t id = 0;
  if (auto* a = std::get_if<SyncResponseItemsAll>(&r_)) block = &a->Block, purposes = &a->Purposes, id = a->ID;
  else if (auto* c = std::get_if<SyncResponseItems>(&r_)) block = &c->Block, purposes = &c->Purposes, id = c->ID;
  else return base::Fail("nothing to do for this type");
  // An absent list changes nothing. A list that is present but empty still goes to the database,
  // with a count of 0.
  if (!*block) return Changed{};
  const NetList& nets = **block;
  if (auto st = db::SyncBlockChunks(rw, Chunks(nets, ctx), nets.count, id, *purposes); !st) return base::Fail(st.error());
  return Changed{nets, static_cast<int64_t>(nets.count)};
}

// --- reply parsing --------------------------------------------------------------------

namespace {

// One line of the reply body as a stream: ends at the line feed (consumed)
// or at the end of the body, and refuses to run past the line bound.
class LineBuf : public std::streambuf {
 public:
  // Starts at the given offset of the body, which must be the first byte of a line. The body is
  // held by reference and must outlive this object.
  LineBuf(const Spool& body, uint64_t pos) : body_(body), pos_(pos) {}
  uint64_t Pos() const { return pos_; }
  bool TooLong() const { return too_long_; }
  bool SawNewline() const { return saw_newline_; }
  // Moves past the rest of the line.
  base::Status SkipRest() {
    // Lifts the line bound, so that the rest of an overlong line can be passed over to find the
    // next one. Each turn marks the current chunk as consumed and fetches another until the line
    // ends. An earlier read error is returned even if nothing is left to skip.
    skipping_ = true;
    while (!ended_) {
      if (gptr() == egptr() && underflow() == traits_type::eof()) break;
      setg(eback(), egptr(), egptr());
    }
    return err_ ? base::Status(base::Fail(*err_)) : base::Status{};
  }
  const std::optional<base::Error>& Err() const { return err_; }

 protected:
  // Loads the next chunk of the line. The line feed is never shown to the parser: a chunk stops in
  // front of it, and the call after that steps over it and reports the end. For "{}\n[]" read from
  // 0, the first call yields "{}" with pos_ at 2, and the next one moves pos_ to 3 and returns
  // eof.
  int_type underflow() override {
    if (gptr() < egptr()) return traits_type::to_int_type(*gptr());
    if (ended_) return traits_type::eof();
    if (newline_next_) {
      ++pos_;
      saw_newline_ = true;
      ended_ = true;
      return traits_type::eof();
    }
    // The bound is tested once per block, so a line may exceed it by less than one kReadBlock and
    // still be taken. ended_ stays false, which lets SkipRest read on from here.
    if (line_bytes_ >= kMaxLineBytes && !skipping_) {
      too_long_ = true;
      return traits_type::eof();
    }
    if (auto st = body_.ReadAt(pos_, kReadBlock, chunk_); !st) {
      err_ = st.error();
      ended_ = true;
      return traits_type::eof();
    }
    if (chunk_.empty()) {
      ended_ = true;
      return traits_type::eof();
    }
    size_t n = chunk_.size();
    if (auto nl = chunk_.find('\n'); nl != std::string::npos) {
      n = nl;
      newline_next_ = true;
    }
    // Bytes after the line feed are not counted, so the next line's LineBuf reads them again from
    // its own start.
    pos_ += n;
    line_bytes_ += n;
    // The line feed is the first byte of the chunk. newline_next_ is now set, so the nested call
    // returns eof at once and goes no deeper.
    if (n == 0) return underflow();
    setg(chunk_.data(), chunk_.data(), chunk_.data() + n);
    return traits_type::to_int_type(*gptr());
  }

 private:
  const Spool& body_;
  uint64_t pos_;
  uint64_t line_bytes_ = 0;
  std::string chunk_;
  bool newline_next_ = false;
  bool ended_ = false;
  bool saw_newline_ = false;
  bool too_long_ = false;
  bool skipping_ = false;
  std::optional<base::Error> err_;
};

enum class Field { None, Delay, ID, SyncPoint, Purposes, Block, Unblock, Other };

// Names are compared exactly, case included. Values under other names are parsed but not kept.
Field FieldOf(const std::string& key) {
  if (key == "delay") return Field::Delay;
  if (key == "id") return Field::ID;
  if (key == "sync_point") return Field::SyncPoint;
  if (key == "purposes") return Field::Purposes;
  if (key == "block") return Field::Block;
  if (key == "unblock") return Field::Unblock;
  return Field::Other;
}

// What a reply holds is the server's, and a reply may hold millions of
// networks that do not parse, of refused purposes or of lines without a
// record: a few are named, and the rest are counted once the reply is read.
logger::LineLimiter& ReplyLines() {
  // Created on first use and never deleted, so no destructor can take it away while the process is
  // exiting.
  static auto* limiter = new logger::LineLimiter(nullptr, "what iplist replies hold that is not taken");
  return *limiter;
}

// The failures of a reply's lines as one error of bounded size, however
// many lines failed: the first few, escaped and clipped, and a count of the
// rest. It is logged as one line and reported as such.
class LineFailures {
 public:
  // A line that did not decode; the reading goes on.
  void Line(std::string_view message) {
    if (texts_.size() < base::kLogListMax) texts_.push_back(base::EscapeClip(message));
    else ++more_;
  }
  // A failure that ends the reading, kept as the cause of the error.
  void End(base::Error e) {
    // Added even when the limit of named lines is reached, so the failure that stopped the reading
    // is never just part of the count.
    texts_.push_back(base::EscapeClip(e.Message()));
    ends_.push_back(std::move(e));
  }
  // Takes an rvalue because it moves the kept causes out, so it is to be called once. Without a
  // failure it returns nullopt, which ParseReply passes on as no error.
  std::optional<base::Error> Joined() && {
    if (texts_.empty()) return std::nullopt;
    std::string msg;
    for (size_t i = 0; i < texts_.size(); ++i) msg += (i > 0 ? "; " : "") + texts_[i];
    if (more_ > 0) {
      msg += "; ";
      base::AppendLeftOut(msg, more_);
      msg += " failed lines";
    }
    return base::Error::Typed(std::move(msg), IpListAPIRequestError{0}, std::move(ends_));
  }

 private:
  std::vector<std::string> texts_;
  std::vector<base::Error> ends_;
  size_t more_ = 0;
};

// The events of one line's JSON value, turned into the fields the records
// use. Networks go to the spool as they come; nothing of a list is held.
class LineSax : public nlohmann::json_sax<json> {
 public:
  LineSax(const std::shared_ptr<Spool>& nets, const base::Context& ctx) : nets_(nets), ctx_(ctx) {}
  const std::shared_ptr<Spool>& nets() const { return nets_; }

  // What the line held.
  bool top_null = false;
  std::optional<std::string> raw_err;  // not a JSON object
  std::optional<std::string> parse_err;
  std::optional<base::Error> spool_err;
  std::optional<base::Error> canceled;  // decoding stopped when the context ended
  // These tell that the key was present, and they are set even for a null or a value of the wrong
  // type. Decode picks the kind of record by them.
  bool has_delay = false, has_id = false;
  int64_t delay = 0, id = 0;
  ojson sync_point = ojson::object();
  // The type of the "unblock" value decides between this and the unblock list. Each of the two
  // clears the other, so with a repeated key the last value counts.
  std::optional<std::string> unblock_text;
  std::optional<NetList> block, unblock;
  std::vector<std::string> purposes;
  std::vector<std::string> refused_purposes;
  size_t invalid_block = 0, invalid_unblock = 0;
  // Block networks that a list which blocks must not hold.
  size_t block_cuts_off = 0;
  // First type error per record kind's fields.
  std::optional<std::string> sync_err, items_err;

  bool null() override { return Scalar(ojson(nullptr), "null"); }
  bool boolean(bool v) override { return Scalar(ojson(v), "bool"); }
  bool number_integer(number_integer_t v) override { return Number(v, ojson(v), std::to_string(v)); }
  bool number_unsigned(number_unsigned_t v) override {
    // A number above INT64_MAX has no int64_t value. It becomes a type error as a delay or an id,
    // but a sync point keeps it as it is.
    if (v > static_cast<uint64_t>(INT64_MAX)) return Number(std::nullopt, ojson(v), std::to_string(v));
    return Number(static_cast<int64_t>(v), ojson(v), std::to_string(v));
  }
  // A number written as a float is refused for delay and id even if it is whole, as in 5.0.
  bool number_float(number_float_t v, const string_t& raw) override { return Number(std::nullopt, ojson(v), raw); }
  bool string(string_t& v) override {
    // depth_ is 0 for the line's top value, 1 for values directly in the reply object, and 2 for
    // elements of a list or members of the sync point.
    if (depth_ == 0) return Top("string");
    if (depth_ == 1) {
      switch (field_) {
        case Field::Unblock: unblock_text = v; unblock.reset(); return true;
        case Field::Delay: has_delay = true; return TypeErr(true, "string", "delay", "integer");
        case Field::ID: has_id = true; return TypeErr(false, "string", "id", "integer");
        case Field::SyncPoint: return TypeErr(true, "string", "sync_point", "sync point");
        case Field::Purposes: return TypeErr(false, "string", "purposes", "list of strings");
        case Field::Block: return TypeErr(false, "string", "block", "list of strings");
        default: return true;
      }
    }
    if (mode_ == Field::SyncPoint) return Capture(ojson(v), v.size());
    if (depth_ != 2) return true;
    switch (mode_) {
      case Field::Purposes:
        // Refused purposes count towards the bound with each repetition, while repeats of an
        // accepted one are not stored and do not count. Going over it fails the whole record
        // through items_err.
        if (purposes.size() + refused_purposes.size() >= kMaxPurposes) {
          items_err = items_err.value_or(fmt::format("more than {} purposes", kMaxPurposes));
          return true;
        }
        if (std::find(kRequestPurposes.begin(), kRequestPurposes.end(), v) != kRequestPurposes.end()) {
          if (std::find(purposes.begin(), purposes.end(), v) == purposes.end()) purposes.push_back(v);
        } else {
          refused_purposes.push_back(base::ClipText(v, 64));
        }
        return true;
      case Field::Block: return Net(*block, v, invalid_block, &block_cuts_off);
      case Field::Unblock: return Net(*unblock, v, invalid_unblock, nullptr);
      default: return true;
    }
  }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override { return Open(true); }
  bool key(string_t& k) override {
    // At depth 1 the key selects the field for the value that follows. Inside the sync point it is
    // held until Capture stores that value, and its length counts towards the size bound.
    if (depth_ == 1) field_ = FieldOf(k);
    else if (mode_ == Field::SyncPoint && capturing_) pending_key_ = k, capture_bytes_ += k.size();
    return true;
  }
  bool end_object() override { return Close(); }
  bool start_array(std::size_t) override { return Open(false); }
  bool end_array() override { return Close(); }
  bool parse_error(std::size_t pos, const std::string&, const nlohmann::detail::exception& ex) override {
    parse_err = fmt::format("{} (at byte {})", ex.what(), pos);
    return false;
  }

 private:
  bool Top(const char* kind) {
    raw_err = fmt::format("json: cannot unmarshal {} into the reply object", kind);
    return false;
  }
  // Notes the first error and returns true, so the parser goes on to the end of the line. The kind
  // of record may not be known yet, and Decode looks only at the slot of the kind it finds. Top,
  // in contrast, stops the parser.
  bool TypeErr(bool sync, const char* kind, const char* field, const char* type) {
    auto& slot = sync ? sync_err : items_err;
    if (!slot) slot = fmt::format("json: cannot unmarshal {} into the reply's {} ({})", kind, field, type);
    return true;
  }
  bool Scalar(ojson v, const char* kind) {
    if (depth_ == 0) {
      if (v.is_null()) {
        top_null = true;
        return true;
      }
      return Top(kind);
    }
    if (depth_ == 1) {
      // A null leaves a field as if absent, as the record decoders take it.
      if (v.is_null()) {
        // For the lists and the sync point, a null also discards what an earlier use of the same
        // key had set.
        switch (field_) {
          case Field::Delay: has_delay = true; return true;
          case Field::ID: has_id = true; return true;
          case Field::Block: block.reset(); block_cuts_off = 0; return true;
          case Field::Unblock: unblock.reset(); unblock_text.reset(); return true;
          case Field::Purposes: purposes.clear(); refused_purposes.clear(); return true;
          case Field::SyncPoint: sync_point = ojson::object(); return true;
          default: return true;
        }
      }
      switch (field_) {
        case Field::Delay: has_delay = true; return TypeErr(true, kind, "delay", "integer");
        case Field::ID: has_id = true; return TypeErr(false, kind, "id", "integer");
        case Field::SyncPoint: return TypeErr(true, kind, "sync_point", "sync point");
        case Field::Purposes: return TypeErr(false, kind, "purposes", "list of strings");
        case Field::Block: return TypeErr(false, kind, "block", "list of strings");
        case Field::Unblock: return TypeErr(false, kind, "unblock", "list of strings");
        default: return true;
      }
    }
    // Numbers, booleans and nulls are charged a flat 8 bytes against the sync point's bound, as
    // containers are in Open; strings are charged their length.
    if (mode_ == Field::SyncPoint) return Capture(std::move(v), 8);
    if (depth_ == 2) {
      if (mode_ == Field::Purposes && !v.is_null()) TypeErr(false, kind, "purposes", "string");
      if ((mode_ == Field::Block || mode_ == Field::Unblock) && !v.is_null())
        TypeErr(false, kind, mode_ == Field::Block ? "block" : "unblock", "string");
    }
    return true;
  }
  // Stores delay and id directly; a missing i means the number does not fit int64_t. A number
  // anywhere else goes to Scalar in its JSON form, which keeps unsigned and float values in a sync
  // point.
  bool Number(std::optional<int64_t> i, ojson v, const std::string& raw) {
    if (depth_ == 1 && (field_ == Field::Delay || field_ == Field::ID)) {
      const bool is_delay = field_ == Field::Delay;
      (is_delay ? has_delay : has_id) = true;
      if (!i) {
        auto& slot = is_delay ? sync_err : items_err;
        if (!slot)
          slot = fmt::format("json: cannot unmarshal number {} into the reply's {} ({})", raw,
                             is_delay ? "delay" : "id", "integer");
        return true;
      }
      (is_delay ? delay : id) = *i;
      return true;
    }
    return Scalar(std::move(v), "number");
  }
  // Stores one network as canonical text with a line feed and moves the list's end to the new end
  // of the spool. This relies on one list being written at a time, so that its texts lie next to
  // each other. An invalid network is counted and skipped without failing the record; returning
  // false stops the parser.
  bool Net(NetList& list, const std::string& text, size_t& invalid, size_t* cuts_off) {
    auto canon = Canonicalize(text);
    if (!canon) {
      ++invalid;
      if (ReplyLines().Allow())
        logger::S()->Warnf("Skipping invalid network {} in iplist reply", base::Quote(base::ClipText(text, 64)));
      return true;
    }
    // One line may carry millions of networks: a stop is looked at on the way.
    if ((list.count & 4095) == 4095) {
      // The mask matches at counts 4095, 8191 and so on, which is about one look per 4096 stored
      // networks.
      if (auto e = ctx_.Err()) {
        canceled = *e;
        return false;
      }
    }
    // Such networks are only counted here and still stored, because "purposes" may come after
    // "block" in the line. Decode removes them once the purposes are known.
    if (cuts_off && CutsTheHostOff(canon->net)) ++*cuts_off;
    canon->text.push_back('\n');
    if (auto st = nets_->Append(canon->text); !st) {
      spool_err = st.error();
      return false;
    }
    list.end = nets_->Size();
    ++list.count;
    (canon->net.Version == 6 ? list.v6 : list.v4) = true;
    return true;
  }
  // Handles the start of an object or array. At depth 1 it sets mode_, which says where the nested
  // values go until the matching Close; a container of the wrong type switches to Other, so its
  // contents are ignored while the parsing goes on.
  bool Open(bool object) {
    if (depth_ == 0 && !object) return Top("array");
    if (depth_ == 1) {
      mode_ = field_;
      switch (field_) {
        case Field::SyncPoint:
          if (!object) {
            TypeErr(true, "array", "sync_point", "sync point");
            mode_ = Field::Other;
            break;
          }
          sync_point = ojson::object();
          // The stack holds the open containers of the sync point, outermost first. Capture stores
          // new values into the last one.
          stack_ = {&sync_point};
          capturing_ = true;
          capture_bytes_ = 0;
          break;
        case Field::Block:
        case Field::Unblock:
          if (object) {
            TypeErr(false, "object", field_ == Field::Block ? "block" : "unblock", "list of strings");
            mode_ = Field::Other;
            break;
          }
          (field_ == Field::Block ? block : unblock) = NetList{nets_, nets_->Size(), nets_->Size(), 0, false, false};
          // A repeated "block" key starts a new list at the spool's current end, so this count
          // starts again with it. The texts of the earlier list stay in the spool but lie outside
          // the new range.
          if (field_ == Field::Block) block_cuts_off = 0;
          if (field_ == Field::Unblock) unblock_text.reset();
          break;
        case Field::Purposes:
          if (object) {
            TypeErr(false, "object", "purposes", "list of strings");
            mode_ = Field::Other;
            break;
          }
          purposes.clear();
          refused_purposes.clear();
          break;
        case Field::Delay:
          has_delay = true;
          TypeErr(true, object ? "object" : "array", "delay", "integer");
          mode_ = Field::Other;
          break;
        case Field::ID:
          has_id = true;
          TypeErr(false, object ? "object" : "array", "id", "integer");
          mode_ = Field::Other;
          break;
        default:
          mode_ = Field::Other;
      }
    } else if (depth_ >= 2) {
      if (mode_ == Field::SyncPoint) {
        if (capturing_) {
          if (!Capture(object ? ojson::object() : ojson::array(), 8)) return false;
          // Capture may just have hit the size bound and stored nothing, in which case there is no
          // container to enter.
          if (capturing_) {
            auto& parent = *stack_.back();
            // Points at the container as stored in its parent. The pointer stays valid because the
            // parent receives no further value until this child is closed and popped; a later
            // sibling may move the parent's elements, but by then the pointer is gone.
            stack_.push_back(parent.is_array() ? &parent.back() : &parent[last_key_]);
          }
        }
      } else if (depth_ == 2 && (mode_ == Field::Block || mode_ == Field::Unblock || mode_ == Field::Purposes)) {
        TypeErr(false, object ? "object" : "array", mode_ == Field::Block ? "block" : mode_ == Field::Unblock ? "unblock" : "purposes", "string");
      }
    }
    ++depth_;
    // The depth includes the reply object itself. Capture stops here while the parser runs on, and
    // the error fails a sync record in Decode.
    if (depth_ > base::jsonlimit::kMaxDepth && mode_ == Field::SyncPoint && capturing_) {
      capturing_ = false;
      sync_err = sync_err.value_or("json: exceeded max depth");
    }
    return true;
  }
  bool Close() {
    --depth_;
    // A nested container closes to depth 2 or more and leaves the stack. The sync point itself
    // closes to depth 1, where the field ends and the capture is switched off.
    if (mode_ == Field::SyncPoint && capturing_ && depth_ >= 2 && stack_.size() > 1) stack_.pop_back();
    if (depth_ == 1) {
      mode_ = Field::None;
      capturing_ = false;
    }
    return true;
  }
  bool Capture(ojson v, size_t bytes) {
    if (!capturing_) return true;
    capture_bytes_ += bytes;
    // Past the bound nothing more is stored, so memory stays limited however long the sync point
    // is. The part already held is not used, because sync_err makes Decode refuse the record.
    if (capture_bytes_ > kMaxSyncPointBytes) {
      capturing_ = false;
      sync_err = sync_err.value_or(fmt::format("sync point exceeds {} bytes", kMaxSyncPointBytes));
      return true;
    }
    auto& parent = *stack_.back();
    if (parent.is_array()) {
      parent.push_back(std::move(v));
    } else {
      last_key_ = pending_key_;
      parent[pending_key_] = std::move(v);
    }
    return true;
  }

  std::shared_ptr<Spool> nets_;
  const base::Context& ctx_;
  size_t depth_ = 0;
  Field field_ = Field::None;
  Field mode_ = Field::None;
  bool capturing_ = false;
  size_t capture_bytes_ = 0;
  std::vector<ojson*> stack_;
  std::string pending_key_, last_key_;
};

// The list without the networks that CutsTheHostOff, appended to `nets`.
base::Result<NetList> WithoutNetworksThatCutTheHostOff(const NetList& in, const std::shared_ptr<Spool>& nets) {
  // The kept networks are written again at the end of the spool as a new range. When `nets` is
  // also the spool being read, the reader still stops at the end of the old range and never meets
  // the copies.
  NetList out{nets, nets->Size(), nets->Size(), 0, false, false};
  NetList::Reader reader(in);
  std::vector<std::string> chunk;
  for (;;) {
    if (auto st = reader.Next(kReadBlock, chunk); !st) return base::Fail(st.error());
    if (chunk.empty()) break;
    for (auto& text : chunk) {
      auto n = common::ip::NewPackedIPNetwork(text);
      if (!n || CutsTheHostOff(*n)) continue;
      text.push_back('\n');
      if (auto st = nets->Append(text); !st) return base::Fail(st.error());
      ++out.count;
      (n->Version == 6 ? out.v6 : out.v4) = true;
    }
  }
  out.end = nets->Size();
  return out;
}

// The record of one decoded line; none for a line that names no record.
base::Result<std::optional<AnyResponse>> Decode(LineSax& s) {
  // These two come first because the fields of a line that did not parse may be incomplete.
  if (s.raw_err) return base::Fail(base::Errorf("failed to unmarshal raw message: {}", *s.raw_err));
  if (s.parse_err) return base::Fail(base::Errorf("failed to unmarshal raw message: {}", *s.parse_err));
  // A delay takes precedence: a line with both delay and id is a sync record, and errors in its
  // item fields are ignored.
  if (s.has_delay) {
    if (s.sync_err) return base::Fail(base::Errorf("failed to unmarshal SyncResponseSync: {}", *s.sync_err));
    return std::optional<AnyResponse>(AnyResponse(SyncResponseSync{s.delay, std::move(s.sync_point)}));
  }
  // Neither key was present. ParseReply warns about such a line and does not count it as a
  // failure.
  if (!s.has_id) return std::optional<AnyResponse>();
  const bool all = s.unblock_text.has_value();
  if (s.items_err)
    return base::Fail(base::Errorf("failed to unmarshal {}: {}", all ? "SyncResponseItemsAll" : "SyncResponseItems",
                                   *s.items_err));
  for (const auto& p : s.refused_purposes)
    if (ReplyLines().Allow())
      logger::S()->Warnf("Refusing purpose {} of iplist {}: not one of the requested purposes", base::Quote(p), s.id);
  // The networks are taken out only if the record has the blocking purpose; a list for other
  // purposes keeps them.
  if (s.block && s.block_cuts_off > 0 && std::ranges::find(s.purposes, kBlockingPurpose) != s.purposes.end()) {
    auto kept = WithoutNetworksThatCutTheHostOff(*s.block, s.nets());
    if (!kept) return base::Fail(kept.error());
    if (ReplyLines().Allow())
      logger::S()->Warnf(
          "Refusing {} of {} networks of blocking iplist {}: each is wider than /{} (IPv4) or /{} (IPv6), or holds "
          "a loopback, IPv4 link-local or own address of this host",
          s.block_cuts_off, s.block->count, s.id, kShortestBlockedPrefix4, kShortestBlockedPrefix6);
    // The record now carries the count of the kept networks. The list stays present even if none
    // is left, so DoBlock still runs for it.
    s.block = std::move(*kept);
  }
  if (all)
    return std::optional<AnyResponse>(
        AnyResponse(SyncResponseItemsAll{s.id, *s.unblock_text, std::move(s.block), std::move(s.purposes)}));
  return std::optional<AnyResponse>(
      AnyResponse(SyncResponseItems{s.id, std::move(s.block), std::move(s.unblock), std::move(s.purposes)}));
}

}  // namespace

SyncReply ParseReply(const Spool& body, const std::shared_ptr<Spool>& nets, const base::Context& ctx,
                     const RecordSink& each) {
  // Failures come in two kinds. A line that does not decode is noted and the next one is read; a
  // cancelled context, a read error or a spool error ends the loop. Records found before that stay
  // delivered, so a caller can get both records and an error.
  SyncReply out;
  LineFailures failed;
  uint64_t pos = 0;
  const uint64_t size = body.Size();
  while (pos < size) {
    if (auto e = ctx.Err()) {
      failed.End(base::Errorf("failed to read response: {}", *e));
      break;
    }
    LineBuf line(body, pos);
    // An empty line holds no record.
    if (line.sgetc() == std::char_traits<char>::eof()) {
      // The end came at once, which means a read error, an empty line or the end of the body. Only
      // an empty line, shown by its line feed, lets the loop go on.
      if (line.Err()) {
        failed.End(base::Errorf("failed to read response: {}", *line.Err()));
        break;
      }
      pos = line.Pos();
      if (!line.SawNewline()) break;
      continue;
    }
    LineSax sax(nets, ctx);
    {
      std::istream in(&line);
      // In strict mode a second value after the first is a syntax error, so a line holds exactly
      // one value. The return value is not needed because sax keeps the outcome.
      json::sax_parse(in, &sax, nlohmann::detail::input_format_t::json, true);
    }
    if (sax.canceled) {
      failed.End(base::Errorf("failed to read response: {}", *sax.canceled));
      break;
    }
    // The parser may stop in the middle of a line. Without this step the next turn would take the
    // remainder for a new line. A read error that the parser saw as an early end also comes out
    // here.
    if (auto st = line.SkipRest(); !st) {
      failed.End(base::Errorf("failed to read response: {}", st.error()));
      break;
    }
    pos = line.Pos();
    if (sax.spool_err) {
      failed.End(*sax.spool_err);
      break;
    }
    // Asked before Decode because the parser sees the cut line as a syntax error, which would hide
    // the real reason.
    if (line.TooLong()) {
      failed.Line(fmt::format("failed to unmarshal chunk: line exceeds {} bytes", kMaxLineBytes));
      continue;
    }
    auto rec = Decode(sax);
    if (!rec) {
      failed.Line(fmt::format("failed to unmarshal chunk: {}", rec.error()));
      continue;
    }
    if (!*rec) {
      if (ReplyLines().Allow()) logger::S()->Warnf("Skipping iplist reply line without a record");
      continue;
    }
    if (each) each(std::move(**rec));
    else out.Records.push_back(std::move(**rec));
  }
  // Writes the last partly filled buffer, so that a full disk is reported with this reply.
  if (auto st = nets->Flush(); !st) failed.End(st.error());
  ReplyLines().Flush();
  out.Err = std::move(failed).Joined();
  return out;
}

// --- the exchange ----------------------------------------------------------------------

SyncReply RemoteIPListAPI::Sync(const base::Context& ctx, const SyncRequest& req, const RecordSink& each) {
  SyncReply out;
  // Gives the failures found in Sync itself the type IpListAPIRequestError. Only a refused HTTP
  // status passes a number; the rest keep 0.
  auto fail = [&](base::Error e, int status = 0) {
    out.Err = RequestError(std::move(e), status);
    return out;
  };
  std::string payload;
  try {
    payload = req.Encode();
  } catch (const std::exception& e) {
    return fail(base::Errorf("failed to marshal request: {}", base::Error(e.what())));
  }
  const std::string url = base_url_ + kSyncPath;
  // Both spools are made before the request goes out, so a host without room for temporary files
  // fails without contacting the server. The body's spool goes when this function returns, while
  // the networks' spool lives on in the lists that point to it.
  auto body = Spool::Create();
  if (!body) return fail(base::Errorf("failed to create request: {}", body.error()));
  auto nets = Spool::Create();
  if (!nets) return fail(base::Errorf("failed to create request: {}", nets.error()));

  namespace hc = base::httpclient;
  hc::Request hr;
  hr.method = hc::Method::kPost;
  hr.url = url;
  hr.body = std::move(payload);
  // Only the content type goes out: no "Expect" and no "Accept" of curl's own.
  hr.headers = {"Content-Type: application/json", "Expect:", "Accept:"};
  hr.timeout = timeout_;
  hr.ctx = &ctx;
  bool too_large = false;
  std::optional<base::Error> write_err;
  Spool* spool = body->get();
  // Another status than 200 ends the exchange; its body is not read.
  hr.sink = [&](long status, std::string_view piece) {
    if (status != 200) return false;
    // Tested before the append, so the body on disk never grows beyond kMaxReplyBytes.
    if (spool->Size() + piece.size() > kMaxReplyBytes) {
      too_large = true;
      return false;
    }
    if (auto st = spool->Append(piece); !st) {
      write_err = st.error();
      return false;
    }
    return true;
  };

  if (ctx.Done()) return fail(base::Errorf("failed to send request: {}", *ctx.Err()));
  auto reply = hc::Perform(hr);
  if (reply.failure && reply.failure->kind == hc::Failure::kSetup)
    return fail(base::Errorf("failed to create request: {}", reply.failure->error));
  // Looked at before the failure, because the sink stops the transfer on such a status. A 503 with
  // a body would otherwise be reported as a broken transfer and lose its number.
  if (reply.status != 0 && reply.status != 200)
    return fail(base::Error(fmt::format("server returned non-OK status: {}", reply.status)),
                static_cast<int>(reply.status));
  if (reply.failure) {
    const hc::Failure& f = *reply.failure;
    base::Error why("");
    // A refusal by the sink reaches this point as a general transfer failure, so the two notes
    // left by the sink replace its text. A cancellation goes first, as it was asked for by the
    // caller.
    if (f.kind == hc::Failure::kCanceled) why = f.error;
    else if (too_large) why = base::Error(fmt::format("reply exceeds {} bytes", kMaxReplyBytes));
    else if (write_err) why = *write_err;
    else if (f.kind == hc::Failure::kTimeout) why = base::Error::Typed(f.error.Message(), NetTimeout{});
    else why = f.error;
    // A status of 200 shows that the reply had begun, so the failure belongs to the reading;
    // without it the request never got that far.
    if (reply.status == 200) return fail(base::Errorf("failed to read response: {}", why));
    return fail(base::Errorf("failed to send request: {}", hc::URLError(hr, why)));
  }
  // Brings a failed write of the body's last bytes to light before any record is handed to the
  // sink.
  if (auto st = (*body)->Flush(); !st) return fail(base::Errorf("failed to read response: {}", st.error()));
  return ParseReply(**body, *nets, ctx, each);
}

}  // namespace tarrowind::plugins::remoteiplists::serverapi
