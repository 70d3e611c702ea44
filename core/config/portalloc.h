// RAW port allocation: which TCP port each shared printer listens on, and
// whether a port is already taken on this PC.
//
// Ports are handed out from RawStartPort upwards. A port counts as taken when
// another printer of the node holds it or when the busy test says some
// program uses it. The busy test is a parameter so that the allocation rules
// can be exercised without sockets; the App passes portBusy bound to its Host.
//
// Thread-safety: the allocation functions change the Config they are given
// and must run under the configuration lock; portBusy, PortOwnerPID and
// dialProbe are safe from any thread.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "core/config/config.h"
#include "os/host.h"

namespace velora {

// Whether a program uses a port. Must not touch the Config being allocated.
using PortBusyFunc = std::function<bool(int port)>;

inline constexpr std::chrono::milliseconds kDialProbeTimeout{400};

// True when a TCP connection to 127.0.0.1:port is accepted within `timeout`;
// the connection is closed at once. Ports outside 1..65535 are never busy.
[[nodiscard]] bool dialProbe(int port, std::chrono::milliseconds timeout = kDialProbeTimeout);

// True when the port is in the host's listen table (any address family),
// else the result of dialProbe. A listen table that cannot be read leaves
// the decision to the probe.
[[nodiscard]] bool portBusy(Host& host, int port);

// The process listening on the port, 0 when none is found. Rows whose owner
// the host could not resolve do not hide a later row that names one.
[[nodiscard]] int PortOwnerPID(Host& host, int port);

// Gives every enabled printer without a port (Port <= 0) the next free port
// and records it in PortHistory. Returns the LocalNames in conflict: first
// the later holders of a manual port already held by an earlier printer
// (they keep the port), then the printers the range had no room for (their
// Port becomes 0). Disabled printers are never given a port and keep the
// one they have. The caller saves the configuration.
[[nodiscard]] std::vector<std::string> AllocatePorts(Config& cfg, const PortBusyFunc& busy);

// Moves the printer `localName` (found case-insensitively) to the first port
// from RawStartPort that no other printer holds and that is not busy, clears
// its ManualPort and records the port in PortHistory. Returns the port, or 0
// when the range or port 65535 is passed first. When no printer matches,
// the free port is returned and nothing changes. The caller saves.
[[nodiscard]] int AssignNewPort(Config& cfg, const std::string& localName, const PortBusyFunc& busy);

}  // namespace velora
