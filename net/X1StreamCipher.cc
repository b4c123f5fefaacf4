/*
 * Builds the starting permutation once, at compile time, and runs RC4's key schedule and keystream
 * over it. SetKey resets the state and both indices, so it must come before any Next or Apply.
 * Apply XORs each byte with the next keystream byte, so one call both encrypts and decrypts for
 * two ends keyed alike.
 */
#include "net/X1StreamCipher.h"

namespace {

// A Fisher-Yates shuffle of the identity driven by a fixed xorshift sequence:
// any permutation serves, as long as both ends of a link use this one.
constexpr std::array<uint8_t, 256> MakeStartingPermutation() {
  std::array<uint8_t, 256> state{};
  for (size_t i = 0; i < 256; ++i) state[i] = static_cast<uint8_t>(i);
  uint32_t x = 0x9e3779b9u;
  for (size_t i = 255; i > 0; --i) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    const size_t k = x % (i + 1);
    const uint8_t swap = state[i];
    state[i] = state[k];
    state[k] = swap;
  }
  return state;
}

constexpr std::array<uint8_t, 256> kStartingPermutation = MakeStartingPermutation();

}  // namespace

const std::array<uint8_t, 256>& X1StreamCipher::StartingPermutation() { return kStartingPermutation; }

void X1StreamCipher::SetKey(const Key& key) {
  m_state = kStartingPermutation;
  uint8_t j = 0;
  for (size_t i = 0; i < 256; ++i) {
    // With 256 steps and a 16-byte key, i % kKeySize walks the key sixteen times over, and the
    // cast wraps j modulo 256.
    j = static_cast<uint8_t>(j + m_state[i] + key[i % kKeySize]);
    const uint8_t swap = m_state[i];
    m_state[i] = m_state[j];
    m_state[j] = swap;
  }
  m_i = 0;
  m_j = 0;
}

uint8_t X1StreamCipher::Next() {
  m_i = static_cast<uint8_t>(m_i + 1);
  m_j = static_cast<uint8_t>(m_j + m_state[m_i]);
  const uint8_t swap = m_state[m_i];
  m_state[m_i] = m_state[m_j];
  m_state[m_j] = swap;
  return m_state[static_cast<uint8_t>(m_state[m_i] + m_state[m_j])];
}

void X1StreamCipher::Apply(const uint8_t* in, uint8_t* out, size_t length) {
  for (size_t n = 0; n < length; ++n) out[n] = in[n] ^ Next();
}
