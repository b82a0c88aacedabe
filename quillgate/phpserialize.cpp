/*
 * Decodes serialized text by recursive descent and prints the resulting tree as plain text. Reader
 * keeps the input and one cursor, pos_, which its helpers move past each delimiter, number or
 * counted text they accept. Unserialize skips leading blanks, calls Value once at depth 0, then
 * End to refuse leftovers; Value branches on the type letter and calls itself for keys and values.
 * A failure passes up through the levels unchanged, with the offset where the cursor stood.
 * FormatTo walks a finished tree and has no failure path.
 */
#include "quillgate/phpserialize.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>

#include <fmt/format.h>

namespace quillgate {
namespace {

// Bytes outside printable ASCII are shown in hex, so a newline reads as byte 0x0a. Without the
// unsigned cast, bytes from 0x80 up would be negative where char is signed and print wrongly.
std::string CharName(char c) {
  const auto u = static_cast<unsigned char>(c);
  if (u >= 0x20 && u < 0x7f) return fmt::format("'{}'", c);
  return fmt::format("byte 0x{:02x}", u);
}

class Reader {
 public:
  explicit Reader(std::string_view in) : in_(in) {}

  // Leaves the cursor just past the value, closing ';' or '}' included, so the caller can go
  // straight on to the next item. depth counts the arrays and objects around this value.
  base::Result<PHPValue> Value(int depth) {
    if (pos_ >= in_.size()) return Bad("unexpected end of data");
    const char type = in_[pos_];
    const size_t type_at = pos_;
    ++pos_;
    PHPValue v;
    switch (type) {
      case 'N':
        if (auto s = Expect(';'); !s) return base::Fail(s.error());
        return v;
      case 'b': {
        if (auto s = Expect(':'); !s) return base::Fail(s.error());
        if (pos_ >= in_.size() || (in_[pos_] != '0' && in_[pos_] != '1')) return Bad("boolean must be 0 or 1");
        v.kind = PHPValue::Kind::Bool;
        v.b = in_[pos_++] == '1';
        if (auto s = Expect(';'); !s) return base::Fail(s.error());
        return v;
      }
      case 'i':
      case 'r':
      case 'R': {
        if (auto s = Expect(':'); !s) return base::Fail(s.error());
        // Integer takes the ';' itself, so no Expect follows here. A reference keeps its number in
        // v.i and is not resolved.
        auto n = Integer(';');
        if (!n) return base::Fail(n.error());
        v.kind = type == 'i' ? PHPValue::Kind::Int : PHPValue::Kind::Reference;
        v.i = *n;
        return v;
      }
      case 'd': {
        if (auto s = Expect(':'); !s) return base::Fail(s.error());
        auto d = Float();
        if (!d) return base::Fail(d.error());
        v.kind = PHPValue::Kind::Float;
        v.d = *d;
        return v;
      }
      case 's':
      case 'E': {
        if (auto s = Expect(':'); !s) return base::Fail(s.error());
        auto text = LengthQuoted();
        if (!text) return base::Fail(text.error());
        if (auto s = Expect(';'); !s) return base::Fail(s.error());
        v.kind = type == 's' ? PHPValue::Kind::String : PHPValue::Kind::Enum;
        v.s = std::move(*text);
        return v;
      }
      case 'a':
      case 'O': {
        // Checked before recursing, which bounds the stack: containers at depths 0 to 63 open, the
        // one at depth 64 is refused even if it is empty.
        if (depth >= kMaxPHPNesting) return Bad(fmt::format("nesting deeper than {}", kMaxPHPNesting));
        if (auto s = Expect(':'); !s) return base::Fail(s.error());
        if (type == 'O') {
          auto cls = LengthQuoted();
          if (!cls) return base::Fail(cls.error());
          if (auto s = Expect(':'); !s) return base::Fail(s.error());
          v.s = std::move(*cls);
        }
        auto count = Length(':');
        if (!count) return base::Fail(count.error());
        if (auto s = Expect('{'); !s) return base::Fail(s.error());
        v.kind = type == 'a' ? PHPValue::Kind::Array : PHPValue::Kind::Object;
        // The count is outside input: entries are read one by one and never
        // reserved ahead, so a huge count only runs into the end of the data.
        for (uint64_t n = 0; n < *count; ++n) {
          PHPEntry e;
          // Value reads a whole key before its kind is known; the saved offset lets the error
          // point at where the key began.
          const size_t key_at = pos_;
          auto key = Value(depth + 1);
          if (!key) return base::Fail(key.error());
          if (key->kind != PHPValue::Kind::Int && key->kind != PHPValue::Kind::String) {
            pos_ = key_at;
            return Bad("array key must be an integer or a string");
          }
          auto value = Value(depth + 1);
          if (!value) return base::Fail(value.error());
          e.key = std::move(*key);
          e.value = std::move(*value);
          // Order is kept and keys are not compared, so a repeated key yields two entries.
          v.entries.push_back(std::move(e));
        }
        if (auto s = Expect('}'); !s) return base::Fail(s.error());
        return v;
      }
      case 'C': {
        if (auto s = Expect(':'); !s) return base::Fail(s.error());
        auto cls = LengthQuoted();
        if (!cls) return base::Fail(cls.error());
        if (auto s = Expect(':'); !s) return base::Fail(s.error());
        auto len = Length(':');
        if (!len) return base::Fail(len.error());
        if (auto s = Expect('{'); !s) return base::Fail(s.error());
        // The payload is cut by its byte count, so braces and semicolons inside it end nothing.
        if (*len > in_.size() - pos_) return Bad(fmt::format("length {} exceeds the data", *len));
        v.kind = PHPValue::Kind::Custom;
        v.s = std::move(*cls);
        // C:3:"Foo":2:{ab} is stored as Foo:ab.
        v.s += ':';
        v.s.append(in_.substr(pos_, *len));
        pos_ += *len;
        if (auto s = Expect('}'); !s) return base::Fail(s.error());
        return v;
      }
      default:
        pos_ = type_at;
        return Bad(fmt::format("unknown type {}", CharName(type)));
    }
  }

