// Former name of core/util/file.h, kept only until the backends under
// platform/ include the new name.
#pragma once

#include "core/util/file.h"
