#pragma once
// A TCP mapping connection: the destination is chosen once, when the session
// starts, then bytes are relayed both ways until one side closes. A client
// that only ends its sending side still receives the destination's answer:
// the end is passed on, and the session ends when the destination closes.
// Data still queued when a side closes reaches the other side first.
//
// An encrypted incoming link logs the remote engine in before anything else
// (the handshake's server side); an encrypted outgoing link logs in to the
// remote engine when it connects. The sockets encipher and decipher, so the
// relay is the same for every kind of link.
//
// Threads: the session's own thread.
#include <cstdint>
#include <memory>
#include <string>

#include "framework/CTwoEndTCPSession.h"
#include "net/X1SocketRelay.h"

class CMappings;

class CTCPMappingSession : public CTwoEndTCPSession {
 public:
  // A few relays per event, each of up to what X1SocketRelay moves at once.
  static constexpr int kReadsPerEvent = 4;
  // The link's kind in its handshake: a mapping link between two engines.
  static constexpr uint8_t kLinkClientType = 1;

  CTCPMappingSession(uint32_t acceptedHandle, std::shared_ptr<const CMappings> mappings);

  const char* GetClassName() const override { return "CTCPMappingSession"; }

  void Serve() override;
  void OnRead(uint32_t handle) override;
  void OnClose(uint32_t handle) override;

  uint32_t m_encryptIn = 0;
  uint32_t m_userModeIn = 0;
  std::string m_usernameIn;
  std::string m_passwordIn;
  uint32_t m_encryptOut = 0;
  std::string m_usernameOut;
  std::string m_passwordOut;

 private:
  // Chooses the destination and connects to it (both links' handshakes
  // included); ends the session on failure.
  void Initialize();
  // Moves what `from` has queued to `to`; false when nothing was there.
  bool Relay(X1Socket& from, X1Socket& to);
  bool Ended() const { return m_endCount.load() != 0; }

  int32_t m_lastRead = 0;
  std::shared_ptr<const CMappings> m_mappings;
  // Moves the bytes between the two connections without copying them
  // (through a buffer of its own on an encrypted link).
  X1SocketRelay m_relay;
  // The client ended its sending side; the destination's answer still flows.
  bool m_clientDone = false;
};
