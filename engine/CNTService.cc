/*
 * Runs the engine as a systemd service: the command line can install or remove a unit file and
 * report whether it exists, and RunDispatcher turns signals received on the main thread into
 * control codes for Handler. ServiceMain runs on a thread of its own, calls Initialize (which
 * calls OnInit) and then Run, which sleeps until a stop control clears m_bIsRunning. The static
 * ServiceMain and Handler reach the instance through m_pThis, and the status fields they share
 * between threads are guarded by m_statusMutex. Subclasses override the On hooks; the defaults
 * here only trace.
 */
#include "engine/CNTService.h"

#include <pthread.h>
#include <signal.h>
#include <strings.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "engine/store/SettingsStore.h"
#include "platform/DebugOutput.h"
#include "platform/EventRecord.h"
#include "platform/Registry.h"
#include "platform/ThreadMessage.h"

namespace {

std::string g_homeForUnit;  // set once by program entry before any thread starts

// Empty when /proc/self/exe cannot be read.
std::string ExecutablePath() {
  std::error_code ec;
  auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::string() : path.string();
}

// The signal that tells the dispatcher loop that ServiceMain has returned.
int DispatcherDoneSignal() { return SIGRTMIN + 1; }

}  // namespace

// The instance the static ServiceMain and Handler act on; the last one constructed is used, and a
// destructor clears it only while it still points to that object.
CNTService* CNTService::m_pThis = nullptr;

CNTService::CNTService(const char* serviceName, const char* displayName)
    : m_szServiceName(serviceName), m_szDisplayName(displayName) {
  m_pThis = this;
  platform::SetEventSource(m_szServiceName);
}

CNTService::~CNTService() {
  DebugTrace("CNTService::~CNTService()");
  // m_hEventSource is set by WriteEventLog, so the source is closed only after a record was
  // written.
  if (m_hEventSource) platform::CloseEventSource();
  if (m_pThis == this) m_pThis = nullptr;
}

void CNTService::DebugTrace(const char* format, ...) {
  // Formatting is skipped entirely when debug output is off.
  if (!platform::DebugOutputEnabled()) return;
  char buffer[1024];
  int used = std::snprintf(buffer, sizeof buffer, "[%s](%lu): ", m_szServiceName.c_str(),
                           static_cast<unsigned long>(platform::GetCurrentThreadId()));
  if (used < 0) return;
  // Room is kept for the newline and terminator: with a 20-character prefix and a 2000-character
  // message, vsnprintf writes up to index 1021, used becomes min(2020, 1022) = 1022, the newline
  // lands at 1022 and the terminator at 1023; a prefix that fills the buffer alone is cut at the
  // same point.
  if (static_cast<size_t>(used) < sizeof buffer - 1) {
    va_list args;
    va_start(args, format);
    const int more = std::vsnprintf(buffer + used, sizeof buffer - used - 1, format, args);
    va_end(args);
    // A result of zero or less keeps only the prefix.
    if (more > 0) used = std::min<int>(used + more, sizeof buffer - 2);
  } else {
    used = sizeof buffer - 2;
  }
  buffer[used] = '\n';
  buffer[used + 1] = '\0';
  platform::OutputDebugString(buffer);
}

void CNTService::SetHomeForUnit(const std::string& home) { g_homeForUnit = home; }

std::string CNTService::UnitPath(const std::string& serviceName) {
  // An empty PORTAVA_UNIT_DIR counts as unset; by default the service name svc gives
  // /etc/systemd/system/svc.service.
  const char* dir = std::getenv("PORTAVA_UNIT_DIR");
  std::string base = (dir && *dir) ? dir : "/etc/systemd/system";
  return base + "/" + serviceName + ".service";
}

bool CNTService::HandleCommandLine(int argc, char** argv) {
  // True when -v, -i or -u, compared without regard to case, was handled; false for no argument or
  // any other option.
  if (argc < 2) return false;
  const char* option = argv[1];
  if (strcasecmp(option, "-v") == 0) {
    std::printf("%s Version %d.%d\n", m_szDisplayName.c_str(), m_iMajorVersion, m_iMinorVersion);
    std::printf("The service is %s installed\n", IsServiceInstalled() ? "currently" : "not");
    return true;
  }
  if (strcasecmp(option, "-i") == 0) {
    if (IsServiceInstalled()) {
      std::printf("%s is already installed\n", m_szDisplayName.c_str());
    } else if (InstallService()) {
      std::printf("%s installed\n", m_szDisplayName.c_str());
    } else {
      std::printf("%s failed to install. Error %d\n", m_szDisplayName.c_str(), static_cast<int>(platform::GetLastError()));
    }
    return true;
  }
  if (strcasecmp(option, "-u") == 0) {
    if (!IsServiceInstalled()) {
      std::printf("%s is not installed\n", m_szDisplayName.c_str());
    } else if (RemoveService()) {
      std::printf("%s removed. (You must delete the file (%s) yourself.)\n", m_szDisplayName.c_str(),
                  ExecutablePath().c_str());
    } else {
      std::printf("Could not remove %s. Error %d\n", m_szDisplayName.c_str(), static_cast<int>(platform::GetLastError()));
    }
    return true;
  }
  return false;
}

