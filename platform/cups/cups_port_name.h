// How a CUPS queue's device reads as a Windows port name, so that the
// node classifies CUPS queues with the rules it applies to Windows ports:
//
//   device                                     port name
//   socket://HOST[:PORT]                       IP_HOST, or IP_HOST_PORT when PORT is not 9100
//   ipp, ipps, http, https to another host     \\HOST\QUEUE (a printer shared by another machine)
//   a queue CUPS reaches on another server     \\HOST\QUEUE of the queue's printer URI
//   anything else (usb:, file:, ipp to this    the device URI itself
//   machine, lpd:, dnssd: ...)
//
// QUEUE is the last segment of the URI's path, percent-decoded; the queue's
// own name when the path has none.
//
// Thread-safety: pure functions.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace velora {

// What the port name depends on, as CUPS describes a queue.
struct CupsQueueFacts {
  std::string name;
  std::string deviceUri;   // device-uri; empty for classes and remote queues
  std::string printerUri;  // printer-uri-supported
  bool remote = false;     // the queue lives on another server (printer-type remote or discovered)
};

// Names that stand for this machine besides localhost and the loopback
// addresses: its host name, with and without ".local".
std::vector<std::string> localHostNames();

// True for localhost, the loopback addresses and `localNames`.
bool isThisMachineHost(std::string_view host, const std::vector<std::string>& localNames);

// The port name of a queue (see the table above). `localNames` are the
// extra names of this machine (localHostNames()).
std::string cupsPortName(const CupsQueueFacts& queue, const std::vector<std::string>& localNames);

// The host of a socket:// device URI; empty for any other URI.
std::string socketUriHost(std::string_view deviceUri);

// A device that writes files rather than paper: file: and cups-pdf: URIs.
bool isVirtualDeviceUri(std::string_view deviceUri);

}  // namespace velora
