// The relay's identity key file: made private, read back only while private, and refused
// whenever its bytes are not a matching key pair.

#include "kelvor_relay/identity_key.hpp"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "test_support.hpp"

namespace kelvor_relay {
namespace {

using testing::TempDir;

// Reads through stream buffer iterators, so no byte is skipped as white space. A file that cannot
// be opened gives no bytes instead of an error.
velantra_pqc::Bytes read_all(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return velantra_pqc::Bytes(std::istreambuf_iterator<char>(in), {});
}

// The inner scope closes the stream, and so flushes it, before the mode changes. Setting the mode
// last lets a row such as 0400 be written at all, and chmod, unlike the mode given at creation, is
// not narrowed by the umask.
void write_all(const std::string& path, velantra_pqc::ByteView bytes, mode_t mode) {
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  }
  ASSERT_EQ(::chmod(path.c_str(), mode), 0);
}

TEST(IdentityKey, created_private_and_read_back_with_its_fingerprint) {
  TempDir dir;
  const std::string path = dir.file("relay.key");
  const auto fingerprint = create_identity_key(path);
  ASSERT_TRUE(fingerprint.has_value()) << fingerprint.error();
  struct stat info {};
  ASSERT_EQ(::stat(path.c_str(), &info), 0);
  // The mask drops the file type bits that st_mode also carries, leaving the nine permission bits.
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  const auto key = load_identity_key(path);
  ASSERT_TRUE(key.has_value()) << key.error();
  EXPECT_EQ((*key)->public_key.bytes.size(), 897u);
  // Recomputed from the public key that was read back, so the fingerprint handed out at creation
  // is tied to what the file really holds.
  EXPECT_EQ(tarn::core::relay_fingerprint((*key)->public_key.bytes), *fingerprint);

  // Never over an existing key: the old one would be lost, and every pin with it.
  const auto again = create_identity_key(path);
  ASSERT_FALSE(again.has_value());
  EXPECT_NE(again.error().find("cannot create"), std::string::npos) << again.error();
  // Loading once more shows that the refused creation neither emptied nor replaced the file.
  EXPECT_EQ(load_identity_key(path).value()->public_key.bytes, (*key)->public_key.bytes);
}

TEST(IdentityKey, refused_when_others_may_read_or_write_it) {
  TempDir dir;
  const std::string made = dir.file("made.key");
  ASSERT_TRUE(create_identity_key(made).has_value());
  // The bytes of one good key serve every row, so that the mode is the only thing that can decide
  // the outcome.
  const velantra_pqc::Bytes bytes = read_all(made);
  // No row sets both a read and a write bit for others, except by way of the owner, so each
  // expected message has one possible cause. The 0700 row shows that the owner's own bits are not
  // held against the file.
  const struct {
    const char* name;
    mode_t mode;
    const char* refusal;  // nothing: accepted
  } rows[] = {
      {"owner only", 0600, nullptr},
      {"owner read only", 0400, nullptr},
      {"owner may run it", 0700, nullptr},
      {"group may write", 0620, "writable by group or others"},
      {"others may write", 0602, "writable by group or others"},
      {"group may read", 0640, "readable by group or others"},
      {"others may read", 0604, "readable by group or others"},
      {"everyone may read", 0644, "readable by group or others"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // The name is the mode in decimal, 0600 giving "384". Each row thus gets a file of its own,
    // and none has to reopen one that an earlier row left read-only.
    const std::string path = dir.file(std::to_string(row.mode));
    write_all(path, bytes, row.mode);
    const auto key = load_identity_key(path);
    EXPECT_EQ(key.has_value(), row.refusal == nullptr);
    if (row.refusal != nullptr) {
      ASSERT_FALSE(key.has_value());
      EXPECT_NE(key.error().find(row.refusal), std::string::npos) << key.error();
    }
  }
}

TEST(IdentityKey, refuses_files_that_are_not_a_matching_key_pair) {
  TempDir dir;
  ASSERT_TRUE(create_identity_key(dir.file("a.key")).has_value());
  ASSERT_TRUE(create_identity_key(dir.file("b.key")).has_value());
  const velantra_pqc::Bytes a = read_all(dir.file("a.key"));
  const velantra_pqc::Bytes b = read_all(dir.file("b.key"));
  // The offsets below rest on the file's layout: the magic, two bytes of public key length, 897
  // bytes of public key, then the private key up to the end.
  const std::size_t magic = kIdentityKeyMagic.size();
  // a's public key with b's private key.
  velantra_pqc::Bytes mixed(a.begin(), a.begin() + static_cast<std::ptrdiff_t>(magic + 2 + 897));
  mixed.insert(mixed.end(), b.begin() + static_cast<std::ptrdiff_t>(magic + 2 + 897), b.end());
  velantra_pqc::Bytes wrong_magic = a;
  // One changed bit in the first byte; the rest stays a good key, so only the check of the magic
  // can refuse it.
  wrong_magic[0] ^= 0x20;
  velantra_pqc::Bytes trailing = a;
  trailing.push_back(0);
  const velantra_pqc::Bytes cut(a.begin(), a.end() - 1);
  velantra_pqc::Bytes wrong_length = a;
  // Changes the second of the two length bytes, so the length no longer reads 897 though the key
  // bytes are all there.
  wrong_length[magic + 1] ^= 0x01;

  const struct {
    const char* name;
    velantra_pqc::Bytes bytes;
    std::string error_part;
  } rows[] = {
      {"halves of two key pairs", mixed, "does not match"},
      {"another magic line", wrong_magic, "not a relay identity key file"},
      {"a byte after the private key", trailing, "unexpected bytes"},
      {"cut short", cut, "private key missing"},
      {"public key length not 897", wrong_length, "public key missing"},
      {"empty", {}, "not a relay identity key file"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string path = dir.file("bad.key");
    std::filesystem::remove(path);
    // Mode 0600 keeps the permission check out of the way, so the refusal has to come from the
    // bytes.
    write_all(path, row.bytes, 0600);
    const auto key = load_identity_key(path);
    ASSERT_FALSE(key.has_value());
    EXPECT_NE(key.error().find(row.error_part), std::string::npos) << key.error();
  }

  // A link is not followed: the file checked must be the file read.
  const std::string link = dir.file("link.key");
  // The target is a good key with good permissions, which leaves the link itself as the only
  // ground for refusal.
  ASSERT_EQ(::symlink(dir.file("a.key").c_str(), link.c_str()), 0);
  EXPECT_FALSE(load_identity_key(link).has_value());
  EXPECT_FALSE(load_identity_key(dir.file("missing.key")).has_value());
  // A FIFO with no writer would block an ordinary open for ever; it is refused at once.
  const std::string fifo = dir.file("fifo.key");
  // Made 0600 as well, so the type of the file is what gets it refused and not its mode.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const auto from_fifo = load_identity_key(fifo);
  ASSERT_FALSE(from_fifo.has_value());
  EXPECT_NE(from_fifo.error().find("not a regular file"), std::string::npos) << from_fifo.error();
}

}  // namespace
}  // namespace kelvor_relay
