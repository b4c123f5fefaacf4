// libFuzzer target for the encrypted link's handshake: the bytes are what the
// peer sends, read by the server's side (the first byte picks the user mode
// and the client type) or by the client's. Either side must end in a login or
// an X1SocketException, and a server must never accept a login whose proof
// was not made from the account's password.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "net/X1LinkHandshake.h"
#include "net/X1SocketException.h"

namespace {

class BytesLink : public X1LinkTransport {
 public:
  BytesLink(const uint8_t* data, size_t size) : m_data(data), m_size(size) {}
  int ReadFixed(uint8_t* buffer, int count, uint32_t) override {
    const size_t n = std::min(static_cast<size_t>(count), m_size - m_position);
    std::memcpy(buffer, m_data + m_position, n);
    m_position += n;
    return static_cast<int>(n);
  }
  void Write(const uint8_t*, int) override {}
  bool PeerIsLoopback() override { return true; }
  uint16_t LocalPort() override { return 808; }

 private:
  const uint8_t* m_data;
  size_t m_size;
  size_t m_position = 0;
};

std::optional<X1LinkAccount> Account(const std::string& name) {
  if (name == "Administrator") return X1LinkAccount{"secret", true};
  return std::nullopt;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint8_t choice = data[0];
  BytesLink link(data + 1, size - 1);
  const std::string challenge = "1234567890";
  try {
    if (choice & 1) {
      X1LinkHandshake::RunClient(link, 2, "Administrator", "secret");
    } else {
      const int32_t mode = (choice >> 1) % 3;
      const uint8_t type = (choice & 8) ? 1 : 2;
      const auto outcome = X1LinkHandshake::RunServer(link, type, mode, "Administrator", "secret", &Account, challenge);
      // Every accepted login proved the one password there is.
      if (outcome.password != "secret") std::abort();
    }
  } catch (const X1SocketException&) {
  }
  return 0;
}
