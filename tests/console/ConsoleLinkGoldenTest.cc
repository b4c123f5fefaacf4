// The console's end of the encrypted link against a scripted engine that
// uses the shared golden values: the console must send the golden proof for
// the fixed challenge and encipher its first command with the golden
// keystream, and it must read what the engine enciphers with the other key.
#include <gtest/gtest.h>

#include <thread>

#include "net/X1LinkHandshake.h"
#include "net/X1StreamCipher.h"
#include "platform/CClassCatalog.h"
#include "remote/CArchiveFrame.h"
#include "remote/CPVRCPMessage.h"
#include "remote/RemoteCommands.h"
#include "remote/console/CConsoleConnection.h"
#include "tests/net/LinkGoldenVectors.h"
#include "tests/net/NetTestSupport.h"

namespace {

using namespace nettest;

std::string Hex(const std::string& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string text;
  for (const char c : bytes) {
    text += digits[static_cast<uint8_t>(c) >> 4];
    text += digits[static_cast<uint8_t>(c) & 15];
  }
  return text;
}

std::string Framed(CPVRCPMessage message) {
  const std::string body = CArchiveFrame::Encode(message, nullptr, false);
  std::string frame(4, '\0');
  for (int i = 0; i < 4; ++i) frame[i] = static_cast<char>((body.size() >> (8 * i)) & 0xff);
  return frame + body;
}

TEST(ConsoleLinkGoldenTest, TheConsoleProvesAndEnciphersWithTheGoldenValues) {
  using namespace linkgolden;
  const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(listen(listener, 1), 0);
  socklen_t length = sizeof address;
  getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);

  std::string login, expectedLogin, command;
  std::thread engine([&] {
    const int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    sockaddr_in peer{};
    socklen_t peerLength = sizeof peer;
    getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peerLength);
    expectedLogin = X1LinkHandshake::LoginMessage(X1LinkHandshake::kRemoteControlLink, ntohs(peer.sin_port), kUser,
                                                  kProof);
    RawSend(fd, X1LinkHandshake::ChallengeMessage(kChallenge));
    login = RawRecv(fd, expectedLogin.size(), 30000ms);
    RawSend(fd, X1LinkHandshake::ResultMessage(X1LinkHandshake::kResultAccepted));
    // "Login complete", enciphered with the engine's own direction key.
    std::string done = Framed(CPVRCPMessage(remote::kLoginComplete, "", "", ""));
    X1StreamCipher cipher;
    cipher.SetKey(X1LinkHandshake::KeyOf(kChallenge, kPassword, kUser));
    cipher.Apply(reinterpret_cast<const uint8_t*>(done.data()), reinterpret_cast<uint8_t*>(done.data()), done.size());
    RawSend(fd, done);
    command = RawRecv(fd, 8, 30000ms);
    close(fd);
  });

  CClassCatalog classes;
  CConsoleConnection connection(classes);
  bool complete = false;
  EXPECT_NO_THROW(complete = connection.Connect("127.0.0.1", ntohs(address.sin_port), kUser, kPassword));
  EXPECT_TRUE(complete);
  if (complete) connection.Send(CPVRCPMessage(remote::kCommitConfiguration, "", "", ""));
  engine.join();
  close(listener);
  connection.Close();

  EXPECT_EQ(Hex(login), Hex(expectedLogin));
  EXPECT_NE(login.find(kProof), std::string::npos);
  // The first eight bytes of the command frame (its length 5, code 12 and
  // the first two empty texts), enciphered with the golden keystream.
  ASSERT_EQ(command.size(), 8u);
  const std::string plain("\x05\x00\x00\x00\x0c\x00\x00\x00", 8);
  std::string stream;
  for (size_t i = 0; i < 8; ++i) stream += static_cast<char>(command[i] ^ plain[i]);
  EXPECT_EQ(Hex(stream), kClientSendStream);
}

}  // namespace
