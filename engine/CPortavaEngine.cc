#include "engine/CPortavaEngine.h"

#include <arpa/inet.h>
#include <sys/resource.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <vector>

#include "access/CGroup.h"
#include "access/CUser.h"
#include "access/ServiceRights.h"
#include "framework/CService.h"
#include "logging/CLogFile.h"
#include "platform/Registry.h"
#include "engine/store/SettingsStore.h"
#include "framework/CSession.h"
#include "framework/CTCPService.h"
#include "framework/CTwoEndTCPSession.h"
#include "net/X1Socket.h"
#include "engine/CRemoteControlHost.h"
#include "remote/CArchiveFrame.h"
#include "engine/ServiceTypes.h"
#include "engine/store/ReplaceableTexts.h"
#include "engine/store/SettingsBatch.h"
#include "platform/Clock.h"
#include "platform/DebugOutput.h"
#include "platform/ThreadPool.h"
#include "platform/EventRecord.h"

CPortavaEngine theEngine;

namespace {
constexpr uint32_t kHousekeepingPeriodMs = 2000;
// The user database is saved on the first tick and then every 60 ticks.
constexpr uint32_t kTicksPerUserDatabaseSave = 60;
// How long a stop waits for a start-up in progress or for a thread to end.
constexpr auto kStopWait = std::chrono::seconds(30);
// How long a stop waits for the session threads it told to exit.
constexpr auto kSessionEndWait = std::chrono::seconds(5);

constexpr const char* kInternalError = "Portava Internal Error";
constexpr const char* kUserDatabaseError =
    "There was an error writing Portava User database\nto registry.  There may be a security\n"
    "compromise as a result.  Make sure you log back in\nand check users and groups";
constexpr const char* kConfigurationError =
    "There was an error writing Portava configuration\nto file.  Portava may be in an unstable state\n";

// An address from the range kept for documentation, which no network uses:
// what an access right makes of it, it makes of any address it does not list.
constexpr const char* kStrangerAddress = "192.0.2.1";

struct EngineRight {
  const char* section;
  const char* description;
};
// By right number.
constexpr EngineRight kEngineRights[CPortavaEngine::kRightCount] = {
    {"DefaultRights\\Access", "Users can access services"},
    {"DefaultRights\\StartStop", "Users can start/stop services"},
    {"DefaultRights\\Edit", "Users can modify services"},
    {"SystemRights\\UserAdd", "Users can create and edit users"},
    {"SystemRights\\ServiceAdd", "Users can create/delete services"},
    {"SystemRights\\ActivityMonitor", "Users can monitor activity on this server"},
    {"SystemRights\\ActivityControl", "Users can delete sessions from this server"},
    {"SystemRights\\PolicyEdit", "Users can modify system policies"},
    {"SystemRights\\DialerEdit", "Users can modify and control Portava Dialer"},
    {"SystemRights\\CacheManagement", "Users can modify and control Portava cache"},
    {"SystemRights\\Shutdown", "Users can shutdown Portava"},
};


// The text of a configuration message on one line, for the event record.
std::string OneLine(std::string text) {
  for (char& c : text) {
    if (c == '\n') c = ' ';
  }
  while (!text.empty() && text.back() == ' ') text.pop_back();
  return text;
}
}  // namespace

CPortavaEngine::CPortavaEngine() {
  RegisterServiceTypes(m_services);
  for (auto& right : m_rights) right = std::make_unique<CRight>();
  m_remoteHost = std::make_unique<CRemoteControlHost>(*this);
  CEngineLink::Set(this);
  CAccessLink::Set(this);
  CRemoteControlLink::Set(m_remoteHost.get());
}

CPortavaEngine::~CPortavaEngine() {
  CRemoteControlLink::Set(nullptr);
  CAccessLink::Set(nullptr);
  CEngineLink::Set(nullptr);
  // A process that never stopped the engine (an option was handled, or the
  // process is ending after ShutDown) must not leave the thread running into
  // the destruction of the members it uses.
  if (IsRunning()) {
    PostQuit();
    WaitForEnd(kStopWait);
  }
  m_settingsWriter.Stop(kStopWait);
  // The members go next; sessions that call into them must be gone first.
  if (!CSession::WaitForNoSessions(kSessionEndWait)) {
    platform::ReportFailure("CPortavaEngine::~CPortavaEngine() - sessions still running as the engine goes");
  }
}

