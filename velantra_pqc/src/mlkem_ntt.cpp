#include "mlkem_ntt.hpp"

#include <cassert>

#include "cpu.hpp"
#include "mlkem_ntt_avx2.hpp"
#include "mlkem_zetas.hpp"

namespace velantra_pqc::mlkem {
namespace {

using zetas::kGammas;
using zetas::kInverseScale;
using zetas::kMontgomerySquared;
using zetas::kZetas;

void reduce_portable(Poly& p) noexcept;

void ntt_portable(Poly& p) noexcept {
  std::int16_t* a = p.coeffs.data();
  std::size_t k = 1;
  // Cooley-Tukey butterflies. Each layer adds less than q to the largest magnitude (fqmul
  // returns less than q), so after seven layers |c| < 8q fits int16 without reductions.
  for (std::size_t len = 128; len >= 2; len >>= 1) {
    for (std::size_t start = 0; start < kN; start += 2 * len) {
      const std::int16_t zeta = kZetas[k++];
      for (std::size_t j = start; j < start + len; ++j) {
        const std::int16_t t = fqmul(a[j + len], zeta);
        a[j + len] = static_cast<std::int16_t>(a[j] - t);
        a[j] = static_cast<std::int16_t>(a[j] + t);
      }
    }
  }
  reduce_portable(p);
}

void inverse_ntt_portable(Poly& p) noexcept {
  std::int16_t* a = p.coeffs.data();
  std::size_t k = 127;
  // Gentleman-Sande butterflies. The sums double in magnitude at each layer, so they are
  // brought back below q every third layer: from |c| < q, three layers give < 8q.
  unsigned layer = 0;
  for (std::size_t len = 2; len <= 128; len <<= 1, ++layer) {
    const bool reduce_sums = layer % 3 == 2;
    for (std::size_t start = 0; start < kN; start += 2 * len) {
      const std::int16_t zeta = kZetas[k--];
      for (std::size_t j = start; j < start + len; ++j) {
        const std::int16_t t = a[j];
        const auto sum = static_cast<std::int16_t>(t + a[j + len]);
        a[j] = reduce_sums ? barrett_reduce(sum) : sum;
        a[j + len] = fqmul(static_cast<std::int16_t>(a[j + len] - t), zeta);
      }
    }
  }
  for (std::int16_t& c : p.coeffs) c = fqmul(c, kInverseScale);
}

void multiply_accumulate_portable(Poly& out, std::span<const Poly* const> a, std::span<const Poly> b,
                                  std::span<const MulCache> b_cache) noexcept {
  assert(a.size() == b.size() && b.size() == b_cache.size() && b.size() <= 4);
  // Per pair: (a0 + a1·X)(b0 + b1·X) mod X^2 - γ = (a0·b0 + a1·b1·γ) + (a0·b1 + a1·b0)·X.
  // The products are summed as int32 and reduced once: with |a| < q, |b| <= q/2 and
  // |b1·γ| < q, four terms stay below 6q^2 < q·2^15, the bound of montgomery_reduce.
  for (std::size_t i = 0; i < kN / 2; ++i) {
    std::int32_t even = 0;
    std::int32_t odd = 0;
    for (std::size_t j = 0; j < b.size(); ++j) {
      const std::int32_t a0 = a[j]->coeffs[2 * i];
      const std::int32_t a1 = a[j]->coeffs[2 * i + 1];
      even += a0 * b_cache[j].coeffs[2 * i] + a1 * b_cache[j].coeffs[2 * i + 1];
      odd += a0 * b[j].coeffs[2 * i + 1] + a1 * b[j].coeffs[2 * i];
    }
    out.coeffs[2 * i] = montgomery_reduce(even);
    out.coeffs[2 * i + 1] = montgomery_reduce(odd);
  }
}

void make_mul_cache_portable(MulCache& cache, const Poly& b) noexcept {
  for (std::size_t i = 0; i < kN / 2; ++i) {
    cache.coeffs[2 * i] = b.coeffs[2 * i];
    cache.coeffs[2 * i + 1] = fqmul(b.coeffs[2 * i + 1], kGammas[i]);
  }
}

void to_montgomery_portable(Poly& p) noexcept {
  for (std::int16_t& c : p.coeffs) c = fqmul(c, kMontgomerySquared);
}

void reduce_portable(Poly& p) noexcept {
  for (std::int16_t& c : p.coeffs) c = barrett_reduce(c);
}

constexpr NttBackend kPortable = {"portable",
                                  ntt_portable,
                                  inverse_ntt_portable,
                                  multiply_accumulate_portable,
                                  make_mul_cache_portable,
                                  to_montgomery_portable,
                                  reduce_portable};

std::vector<NttBackend> usable_backends() {
  std::vector<NttBackend> usable;
#if defined(__x86_64__)
  // The 512-bit transforms need AVX-512BW, which has_avx512vbmi2 checks with the rest.
  if (cpu::has_avx2() && cpu::has_avx512vbmi2())
    usable.push_back({"avx512bw", avx2::ntt_avx512bw, avx2::inverse_ntt_avx512bw,
                      avx2::multiply_accumulate_avx512bw, avx2::make_mul_cache, avx2::to_montgomery,
                      avx2::reduce});
  if (cpu::has_avx2() && cpu::has_avx512vl())
    usable.push_back({"avx512", avx2::ntt_avx512, avx2::inverse_ntt_avx512, avx2::multiply_accumulate,
                      avx2::make_mul_cache, avx2::to_montgomery, avx2::reduce});
  if (cpu::has_avx2())
    usable.push_back({"avx2", avx2::ntt, avx2::inverse_ntt, avx2::multiply_accumulate, avx2::make_mul_cache,
                      avx2::to_montgomery, avx2::reduce});
#endif
  usable.push_back(kPortable);
  return usable;
}

// best is the fastest backend this CPU runs, chosen once.
const NttBackend& best() noexcept {
  static const NttBackend chosen = usable_backends().front();
  return chosen;
}

}  // namespace

std::vector<NttBackend> ntt_backends() {
  return usable_backends();
}

void ntt(Poly& p) noexcept {
  best().ntt(p);
}

void inverse_ntt(Poly& p) noexcept {
  best().inverse_ntt(p);
}

void multiply_accumulate(Poly& out, std::span<const Poly* const> a, std::span<const Poly> b,
                         std::span<const MulCache> b_cache) noexcept {
  best().multiply_accumulate(out, a, b, b_cache);
}

void make_mul_cache(MulCache& cache, const Poly& b) noexcept {
  best().make_mul_cache(cache, b);
}

void to_montgomery(Poly& p) noexcept {
  best().to_montgomery(p);
}

void add(Poly& p, const Poly& q) noexcept {
  for (std::size_t i = 0; i < kN; ++i) p.coeffs[i] = static_cast<std::int16_t>(p.coeffs[i] + q.coeffs[i]);
}

void subtract_from(Poly& p, const Poly& q) noexcept {
  for (std::size_t i = 0; i < kN; ++i) p.coeffs[i] = static_cast<std::int16_t>(q.coeffs[i] - p.coeffs[i]);
}

void reduce(Poly& p) noexcept {
  best().reduce(p);
}

}  // namespace velantra_pqc::mlkem
