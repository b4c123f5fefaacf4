/*
 * Builds and parses the encrypted link's login messages and runs each side of the exchange over an
 * X1LinkTransport. The server sends a challenge, the client answers with a login carrying its user
 * name and an MD5 proof of challenge and password, and the server replies with a result message.
 * RunServer and RunClient return the name, password and challenge from which the socket derives
 * its cipher keys; every message is one length byte followed by its body.
 */
#include "net/X1LinkHandshake.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstring>
#include <random>

#include "engine/store/SettingsStore.h"
#include "net/X1Socket.h"
#include "net/X1SocketException.h"

namespace {

constexpr uint8_t kVersionMajor = 1;
constexpr uint8_t kVersionMinor = 2;
constexpr uint8_t kCommandChallenge = 1;
constexpr uint8_t kCommandLogin = 2;
// Version, client type, port, command: the login's fields before the name.
constexpr size_t kLoginHead = 8;

[[noreturn]] void Throw(int code, const std::string& text) { throw X1SocketException(code, text); }

// A name from the wire as it may appear in a log line: no line breaks or
// other control characters.
std::string Printable(const std::string& name) {
  // Long names are cut to 64 characters first, so a long name cannot swell the log line.
  std::string text = name.substr(0, 64);
  for (char& c : text) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
  }
  return text;
}

// One message: its length byte, then that many bytes.
std::string ReadMessage(X1LinkTransport& link, const char* noResponse, const char* shortText) {
  uint8_t length = 0;
  int got = 0;
  try {
    // A transport exception at either read becomes this handshake's own codes: 100 when not even
    // the length byte came, 101 when the body fell short.
    got = link.ReadFixed(&length, 1, X1LinkHandshake::kReadTimeoutMs);
  } catch (const X1SocketException&) {
    got = 0;
  }
  if (got < 1) Throw(100, noResponse);
  std::string body(length, '\0');
  // A length byte of 0 yields an empty body without a second read; callers reject it through their
  // size checks.
  if (length > 0) {
    try {
      got = link.ReadFixed(reinterpret_cast<uint8_t*>(body.data()), length, X1LinkHandshake::kReadTimeoutMs);
    } catch (const X1SocketException&) {
      got = 0;
    }
    if (got < length) Throw(101, shortText);
  }
  return body;
}

void WriteMessage(X1LinkTransport& link, const std::string& message) {
  link.Write(reinterpret_cast<const uint8_t*>(message.data()), static_cast<int>(message.size()));
}

bool HasVersion(const std::string& body) {
  return static_cast<uint8_t>(body[0]) == kVersionMajor && static_cast<uint8_t>(body[1]) == kVersionMinor;
}

// Compares two proofs without an early exit, so that the time taken says
// nothing about how much of a guess was right.
bool SameProof(const std::string& expected, const std::string& received) {
  // Both proofs are copied into zeroed 64-byte buffers and all 64 bytes are always compared; the
  // sizes are checked only afterwards, so a 31-byte guess against a 32-byte proof still costs a
  // full comparison.
  unsigned char a[64] = {};
  unsigned char b[64] = {};
  std::memcpy(a, expected.data(), std::min(expected.size(), sizeof a));
  std::memcpy(b, received.data(), std::min(received.size(), sizeof b));
  const bool sameBytes = CRYPTO_memcmp(a, b, sizeof a) == 0;
  return sameBytes && expected.size() == received.size();
}

}  // namespace

std::string X1LinkHandshake::NewChallenge() {
  uint64_t value = 0;
  // If OpenSSL cannot supply the bytes, two random_device draws fill the high and low halves
  // instead.
  if (RAND_bytes(reinterpret_cast<unsigned char*>(&value), sizeof value) != 1) {
    std::random_device device;
    value = (static_cast<uint64_t>(device()) << 32) | device();
  }
  return std::to_string(value);
}

