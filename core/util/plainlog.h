// The process-wide plain-text log sink: "YYYY/MM/DD HH:MM:SS message\n".
// Standard error until the log ring points it at the day file; the ring's own
// records and the program entry's few early lines all pass through here, one
// whole line per write, serialised by the sink's lock.
//
// Thread-safety: all functions are safe to call from any thread.
#pragma once

#include <cstdio>
#include <string_view>

namespace velora::plainlog {

// Lines go to `file` from now on; nullptr means standard error. The caller
// keeps ownership; call setOutput(nullptr) before closing it.
void setOutput(std::FILE* file);
// Writes one line with the date-and-time prefix. Returns false when the
// write failed (the line is then lost).
bool print(std::string_view message);

}  // namespace velora::plainlog
