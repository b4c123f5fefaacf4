#pragma once
// The engine: the one object that owns the running configuration, starts
// everything on its own thread and takes everything down in a fixed order.
//
// Lock hierarchy. The engine owns the containers whose locks are outermost,
// so the whole order is written here, once. Each chain reads outermost
// first: a thread that holds a lock takes only locks further down a chain it
// is on, never one above it; locks that share no chain are never held
// together. Container locks and a machine's exclusive lock are recursive.
//
//   services map (CServiceManager: loading, saving, a console's change, a
//   session looking a service up, the tick's refusal report)
//     -> a TCP service's accept lock (CTCPService: held through one accept
//        handler; a service's Stop waits there for the handler in progress)
//       -> the service's settings lock (a new session copies its settings)
//   listeners table (framework/CTCPService.cc: an accept finds its service)
//     -> a TCP service's accept lock
//   a UDP service's session table (CUDPService: its own thread creates and
//   ends sessions under it; other threads only post to that thread)
//     -> machines map (CMachineMap: attaching and ending sessions, the tick)
//       -> a machine (CMachine, exclusive: its sessions, a session's user)
//         -> user database (booking traffic and time)
//     -> consoles list (the events of the sessions it creates and ends)
//   a right's recipient list (CRight: access decisions)
//     -> user database
//   user database (wherever it is held)
//     -> a group's members (CGroup; not recursive, the last one taken)
//   consoles list -> a console session's outgoing queue (engine events)
//   dialer's profiles (CDialer: configuration) -> a dialer profile
//     (CDialerProfile; its status events go out after its lock)
//   web cache's entry map -> its index
//
// Leaves, taken under any of these and taking nothing further: the settings
// store (platform/Registry.cc; a transaction's body takes no container
// lock), the replaceable texts, the log manager's queue, a thread's message
// queue, the socket layer's tables, the thread pool, the session count, a
// console session's outgoing queue, the consoles' activity texts, the
// dialer's lists, its dial-up service and its dial state (a session waiting
// for a dial waits on a condition, which releases it).
//
// No lock that another thread may wait for is held across a call out of its
// owner or a wait for the disk (a UDP service's table is only ever waited
// for by its own thread):
// events are recorded under a lock and sent after it (CPendingEvents);
// machines and services are destroyed after they leave their map; idle
// sessions are collected under the machines' locks and ended after them; the
// user database is copied into a SettingsBatch under its lock and written to
// the store after it (the tick's save on the settings writer's thread, never
// on the engine thread that accepts connections); log lines are queued.
#include <array>
#include <chrono>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "access/CAccessLink.h"
#include "access/CFilterComponent.h"
#include "access/CGroupMemberDatabase.h"
#include "access/CLocationArray.h"
#include "access/CMachineMap.h"
#include "access/CRight.h"
#include "dialup/CDialer.h"
#include "engine/store/SettingsBatch.h"
#include "engine/store/SettingsWriter.h"
#include "framework/CEngineLink.h"
#include "framework/CServiceManager.h"
#include "logging/CLogManager.h"
#include "platform/Event.h"
#include "platform/Thread.h"
#include "webproxy/CWWWCache.h"
#include "remote/CConsoleList.h"

class CRemoteControlHost;
class CService;

class CPortavaEngine : public platform::Thread, public CEngineLink, public CAccessLink {
 public:
  // The eleven engine rights: the three default rights (numbers 0 to 2, the
  // kinds a service right falls back on) and the eight system rights.
  static constexpr size_t kRightCount = 11;

  CPortavaEngine();
  ~CPortavaEngine() override;

  // Starts the engine thread and returns without waiting for its start-up.
  // False only when the thread could not be started; a start that a stop
  // overtook, or a second start, does nothing and is no failure.
  bool Initialize();
  // Stops everything in order. Waits for a start-up in progress first, so a
  // stop that arrives while the engine starts never races it. With
  // `endProcess` the process exits with code 0 afterwards. Any thread but the
  // engine thread.
  void ShutDown(bool endProcess);
  // Ends the process at once, with `exitCode`, when sessions are still
  // running after the stop (a thread stuck in a connect): their threads
  // would otherwise run into the engine's destruction at exit. Program
  // entry calls it after the service has stopped.
  void ExitIfSessionsRemain(int exitCode);

  // Loads, in order: user database, services (with their rights),
  // locations, dialer, cache, the eleven rights. A failing step skips the rest.
  void LoadConfiguration();
  // Saves every part in the load order: the user database (one store
  // transaction), then the rest. A write that fails sends event 90 to the
  // consoles.
  void SaveConfiguration();
  // Reads the whole configuration again and puts it in place of the one in
  // memory (nothing read twice stays twice); the services are replaced by
  // those read and started. A console's session thread.
  void ReloadConfiguration();
  // Puts these services in place of every running one (stopped and destroyed
  // first, so the new ones can take their ports), keeps the remote control
  // service present, gives services without rights their stored or default
  // rights, opens their logs and starts them.
  void ReplaceServices(std::vector<std::unique_ptr<CService>> services);
  // Saves the user database as one store transaction, on the calling thread:
  // the database is locked only while it copies itself into memory, the
  // store is written after. A failure is reported (event record and event
  // 90 to the consoles); false then.
  bool SaveUserDatabase();
  // The same, with the store written on the settings writer's thread (the
  // tick's save); on the calling thread when the writer is not running.
  void SaveUserDatabaseInBackground();
  // Fills in the rights that have no description (never saved) with their
  // number, description and default recipients, and stores them.
  void EnsureDefaultRights();

