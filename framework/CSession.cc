/*
 * Holds the state common to every session: the process-wide count of live session objects, the
 * idle deadline, the one-time end claim, and the two log writers. End and ClaimTimeout both claim
 * the end through m_endCount, so exactly one caller runs EndClaimed. EndClaimed adds the session's
 * byte counts to its service's counters, writes the closing log lines and finally hands the
 * session to the engine link, or to Exit when there is no link. ServiceLog and AuditLog format a
 * message, build a line for the category with ServiceLogLine or AuditLogLine, and hand it to the
 * engine's log writers.
 */
#include "framework/CSession.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <cstdio>

#include "framework/CEngineLink.h"
#include "framework/CPVDataObject.h"
#include "framework/CService.h"
#include "logging/CLogFile.h"
#include "logging/CLogManager.h"
#include "logging/LogTimeStamp.h"
#include "net/X1Socket.h"
#include "platform/CArchive.h"
#include "platform/Clock.h"

namespace {

// The longest formatted message; longer results are cut to this length.
constexpr size_t kMaxText = 2047;
// The live sessions, counted under the mutex so that a waiter never misses
// the last session's end. Never destroyed: a session thread may still end
// while the process's statics are being destroyed.
struct LiveSessions {
  std::mutex mutex;
  std::condition_variable none;
  int count = 0;  // guarded by mutex
};
LiveSessions& Live() {
  // Allocated once and never freed, so the struct outlives static destruction.
  static LiveSessions* live = new LiveSessions;
  return *live;
}

std::string FormatText(const char* format, va_list args) {
  char buffer[kMaxText + 1];
  const int n = std::vsnprintf(buffer, sizeof buffer, format, args);
  if (n < 0) return {};
  // vsnprintf returns the length the whole text would need. For a 3000-character result, n is 3000
  // and the string keeps the first 2047 characters.
  return std::string(buffer, std::min<size_t>(static_cast<size_t>(n), kMaxText));
}

std::string Number10(uint32_t number) {
  char buffer[16];
  // The number is zero-padded to ten digits, so 42 becomes "0000000042".
  std::snprintf(buffer, sizeof buffer, "%010u", number);
  return buffer;
}

std::string TrafficFields(const CSession& s) {
  char buffer[96];
  std::snprintf(buffer, sizeof buffer, "Traffic\t %u\t%u\t%u\t%u\t%us", s.BytesSentToClient(),
                s.BytesReceivedFromClient(), s.BytesSentToServer(), s.BytesReceivedFromServer(), s.Duration());
  return buffer;
}

int64_t NowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(platform::Now().time_since_epoch()).count();
}

}  // namespace

CSession::CSession() : m_startTime(NowSeconds()) {
  LiveSessions& live = Live();
  std::lock_guard lock(live.mutex);
  // The count is raised for every session object, counted by a service or not; the destructor
  // lowers it.
  ++live.count;
}

CSession::~CSession() {
  // This matches the increment in TakeCounters, which is the only place m_counters is set in this
  // file.
  if (m_counters) --m_counters->liveSessions;
  LiveSessions& live = Live();
  std::lock_guard lock(live.mutex);
  // The waiters are woken only when the last session object goes.
  if (--live.count == 0) live.none.notify_all();
}

int CSession::LiveSessionCount() {
  LiveSessions& live = Live();
  std::lock_guard lock(live.mutex);
  return live.count;
}

bool CSession::WaitForNoSessions(std::chrono::milliseconds bound) {
  LiveSessions& live = Live();
  std::unique_lock lock(live.mutex);
  // The predicate makes a count that is already zero return at once and lets spurious wake-ups
  // wait again.
  return live.none.wait_for(lock, bound, [&] { return live.count == 0; });
}

bool CSession::SocketBlockedTooLong(const X1Socket& socket, uint32_t idleMs) {
  const uint32_t since = socket.BlockedSince();
  // Unsigned difference: the tick's wrap does not matter here.
  return since != 0 && platform::GetTickCount() - since >= idleMs;
}

void CSession::Begin() { Touch(); }

