// Fuzzes opening received records under a fixed key: a header and a payload from the peer
// must open or fail cleanly, and a failure must never yield plaintext.

#include "fuzz_support.hpp"
#include "tarn/record.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const tarn::ByteView input(data, size);
  const auto header = tarn::parse_incoming_header(input);
  if (!header) return 0;
  const tarn::ByteView rest = input.subspan(tarn::kRecordHeaderLen);
  const tarn::ByteView payload = rest.first(std::min<std::size_t>(rest.size(), header->length));

  auto key = tarn::crypto::SymmetricKey::create(tarn::crypto::AeadAlgorithm::Aes128Gcm,
                                                velantra_pqc::SecretBytes(tarn::Bytes(16, 0x5a)));
  if (!key) tarn::fuzz::fail("cannot make the key");
  tarn::RecordOpener opener;
  opener.set_key(std::move(*key));
  const auto opened = opener.open(*header, tarn::Bytes(payload.begin(), payload.end()));
  if (opened && opened->payload.size() + tarn::kSealOverhead != payload.size()) {
    tarn::fuzz::fail("opened plaintext has the wrong length");
  }
  const bool consumed = payload.size() >= tarn::crypto::kAeadNonceLen;
  if (opener.next_seq() != (consumed ? 1u : 0u)) tarn::fuzz::fail("sequence number accounting is wrong");
  return 0;
}
