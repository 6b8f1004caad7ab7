// SHA-256 (FIPS 180-4), usable in constant expressions so that tables of
// parameter-name digests are computed by the compiler.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace parameters {

using Sha256Digest = std::array<uint8_t, 32>;

// Computes SHA-256 by gathering input bytes in a 64-byte block and folding each full block into
// eight 32-bit state words. Both update overloads and finish share the block, its fill count and
// the byte total, so a message fed in pieces gives the same digest as one fed whole. Updates must
// come before the single call to finish, which pads in the same block buffer and does not reset
// the state. sha256 runs that sequence on a fresh object.
class Sha256 {
 public:
  constexpr Sha256() = default;

  constexpr void update(const char *data, size_t size) {
    for (size_t i = 0; i < size; ++i) {
      block_[blockFill_++] = static_cast<uint8_t>(data[i]);
      // A full block is compressed at once, so blockFill_ is 0 to 63 between calls and finish has
      // room for its marker byte.
      if (blockFill_ == 64) {
        compress();
        blockFill_ = 0;
      }
    }
    messageBytes_ += size;
  }

  constexpr void update(std::string_view text) { update(text.data(), text.size()); }

  // Pads the message and returns the digest; the object is spent afterwards.
  constexpr Sha256Digest finish() {
    // Padding goes straight into block_, not through update, so the length stays that of the
    // message: 3 bytes give 24 bits.
    const uint64_t messageBits = messageBytes_ * 8;
    block_[blockFill_++] = 0x80;
    // The last 8 bytes of the final block hold the length. A 55-byte message fills 56 with the
    // marker and still fits; a 56-byte one reaches 57 and needs an extra block.
    if (blockFill_ > 56) {
      while (blockFill_ < 64) block_[blockFill_++] = 0;
      compress();
      blockFill_ = 0;
    }
    while (blockFill_ < 56) block_[blockFill_++] = 0;
    for (int i = 7; i >= 0; --i)
      block_[blockFill_++] = static_cast<uint8_t>(messageBits >> (8 * i));
    compress();
    Sha256Digest digest{};
    for (size_t i = 0; i < 8; ++i) {
      for (size_t j = 0; j < 4; ++j) {
        digest[4 * i + j] = static_cast<uint8_t>(state_[i] >> (24 - 8 * j));
      }
    }
    return digest;
  }

 private:
  // n must be 1 to 31: with 0 the left shift would be by 32, which is undefined for a 32-bit
  // value.
  static constexpr uint32_t rotateRight(uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

  constexpr void compress() {
    constexpr uint32_t kRoundConstants[64] = {
        0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4,
        0xab1c5ed5, 0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe,
        0x9bdc06a7, 0xc19bf174, 0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f,
        0x4a7484aa, 0x5cb0a9dc, 0x76f988da, 0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7,
        0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967, 0x27b70a85, 0x2e1b2138, 0x4d2c6dfc,
        0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85, 0xa2bfe8a1, 0xa81a664b,
        0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070, 0x19a4c116,
        0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
        0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7,
        0xc67178f2};
    uint32_t w[64] = {};
    // Words are read most significant byte first, whatever the byte order of the host.
    for (size_t i = 0; i < 16; ++i) {
      w[i] = (uint32_t(block_[4 * i]) << 24) | (uint32_t(block_[4 * i + 1]) << 16) |
             (uint32_t(block_[4 * i + 2]) << 8) | uint32_t(block_[4 * i + 3]);
    }
    for (size_t i = 16; i < 64; ++i) {
      const uint32_t s0 = rotateRight(w[i - 15], 7) ^ rotateRight(w[i - 15], 18) ^ (w[i - 15] >> 3);
      const uint32_t s1 = rotateRight(w[i - 2], 17) ^ rotateRight(w[i - 2], 19) ^ (w[i - 2] >> 10);
      w[i] = w[i - 16] + s0 + w[i - 7] + s1;
    }
    uint32_t a = state_[0], b = state_[1], c = state_[2], d = state_[3];
    uint32_t e = state_[4], f = state_[5], g = state_[6], h = state_[7];
    for (size_t i = 0; i < 64; ++i) {
      const uint32_t s1 = rotateRight(e, 6) ^ rotateRight(e, 11) ^ rotateRight(e, 25);
      const uint32_t choice = (e & f) ^ (~e & g);
      const uint32_t t1 = h + s1 + choice + kRoundConstants[i] + w[i];
      const uint32_t s0 = rotateRight(a, 2) ^ rotateRight(a, 13) ^ rotateRight(a, 22);
      const uint32_t majority = (a & b) ^ (a & c) ^ (b & c);
      const uint32_t t2 = s0 + majority;
      // The shift runs from h down to a so that each variable takes its neighbour's old value.
      h = g;
      g = f;
      f = e;
      e = d + t1;
      d = c;
      c = b;
      b = a;
      a = t1 + t2;
    }
    state_[0] += a;
    state_[1] += b;
    state_[2] += c;
    state_[3] += d;
    state_[4] += e;
    state_[5] += f;
    state_[6] += g;
    state_[7] += h;
  }

  uint32_t state_[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                        0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
  uint8_t block_[64] = {};
  size_t blockFill_ = 0;
  uint64_t messageBytes_ = 0;
};

constexpr Sha256Digest sha256(std::string_view message) {
  Sha256 hash;
  hash.update(message);
  return hash.finish();
}

}  // namespace parameters
