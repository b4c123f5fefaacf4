/*
 * Implements the settings, archive and log parts that every service shares. Settings travel two
 * ways: Serialize for the archive, and SaveSettings and LoadSettings for the store, with the
 * rights archived through a form that a higher layer installs. The log file sits behind a shared
 * pointer that is replaced under m_settingsLock. Log copies that pointer under the lock and writes
 * outside it, so OpenLogFile can swap the file while other threads log.
 */
#include "framework/CService.h"

#include "engine/store/SettingsStore.h"
#include "framework/CEngineLink.h"
#include "logging/CLogFile.h"
#include "logging/CLogManager.h"
#include "logging/LogTimeStamp.h"
#include "platform/CArchive.h"
#include "platform/EventRecord.h"

namespace {
// Null until SetRightForm is called; Serialize refuses to run without it.
std::atomic<CService::RightForm> g_rightForm{nullptr};
}  // namespace

void CService::SetRightForm(RightForm form) { g_rightForm = form; }

CService::CService() = default;

// The non-proxy request port starts equal to the service's own port.
CService::CService(uint32_t portNumber, const std::string& name, const std::string& description, bool critical)
    : m_portNumber(portNumber),
      m_name(name),
      m_description(description),
      m_critical(critical ? 1 : 0),
      m_nonProxyRequestPort(portNumber) {}

CService::~CService() {
  if (m_logFile) m_logFile->Close();
}

// The pending restart request is cleared only after Listen returns, so a Stop or Listen that
// throws leaves the request set.
void CService::Restart() {
  Stop();
  Listen();
  m_restartRequested = 0;
  Log(kLogServiceEvents, "Service restarted");
}

void CService::Serialize(CArchive& archive) {
  archive.Transfer(m_name);
  archive.Transfer(m_description);
  archive.Transfer(m_portNumber);
  archive.Transfer(m_interfaceChosen);
  archive.Transfer(m_interfaceAddress);
  archive.Transfer(m_enabled);
  archive.Transfer(m_critical);
  archive.Transfer(m_timeOutSessions);
  archive.Transfer(m_sessionTimeout);
  archive.Transfer(m_nonProxyRequestAction);
  archive.Transfer(m_nonProxyRequestHost);
  archive.Transfer(m_nonProxyRequestPort);
  archive.Transfer(m_loggingEnabled);
  archive.Transfer(m_logOptions);
  archive.Transfer(m_restartRequested);
  archive.Transfer(m_limitSessions);
  archive.Transfer(m_sessionLimit);
  // The form is checked after the settings are transferred, so a load that throws here has already
  // replaced the settings but none of the rights.
  const RightForm form = g_rightForm.load();
  if (!form) throw CArchiveException(CArchiveException::kBadClass, "the right's archive form is not installed");
  // The three rights go in a fixed order (access, start/stop, edit), and storing and loading must
  // agree on it.
  for (std::shared_ptr<CRight>* right : {&m_accessRight, &m_startStopRight, &m_editRight}) form(archive, *right);
}

void CService::SetInterface(bool chosen, const std::string& address) {
  m_interfaceChosen = chosen ? 1 : 0;
  m_interfaceAddress = address;
}

void CService::SaveSettings(const std::string& section) {
  // GetClassName is virtual, so a subclass stores its own class name here.
  WriteText(section, "ServiceType", std::string(GetClassName()));
  WriteText(section, "Name", m_name);
  WriteText(section, "Description", m_description);
  WriteNumber(section, "PortNumber", m_portNumber);
  WriteNumber(section, "SpecifiedInterfaceAddress", m_interfaceChosen);
  WriteText(section, "InterfaceAddress", m_interfaceAddress);
  WriteNumber(section, "Enabled", m_enabled);
  WriteNumber(section, "CriticalService", m_critical);
  WriteNumber(section, "TimeOutSessions", m_timeOutSessions);
  WriteNumber(section, "SessionTimeout", m_sessionTimeout);
  WriteNumber(section, "NonProxyRequestAction", m_nonProxyRequestAction);
  WriteText(section, "NonProxyRequestHost", m_nonProxyRequestHost);
  WriteNumber(section, "NonProxyRequestPort", m_nonProxyRequestPort);
  WriteNumber(section, "LoggingEnabled", m_loggingEnabled);
  WriteNumber(section, "LogOptions", m_logOptions);
  WriteNumber(section, "LimitSessions", m_limitSessions);
  WriteNumber(section, "SessionLimit", m_sessionLimit);
  // The rights save themselves under "AccessRights", "StartStopRights" and
  // "EditRights" once the access layer provides them.
}

