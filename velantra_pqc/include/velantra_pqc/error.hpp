#pragma once

// PqcError, the single error type of the post-quantum primitive wrapper.

#include <cstddef>
#include <expected>
#include <string>

namespace velantra_pqc {

enum class PqcErrorKind {
  KeyGen,
  Encapsulate,
  Decapsulate,
  Sign,
  Verify,
  InvalidKeySize,
  InvalidSignatureSize,
};

struct PqcError {
  PqcErrorKind kind;
  std::string text;          // for the members that carry a text
  std::size_t got = 0;       // for the two size members
  std::size_t expected = 0;  // for the two size members

  static PqcError key_gen(std::string text) { return {PqcErrorKind::KeyGen, std::move(text)}; }
  static PqcError encapsulate(std::string text) { return {PqcErrorKind::Encapsulate, std::move(text)}; }
  static PqcError decapsulate(std::string text) { return {PqcErrorKind::Decapsulate, std::move(text)}; }
  static PqcError sign(std::string text) { return {PqcErrorKind::Sign, std::move(text)}; }
  static PqcError verify(std::string text) { return {PqcErrorKind::Verify, std::move(text)}; }
  static PqcError invalid_key_size(std::size_t got, std::size_t expected) {
    return {PqcErrorKind::InvalidKeySize, {}, got, expected};
  }
  static PqcError invalid_signature_size(std::size_t got, std::size_t expected) {
    return {PqcErrorKind::InvalidSignatureSize, {}, got, expected};
  }

  // display is the text users read, e.g. "encapsulation failed: invalid key".
  [[nodiscard]] std::string display() const;
  // diagnostic is the member name and payload, for fatal reports, e.g. KeyGen("no seed").
  [[nodiscard]] std::string diagnostic() const;

  friend bool operator==(const PqcError&, const PqcError&) = default;
};

template <class T>
using Result = std::expected<T, PqcError>;

}  // namespace velantra_pqc
