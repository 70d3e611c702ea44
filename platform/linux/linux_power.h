// The power settings of a Linux machine, with the same meaning as the
// Windows ones (os/power.h):
//
// Sleep and hibernate time-outs (sleep_sources.h has the whole mapping):
// read from `systemctl show` of the sleep targets, logind.conf with its
// drop-ins, and GNOME's idle sleep (gsettings) when a desktop session is
// in the environment and gsettings is installed. A time-out is 0 (never)
// when nothing would suspend (hibernate) the machine by itself or the
// targets that needs are masked. Not readable: systemctl cannot be run or
// does not list every target, a configuration file exists but cannot be
// read, or gsettings answers with values that do not parse (gsettings
// failing, for want of the schema or a session, means no desktop setting).
// Setting a time-out to 0 masks its targets with `systemctl mask`: sleep
// masks sleep.target, suspend.target and hybrid-sleep.target, hibernate
// masks hibernate.target, for mains and battery alike (systemd has one
// switch for both). That needs root; without it nothing is run and the
// reason says so. Other time-outs cannot be set here.
//
// Adapters: the entries of /sys/class/net with a `device` link are the
// physical adapters (virtual ones -- lo, bridges, veth, tun -- have none);
// those whose device/power/control exists can be managed: "auto" lets the
// kernel power the device down when idle (counted as enabled), "on" keeps
// it powered. Any other content makes the query fail. Switching the power
// saving off writes "on" into each "auto" file (root; an adapter already
// "on" counts as done without a write). The write lasts until the next
// boot, as every sysfs setting does.
//
// The two pages: the desktop's power settings, and its network settings
// in place of a device manager, started detached where a desktop session
// is in the environment (DISPLAY or WAYLAND_DISPLAY) and one of the known
// settings programs is on the search path.
//
// Thread-safety: safe from any thread; the object keeps only its options.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "os/host.h"
#include "os/power.h"
#include "platform/linux/sleep_sources.h"

namespace velora {

inline constexpr std::chrono::milliseconds kSystemctlQueryLimit{4000};
inline constexpr std::chrono::milliseconds kSystemctlMaskLimit{10000};

// Where LinuxPower reads and writes, and how long its tools may take; the
// defaults are the real ones.
struct LinuxPowerOptions {
  std::string sysClassNet = "/sys/class/net";
  // The systemctl program: a path, or a name looked up on the search path.
  std::string systemctl = "systemctl";
  // The folders holding systemd/logind.conf and systemd/logind.conf.d, in
  // systemd's order of precedence.
  std::vector<std::string> configRoots = {"/etc", "/run", "/usr/local/lib", "/usr/lib"};
  // A PATH-style list where gsettings and the settings programs are looked
  // up; empty means $PATH.
  std::string toolPath;
  // Whether the node may change system settings; empty: whether it runs as root.
  std::optional<bool> root;
  // The environment a desktop session is found in; empty: the process's own.
  std::function<std::string(const std::string&)> environment;
  std::chrono::milliseconds queryLimit = kSystemctlQueryLimit;  // systemctl show and gsettings
  std::chrono::milliseconds maskLimit = kSystemctlMaskLimit;
};

class LinuxPower final : public Power {
 public:
  // `host` runs systemctl and gsettings; it outlives this.
  explicit LinuxPower(Host& host, LinuxPowerOptions options = {}) : host_(host), o_(std::move(options)) {}

  [[nodiscard]] Result<PowerTimeouts> queryPowerTimeout(PowerTimeout which) override;
  [[nodiscard]] Status setPowerTimeout(PowerTimeout which, PowerSource source, uint32_t seconds) override;
  [[nodiscard]] Result<NicPowerState> nicPowerQuery() override;
  [[nodiscard]] Result<NicPowerChange> nicPowerDisable() override;
  // gnome-control-center power, cinnamon-settings power,
  // xfce4-power-manager-settings or mate-power-preferences.
  [[nodiscard]] Status openPowerOptions(Host& host) override;
  // gnome-control-center network, cinnamon-settings network or
  // nm-connection-editor.
  [[nodiscard]] Status openDeviceManager(Host& host) override;

  // What the time-outs are read from (exposed for tests).
  [[nodiscard]] Result<SleepFacts> sleepFacts();

 private:
  struct Adapter {
    std::string name;
    std::string controlFile;
    bool allowTurnOff = false;
  };
  struct Page {
    const char* program;
    std::vector<std::string> args;
  };

  [[nodiscard]] Result<std::vector<Adapter>> adapters();
  [[nodiscard]] Result<LogindIdle> logindIdle();
  [[nodiscard]] Result<std::optional<DesktopIdle>> desktopIdle();
  [[nodiscard]] bool isRoot() const;
  [[nodiscard]] std::string env(const std::string& name) const;
  [[nodiscard]] bool hasDesktopSession() const;
  [[nodiscard]] std::string findTool(const std::string& name) const;
  [[nodiscard]] Status openPage(const std::vector<Page>& pages, const char* missing);

  Host& host_;
  LinuxPowerOptions o_;
};

}  // namespace velora
