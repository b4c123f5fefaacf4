#include "logging/CLogManager.h"
#include "platform/EventRecord.h"

#include <cstdarg>
#include <cstdio>

CLogManager::~CLogManager() {
  // The loop calls this object's overrides, so it must end before they go.
  if (IsRunning()) {
    Quit();
    WaitForEnd();
  }
}

bool CLogManager::Start() {
  if (CreateThread()) return true;
  StopAccepting();
  return false;
}

std::string CLogManager::CutLine(std::string line) {
  if (line.size() <= kMaxLineLength) return line;
  size_t endLength = 0;
  if (line.ends_with("\r\n")) {
    endLength = 2;
  } else if (line.ends_with('\n')) {
    endLength = 1;
  }
  const std::string end = line.substr(line.size() - endLength);
  line.resize(kMaxLineLength - endLength);
  line += end;
  return line;
}

bool CLogManager::WriteLine(const std::shared_ptr<CLogFile>& file, std::string line) {
  if (!file || !file->IsOpen()) return false;
  auto entry = std::make_unique<CLogEntry>(CutLine(std::move(line)), file);
  std::lock_guard lock(m_mutex);
  if (!m_accepting) return false;
  const uint64_t ticket = m_nextTicket++;
  m_waiting.emplace(ticket, std::move(entry));
  // Posted under the lock so that ticket order is queue order.
  if (!PostThreadMessage(kLogEntryMessage, ticket)) {
    m_waiting.erase(ticket);
    return false;
  }
  return true;
}

int CLogManager::Run() {
  try {
    platform::Message message;
    while (PumpMessage(message)) {
      try {
        OnThreadMessage(message);
      } catch (...) {
        // This thread is where log lines go; the failure goes to the event record.
        platform::ReportCaughtFailure("CLogManager::Run()", "ignoring");
      }
    }
  } catch (...) {
    platform::ReportCaughtFailure("CLogManager::Run()", "terminating");
    ExitInstance();
    return -1;
  }
  return ExitInstance();
}

int CLogManager::ExitInstance() {
  StopAccepting();
  return 0;
}

void CLogManager::StopAccepting() {
  std::unordered_map<uint64_t, std::unique_ptr<CLogEntry>> dropped;
  {
    std::lock_guard lock(m_mutex);
    m_accepting = false;
    // Refuses posts from here on, so nothing can be queued behind this point.
    Queue().Close();
    dropped.swap(m_waiting);
  }
  // Freed outside the lock: the last reference to a file closes its descriptor.
}

void CLogManager::OnThreadMessage(const platform::Message& message) {
  if (message.code == kLogEntryMessage) OnLogEntry(message);
}

void CLogManager::OnLogEntry(const platform::Message& message) {
  std::unique_ptr<CLogEntry> entry;
  {
    std::lock_guard lock(m_mutex);
    auto it = m_waiting.find(message.wParam);
    if (it == m_waiting.end()) return;
    entry = std::move(it->second);
    m_waiting.erase(it);
  }
  if (entry->m_file) entry->m_file->Append(entry->m_text);
}

bool WriteLine(CLogManager& manager, const std::shared_ptr<CLogFile>& file, const char* format, ...) {
  if (!file || !file->IsOpen()) return false;  // spares the formatting
  va_list args;
  va_start(args, format);
  va_list again;
  va_copy(again, args);
  const int length = std::vsnprintf(nullptr, 0, format, args);
  va_end(args);
  std::string line;
  if (length > 0) {
    line.resize(static_cast<size_t>(length));
    std::vsnprintf(line.data(), line.size() + 1, format, again);
  }
  va_end(again);
  if (length < 0) return false;
  return manager.WriteLine(file, std::move(line));
}