void CPortavaEngine::SetSocketIOMode(int32_t mode) {
  m_socketIOMode = mode;
  // The sockets are made below the engine; they learn the mode here. In
  // overlapped mode a write has a limit (10 s and 10 ms a byte), so a peer
  // that stops reading no longer holds a session for ever.
  X1Socket::SetDefaultIOMode(mode);
}

bool CPortavaEngine::Initialize() {
  platform::OutputDebugString("CPortavaEngine::Initialize()\n");
  bool started = false;
  bool failed = false;
  {
    std::lock_guard lock(m_lifeMutex);
    if (!m_shutDown && !m_initialized) {
      started = CreateThread();
      m_initialized = started;
      failed = !started;
    }
  }
  platform::OutputDebugString(std::string("CreateThread ") + (started ? "succeeded" : "failed") + "\n");
  return !failed;
}

uint32_t CPortavaEngine::DefaultLiveSessionLimit() {
  // A relay session holds up to six descriptors (client, server, a pipe for
  // splicing, its thread's wait set and wake-up); some are kept for
  // listeners, log and cache files and the engine's own threads.
  constexpr rlim_t kPerSession = 6;
  constexpr rlim_t kReserved = 128;
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return kMaxDefaultLiveSessions;
  const rlim_t room = limit.rlim_cur > kReserved * 2 ? limit.rlim_cur - kReserved : limit.rlim_cur / 2;
  return static_cast<uint32_t>(std::clamp<rlim_t>(room / kPerSession, 16, kMaxDefaultLiveSessions));
}

bool CPortavaEngine::InitInstance() {
  try {
    // The first socket of the process makes this thread the one on which the
    // socket layer runs the listeners' accept handlers.
    { X1Socket windowThreadAnchor; }
    SetSettingsRoot("Vexo Software", "Portava 2");
    LoadConfiguration();
    {
      CGroupMemberDatabase::Guard guard(m_userDatabase);
      m_userDatabase.EnsureDefaults();
    }
    m_services.EnsureDefaultServices();
    LoadServiceRights();
    EnsureDefaultRights();
    m_logManager.Start();
    m_cache.LoadIndex();
    // The log and audit directories are read here so that a fresh store shows
    // the settings an administrator may change.
    ReadText("Settings", "LogFileDirectory", "Logs");
    ReadText("Settings", "AuditDirectory", "Audit");
    m_dialer.Start();
    X1Socket::SetDefaultConnectTimeout(
        ReadNumber("Settings", "ConnectTimeout", X1Socket::kDefaultConnectTimeoutMs / 1000) * 1000);
    m_liveSessionLimit = ReadNumber("Settings", "LiveSessionLimit", DefaultLiveSessionLimit());
    platform::ThreadPool::Get().SetParkedLimit(
        ReadNumber("Settings", "ParkedSessionThreads", static_cast<uint32_t>(platform::ThreadPool::kDefaultParkedLimit)));
    // User database snapshots are written on a thread of their own, so that
    // this thread, which accepts the connections, never waits for the disk.
    m_settingsWriter.Start();
    StartServices();
    OpenAuditFiles();
  } catch (...) {
    // The engine runs on with what was set up so far.
    platform::ReportCaughtFailure("CPortavaEngine::InitInstance()", "skipping the remaining start-up steps");
  }
  m_housekeepingTimer = SetTimer(kHousekeepingPeriodMs);
  m_startUpDone.Set();
  return true;
}

int CPortavaEngine::Run() {
  platform::Message message;
  for (;;) {
    try {
      if (!PumpMessage(message)) break;
      // Socket events of the listeners arrive here (this thread made the
      // first socket) and run their accept handlers.
      if (X1Socket::DispatchWindowMessage(message)) continue;
      OnThreadMessage(message);
    } catch (...) {
      // One failing message never ends the engine thread.
      platform::ReportCaughtFailure("CPortavaEngine::Run()", "ignoring");
    }
  }
  return ExitInstance();
}

