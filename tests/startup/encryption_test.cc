/*
 * Tests the stored form of a password: URL-safe Base64 of a 16-byte counter block followed by the
 * text in AES-256 counter mode, keyed with the SHA-256 of the key characters. The format is
 * checked against values made with the openssl command line, against ReferenceCtr, and by round
 * trips. The remaining tests cover refusals on both sides and the rules ReadPasswordKey applies to
 * a key file.
 */
#include "startup/encryption.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <array>
#include <memory>

#include "core/base64.h"
#include "fakes/temp_dir/temp_dir.h"
#include "startup/password_key.h"

namespace quillmark::startup {
namespace {

// Used as 32 characters, not as the 16 bytes its hexadecimal digits would spell.
constexpr std::string_view kKey = "00112233445566778899aabbccddeeff";

// Counter mode written out block by block with AES-256-ECB, the counter block
// incremented as one 128-bit big-endian number.
std::string ReferenceCtr(std::string_view data, std::string_view key, std::string counter) {
  unsigned char aes_key[SHA256_DIGEST_LENGTH];
  // Hashing turns the key text into the 32 bytes that AES-256 needs.
  SHA256(reinterpret_cast<const unsigned char*>(key.data()), key.size(), aes_key);
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
  EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_ecb(), nullptr, aes_key, nullptr);
  // Each call below encrypts exactly one full block, so output equals input in size and no padding
  // is wanted.
  EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
  std::string out;
  for (std::size_t offset = 0; offset < data.size(); offset += 16) {
    unsigned char stream[16];
    int n = 0;
    EVP_EncryptUpdate(ctx.get(), stream, &n, reinterpret_cast<const unsigned char*>(counter.data()), 16);
    // The last block may be short: 100 bytes take six full blocks and then only 4 bytes of the
    // seventh key stream block. Counter mode therefore keeps the length of the text.
    for (std::size_t i = offset; i < std::min(offset + 16, data.size()); ++i) {
      out += static_cast<char>(data[i] ^ static_cast<char>(stream[i - offset]));
    }
    // Adds one from the last byte towards the first and stops at the first byte that does not wrap
    // to 0. A trailing ff becomes 00 and carries into the byte before it.
    for (int i = 15; i >= 0; --i) {
      if (++counter[static_cast<std::size_t>(i)] != 0) break;
    }
  }
  return out;
}

TEST(EncryptionTest, DecryptsKnownValues) {
  // The lengths show the format: "P@ssw0rd!" has 9 bytes and its stored form decodes to 16 + 9 =
  // 25. The 40-character password needs three key stream blocks, so the counter is incremented
  // twice.
  struct Case {
    std::string name, stored, want;
  } cases[] = {
      // Made with the openssl command line: key = SHA-256 of the 32 key characters.
      {"one block", "AAXJHhBBTgyDSWcUGS6IDxtES458kEjVRQ==", "P@ssw0rd!"},
      {"counter carries past 64 bits", "AAAAAAAAAP___________ybhox-u5gr3NZXTYu7gOh65kl8Lxiz58YB4lMCeGs7yp-iuDM4F7zw=",
       "abcdefghijklmnopqrstuvwxyz0123456789ABCD"},
      {"only a counter block", "AAXJHhBBTgyDSWcUGS6IDw==", ""},
  };
  for (const auto& c : cases) {
    auto password = DecryptPassword(c.stored, kKey);
    ASSERT_TRUE(password) << c.name << ": " << password.error().Text();
    EXPECT_EQ(*password, c.want) << c.name;
  }
}

TEST(EncryptionTest, MatchesCounterModeWrittenOut) {
  // The lower eight bytes reach their maximum at the second block, so the third block must carry
  // into the upper half. A counter of only 64 bits would differ from there on. The explicit length
  // is needed because the literal starts with zero bytes.
  const std::string counter("\x00\x00\x00\x00\x00\x00\x00\x00\xff\xff\xff\xff\xff\xff\xff\xfe", 16);
  std::string plain;
  // Stays within '!' to 'z', since EncryptPassword refuses control characters.
  for (int i = 0; i < 100; ++i) plain += static_cast<char>('!' + i % 90);
  auto stored = EncryptPassword(plain, kKey, counter);
  ASSERT_TRUE(stored);
  auto raw = core::Base64Decode(*stored, core::Base64Alphabet::kUrlSafe);
  ASSERT_TRUE(raw);
  EXPECT_EQ(raw->substr(0, 16), counter);
  EXPECT_EQ(raw->substr(16), ReferenceCtr(plain, kKey, counter));
}

TEST(EncryptionTest, RoundTripsWithAFreshCounterEachTime) {
  for (const std::string& password : {std::string(), std::string("x"), std::string("pässwörd with blanks"),
                                     std::string(1000, 'q')}) {
    // Without a counter argument each call must pick a new one. Reusing a counter under the same
    // key would repeat the key stream and reveal how two passwords differ.
    auto first = EncryptPassword(password, kKey);
    auto second = EncryptPassword(password, kKey);
    ASSERT_TRUE(first && second);
    EXPECT_NE(*first, *second) << "counter block reused";
    EXPECT_EQ(first->find_first_of("+/"), std::string::npos) << *first;
    EXPECT_EQ(*DecryptPassword(*first, kKey), password);
    EXPECT_EQ(*DecryptPassword(*second, kKey), password);
    // Decryption under a wrong key still returns bytes, only different ones. Short passwords are
    // left out because they could match by chance, and an empty one would match under any key.
    if (password.size() > 4) {
      EXPECT_NE(*DecryptPassword(*first, "ffeeddccbbaa99887766554433221100"), password);
    }
  }
}

TEST(EncryptionTest, RefusesWhatIsNotAStoredPassword) {
  // Positions count from 0, so the foreign character after 27 valid ones is byte 27. Without
  // padding the text has 34 characters, and the error points to 32, where the incomplete last
  // group of four begins.
  struct Case {
    std::string name, stored, want;
  } cases[] = {
      {"fifteen bytes", "AAXJHhBBTgyDSWcUGS6I", "cryptoPassword too short. It decodes to 15 bytes but the minimum length is 16"},
      {"empty", "", "cryptoPassword too short. It decodes to 0 bytes but the minimum length is 16"},
      {"standard alphabet plus", "AAXJHhBBTgyDSWcUGS6IDxtES45+kEjVRQ==", "illegal base64 data at input byte 27"},
      {"standard alphabet slash", "AAXJHhBBTgyDSWcUGS6IDxtES45/kEjVRQ==", "illegal base64 data at input byte 27"},
      {"padding missing", "AAXJHhBBTgyDSWcUGS6IDxtES458kEjVRQ", "illegal base64 data at input byte 32"},
  };
  for (const auto& c : cases) {
    auto password = DecryptPassword(c.stored, kKey);
    ASSERT_FALSE(password) << c.name;
    EXPECT_EQ(password.error().Text(), c.want) << c.name;
  }
  // The counter block has to be 16 bytes; five are refused.
  EXPECT_FALSE(EncryptPassword("x", kKey, "short"));
}

TEST(EncryptionTest, EncryptRefusesWhatTheAgentWouldRefuseAfterDecryption) {
  // The explicit length keeps the leading zero byte, which would otherwise end the string at once.
  // The four values cover a zero byte, a line break, a byte that UTF-8 never uses, and the DEL
  // character.
  for (const std::string& password : {std::string("\0binary", 7), std::string("line\nbreak"), std::string("bad \xff byte"),
                                      std::string("del\x7f")}) {
    auto stored = EncryptPassword(password, kKey);
    ASSERT_FALSE(stored) << password;
    EXPECT_EQ(stored.error().Text(),
              "the password is not text (control characters or invalid UTF-8); the agent would refuse it");
    EXPECT_FALSE(IsPasswordText(password));
  }
  EXPECT_TRUE(IsPasswordText("pässwörd with blanks"));
}

TEST(PasswordKeyTest, ReadsAnOwnerOnlyKeyFile) {
  fakes::TempDir dir;
  // Blanks in front and a Windows line ending behind are trimmed. Mode 0400 shows that the owner
  // needs no write permission.
  auto key = ReadPasswordKey(dir.Write("setup.key", "  " + std::string(kKey) + "\r\n", 0400));
  ASSERT_TRUE(key) << key.error().Text();
  EXPECT_EQ(*key, kKey);
}

TEST(PasswordKeyTest, RefusesBadKeyFilesWithoutShowingTheKey) {
  fakes::TempDir dir;
  const std::string prefix = "failed to read the setup password key: ";
  const std::string malformed = ": setup password key must be 32 lower-case hexadecimal characters";
  // The first four rows hold a valid key, so only the mode can cause the refusal; the others have
  // mode 0600, so only the content can. In "two lines" the inner line break is not at an end and
  // is therefore not trimmed away.
  struct Case {
    std::string name, content;
    mode_t mode;
    std::string want;
  } cases[] = {
      {"readable by others", std::string(kKey), 0644,
       prefix + dir.File("k") + " is open to other users (mode 0644); allow only its owner"},
      {"writable by others", std::string(kKey), 0602,
       prefix + dir.File("k") + " is open to other users (mode 0602); allow only its owner"},
      {"readable by its group", std::string(kKey), 0640,
       prefix + dir.File("k") + " is open to other users (mode 0640); allow only its owner"},
      {"writable by its group", std::string(kKey), 0620,
       prefix + dir.File("k") + " is open to other users (mode 0620); allow only its owner"},
      {"upper case", "00112233445566778899AABBCCDDEEFF", 0600, prefix + dir.File("k") + malformed},
      {"too short", "00112233445566778899aabbccddeef", 0600, prefix + dir.File("k") + malformed},
      {"not hexadecimal", "0011223344556677889gaabbccddeeff", 0600, prefix + dir.File("k") + malformed},
      {"two lines", std::string(kKey) + "\n" + std::string(kKey), 0600, prefix + dir.File("k") + malformed},
      {"empty", "", 0600, prefix + dir.File("k") + malformed},
  };
  for (const auto& c : cases) {
    auto key = ReadPasswordKey(dir.Write("k", c.content, c.mode));
    ASSERT_FALSE(key) << c.name;
    // Comparing the whole text also proves that no part of the key is quoted in the message.
    EXPECT_EQ(key.error().Text(), c.want) << c.name;
  }
  auto folder = ReadPasswordKey(dir.Path());
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().Text(), prefix + dir.Path() + " is not a regular file");
}

}  // namespace
}  // namespace quillmark::startup
