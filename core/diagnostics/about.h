// The node's version and the about page's text, built into the program.
// The page shows the text as plain text, line by line.
#pragma once

#include <string>
#include <string_view>

#include "core/util/strings.h"

namespace velora {

inline constexpr const char* kVersion = "2.0.0";

inline constexpr std::string_view kAboutAuthorLine = "作者：Velora 开发组";

inline constexpr std::string_view kAboutText =
    "Velora 2.0.0 · 关于\n"
    "================================================\n"
    "\n"
    "作者：Velora 开发组\n"
    "软件来源：Velora 项目自行编写，供办公室局域网内免费使用\n"
    "适配系统：Windows 7 SP1、Windows 10、Windows 11（32 位与 64 位），以及 Debian 12 等 Linux 系统\n"
    "\n"
    "开发缘由\n"
    "一间小办公室往往只有一台好用的打印机，却有好几台电脑要用它。过去的做法是在接打印机的那台电脑上"
    "打开 Windows 打印机共享，其他电脑通过网上邻居连接。这条路要开放文件和打印机共享、来宾账户和一串"
    "服务，每台电脑的驱动、权限和网络发现都要对得上，哪一环出了问题，大家就只能抱着 U 盘去那台电脑前排队。\n"
    "近几年打印后台处理程序接连曝出安全漏洞，随之而来的系统更新又一次次让已经连好的共享打印机报错、"
    "掉线或要求重新安装驱动，办公室里懂电脑的那个人总在重复同样的修理。Velora 换了一种办法：接打印机的"
    "电脑只为每台打印机开一个 RAW 端口，只接受白名单里的同事；其他电脑把它当作一台普通的网络打印机来添加，"
    "不再依赖 Windows 打印机共享，也不受那些更新的牵连。\n";

// The text the about page shows: the built-in text without a leading byte
// order mark, or a short fallback when that text is blank.
inline std::string aboutTextOrFallback(std::string_view builtIn) {
  if (builtIn.starts_with("\xEF\xBB\xBF")) builtIn.remove_prefix(3);
  if (trimSpace(builtIn).empty()) return "Velora 2.0.0\n\n" + std::string(kAboutAuthorLine) + "\n";
  return std::string(builtIn);
}

inline std::string readAboutText() { return aboutTextOrFallback(kAboutText); }

}  // namespace velora
