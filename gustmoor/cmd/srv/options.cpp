/*
 * Parses the daemon's command line from one table that holds, for each option, its kind, help
 * text, printed default and a setter. ParseOptions walks the arguments, looks names up in the
 * table and lets the setter convert and store the value; Usage prints the same table. Setters
 * report failure as a non-empty text, which ParseOptions wraps into an error line followed by the
 * usage. Adding an option therefore takes a field in Options and an entry in the table.
 */
#include "gustmoor/cmd/srv/options.h"

#include <charconv>
#include <functional>
#include <limits>
#include <map>

#include <fmt/format.h>

#include "base/textfmt.h"
#include "gustmoor/cmd/srv/config.h"

namespace gustmoor::cmd::srv {
namespace {

enum class Kind { Int, Text, Switch };

// One row of the option table, shared by the parser and the usage text.
struct Def {
  Kind kind;
  std::string help;
  std::string fallback;  // the default as the usage prints it; empty when zero
  std::function<std::string(Options&, const std::string&)> set;  // returns an error text
};

// "parse error" or "value out of range", as for any integer option.
std::string ParseInt(const std::string& text, int64_t& out) {
  // Works on a view that is narrowed past the sign and the base prefix; from_chars then reads the
  // bare digits, as it accepts neither a plus sign nor a 0x prefix.
  std::string_view s = text;
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  int base = 10;
  // A lone "0" stays decimal. Otherwise a leading zero picks the base: "0x10" gives 16, "0b10"
  // gives 2, and both "0o10" and "010" give 8. OR-ing 0x20 lowers the letter, so "0X10" works too.
  if (s.size() > 1 && s[0] == '0') {
    char p = static_cast<char>(s[1] | 0x20);
    if (p == 'x') base = 16, s.remove_prefix(2);
    else if (p == 'o') base = 8, s.remove_prefix(2);
    else if (p == 'b') base = 2, s.remove_prefix(2);
    else base = 8, s.remove_prefix(1);
  }
  // Reached by an empty value, a bare sign, or a prefix without digits such as "0x".
  if (s.empty()) return "parse error";
  uint64_t v = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v, base);
  // Checked before the range: from_chars moves past the digits of a number that is too large, so
  // "99999999999999999999x" is still a parse error.
  if (ptr != s.data() + s.size()) return "parse error";
  if (ec == std::errc::result_out_of_range) return "value out of range";
  // The negative side reaches one further: 9223372036854775808 is accepted after a minus sign and
  // refused without one.
  uint64_t limit = neg ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
  if (v > limit) return "value out of range";
  // Negating while still unsigned avoids signed overflow for the lowest value, where v is 2^63.
  out = neg ? static_cast<int64_t>(0 - v) : static_cast<int64_t>(v);
  return "";
}

// Accepts just these spellings, so "yes" or "tRUE" fail; out keeps its value on failure.
bool ParseBool(const std::string& s, bool& out) {
  static const std::map<std::string, bool> kValues = {
      {"1", true},  {"t", true},  {"T", true},  {"TRUE", true},   {"true", true},   {"True", true},
      {"0", false}, {"f", false}, {"F", false}, {"FALSE", false}, {"false", false}, {"False", false},
  };
  auto it = kValues.find(s);
  if (it == kValues.end()) return false;
  out = it->second;
  return true;
}

// Built once, on first use. The map keeps the names sorted, which is also the order of the usage
// text. The defaults shown for numbers and paths come from a default Options, so they follow
// changes made there.
const std::map<std::string, Def>& Defs() {
  static const Options d;
  auto intOpt = [](int64_t Options::*field) {
    return [field](Options& o, const std::string& v) { return ParseInt(v, o.*field); };
  };
  // A blind time beyond a day has no use and would overflow the clock's
  // arithmetic; a negative one makes no sense.
  auto secondsOpt = [](int64_t Options::*field) {
    return [field](Options& o, const std::string& v) {
      // Parsed into a local first, so that a refused number leaves the option as it was.
      int64_t n = 0;
      if (auto e = ParseInt(v, n); !e.empty()) return e;
      if (n < 0 || n > kMaxSeconds) return fmt::format("must be between 0 and {} seconds", kMaxSeconds);
      o.*field = n;
      return std::string();
    };
  };
  auto textOpt = [](std::string Options::*field) {
    return [field](Options& o, const std::string& v) {
      o.*field = v;
      return std::string();
    };
  };
  auto switchOpt = [](bool Options::*field) {
    return [field](Options& o, const std::string& v) {
      return ParseBool(v, o.*field) ? std::string() : std::string("parse error");
    };
  };
  static const std::map<std::string, Def> defs = {
      {"workers", {Kind::Int, "Number of workers", std::to_string(d.workers), intOpt(&Options::workers)}},
      {"blind",
       {Kind::Int, "Time in seconds to skip alerts for IP after it had been triggered", std::to_string(d.blind),
        secondsOpt(&Options::blind)}},
      {"socket",
       {Kind::Text, "A path for unix socket to send alerts", base::Quote(d.socket), textOpt(&Options::socket)}},
      {"config",
       {Kind::Text, "A path to main configuration file", base::Quote(d.config), textOpt(&Options::config)}},
      {"log", {Kind::Text, "A path to main log file", base::Quote(d.log), textOpt(&Options::log)}},
      {"skiplocals", {Kind::Switch, "skip outgoing events", "true", switchOpt(&Options::skiplocals)}},
      {"debug", {Kind::Switch, "Enable debug logging", "", switchOpt(&Options::debug)}},
      {"log2stderr", {Kind::Switch, "Write logs to stderr", "", switchOpt(&Options::log2stderr)}},
  };
  return defs;
}

}  // namespace

