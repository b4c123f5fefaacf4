#pragma once
// The VDOLive gateway's session. The player's first message names the video
// server, port and file (or, from a player that talks to the gateway as if it
// were the server, carries the player's UDP port, and the session goes to the
// service's non-proxy host); the session connects and relays the TCP stream
// both ways, rewriting the player's UDP port in its messages to a datagram
// port of its own until a type-1 message with the "VDO Live" tag has been
// rewritten. Datagrams then flow between the server and the player's own
// address.
//
// Input from the player is held (HeldInput) until a whole message has come.
// A message longer than the relay buffer, one too short to hold its type, and
// one whose text lengths point beyond it are refused (exit code 1 with an
// error entry). Datagrams are taken from the server only from the address of
// the server connection, and only from the first such sender once it has
// spoken; datagrams longer than the sizes below are dropped rather than cut.
//
// Threads: everything runs on the session's own thread, including the read
// events of both datagram sockets, which are created there.
#include <array>
#include <cstdint>
#include <string>

#include "framework/CTwoEndTCPSession.h"
#include "streaming/HeldInput.h"

class CVDOLiveSession : public CTwoEndTCPSession {
 public:
  static constexpr size_t kBufferSize = 2052;
  static constexpr int kRelayReadSize = 2048;
  static constexpr int kMaxServerDatagram = 2048;
  static constexpr int kMaxPlayerDatagram = 512;
  // The request value that carries the file.
  static constexpr uint32_t kFileValue = 21;

  explicit CVDOLiveSession(uint32_t acceptedHandle = X1Socket::kInvalidSocket);

  const char* GetClassName() const override { return "CVDOLiveSession"; }

  void OnRead(uint32_t handle) override;
  void OnClose(uint32_t handle) override;
  void GetActivityValue(uint32_t code, CPVDataObject& value) override;
  uint32_t BytesSentToClient() const override;
  uint32_t BytesReceivedFromClient() const override;
  uint32_t ClientTraffic() const override { return BytesSentToClient() + BytesReceivedFromClient(); }
  uint32_t BytesSentToServer() const override;
  uint32_t BytesReceivedFromServer() const override;
  uint32_t ServerTraffic() const override { return BytesSentToServer() + BytesReceivedFromServer(); }

 private:
  void ReadMessages();
  // Each takes the whole message of `size` bytes at the front of the held
  // input; false when the session ended instead.
  bool HandleFirstMessage(size_t size);
  bool HandleLaterMessage(size_t size);
  bool RewritePlayerPort(uint8_t* message, size_t size);
  void Refuse(const char* text);
  void RelayClient();
  void RelayServer();
  void RelayServerDatagram();
  void RelayPlayerDatagram();
  bool Ended() const { return m_endCount.load() != 0; }

  uint32_t m_serverPeerFixed = 0;
  uint32_t m_connected = 0;
  uint32_t m_portRewritten = 0;
  std::array<uint8_t, kBufferSize> m_buffer{};  // every read but the held input's lands here
  int32_t m_lastCount = 0;
  std::string m_file;
  uint32_t m_playerUDPPort = 0;
  X1Socket m_playerDatagram;
  X1Socket m_serverDatagram;

  HeldInput m_input;
  std::string m_serverAddress;  // the server connection's peer, the only sender of datagrams
};
