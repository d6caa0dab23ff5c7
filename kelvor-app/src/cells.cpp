/*
 * Allocates the set of shared cells through which the App and the connection's side exchange
 * messages, flags and results.
 */
#include "kelvor/cells.hpp"

namespace kelvor {

// Each cell is allocated here, so none of these pointers starts out null; the flags begin false
// and the count at 0. A second call makes a separate set.
SharedCells SharedCells::make() {
  return SharedCells{
      .inbox = std::make_shared<Inbox>(),
      .client_slot = std::make_shared<ClientSlot>(),
      .identity_slot = std::make_shared<Cell<std::string>>(),
      .own_kem_public_key = std::make_shared<Cell<std::optional<brisel::Bytes>>>(),
      .connected = std::make_shared<std::atomic<bool>>(false),
      .relay_unreachable = std::make_shared<std::atomic<bool>>(false),
      .connect_failure = std::make_shared<Cell<std::string>>(),
      .connection_lost = std::make_shared<Cell<std::optional<std::string>>>(),
      .link = std::make_shared<LinkControl>(),
      .joined = std::make_shared<Cell<std::vector<std::string>>>(),
      .delivery = std::make_shared<Cell<brisel::DeliveryTracker>>(),
      .acks = std::make_shared<AckInbox>(),
      .history_on_join = std::make_shared<std::atomic<std::uint32_t>>(0),
  };
}

}  // namespace kelvor
