#pragma once
// The encrypted link's login: the challenge, login and result messages, the
// proof (the MD5 of the challenge and the password, as HexText) and the two
// direction keys. The handshakes run over a transport, which X1Socket gives
// them on a real connection and tests and the fuzzer give them over bytes.
//
// Every failure throws X1SocketException with the link's codes (100 to 109)
// and texts. Two refusals of the peer's credentials look the same to the
// peer: an unknown user, a disabled account, a wrong password, an empty
// password from anywhere but this computer all get result 3.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "net/X1StreamCipher.h"

class X1Socket;

class X1LinkTransport {
 public:
  virtual ~X1LinkTransport() = default;
  // Reads `count` bytes, waiting at most `timeoutMs`; returns how many came
  // (fewer when the peer closed first). A time-out may throw instead.
  virtual int ReadFixed(uint8_t* buffer, int count, uint32_t timeoutMs) = 0;
  // Writes every byte or throws.
  virtual void Write(const uint8_t* data, int length) = 0;
  virtual bool PeerIsLoopback() = 0;
  virtual uint16_t LocalPort() = 0;
};

// The account a server in user mode 0 checks the login against.
struct X1LinkAccount {
  std::string password;
  bool enabled = true;
};
// Nothing for an unknown user. Called on the handshake's thread.
using X1LinkUserLookup = std::function<std::optional<X1LinkAccount>(const std::string& userName)>;

class X1LinkHandshake {
 public:
  // Kinds of link (the login's client type).
  static constexpr uint8_t kMappingLink = 1;
  static constexpr uint8_t kRemoteControlLink = 2;
  // Result codes.
  static constexpr uint8_t kResultWrongPassword = 3;
  static constexpr uint8_t kResultAccepted = 4;
  static constexpr uint8_t kResultWrongClientType = 109;
  // Every handshake read waits this long.
  static constexpr uint32_t kReadTimeoutMs = 5000;

  struct Outcome {
    std::string userName;
    std::string password;
    std::string challenge;
  };

  // A random 64-bit number in decimal.
  static std::string NewChallenge();
  // HexText of MD5(challenge followed by password): 16 to 32 characters.
  static std::string Proof(const std::string& challenge, const std::string& password);
  // MD5 of the three texts one after the other.
  static X1StreamCipher::Key KeyOf(const std::string& a, const std::string& b, const std::string& c);

  // The messages, each with its length byte.
  static std::string ChallengeMessage(const std::string& challenge);
  // Empty when the message would not fit its one length byte.
  static std::string LoginMessage(uint8_t clientType, uint16_t localPort, const std::string& userName,
                                  const std::string& proof);
  static std::string ResultMessage(uint8_t code);

  // The server's side, after the connection is made. `serverUserMode` 0
  // looks the named user up; 1 requires the name to be `userName`; any other
  // value takes `userName` and `password` as they are.
  static Outcome RunServer(X1LinkTransport& link, uint8_t clientType, int32_t serverUserMode,
                           const std::string& userName, const std::string& password, const X1LinkUserLookup& lookup,
                           const std::string& challenge);
  // The client's side. A user name too long for the login message is refused
  // before anything is sent.
  static Outcome RunClient(X1LinkTransport& link, uint8_t clientType, const std::string& userName,
                           const std::string& password);
};

// The transport of a connected X1Socket: RecvFixedAmount and the plain Send.
class X1SocketLinkTransport : public X1LinkTransport {
 public:
  explicit X1SocketLinkTransport(X1Socket& socket) : m_socket(socket) {}
  int ReadFixed(uint8_t* buffer, int count, uint32_t timeoutMs) override;
  void Write(const uint8_t* data, int length) override;
  bool PeerIsLoopback() override;
  uint16_t LocalPort() override;

 private:
  X1Socket& m_socket;
};