std::string Usage(const std::string& program) {
  std::string out = fmt::format("Usage of {}:\n", program);
  for (const auto& [name, def] : Defs()) {
    out += "  -" + name;
    if (def.kind == Kind::Int) out += " int";
    if (def.kind == Kind::Text) out += " string";
    out += "\n    \t" + def.help;
    if (!def.fallback.empty()) out += " (default " + def.fallback + ")";
    out += "\n";
  }
  return out;
}

ParseResult ParseOptions(const std::string& program, const std::vector<std::string>& args) {
  ParseResult r;
  // Options set before the failing argument stay in the result, so callers must look at kind
  // before they use them.
  auto fail = [&](std::string line) {
    r.kind = ParseResult::Error;
    r.output = line + "\n" + Usage(program);
    return r;
  };
  size_t i = 0;
  for (; i < args.size(); ++i) {
    const std::string& s = args[i];
    // The first argument that is not an option ends the parsing; a lone "-" counts as such.
    if (s.size() < 2 || s[0] != '-') break;
    size_t dashes = 1;
    if (s[1] == '-') {
      if (s.size() == 2) {
        // Steps over "--" itself, which keeps it out of rest.
        ++i;
        break;
      }
      dashes = 2;
    }
    std::string name = s.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') return fail("bad flag syntax: " + s);
    std::string value;
    bool hasValue = false;
    // Splits at the first equals sign, so "-config=a=b" sets config to "a=b". The value is copied
    // out before the name is cut.
    if (auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
      hasValue = true;
    }
    auto it = Defs().find(name);
    if (it == Defs().end()) {
      // Help is recognised after the table lookup fails, so it needs no entry and would give way
      // to an option of that name.
      if (name == "help" || name == "h") {
        r.kind = ParseResult::Help;
        r.output = Usage(program);
        return r;
      }
      return fail("flag provided but not defined: -" + name);
    }
    const Def& def = it->second;
    if (def.kind == Kind::Switch) {
      // A switch does not take the next argument: in "-debug false" the switch is turned on, and
      // "false" ends the options.
      if (!hasValue) value = "true";
      if (auto e = def.set(r.options, value); !e.empty())
        return fail(fmt::format("invalid boolean value {} for -{}: {}", base::Quote(value), name, e));
      continue;
    }
    if (!hasValue) {
      if (i + 1 >= args.size()) return fail("flag needs an argument: -" + name);
      // The next argument is taken whatever it looks like, so "-workers -1" yields -1.
      value = args[++i];
    }
    if (auto e = def.set(r.options, value); !e.empty())
      return fail(fmt::format("invalid value {} for flag -{}: {}", base::Quote(value), name, e));
  }
  r.rest.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return r;
}

}  // namespace gustmoor::cmd::srv
