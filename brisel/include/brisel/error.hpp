#pragma once

// The relay client library's error: the I/O error shared with the secure transport, a kind
// plus a message text.

#include <expected>
#include <string>
#include <utility>

#include "tarn/io_error.hpp"

namespace brisel {

using tarn::io_error_kind_name;
using tarn::IoError;
using tarn::IoErrorKind;

template <class T>
using Result = std::expected<T, IoError>;

inline std::unexpected<IoError> io_error(IoErrorKind kind, std::string message) {
  return std::unexpected(IoError{kind, std::move(message)});
}

}  // namespace brisel
