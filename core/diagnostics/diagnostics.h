// The diagnostics page: facts about the running node and a fixed list of
// eight checks, each with a level ("ok", "info", "warn", "error") and a
// line for the user. A probe that fails becomes a check at "warn" or
// "error"; building the list never fails.
//
// Thread-safety: safe from any thread (reads the App through its own locks).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/util/json_writer.h"

namespace velora {

class App;

struct DebugCheck {
  std::string Name;
  std::string Level;
  std::string Detail;

  void toJson(JsonWriter& w) const;
};

struct DebugInfo {
  std::string Version;
  std::string OS;
  std::string Arch;
  std::string BaseDir;
  std::string ConfigPath;
  std::string LogDir;
  int API = 0;
  std::string IP;
  std::vector<int> Ports;
  std::vector<DebugCheck> Checks;

  void toJson(JsonWriter& w) const;
};

// The processor family the program was built for, in Go's names ("386", "amd64").
std::string buildArch();
// The first line of s that is not blank, trimmed; empty when there is none.
std::string debugFirstLine(std::string_view s);

// Always the eight checks, in the order the page shows them.
[[nodiscard]] std::vector<DebugCheck> debugChecks(App& app);
[[nodiscard]] DebugInfo debugInfo(App& app);

}  // namespace velora
