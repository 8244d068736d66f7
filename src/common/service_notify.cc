#include "common/service_notify.h"

#include <stddef.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "common/unique_fd.h"

namespace brantwick {

namespace {

sockaddr_un address{};
socklen_t address_size = 0;  // 0: no manager to tell
// The removed "NOTIFY_SOCKET=..." entry: unsetenv only drops the pointer, and
// the bytes may be a copy the process made of its environment (proc_title).
const char* removed_entry = nullptr;

}  // namespace

void take_notify_socket(bool speak) noexcept {
  const char* text = std::getenv("NOTIFY_SOCKET");
  if (text == nullptr) return;
  const std::size_t length = std::strlen(text);
  if (speak && length >= 2 && length < sizeof address.sun_path &&
      (text[0] == '/' || text[0] == '@')) {
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, text, length);
    // An abstract address begins with a NUL and is exactly as long as given.
    if (text[0] == '@') address.sun_path[0] = '\0';
    address_size = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + length +
                                          (text[0] == '/' ? 1 : 0));
  }
  removed_entry = text - (sizeof "NOTIFY_SOCKET=" - 1);
  unsetenv("NOTIFY_SOCKET");
}

bool notifying() noexcept {
  return address_size != 0;
}

int notify_service(const char* text) noexcept {
  if (address_size == 0) return 0;
  const int saved_errno = errno;
  int failure = 0;
  unique_fd fd(socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd) {
    failure = errno;
  } else if (sendto(fd.get(), text, std::strlen(text), MSG_NOSIGNAL | MSG_DONTWAIT,
                    reinterpret_cast<const sockaddr*>(&address), address_size) < 0) {
    failure = errno == EWOULDBLOCK ? EAGAIN : errno;
  }
  errno = saved_errno;
  return failure;
}

}  // namespace brantwick
