#pragma once
// Deletes the kernel's tracked connections of an address with the
// `conntrack` program, so that a newly black-listed address loses the
// connections it already has, not only new ones.
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "base/error.h"

namespace tarrowind::subsys::conntrack {

class Wrapper {
 public:
  virtual ~Wrapper() = default;
  // `address` holds 4 or 16 bytes. No error when a deletion succeeded or no
  // filter found anything; else the failed runs' errors, one per line.
  virtual base::Status ResetConnection(std::span<const uint8_t> address) = 0;
};

// The program, found on the search path; tests point it elsewhere.
std::shared_ptr<Wrapper> New(std::string program = "conntrack");

}  // namespace tarrowind::subsys::conntrack
