#pragma once
// The engine as services and sessions see it. The framework sits below the
// engine, so a session reaches it through this interface: the engine object
// implements it and installs itself once, at construction, before any thread
// of its own runs; it withdraws itself at destruction, after every session
// has ended. Every operation may be called from any thread.
#include <cstdint>
#include <string>

class CLogManager;
class CRight;
class CServiceManager;
class CSession;
class CWWWCache;

class CEngineLink {
 public:
  virtual ~CEngineLink() = default;

  // The installed engine, or null (unit tests without an engine).
  static CEngineLink* Get();
  // Installs (or with null withdraws) the engine.
  static void Set(CEngineLink* link);

  // Attaches the session to the machine of its client address, giving it its
  // number, user name and security level.
  virtual bool RegisterSession(CSession& session) = 0;
  // The session has ended (its end lines are written): the machine books its
  // traffic, announces the end and tells the session to exit with the code.
  // A session that is attached to no machine is told to exit directly.
  virtual void TerminateSession(CSession& session, uint32_t code) = 0;

  // Whether the session may go on for the purpose (1 at start-up, 0 for a
  // request) under the right; with no right there is nothing to admit, so no.
  virtual bool IsAllowed(const CRight* right, CSession& session, uint32_t purpose) = 0;

  // The log manager that writes every log line.
  virtual CLogManager& GetLogManager() = 0;
  // Hands one finished audit line to the audit file of the user, when the
  // user exists, audits and wants the category.
  virtual void WriteAuditLine(const std::string& userName, uint32_t category, const std::string& line) = 0;

  // Sends an engine event (code and three texts) to every registered console.
  virtual void SendEvent(uint32_t code, const std::string& first, const std::string& second,
                         const std::string& third) = 0;

  // Makes sure the outside link is up for a session about to connect to a
  // server (dial on demand). Returns when the session may go ahead; throws
  // X1SocketException with the reason when it may not. Until the engine has a
  // dialer, every session may go ahead. Runs on the session's thread.
  virtual void EnsureConnected(CSession& /*session*/) {}

  // True when a live session has a socket whose local address is this one
  // (the dialer's question whether a link is still in use).
  virtual bool IsLocalAddressInUse(const std::string& /*address*/) { return false; }

  // Makes the user the session's own for rights, accounting and logs (a
  // protocol login). Runs on the session's thread.
  virtual void SetSessionUser(CSession& session, const std::string& userName);

  // The engine's services (lock the manager while using one), or null.
  virtual CServiceManager* GetServiceManager() { return nullptr; }
  // Whether one of the engine's TCP listeners takes connections to this IPv4
  // address (network order) and port: a connection there would come back
  // into the engine. A listener on every interface takes every local
  // address. Takes the services' lock: call it holding no lock.
  virtual bool IsOwnListener(uint32_t /*address*/, uint16_t /*port*/) { return false; }

  // The most sessions the engine lets live at once (0: no bound); a TCP
  // service refuses a new connection beyond it.
  virtual uint32_t LiveSessionLimit() { return 0; }

  // The engine's web cache, or null when there is none (unit tests).
  virtual CWWWCache* WebCache() { return nullptr; }

  // True when the user exists and has a password (the remote control service
  // is restricted to the loopback interface while the administrator has none).
  virtual bool UserHasPassword(const std::string& userName) = 0;
};
