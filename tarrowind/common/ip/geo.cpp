#include "tarrowind/common/ip/geo.h"

#include <arpa/inet.h>
#include <netinet/in.h>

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

std::optional<uint64_t> GeoGetter::GetCountryCode(const std::vector<uint8_t>& address) const {
  sockaddr_storage ss;
  if (!ToSockaddr(address, ss)) return std::nullopt;
  // The library opens the path itself and would wait on a FIFO put there;
  // it is given the regular file already open instead.
  auto fd = base::OpenRegularFile(path_);
  if (!fd) return std::nullopt;
  base::UniqueFd opened(*fd);
  MMDB_s db;
  if (MMDB_open(fmt::format("/proc/self/fd/{}", opened.Get()).c_str(), MMDB_MODE_MMAP, &db) != MMDB_SUCCESS)
    return std::nullopt;
  std::optional<uint64_t> id;
  int mmdb_error = 0;
  MMDB_lookup_result_s res = MMDB_lookup_sockaddr(&db, reinterpret_cast<sockaddr*>(&ss), &mmdb_error);
  if (mmdb_error == MMDB_SUCCESS && res.found_entry) {
    MMDB_entry_data_s data;
    if (MMDB_get_value(&res.entry, &data, "country", "geoname_id", nullptr) == MMDB_SUCCESS && data.has_data) {
      if (auto n = NumberOf(data); n && *n != 0) id = n;
    }
  }
  MMDB_close(&db);
  return id;
}

std::shared_ptr<GeoGetter> NewGeoIPLookup(std::string db_path) { return std::make_shared<GeoGetter>(std::move(db_path)); }

}  // namespace tarrowind::common::ip
