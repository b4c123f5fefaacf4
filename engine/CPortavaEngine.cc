#include "engine/CPortavaEngine.h"

#include <cstdlib>
#include <vector>

#include "engine/store/SettingsStore.h"
#include "framework/CSession.h"
#include "gateways/CTelnetService.h"
#include "net/X1Socket.h"
#include "remote/CRemoteControlService.h"
#include "webproxy/CWWWService.h"
#include "platform/Clock.h"
#include "platform/DebugOutput.h"

CPortavaEngine theEngine;

namespace {
constexpr uint32_t kHousekeepingPeriodMs = 2000;
// The user database is saved on the first tick and then every 60 ticks.
constexpr uint32_t kTicksPerUserDatabaseSave = 60;
// How long a stop waits for a start-up in progress or for a thread to end.
constexpr auto kStopWait = std::chrono::seconds(30);
// How long a stop waits for the session threads it told to exit.
constexpr uint32_t kSessionEndWaitMs = 5000;

// The sections of the configuration, in load and save order.
const char* const kConfigurationSections[] = {"UserDatabase", "Services", "Locations", "Dialer", "Cache"};
}  // namespace

CPortavaEngine::CPortavaEngine() {
  m_services.RegisterServiceType("CTelnetService", [] { return std::make_unique<CTelnetService>(); });
  m_services.RegisterServiceType("CWWWService", [] { return std::make_unique<CWWWService>(); });
  m_services.RegisterServiceType("CRemoteControlService", [] { return std::make_unique<CRemoteControlService>(); });
  CEngineLink::Set(this);
}

CPortavaEngine::~CPortavaEngine() {
  CEngineLink::Set(nullptr);
  // A process that never stopped the engine (an option was handled, or the
  // process is ending after ShutDown) must not leave the thread running into
  // the destruction of the members it uses.
  if (IsRunning()) {
    PostQuit();
    WaitForEnd(kStopWait);
  }
}

bool CPortavaEngine::Initialize() {
  platform::OutputDebugString("CPortavaEngine::Initialize()\n");
  bool started = false;
  {
    std::lock_guard lock(m_lifeMutex);
    if (!m_shutDown && !m_initialized) {
      started = CreateThread();
      m_initialized = started;
    }
  }
  platform::OutputDebugString(std::string("CreateThread ") + (started ? "succeeded" : "failed") + "\n");
  return true;
}

bool CPortavaEngine::InitInstance() {
  try {
    // The first socket of the process makes this thread the one on which the
    // socket layer runs the listeners' accept handlers.
    { X1Socket windowThreadAnchor; }
    SetSettingsRoot("Vexo Software", "Portava 2");
    LoadConfiguration();
    m_services.EnsureDefaultServices();
    EnsureDefaultRights();
    m_logManager.Start();
    // The log and audit directories are read here so that a fresh store shows
    // the settings an administrator may change.
    ReadText("Settings", "LogFileDirectory", "Logs");
    ReadText("Settings", "AuditDirectory", "Audit");
    StartServices();
  } catch (...) {
    // A failing step leaves the engine running with what was set up so far.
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
  if (tick % kTicksPerUserDatabaseSave == 0) SaveUserDatabase();
}

void CPortavaEngine::LoadConfiguration() {
  try {
    for (const char* section : kConfigurationSections) OpenSection(section);
    m_services.LoadFromRegistry("Services");
  } catch (...) {
  }
}

void CPortavaEngine::SaveConfiguration() {
  SaveUserDatabase();
  m_services.SaveToRegistry("Services");
}

void CPortavaEngine::SaveUserDatabase() {}

void CPortavaEngine::EnsureDefaultRights() {}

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
    // Sessions that registered while the machines went are told too; then
    // their threads are given a moment to end before the log manager goes.
    m_machines.RemoveAll();
    for (uint32_t waited = 0; CSession::LiveSessionCount() > 0 && waited < kSessionEndWaitMs; waited += 20) {
      platform::Sleep(20);
    }
    platform::Sleep(500);
    // Lines queued before the quit are still written; the wait replaces a
    // fixed pause.
    if (m_logManager.IsRunning()) {
      m_logManager.Quit();
      m_logManager.WaitForEnd(kStopWait);
    }
    if (wasStarted && platform::GetCurrentThreadId() != ThreadId()) {
      PostQuit();
      WaitForEnd(kStopWait);
    }
  } catch (...) {
  }
  if (endProcess) std::exit(0);
}

void CPortavaEngine::StartServices() {
  CServiceManager::Guard guard(m_services);
  for (auto& [name, service] : m_services) {
    try {
      service->OpenLogFile();
      service->Start();
    } catch (...) {
    }
  }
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
    }
  }
}

bool CPortavaEngine::RegisterSession(CSession& session) {
  // Locations name the user of a new machine once they exist; until then
  // every new machine is "Guest".
  m_machines.AttachSession(session, [this] { return NextSessionNumber(); }, nullptr);
  return true;
}

void CPortavaEngine::TerminateSession(CSession& session, uint32_t code) { m_machines.EndSession(session, code); }

bool CPortavaEngine::IsAllowed(const CRight* /*right*/, CSession& /*session*/, uint32_t /*purpose*/) {
  // Every check allows until rights can be evaluated.
  return true;
}

void CPortavaEngine::WriteAuditLine(const std::string& /*userName*/, uint32_t /*category*/,
                                    const std::string& /*line*/) {
  // Audit files belong to users; with no user database there is none to write.
}

void CPortavaEngine::SendEvent(uint32_t /*code*/, const std::string& /*first*/, const std::string& /*second*/,
                               const std::string& /*third*/) {
  // No console can register for events yet.
}

bool CPortavaEngine::UserHasPassword(const std::string& /*userName*/) { return false; }
