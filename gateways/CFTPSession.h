#pragma once
// The FTP gateway's session. The client logs in as user@host[:port]; the
// session opens the control connection to that server, logs in there with
// the plain user name, relays the control dialogue line by line and rewrites
// PORT (from the client) and 227 (from the server) so that every data
// connection passes through the gateway: a fresh listener per transfer, whose
// one accepted connection is paired with a connection the gateway opens to
// the address the rewritten line named.
//
// What the gateway refuses, because it would relay for someone else:
// - a PORT naming any address but the client's own, or a port below 1024;
// - a 227 naming any address but the server's own (the reply is dropped);
// - a data connection to a listener from any peer but the one expected (the
//   server after PORT, the client after 227).
// EPSV, EPRT, LPSV and LPRT carry addresses the gateway cannot rewrite; they
// are answered 500, so clients fall back to PASV and PORT.
//
// Control lines are read whole with a bound (the socket's line limit) and a
// time-out; either ends the session with an error entry.
//
// Threads: the session's own thread; all five sockets report there.
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "framework/CTwoEndTCPSession.h"

class CFTPSession : public CTwoEndTCPSession {
 public:
  static constexpr int kRelayBufferSize = 16384;
  // Reads per data notification; bounded so that the control connections are
  // served between pieces of a long transfer.
  static constexpr int kReadsPerNotification = 8;
  static constexpr uint32_t kClientLineWaitMs = 30000;
  static constexpr uint32_t kServerLineWaitMs = 20000;
  static constexpr uint32_t kDefaultPort = 21;
  // Data ports below this are the well-known services a bounce would aim at.
  static constexpr uint32_t kLowestClientDataPort = 1024;
  static constexpr int kListenBacklog = 5;
  // The activity code of the FTP user name.
  static constexpr uint32_t kActivityFTPUser = 20;

  explicit CFTPSession(uint32_t acceptedHandle = X1Socket::kInvalidSocket);

  const char* GetClassName() const override { return "CFTPSession"; }

  void Serve() override;
  void OnAccessDenied() override;
  void OnRead(uint32_t handle) override;
  void OnAccept(uint32_t handle) override;
  void OnClose(uint32_t handle) override;
  void GetActivityValue(uint32_t code, CPVDataObject& value) override;
  // The control connections' counts plus the data connections booked to
  // each side.
  uint32_t BytesSentToClient() const override;
  uint32_t BytesReceivedFromClient() const override;
  uint32_t BytesSentToServer() const override;
  uint32_t BytesReceivedFromServer() const override;

  struct Destination {
    std::string user;
    std::string host;
    uint32_t port = kDefaultPort;
    std::string description;
  };
  // Parses a USER line. Without "@" the non-proxy action decides: 1 takes
  // the given host and port with the whole argument as user; any other
  // value fails.
  static bool ParseUserCommand(const std::string& line, uint32_t nonProxyAction, const std::string& nonProxyHost,
                               uint32_t nonProxyPort, Destination& destination);
  // "PORT h1,h2,h3,h4,p1,p2" (the command word in any case); each number a
  // byte value. The port may be anything from 0; the caller decides.
  static bool ParsePortCommand(const std::string& line, std::string& address, uint32_t& port);
  // "227 any text (h1,h2,h3,h4,p1,p2)".
  static bool ParsePassiveReply(const std::string& line, std::string& address, uint32_t& port);
  // "h1,h2,h3,h4,p1,p2" for the address text and port.
  static std::string AddressNumbers(const std::string& address, uint32_t port);

 private:
  void ReadClient();
  void ReadServer();
  void HandleUser(const std::string& line);
  void HandlePort(const std::string& line);
  void HandlePassiveReply(const std::string& line);
  void ConnectControl();
  void SendLogin();
  // Closes the listener and opens a fresh one that admits only `peer`.
  void OpenListener(const std::string& peer);
  void CloseListener();
  // Moves what is queued on `from` to `to` (discarded when there is no `to`).
  void RelayData(X1Socket& from, X1Socket* to, bool untilEmpty);
  // Books the data pair's traffic to the control connections and closes both.
  void CloseDataConnections();
  // Passes on what the data connections still hold, then closes everything.
  void EndControl(uint32_t code);
  void SendClient(const std::string& text);
  bool Ended() const { return m_endCount.load() != 0; }

  int32_t m_lastRead = 0;
  bool m_passive = false;
  std::unique_ptr<X1Socket> m_listener;
  std::unique_ptr<X1Socket> m_acceptedData;
  std::unique_ptr<X1Socket> m_outgoingData;
  std::string m_ftpUser;
  std::string m_dataAddress;
  int32_t m_dataPort = 0;

  // The one peer address the current listener admits.
  std::string m_listenerPeer;
  // The address a 227 may name and an active data connection may come from.
  std::string m_serverDataAddress;
  // Whether the current data pair was set up in passive mode (which socket
  // faces the client), kept for booking after the mode has changed.
  bool m_pairPassive = false;
  // Inside a multi-line greeting, whose continuation lines carry no code.
  bool m_inGreeting = false;
  // Data traffic booked to each side; read by the machine from other threads.
  std::atomic<uint64_t> m_dataSentToClient{0};
  std::atomic<uint64_t> m_dataReceivedFromClient{0};
  std::atomic<uint64_t> m_dataSentToServer{0};
  std::atomic<uint64_t> m_dataReceivedFromServer{0};
};
