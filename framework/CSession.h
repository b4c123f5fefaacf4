#pragma once
// The base of every session: identity, the copies of its service's settings,
// the idle deadline, the access check, the ending sequence and the two log
// writers.
//
// Threads: a session's protocol work runs on one thread (its own for TCP
// sessions). End may be called from any thread; its sequence runs once, with
// the first caller's code, and whoever runs it calls Exit. The idle deadline
// is read by the engine's tick without a lock.
//
// Lifetime: a session is attached to its machine from RegisterSession until
// its ending sequence (or the machine's end) takes it off; its object is
// destroyed only after Exit, by its own thread (TCP) or its owner.
#include <atomic>
#include <chrono>
#include <cstdarg>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/CObject.h"
#include "platform/Thread.h"

class CLogFile;
class CMachine;
class CPVDataObject;
class CRight;
class CService;
struct CServiceCounters;
class X1Socket;

class CSession : public platform::Thread, public CObject {
 public:
  // Exit codes of the framework.
  enum : uint32_t { kExitNormal = 0, kExitFailed = 1, kExitIdle = 2 };

  CSession();
  ~CSession() override;

  const char* GetClassName() const override { return "CSession"; }
  // Session number, start time (seconds since 1970), description, client
  // address and port; for showing a session to a console. The session's own
  // thread.
  void Serialize(CArchive& archive) override;

  virtual void Begin();
  // Claims the end (the first call only) and runs the ending sequence.
  virtual void End(uint32_t code);
  virtual void Exit(uint32_t /*code*/) {}
  virtual bool IsOwnAddress(const std::string& /*address*/) { return false; }
  virtual uint32_t BytesSentToClient() const { return 0; }
  virtual uint32_t BytesReceivedFromClient() const { return 0; }
  virtual uint32_t ClientTraffic() const { return 0; }
  virtual uint32_t BytesSentToServer() const { return 0; }
  virtual uint32_t BytesReceivedFromServer() const { return 0; }
  virtual uint32_t ServerTraffic() const { return 0; }
  virtual uint32_t TotalTraffic() const { return 0; }
  virtual void SetNonProxyRequest(const CService& service);
  virtual void SetAccessRight(std::shared_ptr<CRight> right) { m_accessRight = std::move(right); }
  virtual void TakeAccessRight(const CService& service);
  virtual void SetLogFile(uint32_t options, std::shared_ptr<CLogFile> file);
  virtual void TakeLogFile(const CService& service);
  // Counts the session among the service's (started and live).
  void TakeCounters(const CService& service);
  virtual void OnAccessDenied() {}
  virtual std::string GetDescription() const { return m_description; }
  virtual void SetDescription(const std::string& description) { m_description = description; }
  virtual void GetRequestValue(const std::string& /*headerName*/, CPVDataObject& /*value*/) {}
  virtual void GetActivityValue(uint32_t code, CPVDataObject& value);
  virtual void Serve() {}
  virtual void OnExit() {}
  // Ends the session with kExitIdle when it is idle. Call without holding a
  // machine's lock: the ending sequence takes the machines' locks itself.
  virtual void CheckTimeout();
  // The engine's tick, under the machines' locks: must neither end the
  // session nor wait. True when the session is idle and its end is now the
  // caller's (claimed as End claims it): the caller runs EndClaimed(kExitIdle)
  // once it has released its locks, and nobody else runs the sequence or
  // calls Exit meanwhile.
  virtual bool ClaimTimeout();
  // The ending sequence after the end was claimed (ClaimTimeout); End is the
  // same for a caller that has not claimed it.
  void EndClaimed(uint32_t code);
  // True once some thread has claimed the end.
  bool EndClaimedAlready() const { return m_endCount.load() != 0; }

  // Session objects alive in the process (the engine's stop waits for them).
  static int LiveSessionCount();
  // True when the socket's thread has been blocked in a write or connect for
  // at least `idleMs` without progress. Any thread.
  static bool SocketBlockedTooLong(const X1Socket& socket, uint32_t idleMs);
  // Waits up to `bound` until no session object is alive; true when none is.
  static bool WaitForNoSessions(std::chrono::milliseconds bound);

  bool CheckAccess(uint32_t purpose);
  void SetTimeout(bool on, uint32_t seconds);
  void Touch();
  // True when time-outs are on and the deadline has passed.
  bool IsIdle() const;
  uint32_t Duration() const;
  void ServiceLog(uint32_t category, const char* format, ...) __attribute__((format(printf, 3, 4)));
  void AuditLog(uint32_t category, const char* format, ...) __attribute__((format(printf, 3, 4)));

  // The line each writer produces for a category, or empty. The traffic
  // categories take the counts and duration from the session.
  std::string ServiceLogLine(uint32_t category, const std::string& timeStamp, const std::string& text) const;
  std::string AuditLogLine(uint32_t category, const std::string& timeStamp, const std::string& text) const;

  // Identity and registration; the engine fills these in RegisterSession.
  std::atomic<uint32_t> m_sessionNumber{0};
  int64_t m_startTime = 0;
  std::string m_description;
  std::string m_clientAddress;
  uint32_t m_clientPort = 0;
  std::string m_userName;
  int32_t m_securityLevel = 0;
  // Not owned. Set when the session is attached, cleared by the machine that
  // lets it go; compared, never followed, without the machine's lock.
  std::atomic<CMachine*> m_machine{nullptr};
  uint32_t m_timeOutsOn = 0;
  std::atomic<uint32_t> m_idleDeadline{0};
  uint32_t m_timeout = 0;
  std::atomic<uint32_t> m_endCount{0};
  // Set by the tick when it shut the sockets of a session stuck in a write
  // down: however the session then ends, it ended for being idle.
  std::atomic<bool> m_idleAborted{false};
  uint32_t m_hasServerSide = 0;
  uint32_t m_nonProxyRequestAction = 0;
  std::string m_nonProxyRequestHost;
  uint32_t m_nonProxyRequestPort = 0;
  std::shared_ptr<CRight> m_accessRight;
  uint32_t m_logOptions = 0;
  std::shared_ptr<CLogFile> m_logFile;
  // The service's counters; none for sessions made outside a service.
  std::shared_ptr<CServiceCounters> m_counters;

 private:
  void WriteServiceLine(uint32_t category, const std::string& text);
  void WriteAuditLine(uint32_t category, const std::string& text);
};
