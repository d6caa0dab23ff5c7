/*
 * Turns a PqcError into text in two styles: display builds a sentence for people, diagnostic a
 * compact form that names the kind. In both, kind decides which fields are read: text for failed
 * operations, got and expected for size mismatches.
 */
#include "velantra_pqc/error.hpp"

namespace velantra_pqc {

std::string PqcError::display() const {
  switch (kind) {
    case PqcErrorKind::KeyGen: return "key generation failed: " + text;
    case PqcErrorKind::Encapsulate: return "encapsulation failed: " + text;
    case PqcErrorKind::Decapsulate: return "decapsulation failed: " + text;
    case PqcErrorKind::Sign: return "signing failed: " + text;
    case PqcErrorKind::Verify: return "verification failed: " + text;
    case PqcErrorKind::InvalidKeySize:
      return "invalid key size: got " + std::to_string(got) + ", expected " + std::to_string(expected);
    case PqcErrorKind::InvalidSignatureSize:
      return "invalid signature size: got " + std::to_string(got) + ", expected " + std::to_string(expected);
  }
  // Reached only when kind matches no case above; a new kind needs a case in both switches.
  return "unknown error";
}

std::string PqcError::diagnostic() const {
  // KeyGen with the text invalid seed size becomes KeyGen("invalid seed size").
  auto quoted = [this](const char* name) { return std::string(name) + "(\"" + text + "\")"; };
  // Sizes 31 and 32 give InvalidKeySize { got: 31, expected: 32 }; text is ignored here.
  auto sized = [this](const char* name) {
    return std::string(name) + " { got: " + std::to_string(got) + ", expected: " + std::to_string(expected) +
           " }";
  };
  switch (kind) {
    case PqcErrorKind::KeyGen: return quoted("KeyGen");
    case PqcErrorKind::Encapsulate: return quoted("Encapsulate");
    case PqcErrorKind::Decapsulate: return quoted("Decapsulate");
    case PqcErrorKind::Sign: return quoted("Sign");
    case PqcErrorKind::Verify: return quoted("Verify");
    case PqcErrorKind::InvalidKeySize: return sized("InvalidKeySize");
    case PqcErrorKind::InvalidSignatureSize: return sized("InvalidSignatureSize");
  }
  return "Unknown";
}

}  // namespace velantra_pqc
