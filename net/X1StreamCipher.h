#pragma once
// The stream cipher of the encrypted link: the key schedule and keystream of
// RC4, started from a fixed permutation of the 256 byte values instead of the
// identity. Both ends of every link (engines and consoles) start from the
// same permutation, which is a constant of this code.
//
// A plain value: one per direction of one connection, used by the thread that
// sends (or receives) on it.
#include <array>
#include <cstddef>
#include <cstdint>

class X1StreamCipher {
 public:
  static constexpr size_t kKeySize = 16;
  using Key = std::array<uint8_t, kKeySize>;

  // The starting permutation.
  static const std::array<uint8_t, 256>& StartingPermutation();

  // The key schedule: the starting permutation, mixed with the 16-byte key
  // repeated sixteen times; both indices back to 0.
  void SetKey(const Key& key);
  // The next keystream byte.
  uint8_t Next();
  // XORs `length` bytes of `in` with the keystream into `out` (may be `in`).
  void Apply(const uint8_t* in, uint8_t* out, size_t length);

 private:
  std::array<uint8_t, 256> m_state{};
  uint8_t m_i = 0;
  uint8_t m_j = 0;
};
