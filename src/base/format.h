// Message formatting with the verbs the system's messages are written in:
//   %d integer   %s text (an Error gives its text)   %q quoted text (see Quote)
//   %v default form (lists as "[a b c]", floats as Go's shortest %g)   %g float
//   %x lower-case hex   %w an Error's text, remembered as the cause by Errorf   %% percent
// Flags "-" and "0" and a decimal width are honoured ("%-15s", "%02d").
#pragma once

#include <concepts>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/error.h"

namespace base {

// Go's strconv.Quote: double quotes, backslash escapes for quote, backslash and control
// characters, \u/\U for other non-printable runes and \x for bytes that are not UTF-8.
std::string Quote(std::string_view s);

// The system's text for an errno value, in the lower-case style of every other message
// ("no such file or directory").
std::string ErrnoText(int e);

// Go's shortest %g/%v rendering of a float: 10, 2.5, 1e+06, 1e-05, NaN, +Inf.
std::string FormatFloat(double v);

struct FmtArg {
  enum class Kind { Int, Uint, Float, Bool, Str, Err, List };
  Kind kind;
  std::int64_t i = 0;
  std::uint64_t u = 0;
  double f = 0;
  bool b = false;
  std::string_view s;
  const Error* err = nullptr;
  const std::vector<std::string>* list = nullptr;
};

inline FmtArg MakeFmtArg(const Error& e) { return {.kind = FmtArg::Kind::Err, .err = &e}; }
inline FmtArg MakeFmtArg(bool v) { return {.kind = FmtArg::Kind::Bool, .b = v}; }
inline FmtArg MakeFmtArg(const std::vector<std::string>& v) {
  return {.kind = FmtArg::Kind::List, .list = &v};
}
template <std::signed_integral T>
FmtArg MakeFmtArg(T v) {
  return {.kind = FmtArg::Kind::Int, .i = static_cast<std::int64_t>(v)};
}
template <std::unsigned_integral T>
  requires(!std::same_as<T, bool>)
FmtArg MakeFmtArg(T v) {
  return {.kind = FmtArg::Kind::Uint, .u = static_cast<std::uint64_t>(v)};
}
template <std::floating_point T>
FmtArg MakeFmtArg(T v) {
  return {.kind = FmtArg::Kind::Float, .f = static_cast<double>(v)};
}
template <class T>
  requires std::is_convertible_v<const T&, std::string_view>
FmtArg MakeFmtArg(const T& v) {
  return {.kind = FmtArg::Kind::Str, .s = std::string_view(v)};
}

// Formats; when wrapped is not null it receives the argument of the first %w.
std::string FormatArgs(std::string_view format, std::span<const FmtArg> args, Error* wrapped);

template <class... A>
std::string Sprintf(std::string_view format, const A&... args) {
  const FmtArg list[] = {MakeFmtArg(args)..., FmtArg{FmtArg::Kind::Int}};
  return FormatArgs(format, std::span<const FmtArg>(list, sizeof...(A)), nullptr);
}

// Like Sprintf, returning an Error that unwraps to the %w argument (if any).
template <class... A>
Error Errorf(std::string_view format, const A&... args) {
  const FmtArg list[] = {MakeFmtArg(args)..., FmtArg{FmtArg::Kind::Int}};
  Error cause;
  std::string text = FormatArgs(format, std::span<const FmtArg>(list, sizeof...(A)), &cause);
  return cause ? Error::Wrap(std::move(text), std::move(cause)) : Error::New(std::move(text));
}

}  // namespace base
