#pragma once
// The server's identity as the product's installer leaves it on the host:
// the identifier of its identity credential, in a file of its own.
#include <string>

#include "base/error.h"

namespace base {

inline constexpr const char* kServerIdentityPath = "/var/quorvantel/kxid";

// The file's content without surrounding white space; an error when the
// file cannot be read or holds nothing.
Result<std::string> ServerIdentity(const std::string& path = kServerIdentityPath);

}  // namespace base
