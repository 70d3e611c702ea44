// Starting a desktop program that outlives the call: the settings pages the
// node opens for the user keep running after the request has been answered
// and must not be ended at a time limit or left behind as a zombie.
//
// Thread-safety: safe from any thread.
#pragma once

#include <string>
#include <vector>

#include "core/util/error.h"

namespace velora {

// Runs `program` (a path) with `args` in a session of its own, its standard
// input and output on /dev/null, none of this process's other descriptors,
// and the signals as a fresh program expects them, detached from this process (a grandchild that init adopts). Returns
// once the program has been executed, or with the reason it could not be.
[[nodiscard]] Status startDetached(const std::string& program, const std::vector<std::string>& args);

}  // namespace velora