bool CNTService::IsServiceInstalled() {
  std::error_code ec;
  // Installed means the unit file exists as a regular file; an error reads as not installed.
  return std::filesystem::is_regular_file(UnitPath(m_szServiceName), ec);
}

bool CNTService::InstallService() {
  const std::string exe = ExecutablePath();
  const std::string unit = UnitPath(m_szServiceName);
  std::string command = exe;
  // The home given to SetHomeForUnit, when there is one, becomes the --home argument of the unit's
  // command.
  if (!g_homeForUnit.empty()) command += " --home " + g_homeForUnit;
  {
    std::ofstream out(unit, std::ios::trunc);
    if (!out) {
      platform::SetLastError(static_cast<uint32_t>(errno));
      return false;
    }
    out << "[Unit]\n"
        << "Description=" << m_szDisplayName << "\n"
        << "After=network.target\n\n"
        << "[Service]\n"
        << "Type=simple\n"
        << "ExecStart=" << command << "\n"
        // Every client costs descriptors; the default soft limit (1024) is
        // reached by a thousand idle clients.
        << "LimitNOFILE=65536\n\n"
        << "[Install]\n"
        << "WantedBy=multi-user.target\n";
    out.flush();
    // A write that fails at flush removes the partial unit file; EIO is recorded when errno is
    // zero.
    if (!out) {
      platform::SetLastError(static_cast<uint32_t>(errno ? errno : EIO));
      out.close();
      std::remove(unit.c_str());
      return false;
    }
  }
  // The event source's registration, kept where the service manager keeps it.
  namespace reg = platform::registry;
  const reg::Key key = reg::CreateKey(reg::kLocalMachine,
                                      "SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\" + m_szServiceName);
  if (key == reg::kNoKey) return false;
  std::string types(4, '\0');
  types[0] = 7;
  // The executable path is stored with a terminating NUL in the value.
  reg::SetValue(key, "EventMessageFile", reg::kExpandString, exe + std::string(1, '\0'));
  reg::SetValue(key, "TypesSupported", reg::kDword, types);
  WriteEventLog(kEventInformation, 0, m_szServiceName.c_str());
  return true;
}

bool CNTService::RemoveService() {
  // The removal's result chooses both the event's type and its id.
  const bool removed = std::remove(UnitPath(m_szServiceName).c_str()) == 0;
  if (!removed) platform::SetLastError(static_cast<uint32_t>(errno));
  WriteEventLog(removed ? kEventInformation : kEventError, removed ? 1 : 2, m_szServiceName.c_str());
  return removed;
}

void CNTService::WriteEventLog(uint16_t type, uint32_t eventId, const char* s1, const char* s2, const char* s3) {
  platform::EventRecord record{type, eventId, {}};
  // Strings are taken in order up to the first null, so s3 is dropped when s2 is null.
  for (const char* s : {s1, s2, s3}) {
    if (!s) break;
    record.strings.emplace_back(s);
  }
  {
    std::lock_guard lock(m_statusMutex);
    // Records that a record has been written, which the destructor checks.
    m_hEventSource = true;
  }
  // The record goes to the system log and, for an administrator running the
  // engine in the foreground, to the trace.
  platform::WriteEventRecord(record);
}

bool CNTService::RunDispatcher() {
  DebugTrace("Calling StartServiceCtrlDispatcher()");
  // Control codes arrive as signals; they are taken here, on the main thread,
  // so every other thread must have them blocked (program entry blocks them
  // before any thread starts).
  sigset_t signals;
  sigemptyset(&signals);
  for (int s : {SIGTERM, SIGINT, SIGHUP, SIGUSR1, SIGUSR2, DispatcherDoneSignal()}) sigaddset(&signals, s);
  // Blocked before the service thread is created, so that thread inherits the mask and sigwait
  // below receives each listed signal.
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  const pthread_t mainThread = pthread_self();
  std::thread serviceThread([mainThread] {
    ServiceMain();
    // The done signal ends the loop once ServiceMain returns, whether or not it ran Run.
    pthread_kill(mainThread, DispatcherDoneSignal());
  });
  for (;;) {
    int received = 0;
    // A failed sigwait is simply retried.
    if (sigwait(&signals, &received) != 0) continue;
    if (received == DispatcherDoneSignal()) break;
    switch (received) {
      case SIGTERM:
      case SIGINT: Handler(kControlStop); break;
      case SIGHUP: Handler(kControlInterrogate); break;
      // SIGUSR1 and SIGUSR2 reach Handler as codes 128 and 129, which its default case passes to
      // OnUserControl.
      case SIGUSR1: Handler(128); break;
      case SIGUSR2: Handler(129); break;
      default: break;
    }
  }
  serviceThread.join();
  DebugTrace("Returned from StartServiceCtrlDispatcher()");
  return true;
}

void CNTService::SetStatus(uint32_t state) {
  DebugTrace("CNTService::SetStatus(%lu, %lu)", static_cast<unsigned long>(m_hServiceStatus),
             static_cast<unsigned long>(state));
  std::lock_guard lock(m_statusMutex);
  m_Status.currentState = state;
}

CNTService::ServiceStatus CNTService::Status() const {
  std::lock_guard lock(m_statusMutex);
  return m_Status;
}

void CNTService::ClearProgress() {
  std::lock_guard lock(m_statusMutex);
  m_Status.win32ExitCode = 0;
  m_Status.checkPoint = 0;
  m_Status.waitHint = 0;
}

void CNTService::ServiceMain() {
  // Does nothing when no instance exists.
  CNTService* self = m_pThis;
  if (!self) return;
  self->DebugTrace("Entering CNTService::ServiceMain()");
  {
    std::lock_guard lock(self->m_statusMutex);
    self->m_Status.currentState = kServiceStartPending;
  }
  // Registering the handler cannot fail here: the dispatcher loop is the handler.
  self->m_hServiceStatus = 1;
  if (self->Initialize()) {
    self->m_bIsRunning = true;
    // Progress fields are cleared before Run, which returns only after a stop clears m_bIsRunning.
    self->ClearProgress();
    self->Run();
  }
  // Stopped is set on both paths; the service thread then signals the main thread to leave its
  // loop.
  self->SetStatus(kServiceStopped);
  self->DebugTrace("Leaving CNTService::ServiceMain()");
}

bool CNTService::Initialize() {
  DebugTrace("Entering CNTService::Initialize()");
  SetStatus(kServiceStartPending);
  const bool ok = OnInit();
  // Cleared whether OnInit succeeded or not, so start-up progress values never outlast Initialize.
  ClearProgress();
  if (!ok) {
    WriteEventLog(kEventError, 4);
    SetStatus(kServiceStopped);
    return false;
  }
  WriteEventLog(kEventInformation, 5);
  SetStatus(kServiceRunning);
  DebugTrace("Leaving CNTService::Initialize()");
  return true;
}

void CNTService::Handler(uint32_t code) {
  CNTService* self = m_pThis;
  if (!self) return;
  self->DebugTrace("CNTService::Handler(%lu)", static_cast<unsigned long>(code));
  switch (code) {
    case kControlStop:
      self->SetStatus(kServiceStopPending);
      self->OnStop();
      // Clearing m_bIsRunning ends Run after its current sleep, which lets ServiceMain finish.
      self->m_bIsRunning = false;
      self->WriteEventLog(kEventInformation, 6);
      break;
    case kControlPause: self->OnPause(); break;
    case kControlContinue: self->OnContinue(); break;
    case kControlInterrogate: self->OnInterrogate(); break;
    case kControlShutdown: self->OnShutdown(); break;
    default:
      // Codes below 128 not named above, and user codes that OnUserControl rejects, are logged as
      // error event 7.
      if (code < 128 || !self->OnUserControl(code)) self->WriteEventLog(kEventError, 7);
      break;
  }
  self->DebugTrace("Updating status (%lu, %lu)", static_cast<unsigned long>(self->m_hServiceStatus),
                   static_cast<unsigned long>(self->Status().currentState));
}

void CNTService::Run() {
  DebugTrace("Entering CNTService::Run()");
  while (m_bIsRunning) {
    DebugTrace("Sleeping...");
    // The flag is checked every 5 s, so a stop can take up to that long to end Run.
    std::this_thread::sleep_for(std::chrono::milliseconds(5000));
  }
  DebugTrace("Leaving CNTService::Run()");
}

bool CNTService::OnInit() {
  DebugTrace("CNTService::OnInit()");
  return true;
}
void CNTService::OnStop() { DebugTrace("CNTService::OnStop()"); }
void CNTService::OnInterrogate() { DebugTrace("CNTService::OnInterrogate()"); }
void CNTService::OnPause() { DebugTrace("CNTService::OnPause()"); }
void CNTService::OnContinue() { DebugTrace("CNTService::OnContinue()"); }
void CNTService::OnShutdown() { DebugTrace("CNTService::OnShutdown()"); }
bool CNTService::OnUserControl(uint32_t code) {
  DebugTrace("CNTService::OnUserControl(%8.8lXH)", static_cast<unsigned long>(code));
  return false;
}