void CSession::Serialize(CArchive& archive) {
  // The number goes through a local because m_sessionNumber is atomic. The start time is cut to 32
  // bits for the archive.
  uint32_t number = m_sessionNumber;
  archive.Transfer(number);
  uint32_t started = static_cast<uint32_t>(m_startTime);
  if (archive.IsStoring()) {
    archive.WriteTime(started);
  } else {
    started = archive.ReadTime();
  }
  archive.Transfer(m_description);
  archive.Transfer(m_clientAddress);
  archive.Transfer(m_clientPort);
  // The loaded values are stored only after every field has been read.
  if (archive.IsLoading()) {
    m_sessionNumber = number;
    m_startTime = started;
  }
}

void CSession::End(uint32_t code) {
  // fetch_add returns the earlier count, so only the first caller sees 0. Later calls, with
  // whatever code, return without doing anything.
  if (m_endCount.fetch_add(1) != 0) return;
  EndClaimed(code);
}

void CSession::EndClaimed(uint32_t code) {
  if (m_counters) {
    m_counters->bytesReceived += BytesReceivedFromClient();
    m_counters->bytesSent += BytesSentToClient();
  }
  // A session whose sockets the tick shut down ends with kExitIdle, whatever code it was given.
  if (m_idleAborted.load()) code = kExitIdle;
  AuditLog(CService::kLogServiceEvents, "%s", "");
  AuditLog(256, "exit code %u", code);
  ServiceLog(CService::kLogTraffic, "%s", "");
  ServiceLog(CService::kLogSessionTerminated, "exit code %u", code);
  // Last step: once told to exit, the session's own thread may destroy it.
  if (CEngineLink* link = CEngineLink::Get()) {
    link->TerminateSession(*this, code);
  } else {
    Exit(code);
  }
}

void CSession::SetNonProxyRequest(const CService& service) {
  m_nonProxyRequestAction = service.m_nonProxyRequestAction;
  m_nonProxyRequestHost = service.m_nonProxyRequestHost;
  m_nonProxyRequestPort = service.m_nonProxyRequestPort;
}

void CSession::TakeAccessRight(const CService& service) { m_accessRight = service.AccessRight(); }

void CSession::SetLogFile(uint32_t options, std::shared_ptr<CLogFile> file) {
  m_logOptions = options;
  m_logFile = std::move(file);
}

void CSession::TakeLogFile(const CService& service) { SetLogFile(service.m_logOptions, service.LogFile()); }

void CSession::TakeCounters(const CService& service) {
  m_counters = service.Statistics();
  ++m_counters->sessionsStarted;
  ++m_counters->liveSessions;
}

void CSession::GetActivityValue(uint32_t code, CPVDataObject& value) {
  switch (code) {
    // Codes not listed, including 2 and 3, give 0.
    case 0:
      value.SetText(m_clientAddress);
      break;
    case 1:
      value.SetUnsigned(m_clientPort);
      break;
    case 4:
      value.SetText(m_userName);
      break;
    case 5:
      value.SetSigned(m_securityLevel);
      break;
    default:
      // 6 to 11 come from the user's account, which the user database keeps.
      value.SetUnsigned(0);
      break;
  }
}

void CSession::CheckTimeout() {
  if (IsIdle()) End(kExitIdle);
}

// Short-circuit: a session that is not idle does not touch m_endCount, so a later End still runs
// the sequence.
bool CSession::ClaimTimeout() { return IsIdle() && m_endCount.fetch_add(1) == 0; }

bool CSession::CheckAccess(uint32_t purpose) {
  bool allowed = false;
  try {
    CEngineLink* link = CEngineLink::Get();
    // With no engine link, every purpose is allowed.
    allowed = !link || link->IsAllowed(m_accessRight.get(), *this, purpose);
  } catch (...) {
    // A decision that fails refuses; the failed-authorisation lines below
    // record the refusal.
    allowed = false;
  }
  if (allowed) return true;
  // The refusal is counted before the session ends, and End then runs the ending sequence with
  // kExitFailed, unless the end was already claimed.
  if (m_counters) ++m_counters->refusals;
  OnAccessDenied();
  AuditLog(8, "%s", m_description.c_str());
  ServiceLog(CService::kLogFailedAuthorisation, "%s", m_description.c_str());
  End(kExitFailed);
  return false;
}

void CSession::SetTimeout(bool on, uint32_t seconds) {
  m_timeOutsOn = on ? 1 : 0;
  m_timeout = seconds;
  // Touching here starts the new timeout from now, rather than from the last activity.
  Touch();
}

