#pragma once

// Converting Asio's socket errors into the transport's I/O errors, in one place.

#include <asio/error.hpp>

#include <system_error>

#include "tarn/error.hpp"

namespace tarn::detail {

// io_error_from converts a failed socket operation. Asio reports operating-system errors in a
// category of its own; they are errno values all the same, and keep their errno-derived kind.
inline IoError io_error_from(const asio::error_code& ec) {
  if (ec.category() == asio::error::get_system_category()) {
    return IoError::from_error_code(std::error_code(ec.value(), std::system_category()));
  }
  return IoError::from_error_code(ec);
}

}  // namespace tarn::detail
