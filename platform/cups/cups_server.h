// The CUPS server as files and processes: where cups-files.conf puts the
// spool and the PPDs, which spool files are queue files, which PPDs have
// lost their queue, and how the server is started and stopped on this
// machine.
//
// Thread-safety: pure functions over the file system and /proc.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/util/error.h"
#include "os/print_system.h"

namespace velora {

// The folders of one server, from its cups-files.conf. A missing file or
// directive gives CUPS' defaults: RequestRoot /var/spool/cups, ServerRoot
// the folder of cups-files.conf.
struct CupsFolders {
  std::string serverRoot;
  std::string requestRoot;
};
CupsFolders readCupsFolders(const std::string& cupsFilesConf);

// The groups of the SystemGroup lines of cups-files.conf, whose members may
// change the server's printers; without such a line, root and lpadmin (the
// default Debian's cupsd is built with).
std::vector<std::string> readCupsSystemGroups(const std::string& cupsFilesConf);

// cupsd's queue files in RequestRoot: c<number> (a job's control file) and
// d<number>-<number> (its documents).
bool isCupsQueueFile(std::string_view name);
// Removes the queue files in `dir`, nothing else (not tmp/, no other file).
SpoolClearResult clearCupsQueueFiles(const std::string& dir);

// Queue names that have a PPD in `ppdDir` (NAME.ppd, or only the NAME.ppd.O
// that cupsd keeps of a replaced one), sorted; a missing folder has none.
Result<std::vector<std::string>> ppdQueueNames(const std::string& ppdDir);
// The names among `ppdNames` that no queue of `queues` has (CUPS names
// are case-insensitive).
std::vector<std::string> residualNames(const std::vector<std::string>& ppdNames,
                                       const std::vector<std::string>& queues);
// Removes NAME.ppd and NAME.ppd.O from `ppdDir`; absent files are fine.
Status removePpd(const std::string& ppdDir, const std::string& name);

// How this machine runs its services.
enum class ServiceManager { Systemd, SysVInit, None };
// systemd when PID 1 is systemd, else SysV init when `service` and the
// cups init script exist, else None.
ServiceManager detectServiceManager(const std::string& pid1CommFile = "/proc/1/comm",
                                    const std::string& initScript = "/etc/init.d/cups");

// The commands that start and stop cupsd under that manager, program
// first. Without a manager cupsd is started directly (it detaches once it
// listens) and there is no stop command: see defaultCupsdPids.
std::vector<std::string> cupsStartCommand(ServiceManager m);
std::vector<std::string> cupsStopCommand(ServiceManager m);

// Processes of `procDir` running cupsd with its default configuration
// (no -c or -s argument), i.e. the machine's own server rather than a
// private one such as the tests run.
std::vector<int> defaultCupsdPids(const std::string& procDir = "/proc");

}  // namespace velora
