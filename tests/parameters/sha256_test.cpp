/*
 * Checks the SHA-256 code against known digests and checks the parameter-name digests built on top
 * of it. Digests are compared as lowercase hex through a small helper, except where two computed
 * digests are compared directly. The one-shot function serves as the reference for the incremental
 * hash, and the parameter tests cover salting, matching and the hash-map key.
 */
#include "parameters/sha256.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "parameters/parameter_digest.hpp"

namespace {

// The zero padding keeps each byte at two digits; without it a byte of 0x0a would print as "a" and
// shift everything after it.
std::string hex(const parameters::Sha256Digest &digest) {
  std::string text;
  // Two digits and the terminator that snprintf writes.
  char byte[3];
  for (uint8_t value : digest) {
    std::snprintf(byte, sizeof(byte), "%02x", value);
    text += byte;
  }
  return text;
}

// Evaluated by the compiler: the digest tables of the readers depend on it.
static_assert(parameters::sha256("abc")[0] == 0xba && parameters::sha256("abc")[31] == 0xad);

TEST(Sha256, PublishedTestVectors) {
  struct Case {
    std::string message;
    const char *digest;
  };
  // Padding adds one marker byte and an 8-byte length. At 55 bytes that gives 55 + 9 = 64 and fits
  // one block, while 56 bytes spills into a second; 119 = 64 + 55 is the same limit one block
  // later.
  const Case cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {"abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqr"
       "lmnopqrsmnopqrstnopqrstu",
       "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1"},
      {std::string(1000000, 'a'),
       "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
      // Lengths around the padding boundaries of a 64-byte block.
      {std::string(55, 'a'), "9f4390f8d30c2dd92ec9f095b65e2b9ae9b0a925a5258e241c9f1e910f734318"},
      {std::string(56, 'a'), "b35439a4ac6f0948b6d6f9e3c6af0f5f590ce20f1bde7090ef7970686ec6738a"},
      {std::string(63, 'a'), "7d3e74a05d7db15bce4ad9ec0658ea98e3f06eeecf16b4c6fff2da457ddc2f34"},
      {std::string(64, 'a'), "ffe054fe7ae0cb6dc65c3af9b61d5209f439851db43d0ba5997337df154668eb"},
      {std::string(65, 'a'), "635361c48bb9eab14198e76ea8ab7f1a41685d6ad62aa9146d301d4f17eb0ae0"},
      {std::string(119, 'a'), "31eba51c313a5c08226adf18d4a359cfdfd8d2e816b13f4af952f7ea6584dcfb"},
  };
  for (const Case &c : cases) {
    // The length is printed in place of the message, which can be a million characters long.
    EXPECT_EQ(hex(parameters::sha256(c.message)), c.digest) << c.message.size() << " bytes";
  }
}

TEST(Sha256, PiecewiseUpdatesEqualOneMessage) {
  const std::string message(200, 'q');
  // Cuts at 0 and 200 make one of the two updates empty. A cut at 64 ends on a block boundary,
  // while 1, 55 and 100 leave a partly filled block that the second update must complete.
  for (size_t cut : {0, 1, 55, 64, 100, 200}) {
    parameters::Sha256 hash;
    hash.update(message.data(), cut);
    hash.update(message.data() + cut, message.size() - cut);
    EXPECT_EQ(hash.finish(), parameters::sha256(message)) << cut;
  }
}

TEST(ParameterDigest, IsTheDigestOfTheSaltFollowedByTheName) {
  // Reference computed by an independent SHA-256 of "Qx7vR2pLm9KdT4wZc" + the name.
  EXPECT_EQ(hex(parameterDigest("visualUpdateFrameInterval")),
            "dbabc25ebed1c9e4cdd77fb63c8dbed6cf7eb5e6e8afb6293bd9350f08dd09af");
  EXPECT_TRUE(parameterDigestMatches(parameterDigest("abc"), "abc"));
  // Names are matched with regard to case.
  EXPECT_FALSE(parameterDigestMatches(parameterDigest("abc"), "ABC"));
  // Hash-map key: the first eight bytes, little-endian.
  const ParameterDigest digest = parameterDigest("abc");
  // Starting at byte 7 and shifting left puts digest[0] in the lowest eight bits: bytes 01 02
  // followed by zeros give 0x0201.
  uint64_t expected = 0;
  for (int i = 7; i >= 0; --i) expected = (expected << 8) | digest[i];
  // The cast keeps only the low half where size_t has 32 bits.
  EXPECT_EQ(ParameterDigestHash()(digest), static_cast<size_t>(expected));
}

}  // namespace
