// Tests whose subject exists only on Linux (mode bits, symbolic links made
// by any user, root's powers) say so and are skipped in the Windows run.
#pragma once

#include <gtest/gtest.h>

#ifdef _WIN32
#define VELORA_LINUX_ONLY(what) GTEST_SKIP() << "holds only on Linux: " << (what)
#else
#define VELORA_LINUX_ONLY(what) static_cast<void>(0)
#endif
