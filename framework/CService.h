#pragma once
// The base of every proxy service: the settings all services share, the three
// rights, the service's log file and its socket. The TCP and UDP subclasses
// give the life-cycle operations their meaning.
//
// Threads: Start/Listen/Stop/Restart/Terminate run on the engine thread (and
// later on a console's session thread, under the services map's lock).
// Settings are read by the accept handler while it copies them into a new
// session. Log may be called from any thread.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "framework/CServiceCounters.h"
#include "platform/CObject.h"
#include "platform/Thread.h"

class CLogFile;
class CRight;

class CService : public platform::Thread, public CObject {
 public:
  // The archive form of one right. Rights belong to access control, which
  // sits above this layer and installs the form (RegisterAccessClasses):
  // storing writes `right` (an empty right when there is none), loading reads
  // a new right into it. Set once before any service is archived.
  using RightForm = void (*)(CArchive& archive, std::shared_ptr<CRight>& right);
  static void SetRightForm(RightForm form);

  // Log categories, the bits of "LogOptions".
  enum : uint32_t {
    kLogConfiguration = 1,
    kLogFailedAuthorisation = 2,
    kLogSessionCreated = 4,
    kLogRequest = 8,
    kLogTraffic = 16,
    kLogSessionTerminated = 32,
    kLogServiceEvents = 64,
    kLogErrors = 128,
    kLogDebug = 512,
  };
  // running
  enum : uint32_t { kNotRunning = 0, kRunning = 1, kFailedToStart = 2 };

  CService();
  CService(uint32_t portNumber, const std::string& name, const std::string& description, bool critical);
  ~CService() override;

  const char* GetClassName() const override { return "CService"; }

  virtual void Start() {}
  virtual void Terminate() {}
  virtual void Listen() {}
  // Stops serving. Once it returns, no handler of the service (a TCP
  // service's accept handler) runs or will run, so the service may be
  // destroyed.
  virtual void Stop() {}
  virtual void Restart();
  virtual std::string GetName() const { return m_name; }
  virtual void SetName(const std::string& name) { m_name = name; }
  virtual std::string GetDescription() const { return m_description; }
  virtual void SetDescription(const std::string& description) { m_description = description; }
  virtual bool HandlesNonProxyRequests() const { return true; }
  virtual bool HasMappings() const { return false; }
  virtual void SaveSettings(const std::string& section);
  virtual void LoadSettings(const std::string& section);
  // The settings in their archive order, then the access, start/stop and
  // edit rights (each its own form; a service without one writes an empty
  // right). Loading gives the service three new rights: sessions keep the
  // ones they were given. The caller holds SettingsLock().
  void Serialize(CArchive& archive) override;

  void SetInterface(bool chosen, const std::string& address);
  // (Re)opens the log file below "Settings"/"LogFileDirectory"; any failure
  // switches logging off until the next load.
  void OpenLogFile();
  // Queues one service line (categories 1, 64 and 128) when the file is open
  // and the category is wanted. Never blocks; failures are swallowed.
  void Log(uint32_t category, const std::string& text);
  // The line Log writes for the category at the time stamp, or empty.
  static std::string FormatLogLine(uint32_t category, const std::string& timeStamp, const std::string& text);

  uint32_t Running() const { return m_running; }
  // The counters of the service's sessions.
  const std::shared_ptr<CServiceCounters>& Statistics() const { return m_counters; }
  // Held while the settings are copied into a new session (on the engine
  // thread) and while a console's change is read into them (on its session
  // thread), so a session gets either the old or the new settings. Nothing
  // else is locked under it.
  std::recursive_mutex& SettingsLock() const { return m_settingsLock; }
  const std::shared_ptr<CLogFile>& LogFile() const { return m_logFile; }
  const std::shared_ptr<CRight>& AccessRight() const { return m_accessRight; }

  // Settings, in their declaration order.
  uint32_t m_portNumber = 0;
  uint32_t m_interfaceChosen = 0;
  std::string m_interfaceAddress = "0.0.0.0";
  std::string m_name;
  std::string m_description;
  uint32_t m_enabled = 1;
  uint32_t m_critical = 0;
  uint32_t m_timeOutSessions = 1;
  uint32_t m_sessionTimeout = 60;
  uint32_t m_limitSessions = 0;
  uint32_t m_sessionLimit = 5;
  uint32_t m_nonProxyRequestAction = 0;
  std::string m_nonProxyRequestHost;
  uint32_t m_nonProxyRequestPort = 0;
  uint32_t m_loggingEnabled = 1;
  uint32_t m_logOptions = 219;
  // Who may use, start and stop, and change the service; the engine attaches
  // them when it loads the service. A service without an access right admits
  // nobody.
  std::shared_ptr<CRight> m_accessRight;
  std::shared_ptr<CRight> m_startStopRight;
  std::shared_ptr<CRight> m_editRight;

  uint32_t m_restartRequested = 0;
  // The settings key the service was loaded from; its stored rights are
  // there, whatever its "Name" says. Empty for a service made in memory.
  std::string m_settingsKey;

 protected:
  // Written on the thread that starts and stops the service, read by others.
  std::atomic<uint32_t> m_running{kNotRunning};
  // Shared with the sessions and with lines still queued, so that neither
  // ever writes to a closed or reused descriptor.
  std::shared_ptr<CLogFile> m_logFile;  // replaced under m_settingsLock

 private:
  mutable std::recursive_mutex m_settingsLock;
  const std::shared_ptr<CServiceCounters> m_counters = std::make_shared<CServiceCounters>();
};
