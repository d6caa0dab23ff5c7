#include "slhdsa.hpp"

#include <algorithm>
#include <array>
#include <cassert>
#include <memory>
#include <vector>

#include "velantra_pqc/ct_check.hpp"
#include "velantra_pqc/keccak.hpp"
#include "velantra_pqc/secure.hpp"

namespace velantra_pqc::slhdsa {
namespace {

struct Params128f {
  static constexpr int n = 16, h = 66, d = 22, a = 6, k = 33, m = 34;
};
struct Params256s {
  static constexpr int n = 32, h = 64, d = 8, a = 14, k = 22, m = 47;
};

// Sizes derived from a parameter set; w = 16 (lg_w = 4) for both sets.
template <class P>
struct Layout {
  static constexpr int n = P::n;
  static constexpr int w = 16;
  static constexpr int len1 = 2 * n;  // 8n / lg_w message digits
  static constexpr int len2 = 3;      // checksum digits: len1 * 15 < 16^3
  static constexpr int len = len1 + len2;
  static constexpr int tree_height = P::h / P::d;  // h'
  static constexpr std::size_t wots_bytes = len * n;
  static constexpr std::size_t xmss_bytes = (len + tree_height) * n;
  static constexpr std::size_t fors_bytes = P::k * (1 + P::a) * n;
  static constexpr std::size_t signature = n + fors_bytes + P::d * xmss_bytes;
  static constexpr std::size_t md_bytes = (P::k * P::a + 7) / 8;
  static constexpr std::size_t tree_index_bytes = (P::h - tree_height + 7) / 8;
  static constexpr std::size_t leaf_index_bytes = (tree_height + 7) / 8;
  static_assert(md_bytes + tree_index_bytes + leaf_index_bytes == P::m);
};
static_assert(Layout<Params128f>::signature == sizes(ParameterSet::Shake128f).signature);
static_assert(Layout<Params256s>::signature == sizes(ParameterSet::Shake256s).signature);

enum AddressType : std::uint32_t {
  kWotsHash = 0,
  kWotsPk = 1,
  kTree = 2,
  kForsTree = 3,
  kForsRoots = 4,
  kWotsPrf = 5,
  kForsPrf = 6,
};

// Address: the 32-byte hash address, big-endian words: layer, tree (12 bytes), type, key pair,
// chain or tree height, hash or tree index.
class Address {
 public:
  void set_layer(std::uint32_t v) noexcept { put(0, v); }
  void set_tree(std::uint64_t v) noexcept {
    put(4, 0);
    put(8, static_cast<std::uint32_t>(v >> 32));
    put(12, static_cast<std::uint32_t>(v));
  }
  void set_type_and_clear(std::uint32_t type) noexcept {
    put(16, type);
    std::fill(bytes_.begin() + 20, bytes_.end(), 0);
  }
  void set_key_pair(std::uint32_t v) noexcept { put(20, v); }
  [[nodiscard]] std::uint32_t key_pair() const noexcept { return get(20); }
  void set_chain(std::uint32_t v) noexcept { put(24, v); }
  void set_tree_height(std::uint32_t v) noexcept { put(24, v); }
  void set_hash(std::uint32_t v) noexcept { put(28, v); }
  void set_tree_index(std::uint32_t v) noexcept { put(28, v); }
  [[nodiscard]] std::uint32_t tree_index() const noexcept { return get(28); }
  [[nodiscard]] const std::array<std::uint8_t, 32>& bytes() const noexcept { return bytes_; }

