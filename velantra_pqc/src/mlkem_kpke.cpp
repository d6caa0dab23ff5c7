#include "mlkem_kpke.hpp"

#include <algorithm>
#include <cassert>

#include "velantra_pqc/ct_check.hpp"
#include "velantra_pqc/keccak.hpp"
#include "wiped.hpp"

namespace velantra_pqc::mlkem {
namespace {

// matrix_entries lists the k·k entries of pub's matrix: a_hat[i][j] from SHAKE128(rho ‖ j ‖ i).
template <KemLevel L>
std::array<MatrixEntry, kRank<L> * kRank<L>> matrix_entries(ExpandedPublicKey<L>& pub) noexcept {
  constexpr std::size_t k = kRank<L>;
  std::array<MatrixEntry, k * k> entries;
  for (std::size_t row = 0; row < k; ++row) {
    for (std::size_t col = 0; col < k; ++col) {
      entries[row * k + col] = {&pub.a_hat[row][col], static_cast<std::uint8_t>(col),
                                static_cast<std::uint8_t>(row)};
    }
  }
  return entries;
}

template <std::size_t K>
void make_mul_caches(std::array<MulCache, K>& caches, const PolyVec<K>& b) noexcept {
  for (std::size_t j = 0; j < K; ++j) make_mul_cache(caches[j], b[j]);
}

// KeyRows computes t̂ = Â ∘ ŝ + ê a row at a time, each as soon as the sampling has finished
// the noise and that row of the matrix, and encodes it into ek (when given). That lets H(ek)
// absorb the first rows while the last ones are still being sampled.
template <KemLevel L>
struct KeyRows {
  static constexpr std::size_t k = kRank<L>;

  ExpandedPublicKey<L>& pub;
  SecretVector<L>& s_hat;
  PolyVec<k>& e;
  std::span<std::uint8_t> ek;
  std::array<bool, k * k> matrix_done{};
  std::array<bool, 2 * k> noise_done{};
  Wiped<std::array<MulCache, k>> s_cache{};
  bool noise_ready = false;
  std::size_t rows = 0;

  // advance computes the rows that can be computed and returns how many bytes of ek exist.
  // Which rows are done depends only on the public matrix's rejection sampling.
  std::size_t advance() noexcept {
    if (!noise_ready) {
      if (!std::all_of(noise_done.begin(), noise_done.end(), [](bool d) { return d; })) return 0;
      for (std::size_t i = 0; i < k; ++i) {
        ntt(s_hat[i]);
        ntt(e[i]);
      }
      make_mul_caches<k>(s_cache, s_hat);
      noise_ready = true;
    }
    while (rows < k && std::all_of(matrix_done.begin() + static_cast<std::ptrdiff_t>(rows * k),
                                   matrix_done.begin() + static_cast<std::ptrdiff_t>((rows + 1) * k),
                                   [](bool d) { return d; })) {
      const std::size_t i = rows;
      std::array<const Poly*, k> row;
      for (std::size_t j = 0; j < k; ++j) row[j] = &pub.a_hat[i][j];
      multiply_accumulate(pub.t_hat[i], row, s_hat, s_cache);
      to_montgomery(pub.t_hat[i]);
      add(pub.t_hat[i], e[i]);
      reduce(pub.t_hat[i]);
      if (!ek.empty()) encode12(ek.subspan(i * kPolyBytes).template first<kPolyBytes>(), pub.t_hat[i]);
      ++rows;
    }
    return rows * kPolyBytes + (rows == k ? kSymBytes : 0);
  }

  static std::size_t available(void* context) noexcept { return static_cast<KeyRows*>(context)->advance(); }
};

// KeyHash is the lane job of H(ek) over the key KeyRows writes; it reads the key as it grows.
template <KemLevel L>
struct KeyHash {
  KeyRows<L>* rows;
  std::span<std::uint8_t, kSymBytes> out;

