#pragma once
// Event records and failure reports: what the administrator sees of the
// service without a console.
//
// An event record is a type, a number and up to three strings. It goes to the
// system log (syslog, under the event source's name) as "event N: s1 s2 s3",
// and to the trace. Failures that a thread or a component catches and has no
// session log for (start-up, shutdown, the tick, the service manager) are
// reported with ReportCaughtFailure or ReportFailure as record 9, so that
// none vanishes; where silence is right, the catch says why instead.
//
// Every function may be called from any thread and never throws.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace platform {

enum : uint16_t {
  kEventError = 1,
  kEventWarning = 2,
  kEventInformation = 4,
};

// The record of a failure the program caught itself (type error); the one
// string is the whole report.
constexpr uint32_t kEventFailure = 9;

struct EventRecord {
  uint16_t type = kEventInformation;
  uint32_t id = 0;
  std::vector<std::string> strings;  // at most three are written
};

// Names the source of the records (the service's name, which is also the
// prefix of trace lines); "PortavaEngine" until it is set.
void SetEventSource(const std::string& name);
// Lets the system log go; the next record opens it again.
void CloseEventSource();

// Writes one record to the system log and the trace.
void WriteEventRecord(const EventRecord& record);

// Writes a trace line "[source](thread): text" (the debugger-output facility).
void TraceLine(const std::string& text);

// Inside a catch block: reports the failure being handled as
// "Caught exception in <where> <what> - <outcome>" (or "Caught unknown
// exception in <where> - <outcome>") and returns that text, so that a caller
// with a log of its own can write it there too.
std::string ReportCaughtFailure(const std::string& where, const std::string& outcome);
// Reports a failure the caller describes in full.
void ReportFailure(const std::string& text);

// Tests see every record written while an observer is set (null removes it).
void SetEventRecordObserverForTesting(std::function<void(const EventRecord&)> observer);

}  // namespace platform
