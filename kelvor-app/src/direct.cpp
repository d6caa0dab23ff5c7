#include "kelvor/direct.hpp"

#include <array>

#include "brisel/shamir.hpp"
#include "brisel/utf8.hpp"
#include "kelvor/chat.hpp"

namespace kelvor {
namespace {

// hex_value: the value of one hexadecimal digit, or -1.
int hex_value(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

brisel::Result<brisel::Identity> dm_address(std::string_view key) {
  const std::string address = without_dm_parts(key);
  if (address.size() % 2 != 0) {
    return brisel::io_error(brisel::IoErrorKind::InvalidInput, std::string(kBadHex));
  }
  brisel::Bytes bytes;
  bytes.reserve(address.size() / 2);
  for (std::size_t at = 0; at < address.size(); at += 2) {
    const int high = hex_value(address[at]);
    const int low = hex_value(address[at + 1]);
    if (high < 0 || low < 0) return brisel::io_error(brisel::IoErrorKind::InvalidInput, std::string(kBadHex));
    bytes.push_back(static_cast<std::uint8_t>(high << 4 | low));
  }
  brisel::Identity identity{};
  if (bytes.size() != identity.size()) {
    return brisel::io_error(brisel::IoErrorKind::InvalidInput, std::string(kBadPubkey));
  }
  std::copy(bytes.begin(), bytes.end(), identity.begin());
  return identity;
}

brisel::Result<brisel::Bytes> seal_direct_payload(std::string_view text,
                                                  brisel::ByteView recipient_public_key) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  auto sealed =
      brisel::envelope::seal(brisel::ByteView(bytes, text.size()), recipient_public_key, kDirectSealing);
  if (!sealed) return std::unexpected(std::move(sealed.error()));
  return brisel::envelope::write_sealed_message(*sealed);
}

std::optional<std::string> try_decrypt_envelope(brisel::ByteView body, brisel::ByteView secret_key) {
  auto message = brisel::envelope::read_sealed_message(body);
  if (!message) return std::nullopt;
  const std::array<brisel::shamir::Share, 1> shares = {std::move(message->share)};
  auto plain = brisel::envelope::unseal(shares, message->kem_ciphertext, message->nonce, secret_key);
  if (!plain || !brisel::is_valid_utf8(*plain)) return std::nullopt;
  return std::string(plain->begin(), plain->end());
}

}  // namespace kelvor
