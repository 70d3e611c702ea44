// printf-style message formatting with the verbs the node's texts use, with
// the results Go's fmt gives:
//   %s %d %x %f %.1f ... as in printf (numbers go through fmt::sprintf); text
//       widths and precisions count characters, not bytes,
//   %v  the default text of any value (numbers, bool, text, Error, int lists),
//   %w  the text of an Error; errorf() also keeps that Error as the cause,
//   %q  a double-quoted, escaped string,
//   %%  a percent sign.
// A verb that does not fit its argument prints as %!d(string=...) the way Go
// does, rather than throwing: a wrong format must never take a task down.
//
// Thread-safety: pure functions.
#pragma once

#include <concepts>
#include <exception>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/util/error.h"

namespace velora {

namespace fmtdetail {

struct IntList {
  std::vector<long long> values;
};

using Arg = std::variant<long long, unsigned long long, double, bool, std::string, IntList>;

template <class T>
Arg toArg(const T& v) {
  if constexpr (std::same_as<T, bool>) {
    return Arg(v);
  } else if constexpr (std::is_enum_v<T>) {
    return Arg(static_cast<long long>(v));
  } else if constexpr (std::signed_integral<T>) {
    return Arg(static_cast<long long>(v));
  } else if constexpr (std::unsigned_integral<T>) {
    return Arg(static_cast<unsigned long long>(v));
  } else if constexpr (std::floating_point<T>) {
    return Arg(static_cast<double>(v));
  } else if constexpr (std::same_as<T, Error>) {
    return Arg(v.message());
  } else if constexpr (std::same_as<T, std::vector<int>> || std::same_as<T, std::vector<long long>>) {
    IntList l;
    l.values.assign(v.begin(), v.end());
    return Arg(std::move(l));
  } else {
    return Arg(std::string(std::string_view(v)));
  }
}

// `wrapped`, when given, receives the index of the argument that the first
// %w printed (args.size() when there was none).
std::string formatArgs(std::string_view format, const std::vector<Arg>& args, size_t* wrapped = nullptr);

template <class T>
const Error* asError(const T& v) {
  if constexpr (std::same_as<T, Error>) {
    return &v;
  } else {
    return nullptr;
  }
}

}  // namespace fmtdetail

template <class... Args>
std::string sprintf(std::string_view format, const Args&... args) {
  return fmtdetail::formatArgs(format, std::vector<fmtdetail::Arg>{fmtdetail::toArg(args)...});
}

// Builds an Error from a format; the Error that the first %w prints becomes
// the cause. An Error printed with %v or %s is text only, so callers that
// test kinds through the chain see only what the message chose to wrap.
template <class... Args>
Error errorf(std::string_view format, const Args&... args) {
  size_t wrapped = sizeof...(Args);
  Error e(fmtdetail::formatArgs(format, std::vector<fmtdetail::Arg>{fmtdetail::toArg(args)...}, &wrapped));
  const Error* errors[] = {fmtdetail::asError(args)..., nullptr};
  if (wrapped < sizeof...(Args) && errors[wrapped] != nullptr) return e.withCause(*errors[wrapped]);
  return e;
}

// Go's %q: a double-quoted string with Go escapes.
std::string quote(std::string_view s);

}  // namespace velora

namespace velora {
// The text of a caught exception, for the crash lines of background tasks.
std::string exceptionText(std::exception_ptr crash);
// Byte counts for log lines: "%d 字节" below 1024 (and when negative),
// "%.1f KB" below 1 MiB, else "%.1f MB".
std::string formatSize(long long bytes);
}  // namespace velora