X1StreamCipher::Key X1LinkHandshake::KeyOf(const std::string& a, const std::string& b, const std::string& c) {
  const std::string text = a + b + c;
  X1StreamCipher::Key digest{};
  unsigned int length = 0;
  EVP_Digest(text.data(), text.size(), digest.data(), &length, EVP_md5(), nullptr);
  return digest;
}

std::string X1LinkHandshake::Proof(const std::string& challenge, const std::string& password) {
  // Same digest as KeyOf with the two texts, since the empty third text adds nothing to the
  // concatenation.
  const X1StreamCipher::Key digest = KeyOf(challenge, password, "");
  return HexText(digest.data(), digest.size());
}

std::string X1LinkHandshake::ChallengeMessage(const std::string& challenge) {
  std::string body;
  body += static_cast<char>(kVersionMajor);
  body += static_cast<char>(kVersionMinor);
  body += '\0';
  body += static_cast<char>(kCommandChallenge);
  // The challenge is cut to 200 characters so the body, at most 4 + 200 + 1 = 205 bytes, fits the
  // one length byte.
  body += challenge.substr(0, 200);
  body += '\0';
  return static_cast<char>(body.size()) + body;
}

std::string X1LinkHandshake::LoginMessage(uint8_t clientType, uint16_t localPort, const std::string& userName,
                                          const std::string& proof) {
  // The length byte counts everything after itself: the 8 head bytes, the name, the proof and
  // their two zero terminators; a 3-character name with a 32-character proof gives 45.
  const size_t length = userName.size() + proof.size() + kLoginHead + 2;
  if (length > 255) return {};
  std::string message;
  message += static_cast<char>(length);
  message += static_cast<char>(kVersionMajor);
  message += static_cast<char>(kVersionMinor);
  message += static_cast<char>(clientType);
  // The port goes out in four bytes, least significant first: port 8080 (0x1F90) is sent as 0x90,
  // 0x1F, 0, 0.
  for (int shift = 0; shift < 32; shift += 8) message += static_cast<char>((uint32_t{localPort} >> shift) & 0xff);
  message += static_cast<char>(kCommandLogin);
  message += userName;
  message += '\0';
  message += proof;
  message += '\0';
  return message;
}

std::string X1LinkHandshake::ResultMessage(uint8_t code) {
  // Five bytes: length 4, then the two version bytes, a zero byte and the result code.
  return std::string{4, static_cast<char>(kVersionMajor), static_cast<char>(kVersionMinor), 0, static_cast<char>(code)};
}

