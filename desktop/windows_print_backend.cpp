#include "desktop/windows_print_backend.h"

namespace velora {

// TODO(windows print system): construct the winspool PrintSystem of
// platform/windows here once it is built; everything else of the program
// already takes whatever this returns.
Result<std::unique_ptr<PrintSystem>> makeWindowsPrintSystem() {
  return fail(Error("此版本尚未包含 Windows 打印系统后端；请以 -backend sim 运行", ErrorKind::Unsupported));
}

}  // namespace velora
