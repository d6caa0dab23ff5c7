/*
 * Derives a session's secrets in two HKDF stages and wraps the results as AEAD keys. The shared
 * secret, both randoms and the transcript give the master secret; the master secret and the
 * randoms then give one write key per direction. Both peers must pass identical inputs, and only
 * the role decides which key lands in which place.
 */
#include "tarn/crypto/key_schedule.hpp"

namespace tarn::crypto {
namespace {

// The result borrows the label's characters, so the label must outlive it.
ByteView label_bytes(std::string_view label) noexcept {
  return {reinterpret_cast<const std::uint8_t*>(label.data()), label.size()};
}

// Parts are joined in the order given with no separators or lengths, so changing the order changes
// every key derived from the result.
Bytes concat(std::initializer_list<ByteView> parts) {
  Bytes out;
  std::size_t total = 0;
  for (const ByteView part : parts) {
    total += part.size();
  }
  out.reserve(total);
  for (const ByteView part : parts) {
    out.insert(out.end(), part.begin(), part.end());
  }
  return out;
}

}  // namespace

Result<SecretBytes> derive_master_secret(HashAlgorithm hash, ByteView shared_secret, RandomView client_random,
                                         RandomView server_random, ByteView transcript) {
  const Bytes salt = concat({client_random, server_random, transcript});
  return hkdf(hash, shared_secret, salt, label_bytes(kMasterSecretLabel), kMasterSecretLen);
}

Result<TrafficKeys> derive_keys(HashAlgorithm hash, ByteView master_secret, RandomView client_random,
                                RandomView server_random, std::size_t key_length) {
  // The transcript is not repeated here, since it already shaped the master secret. Both
  // derivations share this salt, so the label alone keeps the client and server keys apart.
  const Bytes salt = concat({client_random, server_random});
  auto client = hkdf(hash, master_secret, salt, label_bytes(kClientWriteLabel), key_length);
  if (!client) {
    return std::unexpected(std::move(client.error()));
  }
  auto server = hkdf(hash, master_secret, salt, label_bytes(kServerWriteLabel), key_length);
  if (!server) {
    return std::unexpected(std::move(server.error()));
  }
  return TrafficKeys{std::move(*client), std::move(*server)};
}

Result<SessionKeys> run_key_schedule(CipherSuite suite, Role role, ByteView shared_secret,
                                     RandomView client_random, RandomView server_random,
                                     ByteView transcript) {
  const HashAlgorithm hash = hash_algorithm(suite);
  const AeadAlgorithm aead = aead_algorithm(suite);
  auto master = derive_master_secret(hash, shared_secret, client_random, server_random, transcript);
  if (!master) {
    return std::unexpected(std::move(master.error()));
  }
  auto keys = derive_keys(hash, master->view(), client_random, server_random, aead_key_length(aead));
  if (!keys) {
    return std::unexpected(std::move(keys.error()));
  }
  auto client = SymmetricKey::create(aead, std::move(keys->client_write));
  if (!client) {
    return std::unexpected(std::move(client.error()));
  }
  auto server = SymmetricKey::create(aead, std::move(keys->server_write));
  if (!server) {
    return std::unexpected(std::move(server.error()));
  }
  // The initiator gets the client key first and the server key second; the other role gets them
  // swapped, so one side's first key is its peer's second.
  if (role == Role::Initiator) {
    return SessionKeys{std::move(*master), std::move(*client), std::move(*server)};
  }
  return SessionKeys{std::move(*master), std::move(*server), std::move(*client)};
}

}  // namespace tarn::crypto
