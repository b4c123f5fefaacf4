#pragma once
// The SOCKS gateway's session: version 4 (CONNECT, BIND, and the host-name
// form 4a) and version 5 (method negotiation with an optional
// username/password login, CONNECT, BIND and UDP ASSOCIATE), then a relay
// between the client and the destination, the back connection or the
// datagram sockets. A CONNECT to port 80 or 8080 whose first bytes are an
// HTTP request is handed over, connection and all, to a WWW session.
//
// Each message is collected whole before it is acted on: the bytes of a
// message still incomplete are taken off the socket and kept, and a whole
// message is taken to its last byte only, so bytes sent behind it stay
// queued for the next stage (or the relay, or the WWW session).
//
// Threads: everything runs on the session's own thread; waits (the version 4
// user id, the pause before a refusal ends the session, a handover word
// still arriving) are thread timers, never sleeps.
#include <cstdint>
#include <memory>
#include <string>

#include "framework/CTwoEndTCPSession.h"
#include "net/X1SocketRelay.h"

class CSOCKSSession : public CTwoEndTCPSession {
 public:
  // Relay reads take up to this much at once: each read costs a notification
  // round trip, so large pieces move bulk data far faster.
  static constexpr int kRelayReadSize = 64 * 1024;
  // A version 4 request with no user id byte is given this long for one.
  static constexpr uint32_t kUserIdWaitMs = 300;
  // The pause between the "did not send password" entries and the end.
  static constexpr uint32_t kRefusalPauseMs = 500;
  // First data shorter than a handover word is looked at again this often,
  // for at most kHandoverWaitMs, before it is relayed as it is.
  static constexpr uint32_t kHandoverPollMs = 20;
  static constexpr uint32_t kHandoverWaitMs = 300;
  // Bytes of a refused client taken off its connection before it is closed.
  static constexpr int kMaxDrain = 1 << 20;

  explicit CSOCKSSession(uint32_t acceptedHandle = X1Socket::kInvalidSocket);
  ~CSOCKSSession() override;

  const char* GetClassName() const override { return "CSOCKSSession"; }

  void Serve() override {}
  void OnAccessDenied() override;
  void OnRead(uint32_t handle) override;
  void OnAccept(uint32_t handle) override;
  void OnClose(uint32_t handle) override;
  void GetActivityValue(uint32_t code, CPVDataObject& value) override;
  // Put off until the request is known: the user may still log in, and only
  // then does the session know which version's refusal the client reads.
  bool CheckAccessAtStart() override { return true; }

  // Copies of the service's settings.
  bool m_useRFC1929 = false;
  bool m_doReverseLookups = false;
  bool m_referHTTP = true;
  bool m_cacheReferred = true;
  bool m_useSpecifiedPolicy = true;
  std::string m_httpPolicy;
  // Set once the first CONNECT data was examined for a handover.
  bool m_handoverChecked = false;

 protected:
  void OnThreadMessage(const platform::Message& message) override;

 private:
  enum class Stage {
    kGreeting,     // a version 4 request or a version 5 method request
    kLogin,        // the username/password sub-negotiation
    kRequest,      // a version 5 request after the negotiation
    kEstablished,  // the request was handled; client data is relay data
    kEnding,       // refused; the end follows a pause
  };

  void ProcessRequest();
  void OnMethodRequest(const uint8_t* data, size_t size);
  void OnLogin(const uint8_t* data, size_t size);
  bool CheckLogin(const std::string& user, const std::string& password);
  void OnRequest();
  void Connect();
  void Bind();
  void Associate();
  void FailNegotiation();
  void RefuseUnknownCommand();
  void UserIdMissing();

  void RelayClient();
  void RelayServer();
  void ReadUdpRelay();
  void ReadUdpInbound();
  // True when the session took the data over (handover) or waits for more.
  bool ExamineHandover(bool waitOver);
  void Handover();

  // The failure reply of the client's version, unless the client stream
  // already carries relay data; socket failures are swallowed.
  void SendFailure(uint8_t code);
  void DrainClient();
  void SendToClientBytes(const std::string& bytes);
  void Announce();
  void Requested();
  void ConnectDirect(X1Socket& connection, const std::string& host, uint32_t port);
  // The name shown for an IPv4 destination: its reverse look-up when wanted
  // and found, else the address.
  std::string DisplayName(const std::string& host, uint8_t addressType) const;
  // Whether a datagram to address:port would reach one of this engine's own
  // sockets.
  bool IsEngineEndpoint(const std::string& address, uint16_t port);
  void StartTimer(uint32_t& timer, uint32_t periodMs);
  void StopTimer(uint32_t& timer);
  void OnTimer(uint32_t timer);
  bool Ended() const { return m_endCount.load() != 0; }

  Stage m_stage = Stage::kGreeting;
  int32_t m_lastRead = 0;
  bool m_established = false;
  uint8_t m_socksVersion = 0;
  uint8_t m_addressType = 0;
  std::string m_displayHost = "0.0.0.0";
  std::string m_authUser;
  std::string m_userId;
  uint8_t m_command = 0;
  bool m_authenticated = false;

  X1Socket m_bindListener;
  X1Socket m_udpRelay;
  X1Socket m_udpInbound;
  // Where the client receives datagrams: known from its first datagram;
  // nothing is sent towards the client before.
  bool m_clientUdpKnown = false;
  std::string m_clientUdpHost;
  uint16_t m_clientUdpPort = 0;
  // The last destination judged by IsEngineEndpoint and the verdict.
  std::string m_checkedAddress;
  uint16_t m_checkedPort = 0;
  bool m_checkedVerdict = false;

  // Client bytes data of a message that is not complete yet.
  std::string m_pending;
  // The client stream carries relay data (a CONNECT or a connected BIND),
  // so no failure reply may be written into it.
  bool m_streamRelay = false;
  // The client ended its sending side; the server's answer is still relayed.
  bool m_clientDone = false;

  uint32_t m_userIdTimer = 0;
  uint32_t m_endTimer = 0;
  uint32_t m_handoverTimer = 0;
  uint32_t m_handoverPolls = 0;

  // Left uninitialised: every read fills what is then used. Room for a
  // datagram header precedes the data.
  std::unique_ptr<uint8_t[]> m_buffer;
  // Moves the stream relay's bytes between the two connections without
  // copying them (X1SocketRelay).
  X1SocketRelay m_relay;
};