int CPortavaEngine::ExitInstance() { return 0; }

void CPortavaEngine::OnThreadMessage(const platform::Message& message) {
  if (message.code == platform::kTimerMessage) OnTimer(static_cast<uint32_t>(message.wParam));
}

void CPortavaEngine::OnTimer(uint32_t timerId) {
  if (timerId == 0 || timerId != m_housekeepingTimer) return;
  m_machines.CheckTimeouts();
  const uint32_t tick = m_tickCounter++;
  if (tick % kTicksPerUserDatabaseSave == 0) SaveUserDatabaseInBackground();
  ReportRefusals();
}

void CPortavaEngine::ReportRefusals() {
  // Taken under the services' lock, handed to the log manager after it.
  std::vector<std::pair<std::shared_ptr<CLogFile>, std::string>> lines;
  {
    CServiceManager::Guard guard(m_services);
    for (auto& [name, service] : m_services) {
      auto* tcp = dynamic_cast<CTCPService*>(service);
      if (!tcp) continue;
      std::shared_ptr<CLogFile> file;
      std::string line = tcp->TakeRefusalReport(file);
      if (!line.empty()) lines.emplace_back(std::move(file), std::move(line));
    }
  }
  for (auto& [file, line] : lines) m_logManager.WriteLine(file, std::move(line));
}

void CPortavaEngine::LoadConfiguration() {
  try {
    m_userDatabase.LoadSettings("UserDatabase");
    m_services.LoadFromRegistry("Services");
    LoadServiceRights();
    m_locations.LoadSettings("Locations");
    m_dialer.LoadFromRegistry("Dialer");
    m_cache.LoadSettings("Cache");
    for (size_t i = 0; i < kRightCount; ++i) m_rights[i]->LoadSettings(kEngineRights[i].section);
    ReloadReplaceableTexts();
  } catch (...) {
    platform::ReportCaughtFailure("CPortavaEngine::LoadConfiguration()", "skipping the rest of the configuration");
  }
}

void CPortavaEngine::SaveConfiguration() {
  SaveUserDatabase();
  // Not one store transaction: the services map, the locations and the
  // recipient lists are each held while their owners enter the store, so
  // taking them inside a transaction (which holds the store) would invert
  // that order. A write that fails is counted all the same.
  bool saved = false;
  bool reported = false;
  try {
    const uint32_t failures = SettingsWriteFailures();
    m_services.SaveToRegistry("Services");
    SaveServiceRights();
    m_locations.SaveSettings("Locations");
    m_dialer.SaveToRegistry("Dialer");
    m_cache.SaveSettings("Cache");
    for (size_t i = 0; i < kRightCount; ++i) m_rights[i]->SaveSettings(kEngineRights[i].section);
    saved = SettingsWriteFailures() == failures;
  } catch (...) {
    platform::ReportCaughtFailure("CPortavaEngine::SaveConfiguration()", OneLine(kConfigurationError));
    reported = true;
  }
  if (!saved) {
    if (!reported) platform::ReportFailure(OneLine(kConfigurationError));
    SendEvent(90, kInternalError, kConfigurationError, "");
  }
}

