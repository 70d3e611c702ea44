// A cupsd of the test's own, started with scripts/private-cupsd in a folder
// the test owns and stopped when the object goes, and what tests of the
// CUPS backend need around it: environment variables set for a while and a
// tool runner that remembers what it ran.
#pragma once

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "core/util/fs.h"
#include "core/util/strings.h"
#include "os/host.h"
#include "platform/linux/linux_host.h"

namespace velora::testing {

inline const std::string kPrivateCupsdScript = std::string(VELORA_SOURCE_DIR) + "/scripts/private-cupsd";

inline bool cupsdInstalled() {
  return ::access("/usr/sbin/cupsd", X_OK) == 0 && ::access("/usr/sbin/lpadmin", X_OK) == 0;
}

// Sets an environment variable for the life of the object.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    const char* old = std::getenv(name);
    had_ = old != nullptr;
    if (had_) old_ = old;
    ::setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (had_) {
      ::setenv(name_, old_.c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
  bool had_ = false;
  std::string old_;
};

// The server of `dir` (the script lays it out). cupsd runs backends as lp,
// so `dir` and its parents must be searchable by others: the folder that
// holds `dir`, the test's temporary folder, is opened to them here.
class PrivateCupsd {
 public:
  explicit PrivateCupsd(std::string dir, std::vector<std::string> backends = {})
      : dir_(std::move(dir)), backends_(std::move(backends)) {
    namespace stdfs = std::filesystem;
    std::error_code ec;
    stdfs::permissions(stdfs::path(dir_).parent_path(),
                       stdfs::perms::group_read | stdfs::perms::group_exec | stdfs::perms::others_read |
                           stdfs::perms::others_exec,
                       stdfs::perm_options::add, ec);
    const ProcessResult r = host_.run(kPrivateCupsdScript, startCommand(), std::chrono::seconds(60));
    output_ = r.startError + r.output;
    if (r.exitCode != 0) return;
    const auto lines = split(trimmed(r.output), "\n");
    socket_ = trimmed(lines.back());
    started_ = socket_ == dir_ + "/cups.sock";
  }
  ~PrivateCupsd() {
    if (started_) (void)host_.run(kPrivateCupsdScript, {"stop", dir_}, std::chrono::seconds(60));
  }
  PrivateCupsd(const PrivateCupsd&) = delete;
  PrivateCupsd& operator=(const PrivateCupsd&) = delete;

  [[nodiscard]] bool started() const { return started_; }
  // What the script said when the start failed.
  [[nodiscard]] const std::string& output() const { return output_; }
  [[nodiscard]] const std::string& dir() const { return dir_; }
  [[nodiscard]] const std::string& socket() const { return socket_; }
  [[nodiscard]] std::string cupsFilesConf() const { return dir_ + "/cups-files.conf"; }
  [[nodiscard]] std::string ppdDir() const { return dir_ + "/ppd"; }

  // The script's arguments that start and stop this server.
  [[nodiscard]] std::vector<std::string> startCommand() const {
    std::vector<std::string> args = {"start", dir_};
    for (const auto& b : backends_) {
      args.push_back("--backend");
      args.push_back(b);
    }
    return args;
  }
  [[nodiscard]] std::vector<std::string> stopCommand() const { return {"stop", dir_}; }

 private:
  LinuxHost host_;
  std::string dir_;
  std::vector<std::string> backends_;
  std::string socket_;
  std::string output_;
  bool started_ = false;
};

// A tool runner over LinuxHost::run that remembers every command it ran:
// the program's file name and its arguments.
class RecordingRunner {
 public:
  using Runner =
      std::function<ProcessResult(const std::string&, const std::vector<std::string>&, std::chrono::milliseconds)>;

  Runner runner() {
    return [this](const std::string& program, const std::vector<std::string>& args, std::chrono::milliseconds limit) {
      {
        std::lock_guard lock(mu_);
        std::vector<std::string> command{baseName(program)};
        command.insert(command.end(), args.begin(), args.end());
        commands_.push_back(std::move(command));
      }
      return LinuxHost().run(program, args, limit);
    };
  }
  std::vector<std::vector<std::string>> commands() {
    std::lock_guard lock(mu_);
    return commands_;
  }
  // Each command as one line, its words joined by blanks.
  std::vector<std::string> lines() {
    std::vector<std::string> out;
    for (const auto& c : commands()) {
      std::string line;
      for (const auto& word : c) line += (line.empty() ? "" : " ") + word;
      out.push_back(line);
    }
    return out;
  }
  void clear() {
    std::lock_guard lock(mu_);
    commands_.clear();
  }

 private:
  std::mutex mu_;
  std::vector<std::vector<std::string>> commands_;
};

}  // namespace velora::testing
