/*
 * Turns a typed address into a peer identity, and converts direct message text to and from sealed
 * envelope bytes. Sealing uses the recipient's public key; opening needs a secret key. A bad
 * address or failed sealing returns an error, while a body that does not open simply gives no
 * text.
 */
#include "kelvor/direct.hpp"

#include <array>

#include "brisel/shamir.hpp"
#include "brisel/utf8.hpp"
#include "kelvor/chat.hpp"
#include "velantra_pqc/secure.hpp"

namespace kelvor {
brisel::Result<brisel::Identity> dm_address(std::string_view key) {
  const std::optional<brisel::Bytes> bytes = velantra_pqc::from_hex(without_dm_parts(key));
  if (!bytes) return brisel::io_error(brisel::IoErrorKind::InvalidInput, std::string(kBadHex));
  brisel::Identity identity{};
  // Without this check the copy could overrun the identity or leave its tail zero.
  if (bytes->size() != identity.size()) {
    return brisel::io_error(brisel::IoErrorKind::InvalidInput, std::string(kBadPubkey));
  }
  std::copy(bytes->begin(), bytes->end(), identity.begin());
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
  // The message carries its own key share, so unseal gets a list of one.
  const std::array<brisel::shamir::Share, 1> shares = {std::move(message->share)};
  auto plain = brisel::envelope::unseal(shares, message->kem_ciphertext, message->nonce, secret_key);
  // seal_direct_payload does not check its text, so a body that decrypts to something other than
  // UTF-8 is dropped here.
  if (!plain || !brisel::is_valid_utf8(*plain)) return std::nullopt;
  return std::string(plain->begin(), plain->end());
}

}  // namespace kelvor
