#pragma once
// The POP3 gateway's session. The client's first command is its user
// command, "USER user#host[:port]" ("#" being the service's separator); the
// session connects to that server, waits for its greeting, logs in there
// with the plain user name and from then on relays both ways unchanged.
//
// Threads: the session's own thread.
#include <cstdint>
#include <string>

#include "framework/CTwoEndTCPSession.h"

class CPOP3Session : public CTwoEndTCPSession {
 public:
  static constexpr int kRelayBufferSize = 2048;
  static constexpr uint32_t kLineWaitMs = 30000;
  static constexpr uint32_t kDefaultPort = 110;
  // The activity code of the POP3 user name.
  static constexpr uint32_t kActivityPOP3User = 19;

  explicit CPOP3Session(uint32_t acceptedHandle = X1Socket::kInvalidSocket, uint8_t separator = '#');

  const char* GetClassName() const override { return "CPOP3Session"; }

  void Serve() override;
  void OnAccessDenied() override;
  void OnRead(uint32_t handle) override;
  void OnClose(uint32_t handle) override;
  void GetActivityValue(uint32_t code, CPVDataObject& value) override;

  struct Destination {
    std::string user;
    std::string host;
    uint32_t port = kDefaultPort;
    std::string description;
  };
  enum class ParseResult { kDestination, kNonProxyRefused, kBad };
  // Parses the user command. Without the separator: through an upstream
  // (connect method not direct) the whole argument goes on as the user with
  // no host and port 0; directly, non-proxy action 1 takes the given host and
  // port, and any other action refuses (kNonProxyRefused).
  static ParseResult ParseUserCommand(const std::string& line, char separator, uint32_t connectMethod,
                                      uint32_t nonProxyAction, const std::string& nonProxyHost,
                                      uint32_t nonProxyPort, Destination& destination);
  // The login the gateway sends after the server's greeting.
  static std::string LoginLine(uint32_t connectMethod, const std::string& user, const std::string& host,
                               uint32_t port);

 private:
  void ReadClientCommand();
  void ReadServerGreeting();
  void Relay(X1Socket& from, X1Socket& to);
  void SendClient(const std::string& text);
  void CloseBoth(uint32_t code);

  int32_t m_lastRead = 0;
  uint8_t m_separator;
  bool m_clientRelaying = false;
  bool m_serverRelaying = false;
  std::string m_popUser;
};
