#include "slhdsa.hpp"

#include <algorithm>
#include <array>
#include <cassert>
#include <memory>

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

  [[nodiscard]] std::span<const std::uint8_t, n> pk_seed() const noexcept { return pk_seed_; }

 private:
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

  // public_key computes the WOTS+ public key for the key pair in adrs.
  static void public_key(Hasher<P>& hs, Address adrs, std::uint8_t* out) noexcept {
    std::array<std::uint8_t, L::wots_bytes> ends;
    Address sk = secret_address(adrs);
    for (int i = 0; i < L::len; ++i) {
      sk.set_chain(i);
      hs.prf(sk, ends.data() + i * n);
      adrs.set_chain(i);
      chain(hs, ends.data() + i * n, 0, L::w - 1, adrs);
    }
    compress(hs, adrs, ends, out);
  }

  static void sign(Hasher<P>& hs, const std::uint8_t* message, Address adrs, std::uint8_t* out) noexcept {
    Digits d;
    digits(d, message);
    Address sk = secret_address(adrs);
    for (int i = 0; i < L::len; ++i) {
      sk.set_chain(i);
      hs.prf(sk, out + i * n);
      adrs.set_chain(i);
      chain(hs, out + i * n, 0, d[i], adrs);
    }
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

  // node computes the node at height z and index i of the tree in adrs.
  static void node(Hasher<P>& hs, std::uint32_t i, int z, Address& adrs, std::uint8_t* out) noexcept {
    if (z == 0) {
      adrs.set_type_and_clear(kWotsHash);
      adrs.set_key_pair(i);
      Wots<P>::public_key(hs, adrs, out);
      return;
    }
    std::array<std::uint8_t, 2 * n> children;
    node(hs, 2 * i, z - 1, adrs, children.data());
    node(hs, 2 * i + 1, z - 1, adrs, children.data() + n);
    adrs.set_type_and_clear(kTree);
    adrs.set_tree_height(z);
    adrs.set_tree_index(i);
    hs.thash(adrs, children.data(), 2 * n, out);
  }

  static void sign(Hasher<P>& hs, const std::uint8_t* message, std::uint32_t idx, Address& adrs,
                   std::uint8_t* out) noexcept {
    std::uint8_t* auth = out + L::wots_bytes;
    for (int j = 0; j < L::tree_height; ++j) node(hs, (idx >> j) ^ 1, j, adrs, auth + j * n);
    adrs.set_type_and_clear(kWotsHash);
    adrs.set_key_pair(idx);
    Wots<P>::sign(hs, message, adrs, out);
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
                    std::uint32_t idx_leaf, std::uint8_t* out) {
  using L = Layout<P>;
  Address adrs;
  adrs.set_tree(idx_tree);
  std::array<std::uint8_t, P::n> root;
  Xmss<P>::sign(hs, message, idx_leaf, adrs, out);
  Xmss<P>::root_from_signature(hs, idx_leaf, out, message, adrs, root.data());
  for (int j = 1; j < P::d; ++j) {
    idx_leaf = static_cast<std::uint32_t>(idx_tree & ((1u << L::tree_height) - 1));
    idx_tree >>= L::tree_height;
    out += L::xmss_bytes;
    adrs = Address{};
    adrs.set_layer(j);
    adrs.set_tree(idx_tree);
    Xmss<P>::sign(hs, root.data(), idx_leaf, adrs, out);
    // The top layer's root is PK.root, which the caller already has.
    if (j < P::d - 1) Xmss<P>::root_from_signature(hs, idx_leaf, out, root.data(), adrs, root.data());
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

  static void secret(Hasher<P>& hs, const Address& adrs, std::uint32_t idx, std::uint8_t* out) noexcept {
    Address sk = adrs;
    sk.set_type_and_clear(kForsPrf);
    sk.set_key_pair(adrs.key_pair());
    sk.set_tree_index(idx);
    hs.prf(sk, out);
  }

  static void node(Hasher<P>& hs, std::uint32_t i, int z, Address& adrs, std::uint8_t* out) noexcept {
    if (z == 0) {
      std::array<std::uint8_t, n> sk;
      secret(hs, adrs, i, sk.data());
      adrs.set_tree_height(0);
      adrs.set_tree_index(i);
      hs.thash(adrs, sk.data(), n, out);
      secure_wipe(sk);
      return;
    }
    std::array<std::uint8_t, 2 * n> children;
    node(hs, 2 * i, z - 1, adrs, children.data());
    node(hs, 2 * i + 1, z - 1, adrs, children.data() + n);
    adrs.set_tree_height(z);
    adrs.set_tree_index(i);
    hs.thash(adrs, children.data(), 2 * n, out);
  }

  static void sign(Hasher<P>& hs, const Indices& indices, Address& adrs, std::uint8_t* out) noexcept {
    for (std::uint32_t i = 0; i < P::k; ++i) {
      secret(hs, adrs, (i << P::a) + indices[i], out);
      out += n;
      for (int j = 0; j < P::a; ++j) {
        const std::uint32_t s = (indices[i] >> j) ^ 1;
        node(hs, (i << (P::a - j)) + s, j, adrs, out);
        out += n;
      }
    }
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
  Xmss<P>::node(hs, 0, Layout<P>::tree_height, adrs, root.data());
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
  const Digest<P> digest = hash_message<P>(std::span(out, n), pk_seed, pk_root, message);
  out += n;

  Hasher<P> hs(pk_seed, sk_seed);
  Address adrs;
  adrs.set_tree(digest.idx_tree);
  adrs.set_type_and_clear(kForsTree);
  adrs.set_key_pair(digest.idx_leaf);
  Fors<P>::sign(hs, digest.indices, adrs, out);
  std::array<std::uint8_t, n> fors_pk;
  Fors<P>::public_key_from_signature(hs, out, digest.indices, adrs, fors_pk.data());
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