 private:
  void put(std::size_t at, std::uint32_t v) noexcept {
    bytes_[at] = static_cast<std::uint8_t>(v >> 24);
    bytes_[at + 1] = static_cast<std::uint8_t>(v >> 16);
    bytes_[at + 2] = static_cast<std::uint8_t>(v >> 8);
    bytes_[at + 3] = static_cast<std::uint8_t>(v);
  }
  [[nodiscard]] std::uint32_t get(std::size_t at) const noexcept {
    return (std::uint32_t{bytes_[at]} << 24) | (std::uint32_t{bytes_[at + 1]} << 16) |
           (std::uint32_t{bytes_[at + 2]} << 8) | bytes_[at + 3];
  }
  std::array<std::uint8_t, 32> bytes_{};
};

inline std::uint64_t load_le64(const std::uint8_t* p) noexcept {
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

inline void store_le64(std::uint8_t* p, std::uint64_t v) noexcept {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// Hasher computes the tweakable hashes of the SHAKE family. Almost every call (F, H and PRF)
// hashes PK.seed || ADRS || at most 2n bytes, which fits one SHAKE256 block, so those calls
// build the padded block straight into the lanes and run one permutation: no sponge
// bookkeeping, and PK.seed is converted to lanes once per signature instead of per call. The
// scratch state holds secret-derived values and is wiped with the hasher.
template <class P>
class Hasher {
 public:
  static constexpr int n = P::n;
  static constexpr int kSeedLanes = n / 8;
  static_assert(n + 32 + 2 * n < static_cast<int>(keccak::Shake256::kRate), "F, H and PRF fit one block");

  Hasher(std::span<const std::uint8_t> pk_seed, std::span<const std::uint8_t> sk_seed) noexcept {
    for (int i = 0; i < kSeedLanes; ++i) seed_lanes_[i] = load_le64(pk_seed.data() + 8 * i);
    std::copy_n(pk_seed.begin(), n, pk_seed_.begin());
    if (!sk_seed.empty()) std::copy_n(sk_seed.begin(), n, sk_seed_.begin());
  }
  Hasher(const Hasher&) = delete;
  Hasher& operator=(const Hasher&) = delete;
  ~Hasher() {
    secure_wipe_object(state_x4_);
    secure_wipe_object(state_);
    secure_wipe_object(sk_seed_);
  }

  // thash writes SHAKE256(PK.seed || adrs || in, n) for in of n or 2n bytes.
  void thash(const Address& adrs, const std::uint8_t* in, int in_len, std::uint8_t* out) noexcept {
    keccak::State& s = state_;
    int lane = 0;
    for (; lane < kSeedLanes; ++lane) s[lane] = seed_lanes_[lane];
    for (int i = 0; i < 4; ++i) s[lane++] = load_le64(adrs.bytes().data() + 8 * i);
    for (int i = 0; i < in_len / 8; ++i) s[lane++] = load_le64(in + 8 * i);
    s[lane++] = 0x1F;  // SHAKE domain bits right after the input, which ends on a lane boundary
    for (; lane < 25; ++lane) s[lane] = 0;
    s[keccak::Shake256::kRate / 8 - 1] ^= 0x80ULL << 56;
    keccak::permute(s);
    for (int i = 0; i < kSeedLanes; ++i) store_le64(out + 8 * i, s[i]);
  }

  // prf writes PRF(PK.seed, SK.seed, adrs).
  void prf(const Address& adrs, std::uint8_t* out) noexcept { thash(adrs, sk_seed_.data(), n, out); }

  // thash_long is T_l: SHAKE256(PK.seed || adrs || in, n) for inputs of several blocks.
  void thash_long(const Address& adrs, std::span<const std::uint8_t> in, std::uint8_t* out) noexcept {
    keccak::Shake256 xof;
    xof.absorb(pk_seed_);
    xof.absorb(adrs.bytes());
    xof.absorb(in);
    xof.squeeze(std::span(out, n));
  }

  // Four independent hashes side by side, for the trees signing and key generation build: one
  // four-way permutation costs about as much as a single one.
  using Addresses = std::array<Address, 4>;
  using Inputs = std::array<const std::uint8_t*, 4>;
  using Outputs = std::array<std::uint8_t*, 4>;

  // thash_x4 is thash on four inputs of in_len bytes each; outputs may alias inputs.
  void thash_x4(const Addresses& adrs, const Inputs& in, int in_len, const Outputs& out) noexcept {
    auto& l = state_x4_.lanes;
    for (int k = 0; k < 4; ++k) {
      int lane = 0;
      for (; lane < kSeedLanes; ++lane) l[4 * lane + k] = seed_lanes_[lane];
      for (int i = 0; i < 4; ++i, ++lane) l[4 * lane + k] = load_le64(adrs[k].bytes().data() + 8 * i);
      for (int i = 0; i < in_len / 8; ++i, ++lane) l[4 * lane + k] = load_le64(in[k] + 8 * i);
      l[4 * lane + k] = 0x1F;
      for (++lane; lane < 25; ++lane) l[4 * lane + k] = 0;
      l[4 * (keccak::Shake256::kRate / 8 - 1) + k] ^= 0x80ULL << 56;
    }
    keccak::permute_x4(state_x4_);
    for (int k = 0; k < 4; ++k) {
      for (int i = 0; i < kSeedLanes; ++i) store_le64(out[k] + 8 * i, l[4 * i + k]);
    }
  }

  void prf_x4(const Addresses& adrs, const Outputs& out) noexcept {
    const std::uint8_t* sk = sk_seed_.data();
    thash_x4(adrs, {sk, sk, sk, sk}, n, out);
  }

  // thash_long_x4 is thash_long on four inputs of Len bytes each.
  template <std::size_t Len>
  void thash_long_x4(const Addresses& adrs, const std::array<std::array<std::uint8_t, Len>, 4>& in,
                     const Outputs& out) noexcept {
    constexpr std::size_t kRate = keccak::Shake256X4::kRate;
    std::array<std::array<std::uint8_t, n + 32 + Len>, 4> message;
    std::array<std::array<std::uint8_t, kRate>, 4> block;
    for (int k = 0; k < 4; ++k) {
      std::copy(pk_seed_.begin(), pk_seed_.end(), message[k].begin());
      std::copy(adrs[k].bytes().begin(), adrs[k].bytes().end(), message[k].begin() + n);
      std::copy(in[k].begin(), in[k].end(), message[k].begin() + n + 32);
    }
    keccak::Shake256X4 xof;
    xof.absorb_once({message[0], message[1], message[2], message[3]});
    xof.squeeze_blocks({block[0], block[1], block[2], block[3]});
    for (int k = 0; k < 4; ++k) std::copy_n(block[k].begin(), n, out[k]);
  }

  [[nodiscard]] std::span<const std::uint8_t, n> pk_seed() const noexcept { return pk_seed_; }

 private:
  keccak::StateX4 state_x4_{};
  keccak::State state_{};
  std::array<std::uint64_t, kSeedLanes> seed_lanes_{};
  std::array<std::uint8_t, n> pk_seed_{};
  std::array<std::uint8_t, n> sk_seed_{};
};

// base_2b splits x into out.size() digits of b bits, most significant first.
template <std::size_t Count>
void base_2b(std::array<std::uint32_t, Count>& out, const std::uint8_t* x, int b) noexcept {
  std::size_t in = 0;
  int bits = 0;
  std::uint64_t total = 0;
  for (auto& digit : out) {
    while (bits < b) {
      total = (total << 8) | x[in++];
      bits += 8;
    }
    bits -= b;
    digit = static_cast<std::uint32_t>((total >> bits) & ((std::uint64_t{1} << b) - 1));
  }
}

// reduce_level replaces the count * 2 nodes at the front of level by their count parents,
// H(left || right) each, four at a time; address(a, p) sets parent p's height and index. A
// parent is written only after its batch's children were read, and never over a child a later
// batch still needs (parent p sits before child 2p).
template <class P, class SetAddress>
void reduce_level(Hasher<P>& hs, typename Hasher<P>::Addresses& adrs, std::uint8_t* level,
                  std::uint32_t count, SetAddress address) noexcept {
  constexpr int n = P::n;
  if (count < 4) {
    for (std::uint32_t p = 0; p < count; ++p) {
      address(adrs[0], p);
      hs.thash(adrs[0], level + 2 * p * n, 2 * n, level + p * n);
    }
    return;
  }
  for (std::uint32_t p = 0; p < count; p += 4) {
    for (std::uint32_t k = 0; k < 4; ++k) address(adrs[k], p + k);
    std::uint8_t* in = level + 2 * p * n;
    std::uint8_t* out = level + p * n;
    hs.thash_x4(adrs, {in, in + 2 * n, in + 4 * n, in + 6 * n}, 2 * n,
                {out, out + n, out + 2 * n, out + 3 * n});
  }
}

// ---------------------------------------------------------------------------------------------
// WOTS+ one-time signatures.

template <class P>
struct Wots {
  using L = Layout<P>;
  static constexpr int n = P::n;
  using Digits = std::array<std::uint32_t, L::len>;

  // chain applies F `steps` times starting at position `start`, in place.
  static void chain(Hasher<P>& hs, std::uint8_t* x, std::uint32_t start, std::uint32_t steps,
                    Address& adrs) noexcept {
    for (std::uint32_t j = start; j < start + steps; ++j) {
      adrs.set_hash(j);
      hs.thash(adrs, x, n, x);
    }
  }

  // digits gives the base-16 message digits followed by the checksum digits.
  static void digits(Digits& out, const std::uint8_t* message) noexcept {
    std::array<std::uint32_t, L::len1> msg;
    base_2b(msg, message, 4);
    std::uint32_t checksum = 0;
    for (int i = 0; i < L::len1; ++i) {
      out[i] = msg[i];
      checksum += L::w - 1 - msg[i];
    }
    checksum <<= 4;  // align the 12 checksum bits to the top of two bytes
    const std::uint8_t bytes[2] = {static_cast<std::uint8_t>(checksum >> 8),
                                   static_cast<std::uint8_t>(checksum)};
    std::array<std::uint32_t, L::len2> tail;
    base_2b(tail, bytes, 4);
    std::copy(tail.begin(), tail.end(), out.begin() + L::len1);
  }

  static Address secret_address(const Address& adrs) noexcept {
    Address sk = adrs;
    sk.set_type_and_clear(kWotsPrf);
    sk.set_key_pair(adrs.key_pair());
    return sk;
  }

  static void compress(Hasher<P>& hs, const Address& adrs,
                       const std::array<std::uint8_t, L::wots_bytes>& ends, std::uint8_t* out) noexcept {
    Address pk = adrs;
    pk.set_type_and_clear(kWotsPk);
    pk.set_key_pair(adrs.key_pair());
    hs.thash_long(pk, ends, out);
  }

  // leaves_x4 computes the WOTS+ public keys of the four key pairs first..first+3 of the tree
  // in tree_adrs (the XMSS leaves), one key pair per lane. When signer is one of them, the
  // chain values at the positions given by digits are its WOTS+ signature, copied to sig.
  static void leaves_x4(Hasher<P>& hs, const Address& tree_adrs, std::uint32_t first, std::uint8_t* out,
                        std::uint32_t signer, const Digits& digits, std::uint8_t* sig) noexcept {
    typename Hasher<P>::Addresses chain_adrs;
    typename Hasher<P>::Addresses sk_adrs;
    typename Hasher<P>::Addresses pk_adrs;
    for (std::uint32_t k = 0; k < 4; ++k) {
      chain_adrs[k] = tree_adrs;
      chain_adrs[k].set_type_and_clear(kWotsHash);
      chain_adrs[k].set_key_pair(first + k);
      sk_adrs[k] = secret_address(chain_adrs[k]);
      pk_adrs[k] = chain_adrs[k];
      pk_adrs[k].set_type_and_clear(kWotsPk);
      pk_adrs[k].set_key_pair(first + k);
    }
    const std::uint32_t lane = signer - first;  // >= 4 (wrapped) when the signer is elsewhere
    std::array<std::array<std::uint8_t, L::wots_bytes>, 4> ends;
    for (int i = 0; i < L::len; ++i) {
      const typename Hasher<P>::Outputs x = {ends[0].data() + i * n, ends[1].data() + i * n,
                                             ends[2].data() + i * n, ends[3].data() + i * n};
      for (int k = 0; k < 4; ++k) {
        sk_adrs[k].set_chain(i);
        chain_adrs[k].set_chain(i);
      }
      hs.prf_x4(sk_adrs, x);
      for (std::uint32_t j = 0;; ++j) {
        if (lane < 4 && digits[i] == j) std::copy_n(x[lane], n, sig + i * n);
        if (j == L::w - 1) break;
        for (int k = 0; k < 4; ++k) chain_adrs[k].set_hash(j);
        hs.thash_x4(chain_adrs, {x[0], x[1], x[2], x[3]}, n, x);
      }
    }
    hs.thash_long_x4(pk_adrs, ends, {out, out + n, out + 2 * n, out + 3 * n});
    secure_wipe_object(ends);
  }

  static void public_key_from_signature(Hasher<P>& hs, const std::uint8_t* sig, const std::uint8_t* message,
                                        Address adrs, std::uint8_t* out) noexcept {
    Digits d;
    digits(d, message);
    std::array<std::uint8_t, L::wots_bytes> ends;
    std::copy_n(sig, L::wots_bytes, ends.begin());
    for (int i = 0; i < L::len; ++i) {
      adrs.set_chain(i);
      chain(hs, ends.data() + i * n, d[i], L::w - 1 - d[i], adrs);
    }
    compress(hs, adrs, ends, out);
  }
};

// ---------------------------------------------------------------------------------------------
// XMSS trees and the hypertree.

template <class P>
struct Xmss {
  using L = Layout<P>;
  static constexpr int n = P::n;

  static constexpr std::uint32_t kLeaves = 1u << L::tree_height;
  static_assert(kLeaves % 4 == 0, "leaves are computed four at a time");

  // tree computes the root of the XMSS tree in adrs (layer and tree set) into root. With a
  // message it also writes the XMSS signature of leaf idx: the WOTS+ signature of message and
  // the authentication path. Every leaf is computed once, four at a time.
  static void tree(Hasher<P>& hs, const Address& adrs, const std::uint8_t* message, std::uint32_t idx,
                   std::uint8_t* sig, std::uint8_t* root) noexcept {
    typename Wots<P>::Digits digits{};
    if (message != nullptr) Wots<P>::digits(digits, message);
    const std::uint32_t signer = message != nullptr ? idx : kLeaves;
    std::array<std::uint8_t, kLeaves * n> level;
    for (std::uint32_t first = 0; first < kLeaves; first += 4)
      Wots<P>::leaves_x4(hs, adrs, first, level.data() + first * n, signer, digits, sig);

    typename Hasher<P>::Addresses node_adrs;
    for (auto& a : node_adrs) {
      a = adrs;
      a.set_type_and_clear(kTree);
    }
    for (int z = 0; z < L::tree_height; ++z) {
      if (message != nullptr)
        std::copy_n(level.data() + ((idx >> z) ^ 1) * n, n, sig + L::wots_bytes + z * n);
      reduce_level(hs, node_adrs, level.data(), kLeaves >> (z + 1), [&](Address& a, std::uint32_t p) {
        a.set_tree_height(z + 1);
        a.set_tree_index(p);
      });
    }
    std::copy_n(level.begin(), n, root);
    // A tree's root is public: a verifier rebuilds it from the signature, and the layer above
    // signs it.
    ct::declassify(root, n);
    secure_wipe_object(level);
  }

  static void root_from_signature(Hasher<P>& hs, std::uint32_t idx, const std::uint8_t* sig,
                                  const std::uint8_t* message, Address& adrs, std::uint8_t* out) noexcept {
    adrs.set_type_and_clear(kWotsHash);
    adrs.set_key_pair(idx);
    std::array<std::uint8_t, 2 * n> pair;
    std::uint8_t* node = out;
    Wots<P>::public_key_from_signature(hs, sig, message, adrs, node);
    adrs.set_type_and_clear(kTree);
    adrs.set_tree_index(idx);
    const std::uint8_t* auth = sig + L::wots_bytes;
    for (int k = 0; k < L::tree_height; ++k) {
      adrs.set_tree_height(k + 1);
      if (((idx >> k) & 1) == 0) {
        adrs.set_tree_index(adrs.tree_index() / 2);
        std::copy_n(node, n, pair.begin());
        std::copy_n(auth + k * n, n, pair.begin() + n);
      } else {
        adrs.set_tree_index((adrs.tree_index() - 1) / 2);
        std::copy_n(auth + k * n, n, pair.begin());
        std::copy_n(node, n, pair.begin() + n);
      }
      hs.thash(adrs, pair.data(), 2 * n, node);
    }
  }
};

template <class P>
void hypertree_sign(Hasher<P>& hs, const std::uint8_t* message, std::uint64_t idx_tree,
                    std::uint32_t idx_leaf, std::uint8_t* out) noexcept {
  using L = Layout<P>;
  std::array<std::uint8_t, P::n> root;
  std::copy_n(message, P::n, root.begin());
  for (int j = 0; j < P::d; ++j) {
    Address adrs;
    adrs.set_layer(j);
    adrs.set_tree(idx_tree);
    // Each layer signs the root of the layer below; the top layer's root is PK.root.
    Xmss<P>::tree(hs, adrs, root.data(), idx_leaf, out, root.data());
    out += L::xmss_bytes;
    idx_leaf = static_cast<std::uint32_t>(idx_tree & ((1u << L::tree_height) - 1));
    idx_tree >>= L::tree_height;
  }
}

template <class P>
bool hypertree_verify(Hasher<P>& hs, const std::uint8_t* message, const std::uint8_t* sig,
                      std::uint64_t idx_tree, std::uint32_t idx_leaf, std::span<const std::uint8_t> pk_root) {
  using L = Layout<P>;
  Address adrs;
  adrs.set_tree(idx_tree);
  std::array<std::uint8_t, P::n> node;
  Xmss<P>::root_from_signature(hs, idx_leaf, sig, message, adrs, node.data());
  for (int j = 1; j < P::d; ++j) {
    idx_leaf = static_cast<std::uint32_t>(idx_tree & ((1u << L::tree_height) - 1));
    idx_tree >>= L::tree_height;
    sig += L::xmss_bytes;
    adrs = Address{};
    adrs.set_layer(j);
    adrs.set_tree(idx_tree);
    Xmss<P>::root_from_signature(hs, idx_leaf, sig, node.data(), adrs, node.data());
  }
  return ct_equal(node, pk_root);
}

// ---------------------------------------------------------------------------------------------
// FORS few-time signatures.

template <class P>
struct Fors {
  using L = Layout<P>;
  static constexpr int n = P::n;
  using Indices = std::array<std::uint32_t, P::k>;

  static constexpr std::uint32_t kLeaves = 1u << P::a;

  // sign writes the FORS signature of indices (per tree: the revealed secret, then the
  // authentication path) and the FORS public key it verifies to. Each tree is computed whole,
  // four leaves or nodes at a time, into level, which holds 2^a nodes of n bytes.
  static void sign(Hasher<P>& hs, const Indices& indices, const Address& adrs, std::uint8_t* out,
                   std::uint8_t* public_key, std::span<std::uint8_t> level) noexcept {
    std::array<std::uint8_t, P::k * n> roots;
    typename Hasher<P>::Addresses sk_adrs;
    typename Hasher<P>::Addresses node_adrs;
    for (int k = 0; k < 4; ++k) {
      sk_adrs[k] = adrs;
      sk_adrs[k].set_type_and_clear(kForsPrf);
      sk_adrs[k].set_key_pair(adrs.key_pair());
      node_adrs[k] = adrs;
    }
    for (std::uint32_t i = 0; i < P::k; ++i) {
      const std::uint32_t base = i << P::a;
      for (std::uint32_t first = 0; first < kLeaves; first += 4) {
        std::uint8_t* x = level.data() + first * n;
        const typename Hasher<P>::Outputs leaves = {x, x + n, x + 2 * n, x + 3 * n};
        for (std::uint32_t k = 0; k < 4; ++k) {
          sk_adrs[k].set_tree_index(base + first + k);
          node_adrs[k].set_tree_height(0);
          node_adrs[k].set_tree_index(base + first + k);
        }
        hs.prf_x4(sk_adrs, leaves);
        const std::uint32_t lane = indices[i] - first;
        if (lane < 4) std::copy_n(leaves[lane], n, out);
        hs.thash_x4(node_adrs, {leaves[0], leaves[1], leaves[2], leaves[3]}, n, leaves);
      }
      out += n;
      for (int z = 0; z < P::a; ++z) {
        std::copy_n(level.data() + ((indices[i] >> z) ^ 1) * n, n, out);
        out += n;
        reduce_level(hs, node_adrs, level.data(), kLeaves >> (z + 1), [&](Address& a, std::uint32_t p) {
          a.set_tree_height(z + 1);
          a.set_tree_index((i << (P::a - z - 1)) + p);
        });
      }
      std::copy_n(level.data(), n, roots.data() + i * n);
    }
    Address pk = adrs;
    pk.set_type_and_clear(kForsRoots);
    pk.set_key_pair(adrs.key_pair());
    hs.thash_long(pk, roots, public_key);
  }

  static void public_key_from_signature(Hasher<P>& hs, const std::uint8_t* sig, const Indices& indices,
                                        Address& adrs, std::uint8_t* out) noexcept {
    std::array<std::uint8_t, P::k * n> roots;
    std::array<std::uint8_t, 2 * n> pair;
    for (std::uint32_t i = 0; i < P::k; ++i) {
      std::uint8_t* node = roots.data() + i * n;
      adrs.set_tree_height(0);
      adrs.set_tree_index((i << P::a) + indices[i]);
      hs.thash(adrs, sig, n, node);
      sig += n;
      for (int j = 0; j < P::a; ++j) {
        adrs.set_tree_height(j + 1);
        if (((indices[i] >> j) & 1) == 0) {
          adrs.set_tree_index(adrs.tree_index() / 2);
          std::copy_n(node, n, pair.begin());
          std::copy_n(sig, n, pair.begin() + n);
        } else {
          adrs.set_tree_index((adrs.tree_index() - 1) / 2);
          std::copy_n(sig, n, pair.begin());
          std::copy_n(node, n, pair.begin() + n);
        }
        hs.thash(adrs, pair.data(), 2 * n, node);
        sig += n;
      }
    }
    Address pk = adrs;
    pk.set_type_and_clear(kForsRoots);
    pk.set_key_pair(adrs.key_pair());
    hs.thash_long(pk, roots, out);
  }
};

// ---------------------------------------------------------------------------------------------
// Top level.

// Digest is H_msg's output split into the FORS message and the hypertree position.
template <class P>
struct Digest {
  typename Fors<P>::Indices indices;
  std::uint64_t idx_tree;
  std::uint32_t idx_leaf;
};

template <class P>
Digest<P> hash_message(std::span<const std::uint8_t> r, std::span<const std::uint8_t> pk_seed,
                       std::span<const std::uint8_t> pk_root, std::span<const std::uint8_t> message) {
  using L = Layout<P>;
  std::array<std::uint8_t, P::m> digest;
  const std::uint8_t representative_prefix[2] = {0x00, 0x00};  // pure signing, empty context
  keccak::Shake256 xof;
  xof.absorb(r);
  xof.absorb(pk_seed);
  xof.absorb(pk_root);
  xof.absorb(representative_prefix);
  xof.absorb(message);
  xof.squeeze(digest);

  Digest<P> out{};
  base_2b(out.indices, digest.data(), P::a);
  std::uint64_t tree = 0;
  for (std::size_t i = 0; i < L::tree_index_bytes; ++i) tree = (tree << 8) | digest[L::md_bytes + i];
  std::uint32_t leaf = 0;
  for (std::size_t i = 0; i < L::leaf_index_bytes; ++i)
    leaf = (leaf << 8) | digest[L::md_bytes + L::tree_index_bytes + i];
  constexpr int tree_bits = P::h - L::tree_height;
  out.idx_tree = tree_bits == 64 ? tree : tree & ((std::uint64_t{1} << (tree_bits % 64)) - 1);
  out.idx_leaf = leaf & ((1u << L::tree_height) - 1);
  return out;
}

template <class P>
void keygen_impl(std::span<const std::uint8_t> seed, std::span<std::uint8_t> secret_key,
                 std::span<std::uint8_t> public_key) {
  constexpr int n = P::n;
  const auto sk_seed = seed.first(n);
  const auto pk_seed = seed.subspan(2 * n, n);
  Hasher<P> hs(pk_seed, sk_seed);
  Address adrs;
  adrs.set_layer(P::d - 1);
  std::array<std::uint8_t, n> root;
  Xmss<P>::tree(hs, adrs, nullptr, 0, nullptr, root.data());
  std::copy_n(seed.begin(), 3 * n, secret_key.begin());
  std::copy(root.begin(), root.end(), secret_key.begin() + 3 * n);
  std::copy(pk_seed.begin(), pk_seed.end(), public_key.begin());
  std::copy(root.begin(), root.end(), public_key.begin() + n);
}

template <class P>
void sign_impl(std::span<const std::uint8_t> secret_key, std::span<const std::uint8_t> message,
               std::span<std::uint8_t> signature) {
  using L = Layout<P>;
  constexpr int n = P::n;
  const auto sk_seed = secret_key.first(n);
  const auto sk_prf = secret_key.subspan(n, n);
  const auto pk_seed = secret_key.subspan(2 * n, n);
  const auto pk_root = secret_key.subspan(3 * n, n);
  std::uint8_t* out = signature.data();

  // R = PRF_msg(SK.prf, opt_rand, M') with opt_rand = PK.seed: the deterministic variant.
  {
    const std::uint8_t representative_prefix[2] = {0x00, 0x00};
    keccak::Shake256 xof;
    xof.absorb(sk_prf);
    xof.absorb(pk_seed);
    xof.absorb(representative_prefix);
    xof.absorb(message);
    xof.squeeze(std::span(out, n));
  }
  // R opens the signature, so the digest and every index drawn from it are public.
  ct::declassify(out, n);
  const Digest<P> digest = hash_message<P>(std::span(out, n), pk_seed, pk_root, message);
  out += n;

  Hasher<P> hs(pk_seed, sk_seed);
  Address adrs;
  adrs.set_tree(digest.idx_tree);
  adrs.set_type_and_clear(kForsTree);
  adrs.set_key_pair(digest.idx_leaf);
  std::array<std::uint8_t, n> fors_pk;
  {
    std::vector<std::uint8_t> level(Fors<P>::kLeaves * n);
    Fors<P>::sign(hs, digest.indices, adrs, out, fors_pk.data(), level);
    secure_wipe(level);
  }
  // The FORS public key is what the hypertree signs; a verifier rebuilds it from the signature.
  ct::declassify(std::span(fors_pk));
  out += L::fors_bytes;
  hypertree_sign<P>(hs, fors_pk.data(), digest.idx_tree, digest.idx_leaf, out);
}

template <class P>
bool verify_impl(std::span<const std::uint8_t> public_key, std::span<const std::uint8_t> message,
                 std::span<const std::uint8_t> signature) {
  using L = Layout<P>;
  constexpr int n = P::n;
  const auto pk_seed = public_key.first(n);
  const auto pk_root = public_key.subspan(n, n);
  const Digest<P> digest = hash_message<P>(signature.first(n), pk_seed, pk_root, message);

  Hasher<P> hs(pk_seed, {});
  Address adrs;
  adrs.set_tree(digest.idx_tree);
  adrs.set_type_and_clear(kForsTree);
  adrs.set_key_pair(digest.idx_leaf);
  std::array<std::uint8_t, n> fors_pk;
  Fors<P>::public_key_from_signature(hs, signature.data() + n, digest.indices, adrs, fors_pk.data());
  return hypertree_verify<P>(hs, fors_pk.data(), signature.data() + n + L::fors_bytes, digest.idx_tree,
                             digest.idx_leaf, pk_root);
}

}  // namespace

void keygen(ParameterSet set, std::span<const std::uint8_t> seed, std::span<std::uint8_t> secret_key,
            std::span<std::uint8_t> public_key) {
  const Sizes s = sizes(set);
  assert(seed.size() == s.seed && secret_key.size() == s.secret_key && public_key.size() == s.public_key);
  (void)s;
  switch (set) {
    case ParameterSet::Shake128f: return keygen_impl<Params128f>(seed, secret_key, public_key);
    case ParameterSet::Shake256s: return keygen_impl<Params256s>(seed, secret_key, public_key);
  }
}

void sign(ParameterSet set, std::span<const std::uint8_t> secret_key, std::span<const std::uint8_t> message,
          std::span<std::uint8_t> signature) {
  const Sizes s = sizes(set);
  assert(secret_key.size() == s.secret_key && signature.size() == s.signature);
  (void)s;
  switch (set) {
    case ParameterSet::Shake128f: return sign_impl<Params128f>(secret_key, message, signature);
    case ParameterSet::Shake256s: return sign_impl<Params256s>(secret_key, message, signature);
  }
}

bool verify(ParameterSet set, std::span<const std::uint8_t> public_key, std::span<const std::uint8_t> message,
            std::span<const std::uint8_t> signature) {
  const Sizes s = sizes(set);
  assert(public_key.size() == s.public_key && signature.size() == s.signature);
  (void)s;
  switch (set) {
    case ParameterSet::Shake128f: return verify_impl<Params128f>(public_key, message, signature);
    case ParameterSet::Shake256s: return verify_impl<Params256s>(public_key, message, signature);
  }
  return false;
}

}  // namespace velantra_pqc::slhdsa