  base::Status End() {
    while (pos_ < in_.size() && IsSpace(in_[pos_])) ++pos_;
    if (pos_ != in_.size()) return Bad("unexpected data after the value");
    return {};
  }

  void SkipLeadingSpace() {
    while (pos_ < in_.size() && IsSpace(in_[pos_])) ++pos_;
  }

 private:
  static bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

  // Reports the cursor's present position; a caller that wants an earlier one sets pos_ back
  // first.
  std::unexpected<base::Error> Bad(std::string_view why) const {
    return base::Fail(fmt::format("{} at offset {}", why, pos_));
  }

  base::Status Expect(char c) {
    if (pos_ >= in_.size()) return Bad(fmt::format("expected {}, found end of data", CharName(c)));
    if (in_[pos_] != c) return Bad(fmt::format("expected {}", CharName(c)));
    ++pos_;
    return {};
  }

  // Decimal digits with an optional sign, then the terminator.
  base::Result<int64_t> Integer(char terminator) {
    size_t end = in_.find(terminator, pos_);
    if (end == std::string_view::npos) return Bad(fmt::format("expected {}, found end of data", CharName(terminator)));
    std::string_view digits = in_.substr(pos_, end - pos_);
    // from_chars takes a leading minus but no plus, so the plus is removed here.
    if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
    int64_t n = 0;
    auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
    // The ptr test refuses trailing characters such as the x in 12x, and ec refuses overflow. pos_
    // has not moved yet, so the error gives the offset of the number's first character.
    if (digits.empty() || ec != std::errc() || ptr != digits.data() + digits.size()) return Bad("malformed integer");
    pos_ = end + 1;
    return n;
  }

