#include "tarn/init.hpp"

#include <velantra_pqc/secure.hpp>

#include <array>
#include <cstdint>
#include <cstdlib>

#include "log_install.hpp"
#include "tarn/log.hpp"

namespace tarn {

Result<void> init() {
  // Drawing one byte makes OpenSSL create and seed this thread's generator now.
  std::array<std::uint8_t, 1> warm_up{};
  velantra_pqc::random_bytes(warm_up);

  const char* filter = std::getenv(log::kFilterVariable);
  log::install(filter != nullptr ? filter : "");
  return {};
}

}  // namespace tarn