  static bool take(void* context, std::span<const std::uint8_t> block) noexcept {
    auto& self = *static_cast<KeyHash*>(context);
    std::copy_n(block.begin(), kSymBytes, self.out.begin());
    return true;
  }
  static std::size_t available(void* context) noexcept {
    return static_cast<KeyHash*>(context)->rows->advance();
  }
};

// generate is kpke_generate with the encoded key written to ek and, when ek_hash is given, the
// sponges of H(ek) and of beside run in the sampling's lanes.
template <KemLevel L>
void generate(ExpandedPublicKey<L>& pub, SecretVector<L>& s_hat, Seed d, std::span<std::uint8_t> ek,
              std::span<std::uint8_t, kSymBytes>* ek_hash, const keccak::LaneJob* beside) noexcept {
  constexpr KemParams kP = kem_params(L);
  constexpr std::size_t k = kRank<L>;

  // (rho, sigma) = G(d ‖ k). The rank byte keeps keys of different levels from one seed apart.
  Wiped<std::array<std::uint8_t, 2 * kSymBytes>> rho_sigma;
  {
    keccak::Sha3_512 g;
    g.absorb(d);
    const std::uint8_t rank = static_cast<std::uint8_t>(k);
    g.absorb(std::span(&rank, 1));
    g.squeeze(rho_sigma);
  }
  std::copy_n(rho_sigma.begin(), kSymBytes, pub.rho.begin());
  // rho goes into the public key as it is, and the matrix sampled from it by rejection is
  // public too; sigma stays secret.
  ct::declassify(std::span(pub.rho));
  const Seed sigma = std::span(rho_sigma).template subspan<kSymBytes, kSymBytes>();
  if (!ek.empty()) std::copy(pub.rho.begin(), pub.rho.end(), ek.begin() + k * kPolyBytes);

  // The matrix and the noise share the lanes of one four-way Keccak.
  Wiped<PolyVec<k>> e;
  KeyRows<L> rows{pub, s_hat, e, ek};
  std::array<NoiseEntry, 2 * k> noise;
  for (std::size_t i = 0; i < k; ++i) {
    noise[i] = {&s_hat[i], kP.eta1, static_cast<std::uint8_t>(i), &rows.noise_done[i]};
    noise[k + i] = {&e[i], kP.eta1, static_cast<std::uint8_t>(k + i), &rows.noise_done[k + i]};
  }
  auto matrix = matrix_entries(pub);
  for (std::size_t n = 0; n < k * k; ++n) matrix[n].done = &rows.matrix_done[n];
  std::array<std::uint8_t, kSymBytes> no_hash;
  if (ek_hash == nullptr) {
    sample_together(matrix, pub.rho, noise, sigma, {}, no_hash);
  } else {
    // H(ek) waits for the rows; it absorbs the first ones while the last are sampled, and beside
    // fills the slots the waiting leaves. At four lanes the noise, which every row needs, goes
    // after the first two rows and H(ek) before the last: that order idles the fewest slots.
    // At eight the nine to twelve blocks of H(ek), one after the other, are the longest chain:
    // the first row and the noise go first, then the second row, which H(ek) reaches after
    // two blocks, and H(ek) behind it, so that it starts as soon as the first row is done and
    // never waits for a later one.
    KeyHash<L> hash{&rows, *ek_hash};
    std::array<keccak::LaneJob, 2> side = {
        keccak::LaneJob{ek, keccak::Sha3_256::kRate, 0x06, KeyHash<L>::take, &hash, KeyHash<L>::available},
        *beside};
    const SampleOrder order =
        keccak::wide_lanes() >= 8
            ? SampleOrder{.noise_after = k, .side_after = 2 * k}
            : SampleOrder{.noise_after = std::min<std::size_t>(2, k - 1) * k, .side_after = (k - 1) * k};
    sample_together(matrix, pub.rho, noise, sigma, {}, no_hash, side, order);
  }
  rows.advance();
  assert(rows.rows == k);
}

}  // namespace

template <KemLevel L>
void kpke_generate(ExpandedPublicKey<L>& pub, SecretVector<L>& s_hat, Seed d) noexcept {
  generate<L>(pub, s_hat, d, {}, nullptr, nullptr);
}

template <KemLevel L>
void kpke_generate_and_hash(ExpandedPublicKey<L>& pub, SecretVector<L>& s_hat, Seed d,
                            std::span<std::uint8_t> ek, std::span<std::uint8_t, kSymBytes> ek_hash,
                            const keccak::LaneJob& beside) noexcept {
  assert(ek.size() == kem_params(L).public_key_bytes);
  generate<L>(pub, s_hat, d, ek, &ek_hash, &beside);
}

template <KemLevel L>
void kpke_encode_public(std::span<std::uint8_t> ek, const ExpandedPublicKey<L>& pub) noexcept {
  constexpr std::size_t k = kRank<L>;
  assert(ek.size() == kem_params(L).public_key_bytes);
  for (std::size_t i = 0; i < k; ++i) {
    encode12(ek.subspan(i * kPolyBytes).template first<kPolyBytes>(), pub.t_hat[i]);
  }
  std::copy(pub.rho.begin(), pub.rho.end(), ek.begin() + k * kPolyBytes);
}

template <KemLevel L>
bool kpke_check_public(std::span<const std::uint8_t> ek) noexcept {
  constexpr std::size_t k = kRank<L>;
  if (ek.size() != kem_params(L).public_key_bytes) return false;
  for (std::size_t i = 0; i < k; ++i) {
    Poly p;
    decode12(p, ek.subspan(i * kPolyBytes).template first<kPolyBytes>());
    if (!all_below_q(p)) return false;
  }
  return true;
}

template <KemLevel L>
void kpke_decode_public(ExpandedPublicKey<L>& pub, std::span<const std::uint8_t> ek,
                        std::span<std::uint8_t, kSymBytes> ek_hash) noexcept {
  constexpr std::size_t k = kRank<L>;
  assert(ek.size() == kem_params(L).public_key_bytes);
  for (std::size_t i = 0; i < k; ++i) {
    decode12(pub.t_hat[i], ek.subspan(i * kPolyBytes).template first<kPolyBytes>());
    // The caller checked every coefficient is below q; centring them gives the range the
    // products expect.
    reduce(pub.t_hat[i]);
  }
  std::copy_n(ek.begin() + k * kPolyBytes, kSymBytes, pub.rho.begin());
  // H(ek) takes as many permutations as three or four matrix entries; it runs beside them.
  sample_together(matrix_entries(pub), pub.rho, {}, pub.rho, ek, ek_hash);
}

template <KemLevel L>
void kpke_encrypt(std::span<std::uint8_t> ct, const ExpandedPublicKey<L>& pub, Seed m, Seed r) noexcept {
  constexpr KemParams kP = kem_params(L);
  constexpr std::size_t k = kRank<L>;
  assert(ct.size() == kP.ciphertext_bytes);

  Wiped<PolyVec<k>> y;
  Wiped<PolyVec<k>> e1;
  Wiped<Poly> e2;
  std::array<NoiseEntry, 2 * k + 1> noise;
  for (std::size_t i = 0; i < k; ++i) {
    noise[i] = {&y[i], kP.eta1, static_cast<std::uint8_t>(i)};
    noise[k + i] = {&e1[i], kP.eta2, static_cast<std::uint8_t>(k + i)};
  }
  noise[2 * k] = {&e2, kP.eta2, static_cast<std::uint8_t>(2 * k)};
  std::array<std::uint8_t, kSymBytes> no_hash;
  sample_together({}, r, noise, r, {}, no_hash);
  for (Poly& p : y) ntt(p);

  Wiped<std::array<MulCache, k>> y_cache;
  make_mul_caches<k>(y_cache, y);

  // u = NTT^-1(Âᵀ ∘ ŷ) + e1
  const std::size_t u_bytes = 32 * kP.du;
  Wiped<Poly> u;
  for (std::size_t i = 0; i < k; ++i) {
    std::array<const Poly*, k> column;
    for (std::size_t j = 0; j < k; ++j) column[j] = &pub.a_hat[j][i];
    multiply_accumulate(u, column, y, y_cache);
    inverse_ntt(u);
    add(u, e1[i]);
    compress_encode(ct.subspan(i * u_bytes, u_bytes), u, kP.du);
  }

  // v = NTT^-1(t̂ᵀ ∘ ŷ) + e2 + Decompress_1(m)
  Wiped<Poly> v;
  Wiped<Poly> mu;
  std::array<const Poly*, k> t_row;
  for (std::size_t j = 0; j < k; ++j) t_row[j] = &pub.t_hat[j];
  multiply_accumulate(v, t_row, y, y_cache);
  inverse_ntt(v);
  add(v, e2);
  from_message(mu, m);
  add(v, mu);
  compress_encode(ct.subspan(k * u_bytes), v, kP.dv);
}

template <KemLevel L>
void kpke_decrypt(std::span<std::uint8_t, kSymBytes> m, const SecretVector<L>& s_hat,
                  std::span<const std::uint8_t> ct) noexcept {
  constexpr KemParams kP = kem_params(L);
  constexpr std::size_t k = kRank<L>;
  assert(ct.size() == kP.ciphertext_bytes);

  const std::size_t u_bytes = 32 * kP.du;
  PolyVec<k> u_hat;
  for (std::size_t i = 0; i < k; ++i) {
    decode_decompress(u_hat[i], ct.subspan(i * u_bytes, u_bytes), kP.du);
    ntt(u_hat[i]);
  }
  std::array<MulCache, k> u_cache;
  make_mul_caches<k>(u_cache, u_hat);

  // w = v - NTT^-1(ŝᵀ ∘ NTT(u))
  Wiped<Poly> w;
  Poly v;
  std::array<const Poly*, k> s_row;
  for (std::size_t j = 0; j < k; ++j) s_row[j] = &s_hat[j];
  multiply_accumulate(w, s_row, u_hat, u_cache);
  inverse_ntt(w);
  decode_decompress(v, ct.subspan(k * u_bytes), kP.dv);
  subtract_from(w, v);
  to_message(m, w);
}

#define VELANTRA_MLKEM_INSTANTIATE(L)                                                                       \
  template void kpke_generate<L>(ExpandedPublicKey<L>&, SecretVector<L>&, Seed) noexcept;                   \
  template void kpke_generate_and_hash<L>(ExpandedPublicKey<L>&, SecretVector<L>&, Seed,                    \
                                          std::span<std::uint8_t>, std::span<std::uint8_t, kSymBytes>,      \
                                          const keccak::LaneJob&) noexcept;                                 \
  template void kpke_encode_public<L>(std::span<std::uint8_t>, const ExpandedPublicKey<L>&) noexcept;       \
  template void kpke_decode_public<L>(ExpandedPublicKey<L>&, std::span<const std::uint8_t>,                 \
                                      std::span<std::uint8_t, kSymBytes>) noexcept;                         \
  template bool kpke_check_public<L>(std::span<const std::uint8_t>) noexcept;                               \
  template void kpke_encrypt<L>(std::span<std::uint8_t>, const ExpandedPublicKey<L>&, Seed, Seed) noexcept; \
  template void kpke_decrypt<L>(std::span<std::uint8_t, kSymBytes>, const SecretVector<L>&,                 \
                                std::span<const std::uint8_t>) noexcept;

VELANTRA_MLKEM_INSTANTIATE(KemLevel::MlKem512)
VELANTRA_MLKEM_INSTANTIATE(KemLevel::MlKem768)
VELANTRA_MLKEM_INSTANTIATE(KemLevel::MlKem1024)

}  // namespace velantra_pqc::mlkem
