// Where the Windows program gets the print system of -backend windows (the
// default there): winspool, the registry and the service control manager
// behind the facades of platform/windows/win32.
#pragma once

#include <memory>

#include "core/util/error.h"
#include "os/print_system.h"

namespace velora {

[[nodiscard]] Result<std::unique_ptr<PrintSystem>> makeWindowsBackend();

}  // namespace velora
