#include "core/install/install_logs.h"

#include "core/log/logring.h"
#include "core/util/format.h"
#include "core/util/file.h"
#include "core/util/strings.h"

namespace velora {
namespace {

constexpr int kMaxSameSecondFiles = 100;

std::string lineText(const InstallLogLine& line, SysTime now) {
  std::string time = trimmed(line.time);
  if (time.empty()) time = localDateTime(now);
  std::string level = trimmed(line.level);
  if (level.empty()) level = "信息";
  return sprintf("%s [%s] %s", time, level, line.msg) + "\n";
}

}  // namespace

std::string installLogFolder(const std::string& logBaseDir) { return joinPath(logBaseDir, "install"); }

bool validInstallLogName(std::string_view name) {
  if (name.empty() || name.find_first_of("/\\:") != std::string_view::npos) return false;
  for (const char c : name) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return false;
  }
  return name.starts_with("install-") && asciiLower(name.substr(name.size() >= 4 ? name.size() - 4 : 0)) == ".log";
}

std::string installLogFileBase(SysTime t) { return "install-" + compactStamp(t); }

Status InstallLogs::ensureFolder() const {
  if (auto st = makeDirs(folder_); !st) return fail(errorf("创建安装日志目录失败：%v", st.error()).withCause(st.error()));
  return {};
}

Result<std::string> InstallLogs::start(int keepDays, SysTime now) {
  if (auto st = ensureFolder(); !st) return fail(st.error());
  cleanupInstallLogs(keepDays, now);
  const std::string base = installLogFileBase(now);
  const std::string firstLine = localDateTime(now) + " 安装页日志会话开始\n";
  std::lock_guard lock(mu_);
  for (int i = 1; i <= kMaxSameSecondFiles; ++i) {
    const std::string name = i == 1 ? base + ".log" : sprintf("%s-%d.log", base, i);
    auto made = createNewFile(joinPath(folder_, name), firstLine);
    if (made) return name;
    if (made.error().kind() == ErrorKind::Exists) continue;
    return fail(errorf("创建安装日志文件失败：%v", made.error()).withCause(made.error()));
  }
  return fail("创建安装日志文件失败：文件重名");
}

Status InstallLogs::append(std::string_view file, const std::vector<InstallLogLine>& lines, SysTime now) {
  if (!validInstallLogName(file)) return fail("安装日志会话无效");
  std::string text;
  for (const auto& line : lines) text += lineText(line, now);
  std::lock_guard lock(mu_);
  auto written = appendExistingFile(joinPath(folder_, std::string(file)), text);
  if (!written) return fail(Error("安装日志会话不存在或已过期").withCause(written.error()));
  return {};
}

void InstallLogs::cleanupInstallLogs(int keepDays, SysTime now) {
  const int days = keepDays <= 0 ? kDefaultInstallLogKeepDays : keepDays;
  const LocalTime lt = toLocal(now);
  const SysTime cutoff = fromLocal(lt.year, lt.month, lt.day - days, lt.hour, lt.minute, lt.second) +
                         std::chrono::duration_cast<SysTime::duration>(std::chrono::nanoseconds(lt.nanos));
  std::lock_guard lock(mu_);
  cleanupLogDir(folder_, cutoff);
}

}  // namespace velora
