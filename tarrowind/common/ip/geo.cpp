#include "tarrowind/common/ip/geo.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/stat.h>

#include <cstring>

#include <fmt/format.h>
#include <maxminddb.h>

#include "base/fdio.h"
#include "base/oserror.h"

namespace tarrowind::common::ip {
namespace {

// IPv4 and IPv4-mapped addresses are looked up as IPv4.
bool ToSockaddr(const std::vector<uint8_t>& b, sockaddr_storage& ss) {
  static const uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  std::memset(&ss, 0, sizeof ss);
  const uint8_t* v4 = nullptr;
  if (b.size() == 4) {
    v4 = b.data();
  } else if (b.size() == 16 && std::memcmp(b.data(), kMapped, 12) == 0) {
    v4 = b.data() + 12;
  } else if (b.size() == 16) {
    auto* sa = reinterpret_cast<sockaddr_in6*>(&ss);
    sa->sin6_family = AF_INET6;
    std::memcpy(&sa->sin6_addr, b.data(), 16);
    return true;
  } else {
    return false;
  }
  auto* sa = reinterpret_cast<sockaddr_in*>(&ss);
  sa->sin_family = AF_INET;
  std::memcpy(&sa->sin_addr, v4, 4);
  return true;
}

std::optional<uint64_t> NumberOf(const MMDB_entry_data_s& d) {
  switch (d.type) {
    case MMDB_DATA_TYPE_UINT16: return d.uint16;
    case MMDB_DATA_TYPE_UINT32: return d.uint32;
    case MMDB_DATA_TYPE_UINT64: return d.uint64;
    case MMDB_DATA_TYPE_INT32: return d.int32 >= 0 ? std::optional<uint64_t>(d.int32) : std::nullopt;
    default: return std::nullopt;
  }
}

}  // namespace

// One state of the file, opened; `ok` is false when it is no database, and
// stays so until the file changes.
struct GeoGetter::Opened {
  // What tells one state of the file from another: a replacement (a new
  // inode) and a rewrite in place (a new change time, which no tool sets
  // back) both differ.
  struct Id {
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = 0;
    timespec mtime{};
    timespec ctime{};
    bool operator==(const Id& o) const {
      return dev == o.dev && ino == o.ino && size == o.size && mtime.tv_sec == o.mtime.tv_sec &&
             mtime.tv_nsec == o.mtime.tv_nsec && ctime.tv_sec == o.ctime.tv_sec && ctime.tv_nsec == o.ctime.tv_nsec;
    }
    static Id Of(const struct stat& st) { return {st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim}; }
  };
  Id id;
  bool ok = false;
  MMDB_s db{};
  Opened() = default;
  Opened(const Opened&) = delete;
  Opened& operator=(const Opened&) = delete;
  ~Opened() {
    if (ok) MMDB_close(&db);
  }
};

GeoGetter::GeoGetter(std::string db_path) : path_(std::move(db_path)) {}
GeoGetter::~GeoGetter() = default;

std::shared_ptr<const GeoGetter::Opened> GeoGetter::Current() const {
  struct stat st {};
  if (::stat(path_.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    // A removed database gives its mapping back.
    std::lock_guard lk(mu_);
    opened_.reset();
    return nullptr;
  }
  std::lock_guard lk(mu_);
  if (opened_ && opened_->id == Opened::Id::Of(st)) return opened_;
  opened_.reset();
  // The library opens the path itself and would wait on a FIFO put there;
  // it is given the regular file already open instead.
  auto fd = base::OpenRegularFile(path_);
  if (!fd) return nullptr;
  base::UniqueFd file(*fd);
  struct stat opened_st {};
  if (::fstat(file.Get(), &opened_st) != 0) return nullptr;
  auto fresh = std::make_shared<Opened>();
  // The state that was opened, which may already be newer than the one
  // looked at above.
  fresh->id = Opened::Id::Of(opened_st);
  fresh->ok =
      MMDB_open(fmt::format("/proc/self/fd/{}", file.Get()).c_str(), MMDB_MODE_MMAP, &fresh->db) == MMDB_SUCCESS;
  opened_ = fresh;
  return fresh;
}

std::optional<uint64_t> GeoGetter::GetCountryCode(const std::vector<uint8_t>& address) const {
  sockaddr_storage ss;
  if (!ToSockaddr(address, ss)) return std::nullopt;
  // Held for the look-up: a change of the file meanwhile unmaps this state
  // only once the last look-up in it is over.
  auto opened = Current();
  if (!opened || !opened->ok) return std::nullopt;
  std::optional<uint64_t> id;
  int mmdb_error = 0;
  MMDB_lookup_result_s res = MMDB_lookup_sockaddr(&opened->db, reinterpret_cast<sockaddr*>(&ss), &mmdb_error);
  if (mmdb_error == MMDB_SUCCESS && res.found_entry) {
    MMDB_entry_data_s data;
    if (MMDB_get_value(&res.entry, &data, "country", "geoname_id", nullptr) == MMDB_SUCCESS && data.has_data) {
      if (auto n = NumberOf(data); n && *n != 0) id = n;
    }
  }
  return id;
}

std::shared_ptr<GeoGetter> NewGeoIPLookup(std::string db_path) { return std::make_shared<GeoGetter>(std::move(db_path)); }

}  // namespace tarrowind::common::ip
