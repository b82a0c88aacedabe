#pragma once
// The country look-up that fills the country column of new rows. Until the
// start-up installs one, no country is known.
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "tarrowind/common/ip/geo.h"
#include "tarrowind/common/ip/ip.h"

namespace tarrowind::common::db::models {

class repo {
 public:
  virtual ~repo() = default;
  virtual std::optional<uint64_t> GetCountryCode(const std::vector<uint8_t>& ip) const = 0;
};

class NoOpRepo final : public repo {
 public:
  std::optional<uint64_t> GetCountryCode(const std::vector<uint8_t>&) const override { return std::nullopt; }
};

// Forwards to the GeoLite2 country look-up.
class repoImpl final : public repo {
 public:
  explicit repoImpl(std::shared_ptr<const ip::GeoGetterAPI> geo) : geo_(std::move(geo)) {}
  std::optional<uint64_t> GetCountryCode(const std::vector<uint8_t>& ip) const override {
    return geo_->GetCountryCode(ip);
  }

 private:
  std::shared_ptr<const ip::GeoGetterAPI> geo_;
};

// Called once by the start-up, before any plugin starts; read without a lock
// afterwards. Empty puts back the look-up that knows no country.
void InitRepo(std::shared_ptr<const ip::GeoGetterAPI> geo);
const repo& Repo();

// The decimal country identifier of the network's address, if known.
std::optional<std::string> CountryOf(const ip::IPNetwork& n);

}  // namespace tarrowind::common::db::models
