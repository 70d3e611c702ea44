// Text helpers shared by the units of the remote installation: the key under
// which names that differ only in letter case meet, case-insensitive
// containment, and the cut of long tool or error texts.
//
// "Lower-cased" and "ignoring letter case" mean Unicode simple case folding
// throughout, the rule equalFold uses, so that every comparison in this
// subsystem agrees with every other.
//
// Thread-safety: pure functions.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace velora {

// The case-folded form of s: equal for texts that equalFold calls equal.
std::string caseFoldKey(std::string_view s);

// True when `part` occurs in `s` ignoring letter case.
bool containsFold(std::string_view s, std::string_view part);

// s unchanged when it has at most maxBytes bytes; otherwise its first
// maxBytes bytes followed by "...". The cut moves back to the start of a
// character so that it never splits one.
std::string cutWithEllipsis(std::string_view s, size_t maxBytes);

// Number of characters (code points) of a UTF-8 text.
size_t characterCount(std::string_view s);

}  // namespace velora
