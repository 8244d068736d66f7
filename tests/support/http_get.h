// A plain HTTP/1.0 GET on loopback, for a test that scrapes a server it
// started.
#pragma once

#include <optional>
#include <string>

namespace brantwick::testing {

// A TCP port on 127.0.0.1 that nothing listened on a moment ago.
int free_tcp_port();

// The body of GET `path` from 127.0.0.1:`port` when the answer is 200; none
// when nothing answers or the answer is another.
std::optional<std::string> http_get(int port, const std::string& path);

}  // namespace brantwick::testing
