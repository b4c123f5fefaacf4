// The encrypted link: golden proof, keys and keystream; the server's and the
// client's handshake over scripted bytes, case by case; and a real
// connection that logs in and enciphers both directions.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <set>
#include <thread>

#include "net/X1LinkHandshake.h"
#include "net/X1Socket.h"
#include "tests/net/LinkGoldenVectors.h"
#include "tests/net/NetTestSupport.h"

namespace {

using namespace nettest;

// Writes two lower-case digits per byte, high nibble first, so every byte gives exactly two
// characters; byte 0x0a gives "0a". The golden keys and keystreams are in this form.
std::string Hex(const uint8_t* bytes, size_t length) {
  static const char* digits = "0123456789abcdef";
  std::string text;
  for (size_t i = 0; i < length; ++i) {
    text += digits[bytes[i] >> 4];
    text += digits[bytes[i] & 15];
  }
  return text;
}

// Keys a fresh cipher and takes its first eight Next() bytes as sixteen hex digits, the form of
// kClientSendStream and kServerSendStream.
std::string Keystream(const X1StreamCipher::Key& key) {
  X1StreamCipher cipher;
  cipher.SetKey(key);
  uint8_t stream[8];
  for (uint8_t& b : stream) b = cipher.Next();
  return Hex(stream, sizeof stream);
}

TEST(X1LinkTest, GoldenProofKeysAndKeystream) {
  using namespace linkgolden;
  EXPECT_EQ(X1LinkHandshake::Proof(kChallenge, kPassword), kProof);
  // The proof drops the leading zero of a byte below 16, so password "b" gives 30 characters
  // instead of 32.
  EXPECT_EQ(X1LinkHandshake::Proof(kChallenge, "b"), kShortProof);
  const X1StreamCipher::Key clientSend = X1LinkHandshake::KeyOf(kChallenge, kUser, kPassword);
  EXPECT_EQ(Hex(clientSend.data(), clientSend.size()), kClientSendKey);
  EXPECT_EQ(Keystream(clientSend), kClientSendStream);
  // The server's send key is KeyOf with user and password swapped, so each direction runs its own
  // keystream.
  EXPECT_EQ(Keystream(X1LinkHandshake::KeyOf(kChallenge, kPassword, kUser)), kServerSendStream);

  const auto& start = X1StreamCipher::StartingPermutation();
  // A permutation holds each of the 256 byte values once; a repeated value would make the set
  // smaller.
  EXPECT_EQ(std::set<uint8_t>(start.begin(), start.end()).size(), 256u);
  EXPECT_NE(start[0], 0);  // not the identity
}

// Bytes in, bytes out.
class ScriptedLink : public X1LinkTransport {
 public:
  explicit ScriptedLink(std::string input, bool loopback = true) : m_input(std::move(input)), m_loopback(loopback) {}
  // Hands out at most `count` bytes from what is left of the script and ignores the time-out; a
  // short return at the end is how the handshake sees a peer that sent too little.
  int ReadFixed(uint8_t* buffer, int count, uint32_t) override {
    const size_t n = std::min(static_cast<size_t>(count), m_input.size() - m_position);
    std::memcpy(buffer, m_input.data() + m_position, n);
    m_position += n;
    return static_cast<int>(n);
  }
  // Collects every byte the handshake writes, so a test can compare the whole reply at once.
  void Write(const uint8_t* data, int length) override { written.append(reinterpret_cast<const char*>(data), length); }
  bool PeerIsLoopback() override { return m_loopback; }
  // Login() below also builds its messages with port 0x1234, so scripted messages carry the same
  // port as this link.
  uint16_t LocalPort() override { return 0x1234; }

  std::string written;

