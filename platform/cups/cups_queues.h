// The queues of one CUPS server as the backend sees them: the facts their
// port names come from (cups_port_name.h) and their make-and-model, which
// is the printer's model and, for installed printers, its driver name.
//
// Queues are the server's destinations (cupsGetDests2) without lpoptions
// instances; classes are listed too (without a device). Names compare
// ignoring letter case, as CUPS compares them.
//
// Thread-safety: each call opens its own connection; safe from any thread.
#pragma once

#include <string>
#include <vector>

#include "core/util/error.h"
#include "platform/cups/cups_ipp.h"
#include "platform/cups/cups_port_name.h"

namespace velora {

struct CupsQueue {
  CupsQueueFacts facts;
  std::string model;  // printer-make-and-model
};

// Every queue of the server in its order; an empty server is no error.
Result<std::vector<CupsQueue>> listCupsQueues(const cupsipp::ServerAddress& addr);

// The queue of that name (letter case ignored); NotFound "CUPS 没有打印机 …"
// when there is none.
Result<CupsQueue> findCupsQueue(const cupsipp::ServerAddress& addr, const std::string& printer);

}  // namespace velora
