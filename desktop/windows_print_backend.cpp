#include "desktop/windows_print_backend.h"

#include "platform/windows/windows_print_system.h"

namespace velora {

Result<std::unique_ptr<PrintSystem>> makeWindowsBackend() { return makeWindowsPrintSystem(); }

}  // namespace velora
