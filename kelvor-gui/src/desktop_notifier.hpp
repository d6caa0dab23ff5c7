#pragma once

// Desktop notifications through the session's notification service.

#include <memory>

#include "kelvor/attention.hpp"

namespace kelvor {

// desktop_notifier: a Notifier that shows each notification through the notification
// service. Without a service nothing is shown; the first failure is logged in one line on
// standard error and later notifications are dropped without trying.
[[nodiscard]] std::unique_ptr<Notifier> desktop_notifier();

}  // namespace kelvor
