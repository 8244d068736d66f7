// The daemon over ten thousand files: the first pass against a bare read of
// them, an append at -t 0 against one file's, idle cost, latency, the state
// write and resident memory.
#pragma once

#include <string>

namespace brantwick::bench {

int measure_many_files(const std::string& program, const std::string& retriever);

}  // namespace brantwick::bench
