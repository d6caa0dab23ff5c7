#pragma once

// A relay client over a plain loopback socket, for tests that talk to a relay.

#include <fcntl.h>

#include <cstdint>
#include <memory>

#include "brisel/client.hpp"
#include "brisel/transport.hpp"
#include "velantra_testing/net.hpp"

namespace kelvor_relay::testing {

// connect_client: a relay client with this identity on 127.0.0.1:port, over a socket made by
// velantra_testing::connect_loopback (so a frame that never comes fails the test instead of
// hanging it); null if it cannot connect.
inline std::shared_ptr<brisel::Client> connect_client(std::uint16_t port, const brisel::Identity& identity) {
  const int fd = velantra_testing::connect_loopback(port);
  if (fd < 0) return nullptr;
  const int dup = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  return std::make_shared<brisel::Client>(identity, std::make_unique<brisel::TcpTransport>(fd),
                                          std::make_unique<brisel::TcpTransport>(dup));
}

}  // namespace kelvor_relay::testing
