// Stand-in for the Falcon module until it is built: every Falcon operation reports, as the
// error member its caller expects, that Falcon is not available yet. The Falcon module
// replaces this file.

#include "sign_falcon.hpp"

namespace velantra_pqc::sign_falcon {

namespace {
constexpr const char* kNotBuilt = "Falcon is not built yet";
}

Result<FalconKeys> falcon_keypair_from_seed(SignAlgorithm, ByteView) {
  return std::unexpected(PqcError::key_gen(kNotBuilt));
}

Result<Bytes> falcon_sign(SignAlgorithm, ByteView, ByteView) {
  return std::unexpected(PqcError::sign(kNotBuilt));
}

Result<bool> falcon_verify(SignAlgorithm, ByteView, ByteView, ByteView) {
  return std::unexpected(PqcError::verify(kNotBuilt));
}

}  // namespace velantra_pqc::sign_falcon