  // A length or count: decimal digits, then the terminator.
  base::Result<uint64_t> Length(char terminator) {
    size_t end = in_.find(terminator, pos_);
    if (end == std::string_view::npos) return Bad(fmt::format("expected {}, found end of data", CharName(terminator)));
    std::string_view digits = in_.substr(pos_, end - pos_);
    // Parsing as unsigned makes from_chars refuse any sign, so -1 is malformed rather than a huge
    // length.
    uint64_t n = 0;
    auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
    if (digits.empty() || ec != std::errc() || ptr != digits.data() + digits.size()) return Bad("malformed length");
    pos_ = end + 1;
    return n;
  }

  base::Result<double> Float() {
    size_t end = in_.find(';', pos_);
    if (end == std::string_view::npos) return Bad("expected ';', found end of data");
    std::string_view text = in_.substr(pos_, end - pos_);
    double d = 0;
    if (text == "INF") {
      d = std::numeric_limits<double>::infinity();
    } else if (text == "-INF") {
      d = -std::numeric_limits<double>::infinity();
    } else if (text == "NAN") {
      d = std::numeric_limits<double>::quiet_NaN();
    } else {
      std::string_view body = text;
      if (!body.empty() && body.front() == '+') body.remove_prefix(1);
      // Exponents are accepted, so -1.5E+3 gives -1500; 1.2.3 stops at its second point and fails
      // the ptr test.
      auto [ptr, ec] = std::from_chars(body.data(), body.data() + body.size(), d);
      if (body.empty() || ec != std::errc() || ptr != body.data() + body.size()) return Bad("malformed float");
    }
    pos_ = end + 1;
    return d;
  }

  // <length>:"<bytes>" with exactly that many bytes between the quotes.
  base::Result<std::string> LengthQuoted() {
    auto len = Length(':');
    if (!len) return base::Fail(len.error());
    if (auto s = Expect('"'); !s) return base::Fail(s.error());
    // pos_ never passes in_.size(), so the subtraction cannot wrap, whereas pos_ + *len could for
    // a length near the top of uint64_t.
    if (*len > in_.size() - pos_) return Bad(fmt::format("length {} exceeds the data", *len));
    std::string text(in_.substr(pos_, *len));
    pos_ += *len;
    if (auto s = Expect('"'); !s) return base::Fail(s.error());
    return text;
  }

  // A view, not a copy: the caller's text must outlive the Reader. Decoded strings are copied out,
  // so the values do not depend on it.
  std::string_view in_;
  size_t pos_ = 0;
};

void FormatTo(std::string& out, const PHPValue& v) {
  switch (v.kind) {
    case PHPValue::Kind::Null: out += "<nil>"; break;
    case PHPValue::Kind::Bool: out += v.b ? "true" : "false"; break;
    case PHPValue::Kind::Int:
    case PHPValue::Kind::Reference: out += std::to_string(v.i); break;
    case PHPValue::Kind::Float:
      // Infinities and NaN are spelled out because fmt would write inf and nan.
      if (std::isinf(v.d)) {
        out += v.d > 0 ? "+Inf" : "-Inf";
      } else if (std::isnan(v.d)) {
        out += "NaN";
      } else {
        out += fmt::format("{}", v.d);
      }
      break;
    case PHPValue::Kind::String:
    case PHPValue::Kind::Enum:
    case PHPValue::Kind::Custom: out += v.s; break;
    // An object prints like an array; its class name in v.s is left out.
    case PHPValue::Kind::Array:
    case PHPValue::Kind::Object: {
      out += "map[";
      for (size_t n = 0; n < v.entries.size(); ++n) {
        if (n > 0) out += ' ';
        FormatTo(out, v.entries[n].key);
        out += ':';
        FormatTo(out, v.entries[n].value);
      }
      out += ']';
      break;
    }
  }
}

}  // namespace

base::Result<PHPValue> Unserialize(std::string_view data) {
  Reader r(data);
  r.SkipLeadingSpace();
  auto v = r.Value(0);
  if (!v) return v;
  // Value stops at the end of its value, so End is needed to refuse text such as a:0:{}garbage.
  if (auto s = r.End(); !s) return base::Fail(s.error());
  return v;
}

std::string FormatPHPValue(const PHPValue& v) {
  std::string out;
  FormatTo(out, v);
  return out;
}

}  // namespace quillgate
