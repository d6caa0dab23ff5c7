#pragma once

// The profile's passphrase, read without echo at the terminal or as one line from a file
// descriptor a script hands over; never from an argument or the environment, which other
// processes of the user can read.

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include "velantra_pqc/secure.hpp"

namespace kelvor_cli {

inline constexpr std::size_t kMaxPassphraseBytes = 1024;

// read_passphrase_line reads one line from fd, a byte at a time so that nothing after the
// line is taken (fd 0 may go on with the commands): the bytes before the line feed (and a
// carriage return before it), or all of them at the end of input. Errors: an empty
// passphrase, one longer than kMaxPassphraseBytes, a read error.
[[nodiscard]] std::expected<velantra_pqc::SecretBytes, std::string> read_passphrase_line(int fd);

// ask_passphrase writes prompt to the terminal (standard input when it is one, else the
// controlling terminal) and reads the answer there with echo off, restoring the terminal
// after. An error when there is no terminal (a script must
// use --passphrase-fd) or as read_passphrase_line's.
[[nodiscard]] std::expected<velantra_pqc::SecretBytes, std::string> ask_passphrase(std::string_view prompt);

}  // namespace kelvor_cli
