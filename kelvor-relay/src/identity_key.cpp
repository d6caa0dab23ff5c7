#include "kelvor_relay/identity_key.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace kelvor_relay {
namespace {

using velantra_pqc::ByteView;
using velantra_pqc::SignAlgorithm;

// Falcon-512 key sizes. decode_identity_key accepts no other lengths, so a different algorithm
// would need its own sizes here.
constexpr std::size_t kPublicKeyBytes = 897;
constexpr std::size_t kSecretKeyBytes = 1281;
// Larger than any file this module writes; a bigger one is not a key file.
constexpr std::size_t kMaxFileBytes = 4096;

std::string failure(const std::string& path, std::string_view what) {
  return "identity key " + path + ": " + std::string(what);
}

// Call this straight after the failed call, before anything else can change errno. In the returns
// below, the text is built before the local Fd is destroyed, so the close in its destructor cannot
// alter the message.
std::string errno_text() {
  return std::strerror(errno);
}

// Fd closes its descriptor when it goes.
class Fd {
 public:
  explicit Fd(int fd) noexcept : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  [[nodiscard]] int get() const noexcept { return fd_; }
  // release closes now and says whether that worked (a failed close can lose written data).
  bool release() noexcept {
    // The member becomes -1 before the close, so the destructor does not close the same number
    // again; by then another thread could have been given it.
    const int fd = std::exchange(fd_, -1);
    return ::close(fd) == 0;
  }

 private:
  int fd_;
};

// Writes value high byte first and moves at past it: 897 (0x0381) becomes 3, 129 and 1281 (0x0501)
// becomes 5, 1. Bits above the lowest 16 would be lost.
void put_u16_be(velantra_pqc::SecretBytes& out, std::size_t& at, std::size_t value) {
  out.data()[at++] = static_cast<std::uint8_t>(value >> 8);
  out.data()[at++] = static_cast<std::uint8_t>(value);
}

}  // namespace

velantra_pqc::SecretBytes encode_identity_key(const velantra_pqc::SignKeypair& key) {
  const ByteView public_key = key.public_key.bytes;
  const ByteView secret_key = key.secret_key.bytes();
  // The size has to be exact, because the copies below write through a raw pointer without a
  // bounds check. For Falcon-512 it is the magic plus 2 + 897 + 2 + 1281 = 2182 bytes.
  velantra_pqc::SecretBytes out(kIdentityKeyMagic.size() + 2 + public_key.size() + 2 + secret_key.size());
  std::size_t at = 0;
  std::copy(kIdentityKeyMagic.begin(), kIdentityKeyMagic.end(), out.data());
  at += kIdentityKeyMagic.size();
  put_u16_be(out, at, public_key.size());
  std::copy(public_key.begin(), public_key.end(), out.data() + at);
  at += public_key.size();
  put_u16_be(out, at, secret_key.size());
  std::copy(secret_key.begin(), secret_key.end(), out.data() + at);
  return out;
}

// Checks the layout only: magic, two fields of the expected lengths and nothing after them.
// Whether the keys form a pair is left to load_identity_key.
std::expected<velantra_pqc::SignKeypair, std::string> decode_identity_key(ByteView bytes) {
  const ByteView magic(reinterpret_cast<const std::uint8_t*>(kIdentityKeyMagic.data()),
                       kIdentityKeyMagic.size());
  if (bytes.size() < magic.size() || !std::equal(magic.begin(), magic.end(), bytes.begin())) {
    return std::unexpected(std::string("not a relay identity key file"));
  }
  bytes = bytes.subspan(magic.size());
  // Takes one length-prefixed field off the front of bytes and moves bytes past it, so the calls
  // must follow the file's order. On failure bytes stays where it was.
  const auto take = [&](std::size_t expected) -> std::optional<ByteView> {
    if (bytes.size() < 2) return std::nullopt;
    const std::size_t length = std::size_t{bytes[0]} << 8 | bytes[1];
    if (length != expected || bytes.size() - 2 < length) return std::nullopt;
    const ByteView field = bytes.subspan(2, length);
    bytes = bytes.subspan(2 + length);
    return field;
  };
  const auto public_key = take(kPublicKeyBytes);
  if (!public_key) return std::unexpected(std::string("public key missing or not 897 bytes"));
  const auto secret_key = take(kSecretKeyBytes);
  if (!secret_key) return std::unexpected(std::string("private key missing or not 1281 bytes"));
  if (!bytes.empty()) return std::unexpected(std::string("unexpected bytes after the private key"));
  return velantra_pqc::SignKeypair{
      velantra_pqc::SignPublicKey{velantra_pqc::Bytes(public_key->begin(), public_key->end()),
                                  SignAlgorithm::Falcon512},
      velantra_pqc::SignSecretKey(*secret_key, SignAlgorithm::Falcon512)};
}

