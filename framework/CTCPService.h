#pragma once
// A service that listens on one TCP port and runs every accepted connection
// as a session on a thread of its own. It holds the upstream settings that
// relay sessions copy.
//
// Threads: Listen/Stop/Restart/Terminate on the engine thread (or a console's
// session thread). The accept handler runs on the engine thread, called by
// the socket layer; it and the destructor exclude each other, so a service is
// never destroyed in the middle of an accept.
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "framework/CService.h"

class CTCPSession;
class X1Socket;

class CTCPService : public CService {
 public:
  CTCPService();
  CTCPService(uint32_t portNumber, const std::string& name, const std::string& description, bool critical);
  ~CTCPService() override;

  const char* GetClassName() const override { return "CTCPService"; }

  void Start() override;
  void Terminate() override;
  void Listen() override;
  void Stop() override;
  void SaveSettings(const std::string& section) override;
  void LoadSettings(const std::string& section) override;
  // The service's form, then connect method, proxy server, proxy port and
  // SOCKS4 user id.
  void Serialize(CArchive& archive) override;

  // The session for an accepted connection (owning it), or none.
  virtual std::unique_ptr<CTCPSession> CreateSession(uint32_t acceptedHandle);

  // The port the listener is bound to (useful when the service asked for 0).
  uint16_t ListeningPort() const;

  uint32_t m_connectMethod = 0;
  std::string m_proxyServer;
  uint32_t m_proxyPort = 0;
  std::string m_socks4Password;

 private:
  static void AcceptCallback(uint32_t userValue, X1Socket* socket, uint32_t event);
  void OnAcceptEvent();
  void CloseSocket();

  uint32_t m_listenerId;  // this service's key in the listener table
  // Held through each accept and by Stop and the destructor around closing
  // the listener, so that a service is never closed or destroyed in the
  // middle of an accept. Recursive: an accept may stop its own service.
  std::recursive_mutex m_acceptLock;
  std::unique_ptr<X1Socket> m_socket;
};
