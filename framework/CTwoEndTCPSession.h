#pragma once
// A session that connects onwards to a server and relays between the client
// and that server. ConnectServer opens a connection towards a target
// directly or through an upstream proxy (same protocol, SOCKS4 or an HTTP
// proxy's CONNECT).
//
// Threads: the session's own thread; ConnectServer blocks it for at most the
// connect time plus kUpstreamWaitMs per wait.
#include <cstdint>
#include <string>

#include "framework/CTCPSession.h"

class CTwoEndTCPSession : public CTCPSession {
 public:
  enum : uint32_t {
    kConnectDirect = 0,
    kConnectSameProtocol = 1,
    kConnectSOCKS4 = 2,
    kConnectNone = 3,
    kConnectHTTP = 4,
  };
  static constexpr uint32_t kUpstreamWaitMs = 30000;
  static constexpr size_t kMaxSOCKS4UserId = 80;
  // Header bytes of an upstream proxy's CONNECT reply after its status line.
  static constexpr size_t kMaxConnectReplyHeader = 2044;

  explicit CTwoEndTCPSession(uint32_t acceptedHandle = X1Socket::kInvalidSocket);

  const char* GetClassName() const override { return "CTwoEndTCPSession"; }

  bool IsOwnAddress(const std::string& address) override;
  uint32_t BytesSentToServer() const override;
  uint32_t BytesReceivedFromServer() const override;
  uint32_t ServerTraffic() const override { return BytesSentToServer() + BytesReceivedFromServer(); }
  uint32_t TotalTraffic() const override { return ServerTraffic() + ClientTraffic(); }
  void GetActivityValue(uint32_t code, CPVDataObject& value) override;
  bool IsBlockedInIO(uint32_t idleMs) const override;
  void AbortSockets() override;

  // Opens `connection` (created by the caller) towards host:port by the
  // connect method. Returns when it is ready to carry the target protocol;
  // throws X1SocketException otherwise.
  //
  // Before connecting it refuses (code 0, a replaceable text) a destination
  // the client named on which this engine listens, which would make the
  // engine its own client, and, for a client that is not on loopback, a
  // loopback destination, which would open the engine's local-only services
  // to the network. A destination the administrator chose (the upstream
  // proxy, an administrator's destination below) may be on loopback and may
  // be another of the engine's services, but not the listener this session
  // came in by. The rules also hold for the target sent to an upstream proxy
  // that runs on this machine, since that proxy reaches what the engine
  // reaches. The target is resolved once, and the address checked is the
  // address connected to.
  virtual void ConnectServer(X1Socket& connection, const std::string& host, uint32_t port);

  // Whether the IPv4 address (network order) is this machine's: loopback,
  // the "this host" range and the address of any interface.
  static bool IsLocalAddress(uint32_t address);

  // Copies of the service's upstream settings.
  uint32_t m_connectMethod = kConnectDirect;
  std::string m_proxyServer;
  uint32_t m_proxyPort = 0;
  std::string m_socks4UserId;
  // The destination is the administrator's, not the client's (mappings, the
  // WWW service's inner server): it may be on loopback or another service of
  // the engine, but not the service this session belongs to.
  bool m_administratorDestination = false;
  // The client may end its input once its request is complete and still
  // wait for the answer (HTTP): its end of input does not end a connect.
  // Otherwise it does; a client that is gone altogether always does.
  bool m_clientMayEndInputFirst = false;

 protected:
  X1Socket m_server;
  std::string m_serverLocalAddress;
  std::string m_serverHost;
  uint32_t m_serverPort = 0;

 private:
  // Throws the refusal when the destination (network order) leads back into
  // the engine, or is on loopback for a client that is not; `clientChosen`
  // false for the administrator's upstream proxy.
  void CheckDestination(uint32_t address, uint32_t port, const std::string& host, bool clientChosen);
  // The upstream proxy's address (network order), refused when it is one of
  // the engine's listeners.
  uint32_t ResolveUpstream();
  // Checks a target named to an upstream proxy on this machine; a name that
  // does not resolve here is left to the proxy.
  void CheckTargetName(const std::string& host, uint32_t port);
  // Connects to the address (network order), given up early when the
  // client goes (X1Socket::WatchClientWhileConnecting).
  void ConnectTo(X1Socket& connection, uint32_t address, uint32_t port);
  void ConnectSOCKS4(X1Socket& connection, const std::string& host, uint32_t port);
  void ConnectHTTP(X1Socket& connection, const std::string& host, uint32_t port);
};

// Fills an administrator's text: the first "%s" becomes the host and the
// first "%u" the port; nothing else of the text is interpreted, so a stored
// text can never act as a format of its own.
std::string FormatHostPortText(const std::string& text, const std::string& host, uint32_t port);
