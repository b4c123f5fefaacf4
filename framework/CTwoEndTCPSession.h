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

  // Opens `connection` (created by the caller) towards host:port by the
  // connect method. Returns when it is ready to carry the target protocol;
  // throws X1SocketException otherwise.
  virtual void ConnectServer(X1Socket& connection, const std::string& host, uint32_t port);

  // Copies of the service's upstream settings.
  uint32_t m_connectMethod = kConnectDirect;
  std::string m_proxyServer;
  uint32_t m_proxyPort = 0;
  std::string m_socks4UserId;

 protected:
  X1Socket m_server;
  std::string m_serverLocalAddress;
  std::string m_serverHost;
  uint32_t m_serverPort = 0;

 private:
  void ConnectSOCKS4(X1Socket& connection, const std::string& host, uint32_t port);
  void ConnectHTTP(X1Socket& connection, const std::string& host, uint32_t port);
};

// Fills an administrator's text: the first "%s" becomes the host and the
// first "%u" the port; nothing else of the text is interpreted, so a stored
// text can never act as a format of its own.
std::string FormatHostPortText(const std::string& text, const std::string& host, uint32_t port);
