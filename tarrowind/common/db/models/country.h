#pragma once
// The country look-up that fills the country column of new rows. Until the
// start-up installs one, no country is known.
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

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

// Forwards to the GeoLite2 look-up (anything with GetCountryCode(bytes)).
template <class G>
class repoImpl final : public repo {
 public:
  explicit repoImpl(std::shared_ptr<G> getter) : getter_(std::move(getter)) {}
  std::optional<uint64_t> GetCountryCode(const std::vector<uint8_t>& ip) const override {
    auto c = getter_->GetCountryCode(ip);
    if (!c) return std::nullopt;
    return static_cast<uint64_t>(*c);
  }

 private:
  std::shared_ptr<G> getter_;
};

void SetRepo(std::shared_ptr<const repo> r);
// Called once by the start-up, before any plugin starts; read without a lock
// afterwards.
template <class G>
void InitRepo(std::shared_ptr<G> geo) {
  SetRepo(std::make_shared<repoImpl<G>>(std::move(geo)));
}
const repo& Repo();

// The decimal country identifier of the network's address, if known.
std::optional<std::string> CountryOf(const ip::IPNetwork& n);

}  // namespace tarrowind::common::db::models
