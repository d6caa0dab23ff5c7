// Fuzzes the certificate decoder and what the initiator does next with a peer's certificate.
// Arbitrary bytes must decode or fail cleanly; a certificate that decodes must re-encode to
// exactly the bytes it was read from (the encoding is canonical and trailing bytes are
// ignored, so those bytes are a prefix of the input), decode again to the same value, and
// survive self-signed verification, whatever its keys and signature hold.

#include <algorithm>

#include "fuzz_support.hpp"
#include "tarn/crypto/certificate.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using tarn::crypto::certificate::TarnCertificate;
  using tarn::fuzz::fail;

  const tarn::serial::ByteView input(data, size);
  const auto decoded = TarnCertificate::decode(input);
  if (!decoded) {
    if (decoded.error().description.empty()) fail("a decoding failure without a description");
    return 0;
  }
  // Decoding checked every text, so encoding has nothing to refuse.
  const auto encoded = decoded->encode();
  if (!encoded) fail("a decoded certificate does not encode");
  if (encoded->size() > input.size() || !std::equal(encoded->begin(), encoded->end(), input.begin())) {
    fail("re-encoding differs from the input it was decoded from");
  }
  const auto again = TarnCertificate::decode(*encoded);
  if (!again || !(*again == *decoded)) fail("re-encoded certificate decodes differently");

  // Any answer is fine; only a crash or a sanitizer report is a finding.
  (void)decoded->verify();
  return 0;
}
