#pragma once

// Arithmetic in R_q = Z_q[X]/(X^256 + 1), q = 3329, for ML-KEM: the coefficient type, the
// modular reductions, the number-theoretic transform and products in the transformed domain.
//
// Coefficients are int16 and are kept only partly reduced between steps; every function states
// the range it accepts and the range it returns, and those bounds are what keeps the int16 and
// int32 intermediates from overflowing. All of it runs in time independent of the values.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace velantra_pqc::mlkem {

inline constexpr std::size_t kN = 256;
inline constexpr std::int16_t kQ = 3329;
// q^-1 mod 2^16, for Montgomery reduction with R = 2^16.
inline constexpr std::uint16_t kQInv = 62209;
static_assert(std::uint32_t{kQ} * kQInv % 65536 == 1);

struct alignas(32) Poly {
  std::array<std::int16_t, kN> coeffs;
};

template <std::size_t K>
using PolyVec = std::array<Poly, K>;

// montgomery_reduce returns a·2^-16 mod q in (-q, q), for |a| < q·2^15.
constexpr std::int16_t montgomery_reduce(std::int32_t a) noexcept {
  const auto t = static_cast<std::int16_t>(static_cast<std::uint16_t>(static_cast<std::uint32_t>(a) * kQInv));
  return static_cast<std::int16_t>((a - std::int32_t{t} * kQ) >> 16);
}

// fqmul returns a·b·2^-16 mod q in (-q, q), for |a·b| < q·2^15.
constexpr std::int16_t fqmul(std::int16_t a, std::int16_t b) noexcept {
  return montgomery_reduce(std::int32_t{a} * b);
}

// barrett_reduce returns the representative of a mod q in [-(q-1)/2, (q-1)/2].
constexpr std::int16_t barrett_reduce(std::int16_t a) noexcept {
  constexpr std::int32_t kV = ((1 << 26) + kQ / 2) / kQ;
  const std::int32_t t = (kV * a + (1 << 25)) >> 26;
  return static_cast<std::int16_t>(a - t * kQ);
}

// canonical returns the representative of a mod q in [0, q), for any int16 a.
constexpr std::int16_t canonical(std::int16_t a) noexcept {
  const std::int16_t r = barrett_reduce(a);
  return static_cast<std::int16_t>(r + ((r >> 15) & kQ));
}

// ntt transforms p in place into the NTT domain (pairs of coefficients in bit-reversed order).
// Accepts |c| < q; returns |c| <= (q-1)/2.
void ntt(Poly& p) noexcept;

// inverse_ntt transforms p back from the NTT domain and multiplies it by 2^16, which cancels the
// 2^-16 that multiply_accumulate leaves. Accepts |c| < q; returns |c| < q.
void inverse_ntt(Poly& p) noexcept;

// MulCache holds, for a polynomial b in the NTT domain, each pair (b0, b1) as (b0, b1·γ), γ the
// pair's root of unity: the part of the pairwise product that depends on b alone, computed once
// for a b that is multiplied by several polynomials, laid out so that one multiply-add of
// adjacent products gives a0·b0 + a1·b1·γ.
struct alignas(32) MulCache {
  std::array<std::int16_t, kN> coeffs;
};

// make_mul_cache fills cache for b (|c| < q).
void make_mul_cache(MulCache& cache, const Poly& b) noexcept;

// multiply_accumulate sets out to the sum over i of a[i]·b[i] in the NTT domain, times 2^-16,
// with |c| < q. a, b and b_cache have the same length, at most 4; a accepts |c| < q and b
// |c| <= (q-1)/2 (the output range of ntt and reduce).
void multiply_accumulate(Poly& out, std::span<const Poly* const> a, std::span<const Poly> b,
                         std::span<const MulCache> b_cache) noexcept;

// to_montgomery multiplies every coefficient by 2^16, turning a product of multiply_accumulate
// back into the plain value. Returns |c| < q.
void to_montgomery(Poly& p) noexcept;

// NttBackend is one implementation of the three hot functions above. All compute the same
// results; they differ in the instructions they need.
struct NttBackend {
  const char* name;
  void (*ntt)(Poly&) noexcept;
  void (*inverse_ntt)(Poly&) noexcept;
  void (*multiply_accumulate)(Poly&, std::span<const Poly* const>, std::span<const Poly>,
                              std::span<const MulCache>) noexcept;
  void (*make_mul_cache)(MulCache&, const Poly&) noexcept;
  void (*to_montgomery)(Poly&) noexcept;
  void (*reduce)(Poly&) noexcept;
};

// ntt_backends lists the implementations this CPU runs, fastest first; the functions above use
// the first.
[[nodiscard]] std::vector<NttBackend> ntt_backends();

// add sets p to p + q coefficient by coefficient, without reduction.
void add(Poly& p, const Poly& q) noexcept;
// subtract_from sets p to q - p coefficient by coefficient, without reduction.
void subtract_from(Poly& p, const Poly& q) noexcept;
// reduce brings every coefficient to [-(q-1)/2, (q-1)/2].
void reduce(Poly& p) noexcept;

}  // namespace velantra_pqc::mlkem
