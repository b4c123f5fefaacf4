#include "platform/EventRecord.h"

#include <syslog.h>

#include <exception>
#include <mutex>

#include "platform/DebugOutput.h"
#include "platform/ThreadMessage.h"

namespace platform {
namespace {

std::mutex g_mutex;
// openlog keeps the pointer it is given, so the name lives here.
std::string g_source = "PortavaEngine";              // guarded by g_mutex
bool g_open = false;                                 // guarded by g_mutex
std::function<void(const EventRecord&)> g_observer;  // guarded by g_mutex

int Priority(uint16_t type) {
  if (type == kEventError) return LOG_ERR;
  if (type == kEventWarning) return LOG_WARNING;
  return LOG_INFO;
}

std::string SourceName() {
  std::lock_guard lock(g_mutex);
  return g_source;
}

}  // namespace

void SetEventSource(const std::string& name) {
  std::lock_guard lock(g_mutex);
  if (g_open) closelog();
  g_open = false;
  g_source = name;
}

void CloseEventSource() {
  std::lock_guard lock(g_mutex);
  if (g_open) closelog();
  g_open = false;
}

void WriteEventRecord(const EventRecord& record) {
  try {
    std::string text = "event " + std::to_string(record.id) + ":";
    for (size_t i = 0; i < record.strings.size() && i < 3; ++i) text += " " + record.strings[i];
    std::function<void(const EventRecord&)> observer;
    {
      // syslog itself is thread-safe; the lock only keeps openlog and a
      // change of source from crossing.
      std::lock_guard lock(g_mutex);
      if (!g_open) {
        openlog(g_source.c_str(), LOG_PID, LOG_DAEMON);
        g_open = true;
      }
      syslog(Priority(record.type), "%s", text.c_str());
      observer = g_observer;
    }
    // Running in the foreground, the administrator sees the records with the trace.
    TraceLine(text);
    if (observer) observer(record);
  } catch (...) {
    // Out of memory while reporting: there is nowhere left to report to.
  }
}

void TraceLine(const std::string& text) {
  if (!DebugOutputEnabled()) return;
  try {
    OutputDebugString("[" + SourceName() + "](" + std::to_string(GetCurrentThreadId()) + "): " + text + "\n");
  } catch (...) {
    // As above: a trace line that cannot be built is dropped.
  }
}

std::string ReportCaughtFailure(const std::string& where, const std::string& outcome) {
  std::string text;
  try {
    try {
      if (std::current_exception()) std::rethrow_exception(std::current_exception());
      text = "Caught unknown exception in " + where + " - " + outcome;
    } catch (const std::exception& e) {
      text = "Caught exception in " + where + " " + e.what() + " - " + outcome;
    } catch (...) {
      text = "Caught unknown exception in " + where + " - " + outcome;
    }
    ReportFailure(text);
  } catch (...) {
    // Building the text failed (out of memory); nothing more can be said.
  }
  return text;
}

void ReportFailure(const std::string& text) {
  try {
    WriteEventRecord(EventRecord{kEventError, kEventFailure, {text}});
  } catch (...) {
    // WriteEventRecord does not throw; copying the text may.
  }
}

void SetEventRecordObserverForTesting(std::function<void(const EventRecord&)> observer) {
  std::lock_guard lock(g_mutex);
  g_observer = std::move(observer);
}

}  // namespace platform
