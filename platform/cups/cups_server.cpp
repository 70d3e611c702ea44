#include "platform/cups/cups_server.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <set>

#include "core/util/format.h"
#include "core/util/fs.h"
#include "core/util/strings.h"

namespace velora {
namespace {

namespace stdfs = std::filesystem;

constexpr std::string_view kPpd = ".ppd";
constexpr std::string_view kPpdBackup = ".ppd.O";

bool allDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isdigit(c) != 0; });
}

// A cups-files.conf line without its comment: '#' starts one unless a
// backslash escapes it, as cupsd reads the file.
std::string withoutComment(std::string_view line) {
  std::string out;
  for (size_t i = 0; i < line.size(); ++i) {
    if (line[i] == '\\' && i + 1 < line.size() && line[i + 1] == '#') {
      out += '#';
      ++i;
    } else if (line[i] == '#') {
      break;
    } else {
      out += line[i];
    }
  }
  return out;
}

std::string stemOf(const std::string& file) {
  if (endsWith(file, kPpdBackup)) return file.substr(0, file.size() - kPpdBackup.size());
  if (endsWith(file, kPpd)) return file.substr(0, file.size() - kPpd.size());
  return {};
}

bool isExecutableInPath(const std::string& program) {
  for (const std::string dir : {"/usr/sbin", "/usr/bin", "/sbin", "/bin"}) {
    if (::access((dir + "/" + program).c_str(), X_OK) == 0) return true;
  }
  return false;
}

std::vector<std::string> readCmdline(const stdfs::path& file) {
  auto text = readFile(file.string());
  std::vector<std::string> args;
  if (!text) return args;
  for (auto& a : split(*text, std::string_view("\0", 1))) {
    if (!a.empty()) args.push_back(a);
  }
  return args;
}

// Calls `each` with the lower-cased keyword and the value of every
// directive of the file that has a value; a missing file has none.
template <class F>
void forEachDirective(const std::string& file, F&& each) {
  auto text = readFile(file);
  if (!text) return;
  for (const auto& raw : split(*text, "\n")) {
    const std::string line = trimmed(withoutComment(raw));
    const size_t gap = line.find_first_of(" \t");
    if (gap == std::string::npos) continue;
    const std::string value = trimmed(line.substr(gap + 1));
    if (!value.empty()) each(asciiLower(line.substr(0, gap)), value);
  }
}

}  // namespace

CupsFolders readCupsFolders(const std::string& cupsFilesConf) {
  CupsFolders f{dirName(cupsFilesConf), "/var/spool/cups"};
  forEachDirective(cupsFilesConf, [&](const std::string& key, const std::string& value) {
    if (key == "serverroot") f.serverRoot = value;
    if (key == "requestroot") f.requestRoot = value;
  });
  return f;
}

std::vector<std::string> readCupsSystemGroups(const std::string& cupsFilesConf) {
  std::vector<std::string> groups;
  bool given = false;
  // cupsd adds the groups of every SystemGroup line.
  forEachDirective(cupsFilesConf, [&](const std::string& key, const std::string& value) {
    if (key != "systemgroup") return;
    given = true;
    for (const auto& g : split(replaceAll(value, "\t", " "), " ")) {
      if (!g.empty()) groups.push_back(g);
    }
  });
  if (!given) return {"root", "lpadmin"};
  return groups;
}

bool isCupsQueueFile(std::string_view name) {
  if (name.size() < 2) return false;
  const std::string_view rest = name.substr(1);
  if (name[0] == 'c') return allDigits(rest);
  if (name[0] != 'd') return false;
  const size_t dash = rest.find('-');
  return dash != std::string_view::npos && allDigits(rest.substr(0, dash)) && allDigits(rest.substr(dash + 1));
}

SpoolClearResult clearCupsQueueFiles(const std::string& dir) {
  SpoolClearResult out;
  std::error_code ec;
  stdfs::directory_iterator it(dir, ec);
  if (ec) {
    out.error = Error(sprintf("读取队列目录 %s 失败：%v", dir, ec.message()));
    return out;
  }
  std::vector<std::string> failures;
  for (; it != stdfs::directory_iterator(); it.increment(ec)) {
    if (ec) {
      failures.push_back(sprintf("%s：%s", dir, ec.message()));
      break;
    }
    const std::string name = it->path().filename().string();
    std::error_code typeEc;
    if (!isCupsQueueFile(name) || !it->is_regular_file(typeEc)) continue;
    std::error_code rmEc;
    if (stdfs::remove(it->path(), rmEc)) {
      ++out.deleted;
    } else if (rmEc) {
      failures.push_back(sprintf("%s：%s", name, rmEc.message()));
    }
  }
  if (!failures.empty()) {
    std::string joined;
    for (size_t i = 0; i < failures.size(); ++i) joined += (i == 0 ? "" : "；") + failures[i];
    out.error = Error(sprintf("有 %d 个队列文件未能删除：%s", failures.size(), joined));
  }
  return out;
}

