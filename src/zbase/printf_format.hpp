// Util::sprintf: the one way a printf-style format is used in this system.
//
// A format is a Util::PrintfFormat<Args...>, built from a string literal and
// checked against the argument types when the call compiles: each
// conversion must have an argument of its kind, and the number of
// conversions must be the number of arguments.  A format that the library
// would refuse at run time ("invalid type specifier", "argument not
// found") is a compile error instead, so no message, debug line or error
// text can throw while it is being made.
//
// Accepted directives: "%%" and '%', flags from "-+ #0", a decimal width,
// '.' and a decimal precision, a length modifier (h hh l ll L q j z t,
// accepted and ignored: the argument's own type decides), then
//   s              a text (std::string, std::string_view, const char*, char array)
//   d i u o x X    an integer (not bool)
//   c              a character or an integer
//   f F e E g G a A  a floating-point number
// A width or precision of '*', positional arguments ("%1$s") and every
// other conversion are refused.
//
// A function that forwards its caller's format takes a PrintfFormat of the
// argument types it will pass; the caller's literal is then checked at the
// caller's call.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <type_traits>

#include <fmt/printf.h>

namespace Util {

namespace printf_detail {

enum class ArgClass { Text, Integer, Character, Floating, Other };

template <typename T>
constexpr ArgClass classOf() {
  using U = std::remove_cvref_t<T>;
  if constexpr (std::is_same_v<U, bool>)
    return ArgClass::Other;
  else if constexpr (std::is_same_v<U, char> || std::is_same_v<U, signed char> || std::is_same_v<U, unsigned char>)
    return ArgClass::Character;
  else if constexpr (std::is_integral_v<U>)
    return ArgClass::Integer;
  else if constexpr (std::is_floating_point_v<U>)
    return ArgClass::Floating;
  else if constexpr (std::is_convertible_v<const U&, std::string_view>)
    return ArgClass::Text;
  else
    return ArgClass::Other;
}

enum class Verdict { Ok, TooFewArguments, TooManyArguments, WrongArgumentType, BadDirective };

constexpr bool accepts(char conversion, ArgClass c) {
  switch (conversion) {
    case 's':
      return c == ArgClass::Text;
    case 'd': case 'i': case 'u': case 'o': case 'x': case 'X':
      return c == ArgClass::Integer || c == ArgClass::Character;
    case 'c':
      return c == ArgClass::Character || c == ArgClass::Integer;
    case 'f': case 'F': case 'e': case 'E': case 'g': case 'G': case 'a': case 'A':
      return c == ArgClass::Floating;
    default:
      return false;
  }
}

constexpr bool isConversion(char c) {
  return std::string_view("sdiuoxXcfFeEgGaA").find(c) != std::string_view::npos;
}

// The verdict on a format for arguments of the given classes.
constexpr Verdict check(std::string_view f, const ArgClass* classes, std::size_t count) {
  std::size_t used = 0;
  std::size_t i = 0;
  auto digits = [&] {
    while (i < f.size() && f[i] >= '0' && f[i] <= '9') ++i;
  };
  while (i < f.size()) {
    if (f[i++] != '%') continue;
    if (i == f.size()) return Verdict::BadDirective;
    if (f[i] == '%') {
      ++i;
      continue;
    }
    while (i < f.size() && std::string_view("-+ #0").find(f[i]) != std::string_view::npos) ++i;
    digits();
    if (i < f.size() && f[i] == '.') {
      ++i;
      digits();
    }
    // The length modifiers; at most two letters ("hh", "ll").
    for (int n = 0; n < 2 && i < f.size() && std::string_view("hlLqjzt").find(f[i]) != std::string_view::npos; ++n) ++i;
    if (i == f.size() || !isConversion(f[i])) return Verdict::BadDirective;
    if (used == count) return Verdict::TooFewArguments;
    if (!accepts(f[i], classes[used])) return Verdict::WrongArgumentType;
    ++used;
    ++i;
  }
  return used == count ? Verdict::Ok : Verdict::TooManyArguments;
}

template <typename... Args>
constexpr Verdict checkFor(std::string_view f) {
  // One more slot than arguments, so that no arguments is no empty array.
  constexpr ArgClass classes[] = {classOf<Args>()..., ArgClass::Other};
  return check(f, classes, sizeof...(Args));
}

// Not constexpr: reaching one while a format is checked stops the
// compilation, and the compiler names the function in its error.
void printf_format_has_too_few_arguments();
void printf_format_has_too_many_arguments();
void printf_format_conversion_does_not_match_argument_type();
void printf_format_has_a_directive_that_is_not_supported();

template <typename... Args>
class Format {
 public:
  template <typename S>
    requires std::is_convertible_v<const S&, std::string_view>
  consteval Format(const S& s) : text_(s) {
    switch (checkFor<Args...>(text_)) {
      case Verdict::Ok: break;
      case Verdict::TooFewArguments: printf_format_has_too_few_arguments(); break;
      case Verdict::TooManyArguments: printf_format_has_too_many_arguments(); break;
      case Verdict::WrongArgumentType: printf_format_conversion_does_not_match_argument_type(); break;
      case Verdict::BadDirective: printf_format_has_a_directive_that_is_not_supported(); break;
    }
  }
  constexpr std::string_view text() const { return text_; }

 private:
  std::string_view text_;
};

}  // namespace printf_detail

// A format checked for these argument types.  std::type_identity keeps the
// format out of the deduction: the arguments alone decide the types.
template <typename... Args>
using PrintfFormat = printf_detail::Format<std::type_identity_t<Args>...>;

// The formatted text.
template <typename... Args>
std::string sprintf(PrintfFormat<Args...> format, const Args&... args) {
  const std::string_view t = format.text();
  return fmt::sprintf(fmt::string_view(t.data(), t.size()), args...);
}

}  // namespace Util
