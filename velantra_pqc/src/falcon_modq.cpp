#include "falcon_modq.hpp"

#include <array>

#include "cpu.hpp"
#include "falcon_modq_avx2.hpp"

namespace velantra_pqc::falcon {
namespace {

constexpr std::uint32_t kQ = 12289;

constexpr std::uint32_t pow_mod(std::uint32_t base, std::uint32_t exp) {
  std::uint64_t result = 1, b = base % kQ;
  while (exp != 0) {
    if (exp & 1) result = result * b % kQ;
    b = b * b % kQ;
    exp >>= 1;
  }
  return static_cast<std::uint32_t>(result);
}

// A primitive 2048-th root of unity: g^((q-1)/2048) for the smallest generator g of Z_q^*
// (q - 1 = 2^12 * 3).
constexpr std::uint32_t primitive_root_2048() {
  // Since 2 and 3 are the only primes dividing q - 1, an element that is 1 at neither (q-1)/2 nor
  // (q-1)/3 generates the whole group.
  for (std::uint32_t g = 2; g < kQ; ++g) {
    if (pow_mod(g, (kQ - 1) / 2) != 1 && pow_mod(g, (kQ - 1) / 3) != 1) {
      return pow_mod(g, (kQ - 1) / 2048);
    }
  }
  return 0;
}

constexpr std::uint32_t kPsi = primitive_root_2048();
static_assert(pow_mod(kPsi, 1024) == kQ - 1, "psi must have order 2048");

// The transform reduces modulo a tree of binomials rooted at x^n + 1 = x^n - psi^1024; node k
// with constant c_k = psi^e has children x^(len/2) - psi^(e/2) and x^(len/2) + psi^(e/2). The
// tree does not depend on n, so one table of 1024 nodes serves both degrees.
struct Zetas {
  std::array<std::uint32_t, 1024> fwd{};
  std::array<std::uint32_t, 1024> inv{};
};

constexpr Zetas make_zetas() {
  // Holds exponents of psi, not residues. Node 1 has 1024, so s = 512 and its children get 512 and
  // 1536; the added 1024 is the minus sign, because psi^1024 = -1. Index 0 is never filled.
  std::array<std::uint32_t, 2048> c{};
  Zetas z{};
  c[1] = 1024;
  for (std::size_t k = 1; k < 1024; ++k) {
    const std::uint32_t s = c[k] / 2;
    if (2 * k < 2048) {
      c[2 * k] = s;
      c[2 * k + 1] = (s + 1024) % 2048;
    }
    z.fwd[k] = pow_mod(kPsi, s);
    z.inv[k] = pow_mod(kPsi, (2048 - s) % 2048);
  }
  return z;
}

constexpr Zetas kZetas = make_zetas();

}  // namespace

const std::array<std::uint32_t, 1024>& modq_forward_zetas() noexcept {
  return kZetas.fwd;
}

const std::array<std::uint32_t, 1024>& modq_inverse_zetas() noexcept {
  return kZetas.inv;
}

namespace {

// The transforms also run on the private key, so the reductions add q back under a mask taken
// from the borrow, never under a branch.
inline std::uint32_t add_q(std::uint32_t a, std::uint32_t b) {
  const std::uint32_t s = a + b - kQ;
  return s + (kQ & (std::uint32_t{0} - (s >> 31)));
}

inline std::uint32_t sub_q(std::uint32_t a, std::uint32_t b) {
  const std::uint32_t d = a - b;
  return d + (kQ & (std::uint32_t{0} - (d >> 31)));
}

}  // namespace

std::uint32_t mq_inv(std::uint32_t a) noexcept {
  return pow_mod(a, kQ - 2);
}

void ntt_modq_portable(std::uint32_t* a, unsigned logn) noexcept {
  const std::size_t n = std::size_t{1} << logn;
  for (std::size_t len = n >> 1, m = 1; len >= 1; len >>= 1, m <<= 1) {
    for (std::size_t b = 0; b < m; ++b) {
      const std::uint32_t s = kZetas.fwd[m + b];
      const std::size_t start = 2 * b * len;
      for (std::size_t j = start; j < start + len; ++j) {
        // The product of two residues is below 2^28, so it fits 32 bits before the reduction.
        const std::uint32_t t = a[j + len] * s % kQ;
        a[j + len] = sub_q(a[j], t);
        a[j] = add_q(a[j], t);
      }
    }
  }
}

// Undoes the forward layers in reverse order, shortest butterflies first. Each layer leaves its
// values doubled: (x + sy) + (x - sy) = 2x. After logn layers the factor is n, which the final
// loop removes.
void intt_modq_portable(std::uint32_t* a, unsigned logn) noexcept {
  const std::size_t n = std::size_t{1} << logn;
  for (std::size_t len = 1, m = n >> 1; len < n; len <<= 1, m >>= 1) {
    for (std::size_t b = 0; b < m; ++b) {
      const std::uint32_t s = kZetas.inv[m + b];
      const std::size_t start = 2 * b * len;
      for (std::size_t j = start; j < start + len; ++j) {
        const std::uint32_t x = a[j], y = a[j + len];
        a[j] = add_q(x, y);
        a[j + len] = sub_q(x, y) * s % kQ;
      }
    }
  }
  const std::uint32_t n_inv = pow_mod(static_cast<std::uint32_t>(n), kQ - 2);
  for (std::size_t j = 0; j < n; ++j) {
    a[j] = a[j] * n_inv % kQ;
  }
}

void mul_modq_portable(std::uint32_t* a, const std::uint32_t* b, std::size_t n) noexcept {
  for (std::size_t i = 0; i < n; ++i) a[i] = mq_mul(a[i], b[i]);
}

namespace {

std::vector<ModqBackend> usable_backends() {
  std::vector<ModqBackend> usable;
#if defined(__x86_64__)
  if (cpu::has_avx2()) usable.push_back({"avx2", avx2::ntt_modq, avx2::intt_modq, avx2::mul_modq});
#endif
  // Always present and always last, so the list is never empty and front() is valid.
  usable.push_back({"portable", ntt_modq_portable, intt_modq_portable, mul_modq_portable});
  return usable;
}

const ModqBackend& best() noexcept {
  // Initialised once, even with concurrent first callers; later calls only read it.
  static const ModqBackend chosen = usable_backends().front();
  return chosen;
}

}  // namespace

std::vector<ModqBackend> modq_backends() {
  return usable_backends();
}

void ntt_modq(std::uint32_t* a, unsigned logn) noexcept {
  best().ntt(a, logn);
}

void intt_modq(std::uint32_t* a, unsigned logn) noexcept {
  best().intt(a, logn);
}

void mul_modq(std::uint32_t* a, const std::uint32_t* b, std::size_t n) noexcept {
  best().mul(a, b, n);
}

}  // namespace velantra_pqc::falcon
