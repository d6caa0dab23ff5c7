#include "brisel/shamir.hpp"

#include <algorithm>

#include "velantra_pqc/secure.hpp"

namespace brisel::shamir {
namespace {

Result<void> check_parameters(std::uint8_t k, std::uint8_t n) {
  if (k < 2 || k > n) return io_error(IoErrorKind::InvalidInput, "need 2 <= k <= n <= 255");
  return {};
}

// evaluate the polynomial with the given coefficients (lowest degree first) at x.
std::uint8_t evaluate(std::span<const std::uint8_t> coefficients, std::uint8_t x) noexcept {
  std::uint8_t sum = 0;
  std::uint8_t power = 1;
  for (const std::uint8_t c : coefficients) {
    sum ^= gf_mul(c, power);
    power = gf_mul(power, x);
  }
  return sum;
}

}  // namespace

std::uint8_t gf_mul(std::uint8_t a, std::uint8_t b) noexcept {
  std::uint8_t product = 0;
  for (int bit = 0; bit < 8; ++bit) {
    // Masks instead of branches on the operands' bits.
    product ^= static_cast<std::uint8_t>(-static_cast<int>(b & 1)) & a;
    const std::uint8_t carry = static_cast<std::uint8_t>(-static_cast<int>(a >> 7));
    a = static_cast<std::uint8_t>((a << 1) ^ (carry & 0x1B));
    b >>= 1;
  }
  return product;
}

std::uint8_t gf_inv(std::uint8_t a) noexcept {
  // a^254 = a^-1 by Fermat; the chain a^2, a^6, a^14, ..., a^126, a^127, a^254 is fixed.
  std::uint8_t r = gf_mul(a, a);  // a^2
  for (int i = 0; i < 5; ++i) {
    r = gf_mul(r, a);  // a^3, a^7, a^15, a^31, a^63
    r = gf_mul(r, r);  // a^6, a^14, a^30, a^62, a^126
  }
  r = gf_mul(r, a);     // a^127
  return gf_mul(r, r);  // a^254
}

Result<std::vector<Share>> split_with_coefficients(ByteView secret, std::uint8_t k, std::uint8_t n,
                                                   ByteView coefficients) {
  if (auto ok = check_parameters(k, n); !ok) return std::unexpected(ok.error());
  if (coefficients.size() != secret.size() * (k - 1u)) {
    return io_error(IoErrorKind::InvalidInput, "wrong number of coefficients");
  }
  std::vector<Share> shares(n);
  for (std::uint8_t i = 0; i < n; ++i) {
    shares[i].x = static_cast<std::uint8_t>(i + 1);
    shares[i].y.reserve(secret.size());
  }
  velantra_pqc::SecretBytes poly(k);
  for (std::size_t b = 0; b < secret.size(); ++b) {
    poly.span()[0] = secret[b];
    std::copy_n(coefficients.begin() + static_cast<std::ptrdiff_t>(b * (k - 1u)), k - 1u,
                poly.span().begin() + 1);
    for (Share& share : shares) share.y.push_back(evaluate(poly.view(), share.x));
  }
  return shares;
}

Result<std::vector<Share>> split(ByteView secret, std::uint8_t k, std::uint8_t n) {
  if (auto ok = check_parameters(k, n); !ok) return std::unexpected(ok.error());
  // The coefficients hide the secret as well as the secret itself, so they are wiped too.
  velantra_pqc::SecretBytes coefficients(secret.size() * (k - 1u));
  if (!velantra_pqc::try_random_bytes(coefficients.span())) {
    return io_error(IoErrorKind::Other, "random source failed");
  }
  return split_with_coefficients(secret, k, n, coefficients.view());
}

Result<Bytes> reconstruct(std::span<const Share> shares) {
  if (shares.empty()) return io_error(IoErrorKind::InvalidInput, "no shares");
  const std::size_t len = shares.front().y.size();
  for (const Share& s : shares) {
    if (s.y.size() != len) return io_error(IoErrorKind::InvalidInput, "share length mismatch");
  }
  // Lagrange basis values at x = 0; the same for every byte position.
  std::vector<std::uint8_t> basis(shares.size());
  for (std::size_t j = 0; j < shares.size(); ++j) {
    std::uint8_t l = 1;
    for (std::size_t m = 0; m < shares.size(); ++m) {
      if (m == j) continue;
      const std::uint8_t denominator = shares[j].x ^ shares[m].x;
      if (denominator == 0) return io_error(IoErrorKind::InvalidInput, "no inverse of 0 in GF(256)");
      l = gf_mul(l, gf_mul(shares[m].x, gf_inv(denominator)));
    }
    basis[j] = l;
  }
  Bytes out(len, 0);
  for (std::size_t i = 0; i < len; ++i) {
    std::uint8_t acc = 0;
    for (std::size_t j = 0; j < shares.size(); ++j) acc ^= gf_mul(shares[j].y[i], basis[j]);
    out[i] = acc;
  }
  return out;
}

}  // namespace brisel::shamir