void CPortavaEngine::ReloadConfiguration() {
  try {
    // Each collection is read into one of its own and then takes the place of
    // the one in memory, so that nothing read again stays twice.
    CGroupMemberDatabase users;
    users.LoadSettings("UserDatabase");
    {
      CGroupMemberDatabase::Guard guard(m_userDatabase);
      m_userDatabase.ReplaceWith(users);
      m_userDatabase.EnsureDefaults();
    }
    OpenAuditFiles();
    CServiceManager loaded;
    RegisterServiceTypes(loaded);
    loaded.LoadFromRegistry("Services");
    std::vector<std::unique_ptr<CService>> services;
    std::vector<std::string> names;
    {
      CServiceManager::Guard guard(loaded);
      for (auto& [name, service] : loaded) names.push_back(name);
    }
    for (const std::string& name : names) services.push_back(loaded.DropService(name));
    ReplaceServices(std::move(services));
    CLocationArray locations;
    locations.LoadSettings("Locations");
    m_locations.ReplaceWith(locations);
    // Profiles of a known name load in place, so a dial in progress keeps
    // its profile; those no longer stored are hung up and dropped.
    m_dialer.LoadFromRegistry("Dialer");
    // The cache's settings pass through their archive form, which leaves a
    // running cache in the directory its files are in.
    CWWWCache stored;
    stored.LoadSettings("Cache");
    CArchiveFrame::Decode(CArchiveFrame::Encode(stored, &m_remoteHost->Classes(), false), m_cache,
                          &m_remoteHost->Classes());
    for (size_t i = 0; i < kRightCount; ++i) {
      CRight stored;
      stored.LoadSettings(kEngineRights[i].section);
      m_rights[i]->ReplaceWith(stored);
    }
    EnsureDefaultRights();
    ReloadReplaceableTexts();
  } catch (...) {
    // As at start-up: the engine runs on with what was read.
    platform::ReportCaughtFailure("CPortavaEngine::ReloadConfiguration()", "running on with what was read");
  }
}

void CPortavaEngine::ReplaceServices(std::vector<std::unique_ptr<CService>> services) {
  std::vector<std::unique_ptr<CService>> previous;
  {
    CServiceManager::Guard guard(m_services);
    std::vector<std::string> names;
    for (auto& [name, service] : m_services) names.push_back(name);
    for (const std::string& name : names) previous.push_back(m_services.DropService(name));
    for (auto& service : services) m_services.AddService(std::move(service));
    m_services.EnsureDefaultServices();
  }
  // The services read from the store get their rights from below their
  // sections; those a console sent brought their own.
  LoadServiceRights();
  // Stopped and destroyed before the new ones listen, so that those can take
  // the same ports. Their sessions keep the rights and log files they share.
  for (auto& service : previous) {
    try {
      if (service->Running() != CService::kNotRunning) service->Terminate();
    } catch (...) {
      platform::ReportCaughtFailure("CPortavaEngine::ReplaceServices()", "destroying the service all the same");
    }
  }
  previous.clear();
  StartServices();
}

SettingsBatch CPortavaEngine::SnapshotUserDatabase() {
  const auto started = std::chrono::steady_clock::now();
  SettingsBatch batch;
  {
    // The database is locked only while it copies itself into memory.
    CGroupMemberDatabase::Guard guard(m_userDatabase);
    SettingsBatch::Recording recording(batch);
    m_userDatabase.SaveSettings("UserDatabase");
  }
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  platform::TraceLine("User database copied in " + std::to_string(took.count()) + " ms");
  return batch;
}

bool CPortavaEngine::SaveUserDatabase() {
  const auto started = std::chrono::steady_clock::now();
  std::string error;
  bool saved = false;
  try {
    saved = SnapshotUserDatabase().Apply(&error);
  } catch (...) {
    error = platform::ReportCaughtFailure("CPortavaEngine::SaveUserDatabase()", "the user database is not saved");
  }
  UserDatabaseSaved(saved, error,
                    std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started));
  return saved;
}

void CPortavaEngine::SaveUserDatabaseInBackground() {
  try {
    SettingsBatch batch = SnapshotUserDatabase();
    const bool posted = m_settingsWriter.Post(
        "UserDatabase", std::move(batch),
        [this](bool ok, const std::string& error, std::chrono::milliseconds took) { UserDatabaseSaved(ok, error, took); });
    if (!posted) SaveUserDatabase();
  } catch (...) {
    platform::ReportCaughtFailure("CPortavaEngine::SaveUserDatabaseInBackground()", "the user database is not saved");
    SendEvent(90, kInternalError, kUserDatabaseError, "");
  }
}

void CPortavaEngine::UserDatabaseSaved(bool ok, const std::string& error, std::chrono::milliseconds took) {
  if (ok) {
    platform::TraceLine("User database saved in " + std::to_string(took.count()) + " ms");
    return;
  }
  platform::ReportFailure(OneLine(kUserDatabaseError) + (error.empty() ? "" : ": " + error));
  SendEvent(90, kInternalError, kUserDatabaseError, "");
}

