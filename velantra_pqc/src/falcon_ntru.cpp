// Solving the NTRU equation with big integers.
//
// Coefficients grow as the field norm descends the tower of rings (about 3300 bits at the
// bottom for n = 512, 6300 for n = 1024) while the degree halves, so every level carries
// roughly the same number of bits. Polynomials with big coefficients are multiplied through
// Kronecker substitution: each coefficient takes a fixed-width slot of one large integer and
// GMP's multiplication does the rest, which keeps the cost close to linear at every level. Size
// reduction computes the quotient k = round((F f* + G g*) / (f f* + g g*)) in double precision
// from the top bits of each coefficient and subtracts k f and k g exactly, repeating until
// F and G are as small as f and g.
//
// All buffers belong to owners that wipe them: the polynomials are secret key material.

#include "falcon_ntru.hpp"

#include <gmp.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstddef>
#include <utility>
#include <vector>

#include "falcon.hpp"
#include "falcon_fft.hpp"
#include "falcon_internal.hpp"
#include "velantra_pqc/secure.hpp"

namespace velantra_pqc::falcon {
namespace {

using Limb = mp_limb_t;
static_assert(sizeof(Limb) == 8 && GMP_NUMB_BITS == 64, "64-bit GMP limbs without nails expected");

using Limbs = WipedVector<Limb>;

// Up to this degree, size reduction multiplies k by f and g directly instead of packing.
constexpr std::size_t kSchoolbookMaxDegree = 16;
using Doubles = WipedVector<double>;

// A polynomial of degree < m whose coefficients are big integers of `limbs` 64-bit words each,
// in two's complement, least significant word first.
struct BigPoly {
  std::size_t m = 0;
  std::size_t limbs = 0;
  Limbs w;

  BigPoly() = default;
  BigPoly(std::size_t degree, std::size_t width) : m(degree), limbs(width), w(degree * width) {}

