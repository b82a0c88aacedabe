#pragma once
// Country look-up in the GeoLite2 country database. The file is opened for
// every look-up, so a replaced database takes effect at once.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tarrowind::common::ip {

class GeoGetterAPI {
 public:
  virtual ~GeoGetterAPI() = default;
  // The GeoNames identifier of the address's country; none when the
  // database is unreadable, the address unknown or the identifier zero.
  virtual std::optional<uint64_t> GetCountryCode(const std::vector<uint8_t>& address) const = 0;
};

class GeoGetter : public GeoGetterAPI {
 public:
  explicit GeoGetter(std::string db_path) : path_(std::move(db_path)) {}
  std::optional<uint64_t> GetCountryCode(const std::vector<uint8_t>& address) const override;
  const std::string& Path() const { return path_; }

 private:
  std::string path_;
};

std::shared_ptr<GeoGetter> NewGeoIPLookup(std::string db_path);

}  // namespace tarrowind::common::ip
