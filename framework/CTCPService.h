#pragma once
// A service that listens on one TCP port and runs every accepted connection
// as a session on a thread of its own. It holds the upstream settings that
// relay sessions copy.
//
// Threads: Listen/Stop/Restart/Terminate on the engine thread (or a console's
// session thread). The accept handler runs on the engine thread, called by
// the socket layer. Stop waits for an accept handler in progress and, once it
// returns, none runs again; so stop a service before destroying it (the
// service manager does): the destructor also excludes an accept, but it runs
// after the derived part is gone, too late to keep a handler out of that.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "framework/CService.h"

class CLogFile;
class CTCPSession;
class X1Socket;
class X1SocketException;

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

  // What a client refused for want of room ("LimitSessions"/"SessionLimit"
  // or the engine's bound on live sessions) is sent before its connection is
  // closed: the protocol's own refusal, or nothing where it has none.
  virtual std::string BusyText() const { return {}; }
  // The engine's tick (engine thread): the refusals left out of the log since
  // its last line, once the interval has passed, as a line for `file`, so
  // that the count of a burst is written when the burst is over; empty when
  // there are none or the service does not log errors.
  std::string TakeRefusalReport(std::shared_ptr<CLogFile>& file);
  // Sessions of this service that are alive now.
  uint32_t LiveSessions() const { return m_liveSessions->load(); }

  // Accepts pause this long after the first failure for want of descriptors
  // or buffers, twice as long after each further one, up to the longest.
  static constexpr uint32_t kFirstAcceptPauseMs = 100;
  static constexpr uint32_t kLongestAcceptPauseMs = 1000;
  // Lines about refused or failing accepts are written at most this often;
  // the next line counts what was left out, so a flood cannot fill the log.
  static constexpr std::chrono::seconds kAcceptLogInterval{1};
  // A shortage is announced (and its end) at most once in this interval.
  static constexpr std::chrono::seconds kShortageLogInterval{60};

  uint32_t m_connectMethod = 0;
  std::string m_proxyServer;
  uint32_t m_proxyPort = 0;
  std::string m_socks4Password;

 private:
  static void AcceptCallback(uint32_t userValue, X1Socket* socket, uint32_t event);
  void OnAcceptEvent();
  void CloseSocket();
  // Out of descriptors or buffers: the listener rests a while and tries
  // again, instead of being told at once, for ever, that a client waits.
  void PauseAccepts(const X1SocketException& failure);
  // Why a new session may not start now (the service's or the engine's
  // limit), or empty.
  std::string SessionRefusal() const;
  // Sends BusyText without waiting, logs and closes the accepted handle.
  void RefuseConnection(uint32_t handle, const std::string& why);

  uint32_t m_listenerId;  // this service's key in the listener table
  // Held through each accept and by Stop and the destructor around closing
  // the listener, so that a service is never closed or destroyed in the
  // middle of an accept. Recursive: an accept may stop its own service.
  std::recursive_mutex m_acceptLock;
  std::unique_ptr<X1Socket> m_socket;
  // Learnt once when listening starts: every outbound connect of every
  // session asks each listener for it (the check for a connection to the
  // engine itself), and a system call each time adds up.
  std::atomic<uint16_t> m_listeningPort{0};

  // Shared with the sessions, which count themselves out when they end,
  // even after the service has gone.
  std::shared_ptr<std::atomic<uint32_t>> m_liveSessions = std::make_shared<std::atomic<uint32_t>>(0);

  // Accept handler state (engine thread, under m_acceptLock).
  std::string m_boundAddress;    // the listener's own address; empty for all of the host's
  uint32_t m_acceptPauseMs = 0;  // 0 while accepts succeed
  uint32_t m_failedAccepts = 0;  // in the present shortage
  uint32_t m_refusalsNotLogged = 0;
  bool m_shortageLogged = false;  // the present shortage was announced
  std::chrono::steady_clock::time_point m_lastShortageLog{};
  std::chrono::steady_clock::time_point m_lastRefusalLog{};
};
