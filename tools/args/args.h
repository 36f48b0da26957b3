// Command lines of the tools and benchmarks. A program's options are one table,
// from which both the parse and the usage text come. `-h` and `--help` print the
// usage on standard output; an option the table lacks, a missing value or a value
// the option cannot use is refused with a line naming it and the usage, on
// standard error, with status 2.
#pragma once

#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace vurk::args {

struct Option {
  std::string name;   // "--lines", "-n"
  std::string value;  // what it takes, as the usage shows it ("N"); empty: nothing
  std::string help;   // its line of the usage
  // Takes the value (nullptr when the option takes none): "" when taken, else what
  // is wrong with it ("is not ...").
  std::function<std::string(const char* value)> take;
};

// The upper bound of a number option that has none.
inline constexpr int kNoMax = std::numeric_limits<int>::max();

// Options that write to their target. A "{}" in the help shows the target's value
// at the time the option is made, its default.
Option Flag(const std::string& name, const std::string& help, bool& target);
Option Int(const std::string& name, const std::string& value, const std::string& help, int& target, int min,
           int max);
Option Real(const std::string& name, const std::string& value, const std::string& help, double& target, double min,
            double max);
Option Text(const std::string& name, const std::string& value, const std::string& help, std::string& target);
// May be given more than once; each value is added.
Option Texts(const std::string& name, const std::string& value, const std::string& help,
             std::vector<std::string>& target);
// One of `choices`, which the usage shows as its value.
Option Choice(const std::string& name, const std::string& help, std::string& target,
              const std::vector<std::string>& choices);

struct Program {
  std::string name;
  // What follows the name on each usage line; none: one line of every option.
  std::vector<std::string> forms;
  std::vector<Option> options;
  std::string notes = {};  // after the options; "" for none
  // Every word from the first operand on is an operand (a console line, say).
  bool optionsBeforeOperands = false;
};

std::string Usage(const Program& program);

// Parses argv against the table, taking the words that are not options as
// operands when `operands` is given (refusing them otherwise). nullopt: go on;
// otherwise the status to exit with, 0 after the usage was asked for.
std::optional<int> Parse(const Program& program, int argc, char** argv,
                         std::vector<std::string>* operands = nullptr);

// A refusal found after the parse: "NAME: WHY" and the usage on standard error.
// Returns 2.
int Refuse(const Program& program, const std::string& why);

// Whole-text conversions within bounds; false leaves `out` as it was.
bool ToInt(const char* text, long min, long max, long& out);
bool ToReal(const char* text, double min, double max, double& out);
// "HOST:PORT" with a port from 1 to 65535.
bool ToHostPort(const char* text, std::string& host, std::uint16_t& port);

}  // namespace vurk::args
