#pragma once
// The Telnet gateway's session: a command mode in which the user types the
// destination ("host", "host:port" or "host port") at the prompt, then a
// relay between the client and that destination.
//
// Negotiations the client sends in command mode are answered at once and
// replayed to a port-23 destination once it is connected. Only the first
// kMaxNegotiations are recorded for the replay; later ones are still
// answered but not recorded. A destination line longer than kMaxLineLength
// is not taken further: the characters beyond it are dropped unechoed.
//
// Threads: the session's own thread.
#include <array>
#include <cstdint>
#include <string>

#include "framework/CTwoEndTCPSession.h"
#include "net/X1SocketRelay.h"

class CTelnetSession : public CTwoEndTCPSession {
 public:
  static constexpr uint8_t IAC = 255, WILL = 251, WONT = 252, DO = 253, DONT = 254;
  static constexpr uint8_t OPT_ECHO = 1, OPT_SGA = 3;
  static constexpr int kMaxNegotiations = 256;
  static constexpr size_t kMaxLineLength = 1024;
  static constexpr int kRelayBufferSize = 2048;

  explicit CTelnetSession(uint32_t acceptedHandle = X1Socket::kInvalidSocket);

  const char* GetClassName() const override { return "CTelnetSession"; }

  void Serve() override;
  void OnAccessDenied() override;
  void OnRead(uint32_t handle) override;
  void OnClose(uint32_t handle) override;

  void ProcessConnectRequest();

  // Splits a destination line into host and port (23 when none is given).
  static void ParseDestination(const std::string& line, std::string& host, uint32_t& port);

 private:
  void ReadServer();
  void ReadClient();
  void CommandByte(uint8_t byte);
  void Negotiate(uint8_t command, uint8_t option);
  // Single-byte output of command mode; sent only while echo is on. Bytes are
  // gathered and go out, in order, before any other output to the client.
  void SendByte(uint8_t byte);
  void SendText(const std::string& text);
  void FlushClient();
  bool Ended() const { return m_endCount.load() != 0; }

  int32_t m_lastServerRead = 0;
  bool m_relaying = false;
  bool m_echo = true;
  std::string m_prompt = "Portava>";
  std::string m_line;
  std::array<uint8_t, kMaxNegotiations> m_negotiatedOptions{};
  std::array<uint8_t, kMaxNegotiations> m_negotiatedCommands{};
  int32_t m_negotiationCount = 0;

  // A negotiation may arrive split over several reads: 0 no IAC pending,
  // 1 IAC seen, 2 IAC and command seen.
  int m_iacState = 0;
  uint8_t m_iacCommand = 0;
  std::string m_clientOut;
  // Moves the server's bytes to the client, and the client's to a port-23
  // server, without copying them (other ports see a zero byte rewritten).
  X1SocketRelay m_relay;
};
