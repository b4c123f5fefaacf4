#pragma once
// The service framework: command-line options, installation as a systemd unit,
// the service main routine, the control handler, status reports, event
// records and trace lines. At most one instance exists per process.
#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <mutex>
#include <string>

#include "platform/EventRecord.h"

// Service states and control codes as the service manager numbers them.
enum : uint32_t {
  kServiceStopped = 1,
  kServiceStartPending = 2,
  kServiceStopPending = 3,
  kServiceRunning = 4,
};
enum : uint32_t {
  kControlStop = 1,
  kControlPause = 2,
  kControlContinue = 3,
  kControlInterrogate = 4,
  kControlShutdown = 5,
};
// Event record types (platform/EventRecord.h writes the records).
enum : uint16_t {
  kEventError = platform::kEventError,
  kEventWarning = platform::kEventWarning,
  kEventInformation = platform::kEventInformation,
};

class CNTService {
 public:
  // The status record, in the service manager's field order.
  struct ServiceStatus {
    uint32_t serviceType = 0x10;
    uint32_t currentState = kServiceStopped;
    uint32_t controlsAccepted = 1;
    uint32_t win32ExitCode = 0;
    uint32_t serviceSpecificExitCode = 0;
    uint32_t checkPoint = 0;
    uint32_t waitHint = 0;
  };

  CNTService(const char* serviceName, const char* displayName);
  CNTService(const CNTService&) = delete;
  CNTService& operator=(const CNTService&) = delete;
  virtual ~CNTService();

  // Handles "-v", "-i" or "-u" (any case) in argv[1]; true when it did.
  bool HandleCommandLine(int argc, char** argv);
  bool IsServiceInstalled();
  bool InstallService();
  bool RemoveService();
  // Runs ServiceMain on a thread of its own and turns signals into control
  // codes for Handler on the calling (main) thread until the service stops.
  bool RunDispatcher();
  void SetStatus(uint32_t state);
  void WriteEventLog(uint16_t type, uint32_t eventId, const char* s1 = nullptr, const char* s2 = nullptr,
                     const char* s3 = nullptr);
  void DebugTrace(const char* format, ...) __attribute__((format(printf, 2, 3)));

  static void ServiceMain();
  bool Initialize();
  static void Handler(uint32_t code);

  uint32_t ExitCode() const { return Status().win32ExitCode; }
  ServiceStatus Status() const;

  // Where the unit file lives: PORTAVA_UNIT_DIR or /etc/systemd/system.
  static std::string UnitPath(const std::string& serviceName);
  // The program directory given by --home, written into the unit; empty for none.
  static void SetHomeForUnit(const std::string& home);

  virtual void Run();
  virtual bool OnInit();
  virtual void OnStop();
  virtual void OnInterrogate();
  virtual void OnPause();
  virtual void OnContinue();
  virtual void OnShutdown();
  virtual bool OnUserControl(uint32_t code);

 protected:
  std::string m_szServiceName;
  std::string m_szDisplayName;
  int32_t m_iMajorVersion = 1;
  int32_t m_iMinorVersion = 0;
  std::atomic<uint64_t> m_hServiceStatus{0};  // set by ServiceMain, read by Handler
  // The service body and the control handler run on different threads.
  mutable std::mutex m_statusMutex;  // guards m_Status and m_hEventSource
  ServiceStatus m_Status;
  std::atomic<bool> m_bIsRunning{false};  // written by Handler, read once a second by Run
  bool m_hEventSource = false;

 private:
  // Sets the fields the service zeroes after start-up and after OnInit.
  void ClearProgress();

  // The one instance, for ServiceMain and Handler, which get no context.
  static CNTService* m_pThis;
};