void CService::LoadSettings(const std::string& section) {
  m_name = ReadText(section, "Name", "");
  m_description = ReadText(section, "Description", "");
  m_portNumber = ReadNumber(section, "PortNumber", 0);
  m_interfaceChosen = ReadNumber(section, "SpecifiedInterfaceAddress", 0);
  m_interfaceAddress = ReadText(section, "InterfaceAddress", "0.0.0.0");
  m_enabled = ReadNumber(section, "Enabled", 1);
  m_critical = ReadNumber(section, "CriticalService", 0);
  m_timeOutSessions = ReadNumber(section, "TimeOutSessions", 1);
  m_sessionTimeout = ReadNumber(section, "SessionTimeout", 180);
  m_nonProxyRequestAction = ReadNumber(section, "NonProxyRequestAction", 0);
  m_nonProxyRequestHost = ReadText(section, "NonProxyRequestHost", "");
  // This is read after PortNumber, so a missing value defaults to the port just loaded.
  m_nonProxyRequestPort = ReadNumber(section, "NonProxyRequestPort", m_portNumber);
  m_loggingEnabled = ReadNumber(section, "LoggingEnabled", 1);
  // 219 is 1+2+8+16+64+128: every category except session created (4), session terminated (32) and
  // debug (512).
  m_logOptions = ReadNumber(section, "LogOptions", 219);
  m_limitSessions = ReadNumber(section, "LimitSessions", 0);
  m_sessionLimit = ReadNumber(section, "SessionLimit", 0);
}

void CService::OpenLogFile() {
  std::shared_ptr<CLogFile> previous;
  {
    std::lock_guard lock(m_settingsLock);
    previous = std::move(m_logFile);
  }
  // The old file is closed outside the lock; meanwhile m_logFile is null, so Log drops any lines.
  if (previous) previous->Close();
  std::shared_ptr<CLogFile> opened;
  try {
    if (m_loggingEnabled) {
      const std::string directory = ReadText("Settings", "LogFileDirectory", "Logs");
      opened = CLogFile::Open(directory, m_name);
      if (!opened) platform::ReportFailure("Cannot open the log file of service " + m_name + " in " + directory +
                                           " - logging off until the service is loaded again");
    }
  } catch (...) {
    // Logging is switched off below.
    platform::ReportCaughtFailure("CService::OpenLogFile()", "logging off until the service is loaded again");
  }
  std::lock_guard lock(m_settingsLock);
  m_logFile = std::move(opened);
  // A failed or skipped open clears m_loggingEnabled, so the next OpenLogFile does not try again
  // until LoadSettings rereads it.
  if (!m_logFile) m_loggingEnabled = 0;
}

std::string CService::FormatLogLine(uint32_t category, const std::string& timeStamp, const std::string& text) {
  switch (category) {
    case kLogConfiguration:
      // Fields are separated by tabs and every line ends with CR LF.
      return timeStamp + "\tConfiguration changed\t" + text + "\r\n";
    case kLogServiceEvents:
      return timeStamp + "\t" + text + "\r\n";
    case kLogErrors:
      return timeStamp + "\tError:\t" + text + "\r\n";
    default:
      return {};
  }
}

void CService::Log(uint32_t category, const std::string& text) {
  try {
    std::shared_ptr<CLogFile> file;
    {
      std::lock_guard lock(m_settingsLock);
      // With the default options 219, kLogServiceEvents (64) passes and kLogSessionCreated (4)
      // returns here.
      if (!(m_logOptions & category)) return;
      // Copying the pointer keeps the file alive for this write even if OpenLogFile replaces it
      // meanwhile.
      file = m_logFile;
    }
    if (!file) return;
    CEngineLink* link = CEngineLink::Get();
    if (!link) return;
    std::string line = FormatLogLine(category, LogTimeStamp(), text);
    // FormatLogLine gives an empty line for categories other than 1, 64 and 128, so those lines
    // are never written here.
    if (!line.empty()) link->GetLogManager().WriteLine(file, std::move(line));
  } catch (...) {
    // The log is where a failure would be reported; a line that cannot be
    // built (out of memory) is dropped, as log writers drop their failures.
  }
}
