// Figures of the daemon as a service: what a restart with a state file
// retrieves again, what writing the state costs with a full queue, what the
// state costs a pass, and the memory left once a full queue has drained.
#pragma once

#include <string>

namespace brantwick::bench {

// Prints the figures; `program` is the brantwick binary, `retriever` the
// benchmark's retriever. The daemon figures need root (a private /dev).
int measure_service(const std::string& program, const std::string& retriever);

}  // namespace brantwick::bench