X1LinkHandshake::Outcome X1LinkHandshake::RunServer(X1LinkTransport& link, uint8_t clientType,
                                                    int32_t serverUserMode, const std::string& userName,
                                                    const std::string& password, const X1LinkUserLookup& lookup,
                                                    const std::string& challenge) {
  WriteMessage(link, ChallengeMessage(challenge));
  const std::string body = ReadMessage(link, "No response from client", "Bad Protocol");
  // The fields before the name and the two zero bytes that end the name and
  // the proof must all lie inside the message.
  if (body.size() < kLoginHead + 2) Throw(101, "Bad Protocol");
  // Offsets are those of LoginMessage minus its length byte: 2 is the client type, 7 the command.
  // A wrong client type is answered with result 109 before the version is looked at, and only the
  // remote-control link checks the version.
  if (static_cast<uint8_t>(body[2]) != clientType) {
    WriteMessage(link, ResultMessage(kResultWrongClientType));
    Throw(109, "Wrong client type");
  }
  if (clientType == kRemoteControlLink && !HasVersion(body)) Throw(102, "Wrong protocol version");
  if (static_cast<uint8_t>(body[7]) != kCommandLogin) Throw(101, "Wrong command");
  // The name runs from offset 8 to the first zero byte and the proof from there to the next; a
  // missing terminator for either throws 101.
  const size_t nameEnd = body.find('\0', kLoginHead);
  const size_t proofEnd = nameEnd == std::string::npos ? std::string::npos : body.find('\0', nameEnd + 1);
  if (proofEnd == std::string::npos) Throw(101, "Bad Protocol");
  const std::string name = body.substr(kLoginHead, nameEnd - kLoginHead);
  const std::string proof = body.substr(nameEnd + 1, proofEnd - nameEnd - 1);

  Outcome outcome{userName, password, challenge};
  // Why a login is refused, for the log; the peer learns only "result 3".
  int refusal = 0;
  std::string refusalText;
  if (serverUserMode == 0) {
    if (name.empty()) Throw(106, "No username given");
    outcome.userName = name;
    const std::optional<X1LinkAccount> account = lookup ? lookup(name) : std::nullopt;
    if (!account) {
      refusal = 107;
      refusalText = "No such user";
    } else if (!account->enabled) {
      refusal = 108;
      refusalText = "User " + Printable(name) + " is disabled";
    }
    // An unknown user's password is left empty, so the proof below is still computed, against an
    // empty password.
    outcome.password = account ? account->password : std::string();
  } else if (serverUserMode == 1 && name != userName) {
    refusal = 105;
    refusalText = "Wrong username";
  }
  // Only the first refusal is kept: an unknown user is not also reported for lacking a password.
  if (refusal == 0 && outcome.password.empty() && !link.PeerIsLoopback()) {
    // An account without a password may be used only from this computer.
    refusal = 108;
    refusalText = "User " + Printable(outcome.userName) + " has no password and may log in only locally";
  }
  // The proof is computed for every login, so that a refusal takes as long
  // as a wrong password.
  const bool proven = SameProof(Proof(challenge, outcome.password), proof);
  if (refusal == 0 && !proven) {
    refusal = 108;
    refusalText = "User " + Printable(outcome.userName) + " failed password";
  }
  if (refusal != 0) {
    WriteMessage(link, ResultMessage(kResultWrongPassword));
    Throw(refusal, refusalText);
  }
  WriteMessage(link, ResultMessage(kResultAccepted));
  return outcome;
}

X1LinkHandshake::Outcome X1LinkHandshake::RunClient(X1LinkTransport& link, uint8_t clientType,
                                                    const std::string& userName, const std::string& password) {
  const std::string body = ReadMessage(link, "No response from server", "Protocol error");
  if (body.size() < 4) Throw(101, "Protocol error");
  if (!HasVersion(body)) Throw(102, "Wrong protocol version");
  if (static_cast<uint8_t>(body[3]) != kCommandChallenge) Throw(101, "Wrong response");
  // Without a zero byte, find returns npos and substr takes the rest of the body as the challenge.
  const std::string challenge = body.substr(4, body.find('\0', 4) - 4);
  const std::string login = LoginMessage(clientType, link.LocalPort(), userName, Proof(challenge, password));
  // The login carries its length in one byte; a longer one would be cut.
  if (login.empty()) Throw(101, "User name too long for the login message");
  WriteMessage(link, login);
  const std::string result = ReadMessage(link, "No response from server", "Bad Protocol");
  if (result.size() < 4) Throw(101, "Bad Protocol");
  if (!HasVersion(result)) Throw(102, "Wrong protocol version");
  const auto code = static_cast<uint8_t>(result[3]);
  if (code == kResultWrongPassword) Throw(104, "Failed authentication with the server");
  // Any result other than 3 or 4, such as 109 for a wrong client type, is thrown with that code as
  // its number.
  if (code != kResultAccepted) throw X1SocketException(code);
  return Outcome{userName, password, challenge};
}

int X1SocketLinkTransport::ReadFixed(uint8_t* buffer, int count, uint32_t timeoutMs) {
  return m_socket.RecvFixedAmount(buffer, count, timeoutMs);
}

void X1SocketLinkTransport::Write(const uint8_t* data, int length) { m_socket.Send(data, length); }

bool X1SocketLinkTransport::PeerIsLoopback() { return m_socket.GetPeerAddress().rfind("127.", 0) == 0; }

uint16_t X1SocketLinkTransport::LocalPort() { return m_socket.GetLocalPort(); }
