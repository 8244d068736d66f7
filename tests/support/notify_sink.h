// A service manager's notification socket, as a test's own: what a daemon in
// the foreground sends to $NOTIFY_SOCKET ("READY=1", "STATUS=...").
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "common/unique_fd.h"

namespace brantwick::testing {

struct notify_sink {
  // `address` as NOTIFY_SOCKET gives it: a path, or "@name" for an abstract one.
  explicit notify_sink(const std::string& address);

  std::string address;
  unique_fd socket;
  std::vector<std::string> datagrams;  // received so far, in order
};

// Sends to the sink, without waiting, until its queue takes no more: a
// manager that has stopped reading. Gives how many it took.
std::size_t fill_queue(const notify_sink& sink);

// Receives until a datagram holding `needle` has come, or `timeout` passes.
bool wait_for_notice(notify_sink& sink, std::string_view needle,
                     std::chrono::milliseconds timeout);

}  // namespace brantwick::testing
