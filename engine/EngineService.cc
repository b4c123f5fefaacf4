/*
 * Runs the engine as a service. OnInit reads the Start and Inc parameters and sets Current to
 * Start. Run starts the engine, then adds Inc to Current once a second until the service stops
 * running. OnStop and OnShutdown both call the engine's ShutDown without ending the process. User
 * control code 128 writes Current as a four-byte value under the Status key.
 */
#include "engine/EngineService.h"

#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>

#include "engine/CPortavaEngine.h"
#include "platform/Registry.h"
#include "platform/ThreadMessage.h"

namespace reg = platform::registry;

namespace {
const char* const kServicesKey = "SYSTEM\\CurrentControlSet\\Services\\";

// A 32-bit value read into a 4-byte buffer: anything missing or longer leaves
// the field as it was.
void ReadParameter(reg::Key key, const char* name, int32_t& field) {
  reg::Value value;
  if (!reg::QueryValue(key, name, &value) || value.data.size() > 4) return;
  // Raw starts at zero, so a value shorter than four bytes fills only the low-addressed bytes and
  // the rest stay zero.
  uint32_t raw = 0;
  std::memcpy(&raw, value.data.data(), value.data.size());
  field = static_cast<int32_t>(raw);
}
}  // namespace

EngineService::EngineService() : CNTService("PortavaEngine", "Vexo Portava Engine") {}

EngineService::~EngineService() = default;

bool EngineService::OnInit() {
  const reg::Key key = reg::OpenKey(reg::kLocalMachine, kServicesKey + m_szServiceName + "\\Parameters");
  if (key != reg::kNoKey) {
    ReadParameter(key, "Start", Start);
    ReadParameter(key, "Inc", Inc);
  }
  // Current starts at Start even when the key or its values are missing; with the defaults it
  // starts at 0.
  Current = Start;
  return true;
}

void EngineService::Run() {
  WriteEventLog(kEventInformation, 8, "Started Engine");
  // Sockets take the transfer mode when they are constructed, so the mode is set before Initialize
  // creates any.
  theEngine.SetSocketIOMode(2);
  if (!theEngine.Initialize()) {
    // The process ends with a failure code rather than idling without an
    // engine.
    WriteEventLog(kEventError, 8, "Engine failed to start");
    std::lock_guard lock(m_statusMutex);
    // The exit code is written under the status mutex, which guards m_Status.
    m_Status.win32ExitCode = 1;
    return;
  }
  // The counter grows by Inc once a second; with Start 10 and Inc 2, Current is 16 after three
  // seconds.
  while (m_bIsRunning) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    Current += Inc;
  }
  WriteEventLog(kEventInformation, 8, "stopped running");
}

void EngineService::OnStop() {
  WriteEventLog(kEventInformation, 8, "Shutdown Engine on stop");
  theEngine.ShutDown(false);
}

void EngineService::OnShutdown() {
  WriteEventLog(kEventInformation, 8, "Shutdown Engine on shutdown");
  theEngine.ShutDown(false);
}

bool EngineService::OnUserControl(uint32_t code) {
  // Any other code is reported as not handled.
  if (code != 128) return false;
  SaveCurrentValue();
  return true;
}

void EngineService::SaveCurrentValue() {
  DebugTrace("Saving current status");
  const std::string path = kServicesKey + m_szServiceName + "\\Status";
  DebugTrace("Creating key: %s", path.c_str());
  const reg::Key key = reg::CreateKey(reg::kLocalMachine, path);
  if (key == reg::kNoKey) {
    DebugTrace("Failed to create Status key (%lu)", static_cast<unsigned long>(platform::GetLastError()));
    return;
  }
  const int32_t current = Current;
  DebugTrace("Saving 'Current' as %ld", static_cast<long>(current));
  const uint32_t raw = static_cast<uint32_t>(current);
  std::string data(4, '\0');
  // The bytes are written low-order first, whatever the host's byte order: 258 gives 02 01 00 00.
  for (int i = 0; i < 4; ++i) data[i] = static_cast<char>((raw >> (8 * i)) & 0xFF);
  reg::SetValue(key, "Current", reg::kDword, data);
}
