#pragma once
// A reader of PHP's serialization format (the text that serialize() makes
// and WordPress stores in its meta tables).
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace quillgate {

struct PHPEntry;

struct PHPValue {
  enum class Kind { Null, Bool, Int, Float, String, Array, Object, Reference, Enum, Custom };
  Kind kind = Kind::Null;
  bool b = false;
  int64_t i = 0;  // also the target of a reference
  double d = 0;
  // The text of a string, the class of an object or custom value, the
  // "Class:Case" of an enum case.
  std::string s;
  // Entries of an array or properties of an object, in their order; the
  // serialized payload of a custom value is kept in `s` after the class.
  std::vector<PHPEntry> entries;
};

struct PHPEntry {
  PHPValue key;
  PHPValue value;
};

// Arrays and objects nested deeper than this are refused.
inline constexpr int kMaxPHPNesting = 64;

// Decodes one serialized value; white space around it is allowed, anything
// else after it is an error.
base::Result<PHPValue> Unserialize(std::string_view data);

// The decoded value as text: "<nil>", "true", "42", "1.5", the text
// itself, "map[k:v ...]".
std::string FormatPHPValue(const PHPValue& v);

}  // namespace quillgate