 private:
  std::string m_input;
  size_t m_position = 0;
  bool m_loopback;
};

// Looks up accounts for RunServer: "Off" has the right password but is disabled (refused with
// 108), "Empty" has an empty password, and any other name is unknown.
std::optional<X1LinkAccount> Accounts(const std::string& name) {
  if (name == "Administrator") return X1LinkAccount{"secret", true};
  if (name == "Off") return X1LinkAccount{"secret", false};
  if (name == "Empty") return X1LinkAccount{"", true};
  return std::nullopt;
}

// Builds the login with the same code the client uses; type 2 matches the client type given to
// RunServer.
std::string Login(const std::string& user, const std::string& proof, uint8_t type = 2) {
  return X1LinkHandshake::LoginMessage(type, 0x1234, user, proof);
}

TEST(X1LinkTest, ServerHandshakeCases) {
  using namespace linkgolden;
  const std::string challenge = X1LinkHandshake::ChallengeMessage(kChallenge);
  const std::string accepted = X1LinkHandshake::ResultMessage(4);
  const std::string refused = X1LinkHandshake::ResultMessage(3);
  std::string badVersion = Login(kUser, kProof);
  // The version is byte 2, the command byte 8, and the name starts at byte 9, as the client's
  // bytes further down show.
  badVersion[2] = 1;
  std::string badCommand = Login(kUser, kProof);
  badCommand[8] = 3;
  std::string noZeros = Login(kUser, kProof);
  noZeros[noZeros.size() - 1] = 'x';
  // Overwrites both zero terminators: the last byte after the proof, and the one after the name at
  // 9 + 13 = 22.
  noZeros[1 + 8 + kUser.size()] = 'x';
  struct Case {
    const char* what;
    std::string input;
    bool loopback;
    int code;  // 0: accepted
    std::string reply;
  } cases[] = {
      {"right password", Login(kUser, kProof), true, 0, accepted},
      {"proof in another case", Login(kUser, "E9B7AE6C91F6694CFC36D893733B1F7C"), true, 108, refused},
      {"unknown user looks like a wrong password", Login("Nobody", kProof), true, 107, refused},
      {"disabled account", Login("Off", kProof), true, 108, refused},
      {"empty password from this computer", Login("Empty", X1LinkHandshake::Proof(kChallenge, "")), true, 0, accepted},
      {"empty password from elsewhere", Login("Empty", X1LinkHandshake::Proof(kChallenge, "")), false, 108, refused},
      {"other client type", Login(kUser, kProof, 1), true, 109, X1LinkHandshake::ResultMessage(109)},
      {"other version", badVersion, true, 102, ""},
      {"other command", badCommand, true, 101, ""},
      {"no user name", Login("", kProof), true, 106, ""},
      {"zero bytes missing", noZeros, true, 101, ""},
      {"shorter than its fields", std::string("\x05\x01\x02\x02\x00\x00", 6), true, 101, ""},
      {"fewer bytes than its length", std::string("\x32\x01\x02\x02", 4), true, 101, ""},
      {"nothing at all", "", true, 100, ""},
  };
  // Each case runs on a fresh link. On success the expected code must be 0 and the user must be
  // the name between byte 9 and its zero. Either way the written bytes must be the challenge and
  // then the reply; protocol errors reply nothing after the challenge, even to empty input.
  for (const Case& c : cases) {
    ScriptedLink link(c.input, c.loopback);
    try {
      // The fixed challenge makes the proof of "secret" equal kProof; mode 0 takes names and
      // passwords from Accounts.
      const auto outcome = X1LinkHandshake::RunServer(link, 2, 0, "", "", &Accounts, kChallenge);
      EXPECT_EQ(c.code, 0) << c.what;
      EXPECT_EQ(outcome.userName, c.input.substr(9, c.input.find('\0', 9) - 9)) << c.what;
    } catch (const X1SocketException& e) {
      EXPECT_EQ(e.code, c.code) << c.what << ": " << e.message;
    }
    EXPECT_EQ(link.written, challenge + c.reply) << c.what;
  }

  // User mode 1: the name is fixed; another name is refused like a password.
  ScriptedLink other(Login("Mallory", kProof));
  // Mode 1 passes the one allowed name and password and no account lookup.
  EXPECT_THROW(X1LinkHandshake::RunServer(other, 2, 1, kUser, kPassword, {}, kChallenge), X1SocketException);
  EXPECT_EQ(other.written, challenge + refused);
}

TEST(X1LinkTest, ClientHandshakeCases) {
  using namespace linkgolden;
  const std::string challenge = X1LinkHandshake::ChallengeMessage(kChallenge);
  struct Case {
    const char* what;
    std::string input;
    int code;
    std::string text;
  } cases[] = {
      {"accepted", challenge + X1LinkHandshake::ResultMessage(4), 0, ""},
      {"wrong password", challenge + X1LinkHandshake::ResultMessage(3), 104, "Failed authentication with the server"},
      {"other result", challenge + X1LinkHandshake::ResultMessage(109), 109, "Socket Error 109"},
      {"short result", challenge + std::string("\x02\x01\x02", 3), 101, "Bad Protocol"},
      {"no result", challenge, 100, "No response from server"},
      {"no challenge", "", 100, "No response from server"},
      {"short challenge", std::string("\x02\x01\x02", 3), 101, "Protocol error"},
      {"other version", std::string("\x05\x01\x01\x00\x01\x00", 6), 102, "Wrong protocol version"},
      {"not a challenge", std::string("\x05\x01\x02\x00\x02\x00", 6), 101, "Wrong response"},
  };
  // Each case checks both the code and the exact message text the client throws.
  for (const Case& c : cases) {
    ScriptedLink link(c.input);
    try {
      X1LinkHandshake::RunClient(link, 2, kUser, kPassword);
      EXPECT_EQ(c.code, 0) << c.what;
    } catch (const X1SocketException& e) {
      EXPECT_EQ(e.code, c.code) << c.what;
      EXPECT_EQ(e.message, c.text) << c.what;
    }
  }
  // The login itself, byte for byte: length, version, type, port, command,
  // the name and the proof each ended by a zero byte.
  ScriptedLink link(challenge + X1LinkHandshake::ResultMessage(4));
  X1LinkHandshake::RunClient(link, 2, kUser, kPassword);
  // Length 0x37 = 55 counts the bytes after it: 8 header bytes, 13 for the name, 1 zero, 32 for
  // the proof, 1 zero. Port 0x1234 appears low byte first.
  EXPECT_EQ(link.written, std::string("\x37\x01\x02\x02\x34\x12\x00\x00\x02", 9) + kUser + '\0' + kProof + '\0');

  // A name too long for the one length byte is refused before anything goes out.
  ScriptedLink longName(challenge + X1LinkHandshake::ResultMessage(4));
  // 214 name bytes give 8 + 214 + 1 + 32 + 1 = 256, which one length byte cannot hold. 213 gives
  // 255, the largest that fits.
  EXPECT_THROW(X1LinkHandshake::RunClient(longName, 2, std::string(214, 'n'), kPassword), X1SocketException);
  EXPECT_EQ(longName.written, "");
  ScriptedLink fits(challenge + X1LinkHandshake::ResultMessage(4));
  EXPECT_NO_THROW(X1LinkHandshake::RunClient(fits, 2, std::string(213, 'n'), kPassword));
}

class X1LinkSocketTest : public testing::Test {
 protected:
  // Drops messages earlier tests left in this thread's queue.
  void SetUp() override { DrainMessages(); }

