#pragma once
// The log manager: the one thread that writes log files. Writers format a
// complete line on their own thread and queue it with the file it belongs to;
// this thread appends the lines in the order they were queued, each in one
// write, so lines from different threads never mix.
//
// Ownership: the engine owns the object as a member and starts it with
// Start() (CreateThread); the thread never destroys it. The destructor stops a
// thread that is still running, so it must not run on the log thread itself.
//
// Lines queued before the thread starts are kept and written once it runs;
// lines queued before Quit() are written; lines offered after the quit message
// was handled are discarded (and freed).
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "logging/CLogEntry.h"
#include "logging/CLogFile.h"
#include "platform/Thread.h"

class CLogManager : public platform::Thread {
 public:
  // Thread message that tells the log thread a line waits.
  static constexpr uint32_t kLogEntryMessage = 0x401;
  // Longest line written, line end included.
  static constexpr size_t kMaxLineLength = 2047;

  CLogManager() = default;
  ~CLogManager() override;

  // Starts the thread. Owner only; false when it could not be started (the
  // lines queued so far are then discarded and later ones refused).
  bool Start();
  // Asks the thread to end after the lines queued so far. Any thread.
  bool Quit() { return PostQuit(); }

  // Queues one line for the file. Any thread; never waits for the disk. A line
  // longer than kMaxLineLength is cut: characters before its line end ("\r\n"
  // or "\n", when it has one) are dropped from the tail so that the text kept
  // plus the line end is exactly kMaxLineLength. False, and nothing queued,
  // when the file is null or closed or the thread has ended.
  bool WriteLine(const std::shared_ptr<CLogFile>& file, std::string line);

  // The cut applied by WriteLine.
  static std::string CutLine(std::string line);

 protected:
  bool InitInstance() override { return true; }
  // The standard loop, except that a failure while one message is handled is
  // swallowed and the loop goes on; any other failure ends it with -1.
  int Run() override;
  // Stops accepting lines and frees those still queued. The object stays
  // alive: it belongs to its owner, not to the thread.
  int ExitInstance() override;
  void OnThreadMessage(const platform::Message& message) override;

  // Writes and destroys the entry the message names; a message that names no
  // waiting entry is ignored.
  virtual void OnLogEntry(const platform::Message& message);

 private:
  void StopAccepting();

  // The message carries a ticket, not the entry itself, so that entries whose
  // messages are never handled (queued after quit) are still freed here, and
  // a stray 0x401 cannot be taken for an entry.
  std::mutex m_mutex;  // guards the three members below
  std::unordered_map<uint64_t, std::unique_ptr<CLogEntry>> m_waiting;
  uint64_t m_nextTicket = 1;
  bool m_accepting = true;
};

// Formats a line printf-style and queues it as CLogManager::WriteLine does.
bool WriteLine(CLogManager& manager, const std::shared_ptr<CLogFile>& file, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
