#pragma once
// A conversation of a UDP service: a session without a thread, driven by its
// service's thread, which owns it in its session table.
//
// Ending: Exit and ClaimTimeout never act on the session where they are
// called (the engine's tick calls ClaimTimeout while it holds the machines'
// locks; a machine calls Exit under its lock). They post a message to the
// service's thread, which then checks the deadline or drops the session, so
// a session is only ever used and destroyed on that thread. The messages
// name the session by its key and its serial number, so a message that
// arrives after the session is gone finds nothing.
//
// Counters are read by the machine that books them, possibly from another
// thread, hence atomic.
#include <atomic>
#include <cstdint>

#include "framework/CSession.h"

class CUDPService;

class CUDPSession : public CSession {
 public:
  // Messages to the service's thread: wParam the key, lParam the serial.
  static constexpr uint32_t kCheckTimeoutMessage = 0x0410;
  static constexpr uint32_t kDropSessionMessage = 0x0411;
  static constexpr uint32_t kNoKey = 0xFFFFFFFFu;

  explicit CUDPSession(CUDPService& service);

  const char* GetClassName() const override { return "CUDPSession"; }

  void Exit(uint32_t code) override;
  // Posts the check to the service's thread; never claims the end.
  bool ClaimTimeout() override;
  uint32_t BytesSentToClient() const override { return m_bytesSentToClient; }
  uint32_t BytesReceivedFromClient() const override { return m_bytesReceivedFromClient; }
  uint32_t BytesSentToServer() const override { return m_bytesSentToServer; }
  uint32_t BytesReceivedFromServer() const override { return m_bytesReceivedFromServer; }

  // Attaches the session to the machine of its client address (number, user
  // and security level), as a TCP session does when its thread starts. Call
  // once the client address is set.
  void Register();
  bool Ended() const { return m_endCount.load() != 0; }

  // The key the service files the session under (a socket or lookup handle).
  uint32_t m_key = kNoKey;
  const uint64_t m_serial;
  std::atomic<uint32_t> m_bytesSentToClient{0};
  std::atomic<uint32_t> m_bytesReceivedFromClient{0};
  std::atomic<uint32_t> m_bytesSentToServer{0};
  std::atomic<uint32_t> m_bytesReceivedFromServer{0};

 private:
  const uint32_t m_serviceThread;
};
