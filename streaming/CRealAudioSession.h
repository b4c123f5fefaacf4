#pragma once
// The RealAudio gateway's session. The player names the audio server in a
// short binary control dialogue (or, talking to the gateway as if it were the
// server, is sent on to the service's non-proxy host); the session connects,
// relays the TCP stream both ways, rewrites the UDP port the player announces
// in its first data packet to a datagram port of its own, and forwards the
// server's audio datagrams to the player's own address.
//
// Input from the player is held (HeldInput) until a whole control message, or
// the first data packet up to its UDP port, has come. A server name longer
// than RealAudioControl::kMaxText and a UDP port position beyond one read of
// kRelayReadSize bytes are refused; type-6 payloads of any length are dropped
// whole. Datagrams are taken from the server only from the address of the
// server connection, and only from the first such sender once it has spoken;
// datagrams longer than kMaxServerDatagram are dropped rather than cut. The
// player's datagram socket is read and its datagrams are dropped, so that it
// neither fills nor reports the same data again and again.
//
// Threads: everything runs on the session's own thread, including the read
// events of both datagram sockets, which are created there.
#include <array>
#include <cstdint>
#include <string>

#include "framework/CTwoEndTCPSession.h"
#include "streaming/HeldInput.h"

class CRealAudioSession : public CTwoEndTCPSession {
 public:
  enum class RelayState : uint32_t { kControlDialogue = 0, kFirstDataPacket = 1, kRelaying = 2 };
  static constexpr size_t kBufferSize = 2052;
  static constexpr int kRelayReadSize = 2048;
  static constexpr int kMaxServerDatagram = 512;
  // Where the port lies in the first data packet of a player sent on to the
  // non-proxy host.
  static constexpr uint32_t kNonProxyUDPPortPosition = 9;

  explicit CRealAudioSession(uint32_t acceptedHandle = X1Socket::kInvalidSocket);

  const char* GetClassName() const override { return "CRealAudioSession"; }

  void OnRead(uint32_t handle) override;
  void OnClose(uint32_t handle) override;
  uint32_t BytesSentToClient() const override;
  uint32_t BytesReceivedFromClient() const override;
  uint32_t ClientTraffic() const override { return BytesSentToClient() + BytesReceivedFromClient(); }
  uint32_t BytesSentToServer() const override;
  uint32_t BytesReceivedFromServer() const override;
  uint32_t ServerTraffic() const override { return BytesSentToServer() + BytesReceivedFromServer(); }

  // Reads and acts on one control message from the held input. False when
  // no whole message is held yet, or the dialogue is over (connected,
  // refused or ended).
  bool ReadPacket();

 private:
  void ReadClient();
  void ReadFirstDataPacket();
  void RelayClient();
  void RelayServer();
  void RelayServerDatagram();
  void DropPlayerDatagram();
  void Connect();
  void RejectNonProxyRequest();
  void ForwardNonProxyRequest();
  void OpenServerConnection();
  void SendReply(uint8_t code, const std::string& text);
  void Announce();
  bool Ended() const { return m_endCount.load() != 0; }

  std::array<uint8_t, kBufferSize> m_buffer{};  // every read but the held input's lands here
  int32_t m_lastCount = 0;
  X1Socket m_playerDatagram;
  X1Socket m_serverDatagram;
  uint32_t m_udpPortPosition = 0;
  uint32_t m_tcpOnly = 0;
  uint32_t m_firstServerDatagram = 1;
  uint32_t m_firstPacket = 1;
  RelayState m_relayState = RelayState::kControlDialogue;

  HeldInput m_input;
  uint32_t m_discard = 0;        // type-6 payload bytes still to drop
  std::string m_serverAddress;  // the server connection's peer, the only sender of datagrams
};
