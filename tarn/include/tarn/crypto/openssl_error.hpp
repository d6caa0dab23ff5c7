#pragma once

// The text of OpenSSL's last error, for every layer that calls OpenSSL and reports a failure.

#include <string>

namespace tarn::crypto {

// take_openssl_error returns the text of the oldest queued OpenSSL error, or `fallback` when
// OpenSSL queued none, and empties the queue so a later failure does not report this one.
[[nodiscard]] std::string take_openssl_error(const char* fallback);

}  // namespace tarn::crypto