Result<std::vector<std::string>> ppdQueueNames(const std::string& ppdDir) {
  std::error_code ec;
  if (!stdfs::exists(ppdDir, ec)) return std::vector<std::string>{};
  stdfs::directory_iterator it(ppdDir, ec);
  if (ec) return fail(errorf("读取 PPD 目录 %s 失败：%w", ppdDir, systemError(ec.value())));
  std::set<std::string> names;
  for (; it != stdfs::directory_iterator(); it.increment(ec)) {
    if (ec) return fail(errorf("读取 PPD 目录 %s 失败：%w", ppdDir, systemError(ec.value())));
    std::error_code typeEc;
    if (!it->is_regular_file(typeEc)) continue;
    const std::string stem = stemOf(it->path().filename().string());
    if (!stem.empty()) names.insert(stem);
  }
  return std::vector<std::string>(names.begin(), names.end());
}

std::vector<std::string> residualNames(const std::vector<std::string>& ppdNames,
                                       const std::vector<std::string>& queues) {
  std::set<std::string> known;
  for (const auto& q : queues) known.insert(asciiLower(q));
  std::vector<std::string> out;
  for (const auto& n : ppdNames) {
    if (!known.contains(asciiLower(n))) out.push_back(n);
  }
  return out;
}

Status removePpd(const std::string& ppdDir, const std::string& name) {
  // The name comes from the folder listing or a queue name; neither may
  // step out of the folder.
  if (name.empty() || name == "." || name == ".." || contains(name, "/")) {
    return fail(sprintf("PPD 名称 %q 无效", name));
  }
  for (std::string_view suffix : {kPpd, kPpdBackup}) {
    const stdfs::path file = stdfs::path(ppdDir) / (name + std::string(suffix));
    std::error_code ec;
    stdfs::remove(file, ec);
    if (ec) return fail(errorf("无法删除 %s：%w", file.string(), systemError(ec.value())));
  }
  return {};
}

ServiceManager detectServiceManager(const std::string& pid1CommFile, const std::string& initScript) {
  if (auto comm = readFile(pid1CommFile); comm && trimSpace(*comm) == "systemd") return ServiceManager::Systemd;
  if (fileExists(initScript) && isExecutableInPath("service")) return ServiceManager::SysVInit;
  return ServiceManager::None;
}

std::vector<std::string> cupsStartCommand(ServiceManager m) {
  switch (m) {
    // Starting cups.service brings up cups.socket with it (Requires=).
    case ServiceManager::Systemd: return {"systemctl", "start", "cups"};
    case ServiceManager::SysVInit: return {"service", "cups", "start"};
    case ServiceManager::None: return {"cupsd"};
  }
  return {};
}

std::vector<std::string> cupsStopCommand(ServiceManager m) {
  switch (m) {
    // cups.socket and cups.path are PartOf cups.service: they stop with
    // it, so no client connection starts cupsd again behind our back.
    case ServiceManager::Systemd: return {"systemctl", "stop", "cups"};
    case ServiceManager::SysVInit: return {"service", "cups", "stop"};
    case ServiceManager::None: return {};
  }
  return {};
}

std::vector<int> defaultCupsdPids(const std::string& procDir) {
  std::vector<int> pids;
  std::error_code ec;
  for (stdfs::directory_iterator it(procDir, ec); !ec && it != stdfs::directory_iterator(); it.increment(ec)) {
    const auto pid = parseInt(it->path().filename().string());
    if (!pid || *pid <= 1) continue;
    const auto args = readCmdline(it->path() / "cmdline");
    if (args.empty() || baseName(args[0]) != "cupsd") continue;
    // Options may be combined ("-fc FILE"); c and s are the only ones that
    // name configuration files.
    const bool privateConfig = std::any_of(args.begin() + 1, args.end(), [](const std::string& a) {
      return a.size() > 1 && a[0] == '-' && a.find_first_of("cs") != std::string::npos;
    });
    if (!privateConfig) pids.push_back(static_cast<int>(*pid));
  }
  std::sort(pids.begin(), pids.end());
  return pids;
}

}  // namespace velora
