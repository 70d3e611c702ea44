#include "platform/windows/printer_settings.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "tests/support/fake_host.h"

namespace velora {
namespace {

// A Windows desktop whose shell and control panel the case scripts.
class ScriptedHost : public testing::FakeHost {
 public:
  std::optional<std::string> shellRefusal;  // none: the shell opens the folder
  bool controlStarts = true;
  int controlExit = 0;

  std::vector<std::string> calls;

  Status shellOpen(const std::string& target) override {
    calls.push_back("open " + target);
    if (shellRefusal) return fail(*shellRefusal);
    return {};
  }
  ProcessResult run(const std::string& program, const std::vector<std::string>& args,
                    std::chrono::milliseconds limit) override {
    std::string call = "run " + program;
    for (const auto& a : args) call += " " + a;
    calls.push_back(call + " (" + std::to_string(limit.count()) + " ms)");
    ProcessResult r;
    r.started = controlStarts;
    r.exitCode = controlStarts ? controlExit : -1;
    if (!controlStarts) r.startError = "系统找不到指定的文件。";
    return r;
  }
};

const std::string kOpenFolder = std::string("open ") + kDevicesAndPrintersFolder;
const std::string kRunControl = "run control.exe /name Microsoft.DevicesAndPrinters (10000 ms)";

TEST(DevicesAndPrinters, TheShellFolderFirstThenTheControlPanelItem) {
  struct Case {
    const char* name;
    std::optional<std::string> shellRefusal;
    bool controlStarts;
    int controlExit;
    std::vector<std::string> calls;
    std::string error;  // empty: opened
  };
  const Case cases[] = {
      {"the shell opens the folder", std::nullopt, true, 0, {kOpenFolder}, ""},
      {"refused folder, control panel starts", "ShellExecute 失败，错误码 2", true, 0, {kOpenFolder, kRunControl}, ""},
      {"its exit code is not an answer", "ShellExecute 失败，错误码 2", true, 1, {kOpenFolder, kRunControl}, ""},
      {"neither opens", "ShellExecute 失败，错误码 2", false, 0, {kOpenFolder, kRunControl}, "系统找不到指定的文件。"},
  };
  for (const auto& c : cases) {
    ScriptedHost host;
    host.shellRefusal = c.shellRefusal;
    host.controlStarts = c.controlStarts;
    host.controlExit = c.controlExit;
    const Status st = openDevicesAndPrinters(host);
    EXPECT_EQ(host.calls, c.calls) << c.name;
    EXPECT_EQ(st ? std::string() : st.error().message(), c.error) << c.name;
  }
}

}  // namespace
}  // namespace velora
