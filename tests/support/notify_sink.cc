#include "support/notify_sink.h"

#include <poll.h>
#include <stddef.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace brantwick::testing {

notify_sink::notify_sink(const std::string& a)
    : address(a), socket(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
  sockaddr_un name{};
  name.sun_family = AF_UNIX;
  if (!socket || address.size() >= sizeof name.sun_path)
    throw std::runtime_error("notify socket");
  std::memcpy(name.sun_path, address.data(), address.size());
  socklen_t size =
      static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + address.size());
  if (address[0] == '@') {
    name.sun_path[0] = '\0';
  } else {
    ++size;
  }
  if (bind(socket.get(), reinterpret_cast<const sockaddr*>(&name), size) != 0)
    throw std::runtime_error("bind " + address);
}

std::size_t fill_queue(const notify_sink& sink) {
  const unique_fd sender(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  sockaddr_un name{};
  name.sun_family = AF_UNIX;
  std::memcpy(name.sun_path, sink.address.data(), sink.address.size());
  socklen_t size =
      static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + sink.address.size());
  if (sink.address[0] == '@') {
    name.sun_path[0] = '\0';
  } else {
    ++size;
  }
  std::size_t taken = 0;
  while (sendto(sender.get(), "X", 1, MSG_DONTWAIT,
                reinterpret_cast<const sockaddr*>(&name), size) == 1)
    ++taken;
  return taken;
}

bool wait_for_notice(notify_sink& sink, std::string_view needle,
                     std::chrono::milliseconds timeout) {
  const auto holds = [&] {
    return std::any_of(sink.datagrams.begin(), sink.datagrams.end(), [&](const auto& d) {
      return d.find(needle) != std::string::npos;
    });
  };
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!holds()) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{sink.socket.get(), POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buffer[4096];
    const ssize_t got = recv(sink.socket.get(), buffer, sizeof buffer, 0);
    if (got >= 0) sink.datagrams.emplace_back(buffer, static_cast<std::size_t>(got));
  }
  return true;
}

}  // namespace brantwick::testing
