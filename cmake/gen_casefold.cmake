# Generates the simple case folding table from the Unicode data file that
# Debian's unicode-data package installs. Run as: cmake -DIN=... -DOUT=... -P
if(NOT EXISTS "${IN}")
  message(FATAL_ERROR "CaseFolding.txt not found at ${IN} (install unicode-data)")
endif()
file(STRINGS "${IN}" lines REGEX "^[0-9A-F]+; [CS];")
set(body "")
set(count 0)
foreach(line IN LISTS lines)
  string(REGEX MATCH "^([0-9A-F]+); [CS]; ([0-9A-F]+);" _ "${line}")
  string(APPEND body "    {0x${CMAKE_MATCH_1}, 0x${CMAKE_MATCH_2}},\n")
  math(EXPR count "${count} + 1")
endforeach()
file(WRITE "${OUT}" "// Generated from CaseFolding.txt by cmake/gen_casefold.cmake. Do not edit.
#pragma once
#include <cstddef>
namespace velora::casefold {
struct Pair {
  char32_t from;
  char32_t to;
};
inline constexpr Pair kTable[] = {
${body}};
inline constexpr std::size_t kTableSize = ${count};
}  // namespace velora::casefold
")
