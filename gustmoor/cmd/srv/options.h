#pragma once
// The daemon's command line: single-dash options in the manner the product's
// tools have always taken them ("-workers 8", "-workers=8", "-skiplocals=false").
#include <cstdint>
#include <string>
#include <vector>

namespace gustmoor::cmd::srv {

struct Options {
  int64_t workers = 4;
  int64_t blind = 10;
  std::string socket = "/var/run/rovovazerarurod/generic_sensor.sock.2";
  std::string config = "/etc/sysconfig/quorvantel/quorvantel-merged.config";
  std::string log = "/var/log/quorvantel/gustmoor.log";
  bool skiplocals = true;
  bool debug = false;
  bool log2stderr = false;
};

struct ParseResult {
  enum Kind { Ok, Help, Error } kind = Ok;
  Options options;
  // For Help and Error: what to print on standard error (the error line, if
  // any, then the usage).
  std::string output;
  // Arguments left after the options.
  std::vector<std::string> rest;
};

// `args` are the arguments after the program name; `program` names it in the usage.
ParseResult ParseOptions(const std::string& program, const std::vector<std::string>& args);

std::string Usage(const std::string& program);

}  // namespace gustmoor::cmd::srv
