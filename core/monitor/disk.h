// The disk usage of the node: the bytes its data and logs folders hold, and
// the free space of the volume of the program folder and of the system
// volume. The disk panel, the diagnostics and the disk monitor read it.
//
// Volumes are named the way the Host names them: drive letters such as C:
// on Windows, mount points such as / on Linux.
//
// Thread-safety: pure functions over the Host and the file system.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/config/config.h"
#include "core/util/json_writer.h"
#include "os/host.h"

namespace velora {

struct DiskDrive {
  std::string Drive;
  uint64_t Total = 0;
  uint64_t Free = 0;  // available to the node's user

  void toJson(JsonWriter& w) const;
};

struct DiskInfo {
  int64_t AppDataSize = 0;  // DataSize + LogSize
  int64_t DataSize = 0;
  int64_t LogSize = 0;
  std::string AppDrive;
  // The program's volume first, then the system volume when it differs;
  // volumes that cannot be measured are left out.
  std::vector<DiskDrive> Drives;

  void toJson(JsonWriter& w) const;
};

struct DiskFolders {
  std::string baseDir;  // the program folder
  std::string dataDir;  // absolute
  std::string logDir;   // absolute
};

struct DiskMin {
  uint64_t free = 0;
  std::string drive;  // empty when no volume could be measured
};

// The path whose free space stands for a volume name: "C:" -> "C:\".
std::string volumeRoot(const std::string& volume);

// The folders of a node in baseDir: its configured data folder and its logs.
[[nodiscard]] DiskFolders nodeFolders(const std::string& baseDir, const Config& cfg);
[[nodiscard]] DiskInfo Disk(Host& host, const DiskFolders& folders);
// The volume with the least free space (the first of equal ones).
[[nodiscard]] DiskMin DiskMinFree(const DiskInfo& info);

// Bytes of every entry under root that is not a folder; unreadable entries
// are skipped and links are not followed. A missing root gives 0.
[[nodiscard]] int64_t dirSize(const std::string& root);

}  // namespace velora
