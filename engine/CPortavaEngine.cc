#include "engine/CPortavaEngine.h"

#include <cstdlib>

#include "engine/store/SettingsStore.h"
#include "platform/Clock.h"
#include "platform/DebugOutput.h"

CPortavaEngine theEngine;

namespace {
constexpr uint32_t kHousekeepingPeriodMs = 2000;
// The user database is saved on the first tick and then every 60 ticks.
constexpr uint32_t kTicksPerUserDatabaseSave = 60;
// How long a stop waits for a start-up in progress or for a thread to end.
constexpr auto kStopWait = std::chrono::seconds(30);

// The sections of the configuration, in load and save order.
const char* const kConfigurationSections[] = {"UserDatabase", "Services", "Locations", "Dialer", "Cache"};
}  // namespace

CPortavaEngine::CPortavaEngine() = default;

CPortavaEngine::~CPortavaEngine() {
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
    SetSettingsRoot("Vexo Software", "Portava 2");
    LoadConfiguration();
    EnsureDefaultRights();
    m_logManager.Start();
    // The log and audit directories are read here so that a fresh store shows
    // the settings an administrator may change.
    ReadText("Settings", "LogFileDirectory", "Logs");
    ReadText("Settings", "AuditDirectory", "Audit");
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
  const uint32_t tick = m_tickCounter++;
  if (tick % kTicksPerUserDatabaseSave == 0) SaveUserDatabase();
}

void CPortavaEngine::LoadConfiguration() {
  for (const char* section : kConfigurationSections) OpenSection(section);
}

void CPortavaEngine::SaveConfiguration() { SaveUserDatabase(); }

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
    platform::Sleep(500);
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