  // The user or group of that name if it is of the kind asked for, or null.
  // The caller holds the user database's lock while it uses the object.
  CFilterComponent* FindMember(const std::string& name, bool wantGroup);
  // Removes the user from the user database, then forgets the first machine
  // that acts as that user. Nothing changes when there is no such user.
  void DeleteUser(const std::string& name);

  // The engine right of that number (0 to 10), or null.
  CRight* Right(size_t number) { return number < kRightCount ? m_rights[number].get() : nullptr; }
  CLocationArray& Locations() { return m_locations; }

  // What access control asks of the engine (CAccessLink). Any thread.
  CGroupMemberDatabase& UserDatabase() override { return m_userDatabase; }
  CRight* DefaultRight(uint32_t rightType) override { return rightType <= CRight::kEdit ? Right(rightType) : nullptr; }

  // The next session number (the first is 1). Any thread.
  uint32_t NextSessionNumber() { return ++m_sessionCounter; }

  // Transfer mode for sockets made from now on (every X1Socket takes it at
  // construction); set once before Initialize.
  void SetSocketIOMode(int32_t mode);
  int32_t SocketIOMode() const { return m_socketIOMode; }

  uint32_t TickCount() const { return m_tickCounter; }

  // The thread that writes every log line; it outlives the services.
  CLogManager& LogManager() { return m_logManager; }

  CMachineMap& Machines() { return m_machines; }
  CWWWCache& Cache() { return m_cache; }
  CDialer& Dialer() { return m_dialer; }
  // The consoles registered for events.
  CConsoleList& Consoles() { return m_consoles; }
  CServiceManager& Services() { return m_services; }

  // Removes and destroys the machine of that address (its sessions are told
  // to exit). Any thread.
  void RemoveMachine(const std::string& address) { m_machines.RemoveMachine(address); }

  // What services and sessions ask of the engine (CEngineLink). Any thread.
  bool RegisterSession(CSession& session) override;
  void TerminateSession(CSession& session, uint32_t code) override;
  bool IsAllowed(const CRight* right, CSession& session, uint32_t purpose) override;
  CLogManager& GetLogManager() override { return m_logManager; }
  void WriteAuditLine(const std::string& userName, uint32_t category, const std::string& line) override;
  void SendEvent(uint32_t code, const std::string& first, const std::string& second,
                 const std::string& third) override;
  bool UserHasPassword(const std::string& userName) override;
  void SetSessionUser(CSession& session, const std::string& userName) override;
  CServiceManager* GetServiceManager() override { return &m_services; }
  bool IsOwnListener(uint32_t address, uint16_t port) override;
  uint32_t LiveSessionLimit() override { return m_liveSessionLimit.load(); }
  // The bound on live sessions when "LiveSessionLimit" is not set: what the
  // descriptor limit allows, at most kMaxDefaultLiveSessions.
  static uint32_t DefaultLiveSessionLimit();
  static constexpr uint32_t kMaxDefaultLiveSessions = 10000;
  CWWWCache* WebCache() override { return &m_cache; }
  // Dial on demand through the dialer.
  void EnsureConnected(CSession& session) override;
  bool IsLocalAddressInUse(const std::string& address) override;

 protected:
  bool InitInstance() override;
  int Run() override;
  int ExitInstance() override;
  void OnThreadMessage(const platform::Message& message) override;
  virtual void OnTimer(uint32_t timerId);

 private:
  // The tick's report of the refusals each service has left out of its log.
  void ReportRefusals();
  SettingsBatch SnapshotUserDatabase();
  void UserDatabaseSaved(bool ok, const std::string& error, std::chrono::milliseconds took);
  void StartServices();
  // Logs a warning when a service listens beyond loopback and its access
  // right would admit a client from any address. Under the services' lock.
  void WarnIfOpenToEveryAddress(CService& service);
  void StopServices();
  // Gives every service that has none its three rights, loaded from below its
  // own section; `Save` stores them there.
  void LoadServiceRights();
  void SaveServiceRights();
  void OpenAuditFiles();

  // Known client machines; declared first so that they go last.
  CMachineMap m_machines;
  // Consoles receiving events; sessions take themselves out before they end.
  CConsoleList m_consoles;
  // Users, groups and locations: emptied by ShutDown after the machines have
  // booked their traffic and time.
  CGroupMemberDatabase m_userDatabase;
  CLocationArray m_locations;
  CServiceManager m_services;
  std::array<std::unique_ptr<CRight>, kRightCount> m_rights;
  // Loaded with the configuration, its index read before the services start
  // and written once they have stopped.
  CWWWCache m_cache;
  CLogManager m_logManager;
  // Stopped by ShutDown after the services, before users and groups go.
  CDialer m_dialer;
  SettingsWriter m_settingsWriter;
  std::atomic<int32_t> m_socketIOMode{1};
  std::atomic<uint32_t> m_liveSessionLimit{0};      // read at start; 0 until then
  std::atomic<uint32_t> m_housekeepingTimer{0};  // set by the engine thread, cleared by ShutDown
  std::atomic<uint32_t> m_sessionCounter{0};
  std::atomic<uint32_t> m_tickCounter{0};

  // What remote control sessions reach the engine through; made last.
  std::unique_ptr<CRemoteControlHost> m_remoteHost;

  std::mutex m_lifeMutex;  // guards m_initialized and m_shutDown
  bool m_initialized = false;
  bool m_shutDown = false;
  platform::Event m_startUpDone{true, false};
};

extern CPortavaEngine theEngine;
