#include "core/monitor/disk.h"

#include <filesystem>
#include <system_error>

#include "core/config/config.h"
#include "core/util/file.h"

namespace velora {
namespace {

namespace stdfs = std::filesystem;

void addVolume(Host& host, const std::string& volume, std::vector<DiskDrive>& out) {
  auto space = host.diskFree(volumeRoot(volume));
  if (!space) return;
  out.push_back({volume, space->total, space->free});
}

}  // namespace

void DiskDrive::toJson(JsonWriter& w) const {
  w.beginObject().field("drive", Drive).field("total", Total).field("free", Free).endObject();
}

void DiskInfo::toJson(JsonWriter& w) const {
  w.beginObject()
      .field("appDataSize", AppDataSize)
      .field("dataSize", DataSize)
      .field("logSize", LogSize)
      .field("appDrive", AppDrive)
      .field("drives", Drives)
      .endObject();
}

std::string volumeRoot(const std::string& volume) {
  if (volume.size() == 2 && volume[1] == ':') return volume + "\\";
  return volume;
}

int64_t dirSize(const std::string& root) {
  std::error_code ec;
  int64_t total = 0;
  stdfs::recursive_directory_iterator it(utf8Path(root), stdfs::directory_options::skip_permission_denied, ec);
  for (; !ec && it != stdfs::recursive_directory_iterator(); it.increment(ec)) {
    std::error_code entryEc;
    const auto status = it->symlink_status(entryEc);
    if (entryEc || !stdfs::is_regular_file(status)) continue;
    const auto size = it->file_size(entryEc);
    if (!entryEc) total += static_cast<int64_t>(size);
  }
  return total;
}

DiskInfo Disk(Host& host, const DiskFolders& folders) {
  DiskInfo info;
  info.DataSize = dirSize(folders.dataDir);
  info.LogSize = dirSize(folders.logDir);
  info.AppDataSize = info.DataSize + info.LogSize;
  info.AppDrive = host.volumeOf(folders.baseDir);
  if (info.AppDrive.empty()) info.AppDrive = systemVolume();
  addVolume(host, info.AppDrive, info.Drives);
  const std::string system = systemVolume();
  bool listed = false;
  for (const auto& d : info.Drives) listed = listed || d.Drive == system;
  if (!listed) addVolume(host, system, info.Drives);
  return info;
}

DiskFolders nodeFolders(const std::string& baseDir, const Config& cfg) {
  DiskFolders folders;
  folders.baseDir = baseDir;
  folders.dataDir = Abs(baseDir, cfg.DataDir);
  folders.logDir = joinPath(baseDir, "logs");
  return folders;
}

DiskMin DiskMinFree(const DiskInfo& info) {
  DiskMin min;
  for (const auto& d : info.Drives) {
    if (min.drive.empty() || d.Free < min.free) min = {d.Free, d.Drive};
  }
  return min;
}

}  // namespace velora