std::expected<tarn::core::RelayFingerprint, std::string> create_identity_key(const std::string& path) {
  auto key = velantra_pqc::sign::keypair(SignAlgorithm::Falcon512);
  if (!key) return std::unexpected(failure(path, "key generation failed: " + key.error().display()));
  const velantra_pqc::SecretBytes encoded = encode_identity_key(*key);
  // O_EXCL: an existing key is never overwritten, and no link is followed to elsewhere.
  Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (fd.get() < 0) return std::unexpected(failure(path, "cannot create: " + errno_text()));
  // The umask may only take bits away; the mode is set outright in case it did more.
  if (::fchmod(fd.get(), 0600) != 0)
    return std::unexpected(failure(path, "cannot set mode 0600: " + errno_text()));
  // write may accept only part of the buffer, so the loop goes on from written until all of it is
  // out; a call interrupted by a signal is simply repeated.
  std::size_t written = 0;
  while (written < encoded.size()) {
    const ssize_t n = ::write(fd.get(), encoded.data() + written, encoded.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::unexpected(failure(path, "cannot write: " + errno_text()));
    written += static_cast<std::size_t>(n);
  }
  // fsync has to come before the close, while the descriptor is still open. The fingerprint is
  // returned only once both have succeeded.
  if (::fsync(fd.get()) != 0 || !fd.release()) {
    return std::unexpected(failure(path, "cannot write: " + errno_text()));
  }
  return tarn::core::relay_fingerprint(key->public_key.bytes);
}

std::expected<std::shared_ptr<const velantra_pqc::SignKeypair>, std::string> load_identity_key(
    const std::string& path) {
  // O_NONBLOCK: opening a FIFO (or a device) put where the key should be must not hang the
  // relay's start; it is refused below as not a regular file. Reads of a regular file ignore
  // the flag.
  Fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (fd.get() < 0) return std::unexpected(failure(path, "cannot open: " + errno_text()));
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) return std::unexpected(failure(path, "cannot read: " + errno_text()));
  if (!S_ISREG(info.st_mode)) return std::unexpected(failure(path, "not a regular file"));
  // Checked on the open file, so the file read is the file checked.
  if ((info.st_mode & (S_IRGRP | S_IROTH)) != 0) {
    return std::unexpected(failure(path, "readable by group or others; make it private (chmod 600)"));
  }
  // Whoever may write the file may put a key of their own choosing in it.
  if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return std::unexpected(failure(path, "writable by group or others; make it private (chmod 600)"));
  }
  if (info.st_size < 0 || static_cast<std::size_t>(info.st_size) > kMaxFileBytes) {
    return std::unexpected(failure(path, "not a relay identity key file"));
  }
  velantra_pqc::SecretBytes bytes(static_cast<std::size_t>(info.st_size));
  std::size_t got = 0;
  while (got < bytes.size()) {
    const ssize_t n = ::read(fd.get(), bytes.data() + got, bytes.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(failure(path, "cannot read: " + errno_text()));
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  auto key = decode_identity_key(bytes.view().first(got));
  if (!key) return std::unexpected(failure(path, key.error()));
  // A private key that does not match its public key would make every proof fail at the
  // clients; better to refuse to start.
  static constexpr std::string_view kProbe = "kelvor-relay identity key check";
  const ByteView probe(reinterpret_cast<const std::uint8_t*>(kProbe.data()), kProbe.size());
  auto signature = velantra_pqc::sign::sign(key->secret_key, probe);
  if (!signature)
    return std::unexpected(failure(path, "private key unusable: " + signature.error().display()));
  auto verified = velantra_pqc::sign::verify(key->public_key, probe, *signature);
  if (!verified || !*verified)
    return std::unexpected(failure(path, "private key does not match the public key"));
  return std::make_shared<const velantra_pqc::SignKeypair>(std::move(*key));
}

}  // namespace kelvor_relay
