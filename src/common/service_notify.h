// Telling a service manager how the daemon stands, through the datagram that
// $NOTIFY_SOCKET names ("READY=1", "STATUS=...", "STOPPING=1").
#pragma once

namespace brantwick {

// Takes the address from the environment and removes it there, so that no
// retriever inherits it; keeps it only when `speak` (a daemon in the
// foreground: the manager watches that process). An address that is neither an
// absolute path nor abstract ("@...") or that does not fit is ignored.
void take_notify_socket(bool speak) noexcept;

// Whether an address was kept.
bool notifying() noexcept;

// Sends `text` as one datagram, through a socket made and closed for it: while
// the daemon waits it holds no descriptor for this. Never waits: a manager
// that does not read cannot hold the daemon, and what finds its queue full is
// dropped. Gives 0 when sent or without an address, else the failing call's
// errno (EAGAIN: dropped as the queue was full). Keeps errno.
int notify_service(const char* text) noexcept;

}  // namespace brantwick