  Limb* coef(std::size_t i) noexcept { return w.data() + i * limbs; }
  const Limb* coef(std::size_t i) const noexcept { return w.data() + i * limbs; }
};

Limb sign_fill(const Limb* c, std::size_t len) noexcept {
  return (c[len - 1] >> 63) != 0 ? ~Limb{0} : Limb{0};
}

// signed_bits is the smallest b with -2^b <= c < 2^b.
std::size_t signed_bits(const Limb* c, std::size_t len) noexcept {
  const Limb s = sign_fill(c, len);
  for (std::size_t j = len; j-- > 0;) {
    const Limb x = c[j] ^ s;
    if (x != 0) return j * 64 + (64 - static_cast<std::size_t>(std::countl_zero(x)));
  }
  return 0;
}

std::size_t max_bits(const BigPoly& p) noexcept {
  std::size_t b = 0;
  for (std::size_t i = 0; i < p.m; ++i) b = std::max(b, signed_bits(p.coef(i), p.limbs));
  return b;
}

std::size_t ceil_log2(std::size_t v) noexcept {
  std::size_t r = 0;
  while ((std::size_t{1} << r) < v) ++r;
  return r;
}

// copy_coef stores the value src (len_src words) in dst (len_dst words), sign-extending or
// truncating; truncation is only used when the value fits.
void copy_coef(Limb* dst, std::size_t len_dst, const Limb* src, std::size_t len_src) noexcept {
  const std::size_t common = std::min(len_dst, len_src);
  std::copy_n(src, common, dst);
  const Limb s = sign_fill(src, len_src);
  for (std::size_t j = common; j < len_dst; ++j) dst[j] = s;
}

void set_width(BigPoly& p, std::size_t width) {
  if (width == p.limbs) return;
  BigPoly q(p.m, width);
  for (std::size_t i = 0; i < p.m; ++i) copy_coef(q.coef(i), width, p.coef(i), p.limbs);
  p = std::move(q);
}

// shrink drops the words no coefficient needs.
void shrink(BigPoly& p) {
  const std::size_t width = max_bits(p) / 64 + 1;
  if (width < p.limbs) set_width(p, width);
}

// --- Kronecker substitution -------------------------------------------------------------

// A signed big integer as magnitude and sign.
struct Packed {
  Limbs mag;
  std::size_t size = 0;  // significant words of mag
  bool neg = false;
};

// or_at ORs the len-word natural x into dst at bit offset off (the bits there are zero).
void or_at(Limb* dst, std::size_t off, const Limb* x, std::size_t len) noexcept {
  const std::size_t q = off / 64;
  const unsigned r = off % 64;
  if (r == 0) {
    for (std::size_t j = 0; j < len; ++j) dst[q + j] |= x[j];
  } else {
    for (std::size_t j = 0; j < len; ++j) {
      dst[q + j] |= x[j] << r;
      dst[q + j + 1] |= x[j] >> (64 - r);
    }
  }
}

// pack evaluates a at 2^slot: sum a_i 2^(i slot), with every |a_i| < 2^(slot-1). Positive and
// negative coefficients go into two naturals whose slots never overlap, then one subtraction
// gives the signed value.
void pack(const BigPoly& a, std::size_t slot, Packed& out) {
  const std::size_t total = (a.m * slot + 63) / 64 + a.limbs + 2;
  Limbs scratch(2 * total + a.limbs);
  Limb* const pos = scratch.data();
  Limb* const neg = pos + total;
  Limb* const tmp = neg + total;
  if (a.limbs == 1) {
    // One-word coefficients (the upper levels): no calls per coefficient.
    for (std::size_t i = 0; i < a.m; ++i) {
      const auto v = static_cast<std::int64_t>(a.coef(i)[0]);
      const Limb mag = v < 0 ? Limb{0} - static_cast<Limb>(v) : static_cast<Limb>(v);
      Limb* dst = v < 0 ? neg : pos;
      const std::size_t off = i * slot;
      const unsigned r = off % 64;
      dst[off / 64] |= mag << r;
      if (r != 0) dst[off / 64 + 1] |= mag >> (64 - r);
    }
  } else {
    for (std::size_t i = 0; i < a.m; ++i) {
      const Limb* c = a.coef(i);
      if ((c[a.limbs - 1] >> 63) != 0) {
        mpn_neg(tmp, c, static_cast<mp_size_t>(a.limbs));
        or_at(neg, i * slot, tmp, a.limbs);
      } else {
        or_at(pos, i * slot, c, a.limbs);
      }
    }
  }
  out.mag = Limbs(total);
  const auto n = static_cast<mp_size_t>(total);
  if (mpn_cmp(pos, neg, n) >= 0) {
    mpn_sub_n(out.mag.data(), pos, neg, n);
    out.neg = false;
  } else {
    mpn_sub_n(out.mag.data(), neg, pos, n);
    out.neg = true;
  }
  out.size = total;
  while (out.size > 0 && out.mag[out.size - 1] == 0) --out.size;
}

// extract_field copies bits [off, off + bits) of the natural {src, size} into dst[0..nwords),
// zero above `bits`.
void extract_field(Limb* dst, std::size_t nwords, const Limb* src, std::size_t size, std::size_t off,
                   std::size_t bits) noexcept {
  const std::size_t q = off / 64;
  const unsigned r = off % 64;
  const std::size_t used = (bits + 63) / 64;
  auto at = [&](std::size_t j) -> Limb { return j < size ? src[j] : 0; };
  for (std::size_t j = 0; j < used; ++j) {
    dst[j] = r == 0 ? at(q + j) : (at(q + j) >> r) | (at(q + j + 1) << (64 - r));
  }
  for (std::size_t j = used; j < nwords; ++j) dst[j] = 0;
  if (bits % 64 != 0) dst[used - 1] &= (Limb{1} << (bits % 64)) - 1;
}

// unpack_fold reads the 2m - 1 signed coefficients of width `slot` back from a packed product
// and folds them modulo x^m + 1 into out (m coefficients, out.limbs * 64 >= slot + 1): slot i
// goes to x^i for i < m and is subtracted from x^(i-m) above. A negative slot value borrows one
// from the next slot, which the running carry gives back.
void unpack_fold(const Packed& v, std::size_t slot, BigPoly& out) {
  const std::size_t m = out.m;
  const std::size_t count = 2 * m - 1;
  if (out.limbs == 1 && slot <= 62) {
    // One-word coefficients: a field plus the carry still fits one word.
    const Limb mask = (Limb{1} << slot) - 1;
    auto at = [&](std::size_t j) -> Limb { return j < v.size ? v.mag[j] : 0; };
    Limb carry = 0;
    for (std::size_t i = 0; i < count; ++i) {
      const std::size_t off = i * slot;
      const unsigned r = off % 64;
      Limb w = at(off / 64) >> r;
      if (r != 0) w |= at(off / 64 + 1) << (64 - r);
      Limb x = (w & mask) + carry;
      const Limb overflow = x >> slot;
      x &= mask;
      const Limb negative = x >> (slot - 1);
      Limb c = negative != 0 ? (x | ~mask) : x;
      if (v.neg) c = Limb{0} - c;
      if (i < m) {
        out.coef(i)[0] = c;
      } else {
        out.coef(i - m)[0] -= c;
      }
      carry = overflow + negative;
    }
    return;
  }
  const std::size_t used = (slot + 63) / 64;
  Limbs tmp(used + 1 + out.limbs);
  Limb* field = tmp.data();
  Limb* upper = tmp.data() + used + 1;
  const std::size_t top_word = (slot - 1) / 64;
  const unsigned top_bit = (slot - 1) % 64;
  const std::size_t over_word = slot / 64;
  const unsigned over_bit = slot % 64;
  const auto n = static_cast<mp_size_t>(out.limbs);
  Limb carry = 0;
  for (std::size_t i = 0; i < count; ++i) {
    extract_field(field, used + 1, v.mag.data(), v.size, i * slot, slot);
    if (carry != 0) mpn_add_1(field, field, static_cast<mp_size_t>(used + 1), 1);
    const Limb overflow = (field[over_word] >> over_bit) & 1;
    field[over_word] &= ~(Limb{1} << over_bit);
    const Limb negative = (field[top_word] >> top_bit) & 1;
    Limb* c = i < m ? out.coef(i) : upper;
    for (std::size_t j = 0; j < out.limbs; ++j) c[j] = j < used ? field[j] : 0;
    if (negative != 0) {
      if (top_bit != 63) c[top_word] |= ~Limb{0} << (top_bit + 1);
      for (std::size_t j = top_word + 1; j < out.limbs; ++j) c[j] = ~Limb{0};
    }
    if (v.neg) mpn_neg(c, c, n);
    if (i >= m) mpn_sub_n(out.coef(i - m), out.coef(i - m), upper, n);
    carry = overflow + negative;
  }
}

// mul sets out = a b mod (x^m + 1).
void mul(BigPoly& out, const BigPoly& a, const BigPoly& b) {
  const std::size_t m = a.m;
  const std::size_t slot = max_bits(a) + max_bits(b) + ceil_log2(m) + 3;
  const std::size_t width = (slot + 1 + 63) / 64;
  out = BigPoly(m, width);
  Packed pa, pb;
  pack(a, slot, pa);
  const bool square = &a == &b;
  if (!square) pack(b, slot, pb);
  const Packed& rb = square ? pa : pb;
  if (pa.size == 0 || rb.size == 0) return;

  Packed prod;
  prod.size = pa.size + rb.size;
  prod.mag = Limbs(prod.size);
  prod.neg = pa.neg != rb.neg;
  if (square) {
    mpn_sqr(prod.mag.data(), pa.mag.data(), static_cast<mp_size_t>(pa.size));
  } else if (pa.size >= rb.size) {
    mpn_mul(prod.mag.data(), pa.mag.data(), static_cast<mp_size_t>(pa.size), rb.mag.data(),
            static_cast<mp_size_t>(rb.size));
  } else {
    mpn_mul(prod.mag.data(), rb.mag.data(), static_cast<mp_size_t>(rb.size), pa.mag.data(),
            static_cast<mp_size_t>(pa.size));
  }
  while (prod.size > 0 && prod.mag[prod.size - 1] == 0) --prod.size;
  unpack_fold(prod, slot, out);
}

BigPoly from_small(const std::int8_t* v, std::size_t n) {
  BigPoly p(n, 1);
  for (std::size_t i = 0; i < n; ++i) p.coef(i)[0] = static_cast<Limb>(static_cast<std::int64_t>(v[i]));
  return p;
}

// half extracts the even (parity 0) or odd (parity 1) coefficients.
BigPoly half(const BigPoly& p, std::size_t parity) {
  BigPoly h(p.m / 2, p.limbs);
  for (std::size_t i = 0; i < h.m; ++i) std::copy_n(p.coef(2 * i + parity), p.limbs, h.coef(i));
  return h;
}

// field_norm sets out = N(f) = f0^2 - x f1^2 over Z[x]/(x^(m/2) + 1), where
// f = f0(x^2) + x f1(x^2); equivalently N(f)(x^2) = f(x) f(-x).
void field_norm(BigPoly& out, const BigPoly& f) {
  const BigPoly f0 = half(f, 0);
  const BigPoly f1 = half(f, 1);
  BigPoly s0, s1;
  mul(s0, f0, f0);
  mul(s1, f1, f1);
  const std::size_t width = std::max(s0.limbs, s1.limbs) + 1;
  set_width(s0, width);
  set_width(s1, width);
  const std::size_t hm = f0.m;
  out = BigPoly(hm, width);
  const auto n = static_cast<mp_size_t>(width);
  // x s1 modulo x^hm + 1 shifts the coefficients up and negates the one that wraps around.
  mpn_add_n(out.coef(0), s0.coef(0), s1.coef(hm - 1), n);
  for (std::size_t i = 1; i < hm; ++i) mpn_sub_n(out.coef(i), s0.coef(i), s1.coef(i - 1), n);
  shrink(out);
}

// lift sets out = p(x^2) q(-x) modulo x^m + 1, p of degree m/2 and q of degree m:
// q(-x) = q0(x^2) - x q1(x^2), so out = (p q0)(x^2) - x (p q1)(x^2).
void lift(BigPoly& out, const BigPoly& p, const BigPoly& q) {
  const BigPoly q0 = half(q, 0);
  const BigPoly q1 = half(q, 1);
  BigPoly a, b;
  mul(a, p, q0);
  mul(b, p, q1);
  const std::size_t width = std::max(a.limbs, b.limbs) + 1;
  out = BigPoly(q.m, width);
  for (std::size_t i = 0; i < p.m; ++i) {
    copy_coef(out.coef(2 * i), width, a.coef(i), a.limbs);
    copy_coef(out.coef(2 * i + 1), width, b.coef(i), b.limbs);
    mpn_neg(out.coef(2 * i + 1), out.coef(2 * i + 1), static_cast<mp_size_t>(width));
  }
  shrink(out);
}

// sub_shifted sets p = p - (d << shift), widening p as needed.
void sub_shifted(BigPoly& p, const BigPoly& d, std::size_t shift) {
  const std::size_t need = std::max(max_bits(p), max_bits(d) + shift) + 2;
  const std::size_t width = std::max(p.limbs, need / 64 + 1);
  set_width(p, width);
  Limbs tmp(width);
  const std::size_t word_shift = shift / 64;
  const unsigned bit_shift = shift % 64;
  const auto n = static_cast<mp_size_t>(width);
  for (std::size_t i = 0; i < p.m; ++i) {
    // d_i << shift in two's complement: place the sign-extended value word_shift words up,
    // then shift the remaining bits; the result fits, so no significant bit falls off.
    std::fill_n(tmp.data(), word_shift, Limb{0});
    copy_coef(tmp.data() + word_shift, width - word_shift, d.coef(i), d.limbs);
    if (bit_shift != 0) {
      mpn_lshift(tmp.data() + word_shift, tmp.data() + word_shift, static_cast<mp_size_t>(width - word_shift),
                 bit_shift);
    }
    mpn_sub_n(p.coef(i), p.coef(i), tmp.data(), n);
  }
}

// sub_mul_small sets p = p - (k d) << shift modulo x^m + 1 for a k with word-sized
// coefficients, by schoolbook: m^2 word-by-number products, which beats packing for small m.
// d is shifted and sign-extended once into scratch; adding its unsigned image times |k_j|
// modulo 2^(64 width) is two's complement arithmetic, so the carries out are dropped.
void sub_mul_small(BigPoly& p, const std::int64_t* k, const BigPoly& d, std::size_t shift, Limbs& scratch) {
  const std::size_t m = p.m;
  std::size_t k_bits = 0;
  for (std::size_t j = 0; j < m; ++j) {
    const auto mag = static_cast<Limb>(k[j] < 0 ? -k[j] : k[j]);
    k_bits = std::max(k_bits, static_cast<std::size_t>(64 - std::countl_zero(mag)));
  }
  const std::size_t need = std::max(max_bits(p), max_bits(d) + k_bits + ceil_log2(m) + shift) + 2;
  const std::size_t width = std::max(p.limbs, need / 64 + 1);
  set_width(p, width);
  if (scratch.size() < m * width) scratch = Limbs(m * width);
  const std::size_t word_shift = shift / 64;
  const unsigned bit_shift = shift % 64;
  for (std::size_t i = 0; i < m; ++i) {
    Limb* ds = scratch.data() + i * width;
    std::fill_n(ds, word_shift, Limb{0});
    copy_coef(ds + word_shift, width - word_shift, d.coef(i), d.limbs);
    if (bit_shift != 0) {
      mpn_lshift(ds + word_shift, ds + word_shift, static_cast<mp_size_t>(width - word_shift), bit_shift);
    }
  }
  const auto n = static_cast<mp_size_t>(width);
  for (std::size_t j = 0; j < m; ++j) {
    if (k[j] == 0) continue;
    const auto mag = static_cast<Limb>(k[j] < 0 ? -k[j] : k[j]);
    for (std::size_t i = 0; i < m; ++i) {
      // x^i x^j = x^(i+j), or -x^(i+j-m) past the degree.
      const bool wraps = i + j >= m;
      Limb* target = p.coef(wraps ? i + j - m : i + j);
      const Limb* ds = scratch.data() + i * width;
      if ((k[j] < 0) != wraps) {
        mpn_addmul_1(target, ds, n, mag);
      } else {
        mpn_submul_1(target, ds, n, mag);
      }
    }
  }
}

// to_double returns c / 2^shift (rounded) for |c| < 2^(shift + 62).
double to_double(const Limb* c, std::size_t len, std::size_t shift) noexcept {
  const std::size_t q = shift / 64;
  const unsigned r = shift % 64;
  const Limb s = sign_fill(c, len);
  const Limb lo = q < len ? c[q] : s;
  const Limb hi = q + 1 < len ? c[q + 1] : s;
  const Limb v = r == 0 ? lo : (lo >> r) | (hi << (64 - r));
  return static_cast<double>(static_cast<std::int64_t>(v));
}

void load_doubles(double* out, const BigPoly& p, std::size_t shift) noexcept {
  for (std::size_t i = 0; i < p.m; ++i) out[i] = to_double(p.coef(i), p.limbs, shift);
}

// reduce size-reduces (F, G) against (f, g) at degree 2^logm (logm >= 1). Each round scales
// F and G to their top 62 bits, computes k in the FFT domain and takes its top `precision`
// bits (k ~ k_int 2^t); subtracting (k_int f) 2^t removes about `precision` bits from F and G.
// The last rounds have t = 0 and round k itself, as Babai's nearest plane does.
bool reduce(BigPoly& big_f, BigPoly& big_g, const BigPoly& f, const BigPoly& g, unsigned logm) {
  const std::size_t m = std::size_t{1} << logm;
  const std::size_t bits_small = std::max(max_bits(f), max_bits(g));
  const std::size_t shift_small = bits_small > 62 ? bits_small - 62 : 0;

  Doubles fa(m), ga(m), den(m), fb(m), gb(m);
  load_doubles(fa.data(), f, shift_small);
  load_doubles(ga.data(), g, shift_small);
  fft(fa.data(), logm);
  fft(ga.data(), logm);
  std::copy_n(fa.data(), m, den.data());
  poly_mul_self_adj(den.data(), logm);
  std::copy_n(ga.data(), m, fb.data());
  poly_mul_self_adj(fb.data(), logm);
  poly_add(den.data(), fb.data(), logm);
  // fa = f* / (f f* + g g*), ga = g* / (f f* + g g*).
  poly_adj(fa.data(), logm);
  poly_adj(ga.data(), logm);
  poly_div_real(fa.data(), den.data(), logm);
  poly_div_real(ga.data(), den.data(), logm);

  // A round's quotient is good to about 53 bits less the rounding the transform adds, which
  // grows with the degree; taking fewer bits than that keeps every round's top bits right.
  int precision = 50 - 2 * static_cast<int>(logm);
  std::size_t bits_big = std::max(max_bits(big_f), max_bits(big_g));
  BigPoly k(m, 1), kf, kg;
  WipedVector<std::int64_t> kv(m);
  Limbs scratch;
  const bool schoolbook = m <= kSchoolbookMaxDegree;
  for (int round = 0; round < 4096; ++round) {
    const std::size_t shift_big = bits_big > 62 ? bits_big - 62 : 0;
    load_doubles(fb.data(), big_f, shift_big);
    load_doubles(gb.data(), big_g, shift_big);
    fft(fb.data(), logm);
    fft(gb.data(), logm);
    poly_mul(fb.data(), fa.data(), logm);
    poly_mul(gb.data(), ga.data(), logm);
    poly_add(fb.data(), gb.data(), logm);
    ifft(fb.data(), logm);

    // The true quotient is fb * 2^e.
    const long e = static_cast<long>(shift_big) - static_cast<long>(shift_small);
    double kmax = 0.0;
    for (std::size_t i = 0; i < m; ++i) kmax = std::max(kmax, std::fabs(fb[i]));
    if (kmax == 0.0) break;
    int top = 0;
    std::frexp(kmax, &top);  // kmax < 2^top
    long shift = 0;
    int scale = static_cast<int>(e);
    if (top + e > precision) {
      shift = top + e - precision;
      scale = precision - top;
    }
    bool nonzero = false;
    for (std::size_t i = 0; i < m; ++i) {
      const std::int64_t v = std::llrint(std::ldexp(fb[i], scale));
      kv[i] = v;
      k.coef(i)[0] = static_cast<Limb>(v);
      nonzero |= v != 0;
    }
    if (!nonzero) break;
    if (schoolbook) {
      sub_mul_small(big_f, kv.data(), f, static_cast<std::size_t>(shift), scratch);
      sub_mul_small(big_g, kv.data(), g, static_cast<std::size_t>(shift), scratch);
    } else {
      mul(kf, k, f);
      mul(kg, k, g);
      sub_shifted(big_f, kf, static_cast<std::size_t>(shift));
      sub_shifted(big_g, kg, static_cast<std::size_t>(shift));
    }
    shrink(big_f);
    shrink(big_g);
    const std::size_t new_bits = std::max(max_bits(big_f), max_bits(big_g));
    if (new_bits >= bits_big) {
      if (shift == 0) break;
      // Not enough precision for this many bits at once: take smaller steps.
      precision -= 8;
      if (precision < 8) return false;
    }
    bits_big = new_bits;
  }
  return true;
}

// natural copies the magnitude of a nonnegative coefficient, without leading zero words.
void natural(Limbs& out, std::size_t& size, const Limb* c, std::size_t len) {
  out = Limbs(len + 1);
  std::copy_n(c, len, out.data());
  size = len;
  while (size > 0 && out[size - 1] == 0) --size;
}

void set_signed(Limb* dst, std::size_t width, const Limb* mag, std::size_t size, bool negative) {
  for (std::size_t j = 0; j < width; ++j) dst[j] = j < size ? mag[j] : 0;
  if (negative) mpn_neg(dst, dst, static_cast<mp_size_t>(width));
}

// solve_integers handles degree 1: with u f + v g = 1 from the extended GCD, (F, G) =
// (-v q, u q) satisfies f G - g F = q. Fails if gcd(f, g) != 1.
bool solve_integers(BigPoly& big_f, BigPoly& big_g, const BigPoly& f, const BigPoly& g) {
  // Field norms of nonzero polynomials are positive; anything else is not solvable here.
  if ((f.coef(0)[f.limbs - 1] >> 63) != 0 || (g.coef(0)[g.limbs - 1] >> 63) != 0) return false;
  Limbs a, b;
  std::size_t an = 0, bn = 0;
  natural(a, an, f.coef(0), f.limbs);
  natural(b, bn, g.coef(0), g.limbs);
  if (an == 0 || bn == 0) return false;
  // mpn_gcdext wants the first operand at least as long as the second.
  const bool swapped = an < bn;
  if (swapped) {
    std::swap(a, b);
    std::swap(an, bn);
  }
  Limbs ua(an + 1), vb(bn + 1), gcd(an + 1), s(an + 1);
  std::copy_n(a.data(), an, ua.data());
  std::copy_n(b.data(), bn, vb.data());
  mp_size_t sn = 0;
  const mp_size_t gn = mpn_gcdext(gcd.data(), s.data(), &sn, ua.data(), static_cast<mp_size_t>(an), vb.data(),
                                  static_cast<mp_size_t>(bn));
  if (gn != 1 || gcd[0] != 1) return false;

  // a S + b T = 1, so T = (1 - a S) / b exactly.
  const bool s_negative = sn < 0;
  const std::size_t s_size = static_cast<std::size_t>(s_negative ? -sn : sn);
  Limbs num(an + s_size + 1);
  std::size_t num_size = 1;
  if (s_size == 0) {
    num[0] = 1;
  } else {
    mpn_mul(num.data(), a.data(), static_cast<mp_size_t>(an), s.data(), static_cast<mp_size_t>(s_size));
    num_size = an + s_size;
    // S > 0: a S - 1 (then T is negative); S < 0: a |S| + 1.
    if (s_negative) {
      mpn_add_1(num.data(), num.data(), static_cast<mp_size_t>(num_size + 1), 1);
      num_size += 1;
    } else {
      mpn_sub_1(num.data(), num.data(), static_cast<mp_size_t>(num_size), 1);
    }
    while (num_size > 0 && num[num_size - 1] == 0) --num_size;
  }
  const bool t_negative = !s_negative && s_size != 0;
  Limbs t(num_size + 1), rem(bn);
  std::size_t t_size = 0;
  if (num_size >= bn) {
    mpn_tdiv_qr(t.data(), rem.data(), 0, num.data(), static_cast<mp_size_t>(num_size), b.data(),
                static_cast<mp_size_t>(bn));
    t_size = num_size - bn + 1;
    while (t_size > 0 && t[t_size - 1] == 0) --t_size;
  }

  // Coefficients of f (u) and g (v) in u f + v g = 1.
  const Limbs& u = swapped ? t : s;
  const std::size_t u_size = swapped ? t_size : s_size;
  const bool u_negative = swapped ? t_negative : s_negative;
  const Limbs& v = swapped ? s : t;
  const std::size_t v_size = swapped ? s_size : t_size;
  const bool v_negative = swapped ? s_negative : t_negative;

  const std::size_t width = std::max(u_size, v_size) + 2;
  big_f = BigPoly(1, width);
  big_g = BigPoly(1, width);
  Limbs scaled(width);
  // F = -v q.
  std::fill_n(scaled.data(), width, Limb{0});
  if (v_size != 0) scaled[v_size] = mpn_mul_1(scaled.data(), v.data(), static_cast<mp_size_t>(v_size), kQ);
  set_signed(big_f.coef(0), width, scaled.data(), width, !v_negative);
  // G = u q.
  std::fill_n(scaled.data(), width, Limb{0});
  if (u_size != 0) scaled[u_size] = mpn_mul_1(scaled.data(), u.data(), static_cast<mp_size_t>(u_size), kQ);
  set_signed(big_g.coef(0), width, scaled.data(), width, u_negative);
  return true;
}

// fits_small copies p into out if every coefficient lies in -127..127.
bool fits_small(const BigPoly& p, std::int8_t* out) {
  for (std::size_t i = 0; i < p.m; ++i) {
    const Limb* c = p.coef(i);
    if (signed_bits(c, p.limbs) > 7) return false;
    const auto v = static_cast<std::int64_t>(c[0]);
    if (v < -127 || v > 127) return false;
    out[i] = static_cast<std::int8_t>(v);
  }
  return true;
}

}  // namespace

bool solve_ntru(unsigned logn, const std::int8_t* f, const std::int8_t* g, std::int8_t* big_f,
                std::int8_t* big_g) {
  const std::size_t n = std::size_t{1} << logn;
  std::vector<BigPoly> fs(logn + 1), gs(logn + 1);
  fs[0] = from_small(f, n);
  gs[0] = from_small(g, n);
  for (unsigned d = 0; d < logn; ++d) {
    field_norm(fs[d + 1], fs[d]);
    field_norm(gs[d + 1], gs[d]);
  }

  BigPoly cur_f, cur_g;
  if (!solve_integers(cur_f, cur_g, fs[logn], gs[logn])) return false;
  for (unsigned d = logn; d-- > 0;) {
    // f' G' - g' F' = q at depth d + 1 lifts to f G - g F = q at depth d.
    BigPoly next_f, next_g;
    lift(next_f, cur_f, gs[d]);
    lift(next_g, cur_g, fs[d]);
    if (!reduce(next_f, next_g, fs[d], gs[d], logn - d)) return false;
    cur_f = std::move(next_f);
    cur_g = std::move(next_g);
  }
  if (!fits_small(cur_f, big_f) || !fits_small(cur_g, big_g)) return false;

  // The arithmetic above is exact, so this holds by construction; checking it costs two
  // products and turns any slip into a rejected candidate instead of a broken key.
  BigPoly fg, gf;
  mul(fg, fs[0], cur_g);
  mul(gf, gs[0], cur_f);
  set_width(fg, std::max(fg.limbs, gf.limbs) + 1);
  set_width(gf, fg.limbs);
  for (std::size_t i = 0; i < n; ++i) {
    Limb* c = fg.coef(i);
    mpn_sub_n(c, c, gf.coef(i), static_cast<mp_size_t>(fg.limbs));
    if (signed_bits(c, fg.limbs) > 62) return false;
    if (static_cast<std::int64_t>(c[0]) != (i == 0 ? static_cast<std::int64_t>(kQ) : 0)) return false;
  }
  return true;
}

}  // namespace velantra_pqc::falcon