// The deadline is a 32-bit tick count that wraps. A timeout of 30 seconds puts it 30000 ticks
// ahead.
void CSession::Touch() { m_idleDeadline.store(platform::GetTickCount() + m_timeout * 1000u); }

bool CSession::IsIdle() const {
  if (!m_timeOutsOn) return false;
  // Signed difference, so that the wrap of the 32-bit tick does not end
  // every session at once (nor keep one alive for 49 days).
  const auto late = static_cast<int32_t>(platform::GetTickCount() - m_idleDeadline.load());
  // With the deadline at 0xFFFFFF00 and the tick wrapped to 0x100, the difference is 0x200, so the
  // session is idle. With the tick at 0xFFFFFE00 and the deadline at 0x100, the difference is
  // negative, so it is not idle.
  return late > 0;
}

uint32_t CSession::Duration() const {
  const int64_t seconds = NowSeconds() - m_startTime;
  // If the clock has gone back before the start time, the duration is 0 instead of a huge unsigned
  // value.
  return seconds > 0 ? static_cast<uint32_t>(seconds) : 0;
}

std::string CSession::ServiceLogLine(uint32_t category, const std::string& t, const std::string& text) const {
  const std::string head = t + "\t" + m_clientAddress + "\t" + m_userName + "\t" + Number10(m_sessionNumber) + "\t";
  // The same category number gives different lines in the two writers: 2 is a failed authorisation
  // here but "Logged out" in AuditLogLine.
  switch (category) {
    case 2:
      return head + "Failed authorisation:\t" + text + "\r\n";
    case 4:
      return head + "Created:\t" + m_description + "\r\n";
    case 8:
      return head + "Requested:\t" + m_description + "\r\n";
    case 16:
      return head + TrafficFields(*this) + "\r\n";
    case 32:
      return head + "Terminated " + text + "\r\n";
    case 128:
      return head + "Error:\t" + text + "\r\n";
    case 512:
      return head + "Debug:\t" + text + "\r\n";
    default:
      return {};
  }
}

std::string CSession::AuditLogLine(uint32_t category, const std::string& t, const std::string& text) const {
  const std::string head = t + "\t" + m_clientAddress + "\t" + Number10(m_sessionNumber) + "\t";
  switch (category) {
    case 1:
      return head + "Logged in\r\n";
    case 2:
      return head + "Logged out\r\n";
    case 4:
      return head + text + "\r\n";
    case 8:
      return head + "Failed authorisation:\t" + text + "\r\n";
    case 16:
      return head + "Created\t" + m_description + "\r\n";
    case 32:
      return head + "Requested\t" + m_description + "\r\n";
    case 64:
      return head + TrafficFields(*this) + "\r\n";
    case 256:
      return head + "Terminated " + text + "\r\n";
    default:
      return {};
  }
}

void CSession::ServiceLog(uint32_t category, const char* format, ...) {
  try {
    // The message is formatted only when a file exists and the options include the category.
    if (!m_logFile || !(m_logOptions & category)) return;
    va_list args;
    va_start(args, format);
    const std::string text = FormatText(format, args);
    va_end(args);
    WriteServiceLine(category, text);
  } catch (...) {
    // The log is where a failure would go; log writers drop their failures.
  }
}

void CSession::WriteServiceLine(uint32_t category, const std::string& text) {
  CEngineLink* link = CEngineLink::Get();
  if (!link) return;
  std::string line = ServiceLogLine(category, LogTimeStamp(), text);
  if (!line.empty()) link->GetLogManager().WriteLine(m_logFile, std::move(line));
}

void CSession::AuditLog(uint32_t category, const char* format, ...) {
  try {
    CEngineLink* link = CEngineLink::Get();
    // Audit lines are written only for a session with a known user name.
    if (!link || m_userName.empty()) return;
    va_list args;
    va_start(args, format);
    const std::string text = FormatText(format, args);
    va_end(args);
    WriteAuditLine(category, text);
  } catch (...) {
    // As above: the audit file is where a failure would go.
  }
}

void CSession::WriteAuditLine(uint32_t category, const std::string& text) {
  std::string line = AuditLogLine(category, LogTimeStamp(), text);
  if (!line.empty()) CEngineLink::Get()->WriteAuditLine(m_userName, category, line);
}