void CPortavaEngine::EnsureDefaultRights() {
  for (size_t i = 0; i < kRightCount; ++i) {
    CRight& right = *m_rights[i];
    if (!right.Description.empty()) continue;
    right.RightType = static_cast<uint32_t>(i);
    right.Description = kEngineRights[i].description;
    if (i == CRight::kAccess) {
      right.AddRecipient(std::make_unique<CRecipient>());
    } else {
      right.AddRecipientForUser("Administrators");
    }
    // Stored at once, so that the store shows what the engine enforces and
    // a restart finds the right described and adds nothing again.
    right.SaveSettings(kEngineRights[i].section);
  }
}

void CPortavaEngine::LoadServiceRights() {
  CServiceManager::Guard guard(m_services);
  for (auto& [name, service] : m_services) {
    for (const ServiceRightKind& kind : kServiceRightKinds) {
      std::shared_ptr<CRight>& slot = ServiceRightSlot(*service, kind.number);
      if (slot) continue;
      auto right = std::make_shared<CRight>();
      right->RightType = kind.number;
      right->Description = kind.description;
      // Stored below the key the service came from: its "Name" may differ,
      // and rights looked up under the name would not be found, leaving the
      // service open to whatever the default right admits.
      const std::string& key = service->m_settingsKey.empty() ? name : service->m_settingsKey;
      const std::string section = "Services\\" + key + "\\" + kind.key;
      const platform::registry::Key root = OpenSettingsRoot();
      if (root != platform::registry::kNoKey && platform::registry::OpenKey(root, section) != platform::registry::kNoKey) {
        right->LoadSettings(section);
      }
      slot = std::move(right);
    }
  }
}

void CPortavaEngine::SaveServiceRights() {
  CServiceManager::Guard guard(m_services);
  for (auto& [name, service] : m_services) {
    for (const ServiceRightKind& kind : kServiceRightKinds) {
      if (const std::shared_ptr<CRight>& right = ServiceRightSlot(*service, kind.number)) {
        right->SaveSettings("Services\\" + name + "\\" + kind.key);
      }
    }
  }
}

void CPortavaEngine::OpenAuditFiles() {
  CGroupMemberDatabase::Guard guard(m_userDatabase);
  for (auto& [name, object] : m_userDatabase) {
    if (auto* user = dynamic_cast<CUser*>(object)) user->OpenAuditFile();
  }
}

CFilterComponent* CPortavaEngine::FindMember(const std::string& name, bool wantGroup) {
  return m_userDatabase.FindMember(name, wantGroup);
}

void CPortavaEngine::DeleteUser(const std::string& name) {
  {
    CGroupMemberDatabase::Guard guard(m_userDatabase);
    if (!m_userDatabase.FindMember(name, false)) return;
    m_userDatabase.Remove(name);
  }
  // The user database is released before the machines map is taken.
  m_machines.RemoveMachineOfUser(name);
}

