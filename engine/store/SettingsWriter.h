#pragma once
// The thread that writes settings batches to the store, so that the thread
// that made a batch (the engine thread, which also runs the listeners' accept
// handlers) never waits for the disk.
//
// Batches are written one at a time in the order they were posted. A batch of
// a kind that still waits unwritten is replaced by a newer one of that kind
// (a newer snapshot of the same data supersedes it); its completion is not
// called.
//
// Ownership: the owner starts and stops the thread (CreateThread); the thread
// never destroys the object. Threads: Post and Flush from any thread; each
// completion runs on the writer thread, with no lock of the writer held.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>

#include "engine/store/SettingsBatch.h"
#include "platform/Thread.h"

class SettingsWriter : public platform::Thread {
 public:
  // ok, the reason when not, and how long the write took.
  using Completion = std::function<void(bool ok, const std::string& error, std::chrono::milliseconds took)>;

  SettingsWriter() = default;
  ~SettingsWriter() override;

  bool Start();
  // Writes what is queued, then ends the thread; waits up to `bound` for it.
  // False when the thread was still busy at the bound.
  bool Stop(std::chrono::milliseconds bound);

  // Queues the batch. False (nothing queued) when the thread is not running.
  bool Post(const std::string& kind, SettingsBatch batch, Completion done);
  // Waits up to `bound` until everything posted so far is written. True when
  // nothing is left.
  bool Flush(std::chrono::milliseconds bound);

 protected:
  void OnThreadMessage(const platform::Message& message) override;
  int ExitInstance() override;

 private:
  static constexpr uint32_t kWriteMessage = 0x0420;

  struct Job {
    std::string kind;
    SettingsBatch batch;
    Completion done;
  };
  void WriteQueued();

  std::mutex m_mutex;  // guards the members below
  std::condition_variable m_idle;
  std::deque<Job> m_queue;
  bool m_writing = false;
  bool m_accepting = false;
};