  // Runs the server's handshake on a thread of its own; the client logs in
  // on this one. Returns the server's failure code, 0 when it logged in.
  int Login(const std::string& password, X1Socket& client, std::unique_ptr<X1Socket>& server) {
    // The listener binds to port 0 on loopback, so the system picks a free port, which the client
    // reads back.
    X1Socket listener;
    listener.Create(X1Socket::kStream);
    listener.Bind(0, "127.0.0.1");
    listener.Listen(5);
    int serverCode = -1;
    // The server accepts and runs its handshake on its own thread because the client's Connect,
    // which logs in, blocks on this one. The lambda captures locals by reference, which the join
    // below keeps alive.
    std::thread serving([&] {
      server = std::make_unique<X1Socket>();
      server->Attach(listener.Accept());
      server->SetEncryption(2, 0, "", "");
      try {
        server->ServerHandshake(&Accounts);
        serverCode = 0;
      } catch (const X1SocketException& e) {
        serverCode = e.code;
      }
    });
    client.Create(X1Socket::kStream);
    client.SetEncryption(2, 0, "Administrator", password);
    try {
      client.Connect("127.0.0.1", listener.GetLocalPort());
    } catch (const X1SocketException& e) {
      // A client failure is kept in clientCode, so a test sees both ends' codes.
      clientCode = e.code;
    }
    // Joining makes serverCode and `server` final before they are read.
    serving.join();
    return serverCode;
  }
  int clientCode = 0;
};

TEST_F(X1LinkSocketTest, LoggedInLinkEnciphersBothDirections) {
  X1Socket client;
  std::unique_ptr<X1Socket> server;
  ASSERT_EQ(Login("secret", client, server), 0);
  ASSERT_EQ(clientCode, 0);
  EXPECT_TRUE(client.IsEncrypted());
  EXPECT_TRUE(server->IsEncrypted());
  EXPECT_EQ(server->GetLinkUserName(), "Administrator");

  // More than one work buffer each way, so the keystream runs on across pieces.
  std::string message(20000, '\0');
  // Byte i is i * 7 cut to eight bits; 20000 bytes need more than one work buffer, so pieces must
  // continue the keystream.
  for (size_t i = 0; i < message.size(); ++i) message[i] = static_cast<char>(i * 7);
  client.Send(message.data(), static_cast<int>(message.size()));
  std::string got(message.size(), '\0');
  // Must return the full count within 5000 ms, or the test stops.
  ASSERT_EQ(server->RecvFixedAmount(got.data(), static_cast<int>(got.size()), 5000), static_cast<int>(got.size()));
  EXPECT_EQ(got, message);
  server->Send("pong", 4);
  char reply[4];
  ASSERT_EQ(client.RecvFixedAmount(reply, 4, 5000), 4);
  EXPECT_EQ(std::string(reply, 4), "pong");
}

TEST_F(X1LinkSocketTest, WrongPasswordFailsBothEnds) {
  X1Socket client;
  std::unique_ptr<X1Socket> server;
  // A wrong password gives 108 at the server and 104 ("Failed authentication") at the client, and
  // neither end is left encrypted.
  EXPECT_EQ(Login("guess", client, server), 108);
  EXPECT_EQ(clientCode, 104);
  EXPECT_FALSE(client.IsEncrypted());
  EXPECT_FALSE(server->IsEncrypted());
}

}  // namespace