void CPortavaEngine::ShutDown(bool endProcess) {
  try {
    platform::OutputDebugString("CPortavaEngine::ShutDown()\n");
    bool wasStarted = false;
    {
      std::lock_guard lock(m_lifeMutex);
      wasStarted = m_initialized;
      m_shutDown = true;
    }
    if (wasStarted) m_startUpDone.Wait(static_cast<uint32_t>(std::chrono::milliseconds(kStopWait).count()));

    if (m_housekeepingTimer.load() != 0) {
      // The timer belongs to the engine thread; telling the thread to quit
      // (below) ends it. Clearing the identifier makes further ticks no-ops.
      m_housekeepingTimer = 0;
    }
    m_machines.RemoveAll();
    platform::Sleep(500);
    StopServices();
    // Sessions still waiting for a dial are let go before they are waited for.
    m_dialer.Stop();
    // Sessions that registered while the machines went are told too; then
    // their threads are waited for, so that none still runs when the
    // databases they book into go.
    m_machines.RemoveAll();
    if (!CSession::WaitForNoSessions(kSessionEndWait)) {
      platform::ReportFailure("CPortavaEngine::ShutDown() - " + std::to_string(CSession::LiveSessionCount()) +
                              " sessions did not end - going on without them");
    }
    platform::Sleep(500);
    // No session stores into the cache any more.
    m_cache.CloseCache();
    // The engine thread (tick, accept handlers) and the writer end before the
    // databases are emptied, so that nothing saves or reads them half gone.
    if (wasStarted && platform::GetCurrentThreadId() != ThreadId()) {
      PostQuit();
      if (!WaitForEnd(kStopWait)) platform::ReportFailure("CPortavaEngine::ShutDown() - the engine thread did not end");
    }
    if (!m_settingsWriter.Stop(kStopWait)) {
      platform::ReportFailure("CPortavaEngine::ShutDown() - the settings writer did not end");
    }
    // The machines have booked their sessions' traffic and their presence
    // time; without this save everything booked since the last tick's save
    // would be lost with the process.
    SaveUserDatabase();
    {
      CGroupMemberDatabase::Guard guard(m_userDatabase);
      m_userDatabase.RemoveAll();
    }
    m_locations.RemoveAll();
    m_consoles.RemoveAll();
    // Lines queued before the quit are still written; the wait replaces a
    // fixed pause.
    if (m_logManager.IsRunning()) {
      m_logManager.Quit();
      if (!m_logManager.WaitForEnd(kStopWait)) {
        platform::ReportFailure("CPortavaEngine::ShutDown() - the log manager did not end");
      }
    }
  } catch (...) {
    platform::ReportCaughtFailure("CPortavaEngine::ShutDown()", "skipping the remaining shutdown steps");
  }
  if (endProcess) std::exit(0);
}

void CPortavaEngine::ExitIfSessionsRemain(int exitCode) {
  if (CSession::LiveSessionCount() == 0) return;
  platform::ReportFailure("CPortavaEngine - " + std::to_string(CSession::LiveSessionCount()) +
                          " sessions still running at exit - ending the process without destroying the engine");
  std::fflush(nullptr);
  std::_Exit(exitCode);
}

void CPortavaEngine::StartServices() {
  CServiceManager::Guard guard(m_services);
  for (auto& [name, service] : m_services) {
    try {
      service->OpenLogFile();
      service->Start();
      if (service->Running() == CService::kRunning) WarnIfOpenToEveryAddress(*service);
    } catch (...) {
      const std::string text = platform::ReportCaughtFailure("CPortavaEngine::StartServices()", "the service is not started");
      service->Log(CService::kLogErrors, text);
    }
  }
}

void CPortavaEngine::WarnIfOpenToEveryAddress(CService& service) {
  const std::string address = service.m_interfaceChosen ? service.m_interfaceAddress : "0.0.0.0";
  in_addr bound{};
  if (inet_pton(AF_INET, address.c_str(), &bound) == 1 && (ntohl(bound.s_addr) >> 24) == 127) return;
  const std::shared_ptr<CRight> right = service.AccessRight();
  if (!right) return;
  // A client from an address no administrator lists stands for every
  // address: it acts as the user its location gives it, or as Guest.
  SessionFacts stranger;
  stranger.clientAddress = kStrangerAddress;
  stranger.userName = m_locations.UserForAddress(stranger.clientAddress);
  stranger.securityLevel = stranger.userName.empty() ? 0 : 1;
  if (stranger.userName.empty()) stranger.userName = "Guest";
  if (!right->IsAllowed(stranger, true)) return;
  const std::string text = "Warning: the service listens on " + address +
                           " and its access right admits clients from every address";
  service.Log(CService::kLogServiceEvents, text);
  platform::OutputDebugString(service.m_name + ": " + text + "\n");
}

void CPortavaEngine::StopServices() {
  CServiceManager::Guard guard(m_services);
  std::vector<std::string> names;
  for (auto& [name, service] : m_services) names.push_back(name);
  for (const std::string& name : names) {
    std::unique_ptr<CService> service = m_services.DropService(name);
    try {
      if (service && service->Running() != CService::kNotRunning) service->Terminate();
    } catch (...) {
      platform::ReportCaughtFailure("CPortavaEngine::StopServices()", "ignoring");
    }
  }
}

