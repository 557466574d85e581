// Zarg: the command-line option parser.
//
// An option table lists (key, action, documentation); a key is "-" and the
// option's name.  Zarg::parse walks the argument vector from argIndex() + 1,
// runs the action of each option and hands every other argument to the
// anonymous handler.  Every error of the parser prints a message and the
// usage text and ends the process with status 2 (through Util::exit).
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "zbase/util.hpp"

namespace Zarg {

struct Call { std::function<void()> f; };
struct SetFlag { bool* cell; };
struct ClearFlag { bool* cell; };
struct TakeBool { std::function<void(bool)> f; };
struct TakeString { std::function<void(const std::string&)> f; };
struct TakeInt { std::function<void(std::int64_t)> f; };
struct TakeFloat { std::function<void(double)> f; };
// Called with each remaining argument in order; parsing then stops.
struct TakeRest { std::function<void(const std::string&)> f; };

using optionAction = std::variant<Call, SetFlag, ClearFlag, TakeBool, TakeString, TakeInt, TakeFloat, TakeRest>;

struct Option {
  std::string key;  // "-" + name
  optionAction action;
  std::string doc;
};
using Table = std::vector<Option>;

// Raised by an action to reject its argument; parse reports the message.
struct Bad : Util::NamedException {
  std::string text;
  explicit Bad(std::string t) : text(std::move(t)) {}
  const char* what() const noexcept override { return text.c_str(); }
  const char* registeredName() const noexcept override { return "Zarg.Bad"; }
};

// Index in the argument vector of the argument being parsed.
int& argIndex();

// The argument vector: the program's name first.  Unless one was supplied
// (tests do), the first call takes the process's own from System::argv();
// a failure there is Util::Fatal.
void supplyArgv(std::vector<std::string> argv);
const std::vector<std::string>& argv();

// The integer syntax of options and preferences: optional '-', decimal
// digits, or "0x"/"0o"/"0b" (either case) with hexadecimal, octal or binary
// digits; '_' after the first digit is ignored.  None for anything else or
// a decimal value outside the 64-bit range.
std::optional<std::int64_t> parseInt(const std::string& s);
// A whole decimal floating-point text (no blanks, no hexadecimal, no
// "inf" or "nan"); none otherwise.
std::optional<double> parseFloat(const std::string& s);

// Walks the arguments (see the file comment).  The anonymous handler may
// raise Bad.  Exceptions other than Bad raised by actions pass through.
void parse(const Table& table, const std::function<void(const std::string&)>& anonymous,
           const std::string& usageText);

// Writes the usage text and "\n" to standard output, then " key doc\n" for
// each entry, last first, whose doc is not empty and does not start with '*'.
void usage(const Table& table, const std::string& usageText);

}  // namespace Zarg