bool CPortavaEngine::RegisterSession(CSession& session) {
  m_machines.AttachSession(session, [this] { return NextSessionNumber(); },
                           [this](const std::string& address) { return m_locations.UserForAddress(address); });
  return true;
}

void CPortavaEngine::TerminateSession(CSession& session, uint32_t code) { m_machines.EndSession(session, code); }

bool CPortavaEngine::IsAllowed(const CRight* right, CSession& session, uint32_t purpose) {
  // Every service is given its rights at start-up; a session without one was
  // made outside any service and is not let through unchecked.
  if (!right) return false;
  // At connection time (purpose 1) there is no request yet to filter.
  return right->IsAllowed(session, purpose == 1);
}

void CPortavaEngine::EnsureConnected(CSession& session) { m_dialer.EnsureConnected(session); }

bool CPortavaEngine::IsLocalAddressInUse(const std::string& address) {
  CMachineMap::Guard guard(m_machines);
  for (auto& [machineAddress, machine] : m_machines) {
    bool used = false;
    machine->Lock(CLockableObject::kExclusive, platform::kInfinite);
    for (auto& [number, session] : machine->sessions) {
      if (session->IsOwnAddress(address)) {
        used = true;
        break;
      }
    }
    machine->Unlock(CLockableObject::kExclusive);
    if (used) return true;
  }
  return false;
}

void CPortavaEngine::WriteAuditLine(const std::string& userName, uint32_t category, const std::string& line) {
  std::shared_ptr<CLogFile> file;
  {
    CGroupMemberDatabase::Guard guard(m_userDatabase);
    const auto* user = static_cast<const CUser*>(m_userDatabase.FindMember(userName, false));
    if (!user || user->AuditUser == 0 || (user->AuditOptions & category) == 0) return;
    file = user->AuditFile();
  }
  // No lock is held while the line is handed to the log manager.
  if (file && file->IsOpen()) m_logManager.WriteLine(file, line);
}

void CPortavaEngine::SendEvent(uint32_t code, const std::string& first, const std::string& second,
                               const std::string& third) {
  m_consoles.Broadcast(code, first, second, third);
}

void CPortavaEngine::SetSessionUser(CSession& session, const std::string& userName) {
  // Under the machine's lock: the machine books the session's traffic to
  // this name, possibly from another thread.
  CMachineMap::Guard guard(m_machines);
  CMachine* machine = m_machines.Lookup(session.m_clientAddress);
  if (machine == nullptr || machine != session.m_machine) {
    session.m_userName = userName;
    return;
  }
  machine->Lock(CLockableObject::kExclusive, platform::kInfinite);
  session.m_userName = userName;
  machine->Unlock(CLockableObject::kExclusive);
}

bool CPortavaEngine::UserHasPassword(const std::string& userName) {
  CGroupMemberDatabase::Guard guard(m_userDatabase);
  const auto* user = static_cast<const CUser*>(m_userDatabase.FindMember(userName, false));
  return user && !user->Password.empty();
}

bool CPortavaEngine::IsOwnListener(uint32_t address, uint16_t port) {
  // The interfaces each listener is bound to, collected under the services'
  // lock; whether the address is a local one is asked after releasing it.
  bool onEveryInterface = false;
  {
    CServiceManager::Guard guard(m_services);
    for (auto& [name, service] : m_services) {
      const auto* tcp = dynamic_cast<const CTCPService*>(service);
      if (!tcp || tcp->Running() != CService::kRunning || tcp->ListeningPort() != port) continue;
      in_addr bound{};
      if (!tcp->m_interfaceChosen || inet_pton(AF_INET, tcp->m_interfaceAddress.c_str(), &bound) != 1 ||
          bound.s_addr == htonl(INADDR_ANY)) {
        onEveryInterface = true;
      } else if (bound.s_addr == address ||
                 // A connect to "this host" reaches a loopback listener.
                 ((ntohl(address) >> 24) == 0 && bound.s_addr == htonl(INADDR_LOOPBACK))) {
        return true;
      }
    }
  }
  return onEveryInterface && CTwoEndTCPSession::IsLocalAddress(address);
}
