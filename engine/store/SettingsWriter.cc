/*
 * Writes settings batches on a worker thread. Post queues a job under m_mutex and sends a write
 * message, and WriteQueued pops the jobs one at a time and applies them outside the lock. m_idle
 * wakes Flush once the queue is empty and nothing is being written. ExitInstance drains the queue
 * before it lowers m_accepting, so every accepted job is written.
 */
#include "engine/store/SettingsWriter.h"

#include "platform/EventRecord.h"

SettingsWriter::~SettingsWriter() {
  if (IsRunning()) Stop(std::chrono::seconds(30));
}

bool SettingsWriter::Start() {
  {
    std::lock_guard lock(m_mutex);
    m_accepting = true;
  }
  // Accepting goes up first, so a post made as soon as the thread exists is taken; if creation
  // fails, accepting is lowered again and Post keeps refusing.
  if (CreateThread()) return true;
  std::lock_guard lock(m_mutex);
  m_accepting = false;
  return false;
}

bool SettingsWriter::Stop(std::chrono::milliseconds bound) {
  if (!IsRunning()) return true;
  // The quit message comes after every write message posted before it.
  PostQuit();
  return WaitForEnd(bound);
}

bool SettingsWriter::Post(const std::string& kind, SettingsBatch batch, Completion done) {
  {
    std::lock_guard lock(m_mutex);
    // Once accepted, a job is written: the thread's end looks at the queue
    // under this lock before it stops accepting.
    if (!m_accepting) return false;
    bool replaced = false;
    // A waiting job of the same kind keeps its place in the queue but takes the new batch and
    // completion: posting "a", "b" and then a newer "a" leaves the newer "a" ahead of "b".
    for (Job& waiting : m_queue) {
      if (waiting.kind == kind) {
        waiting.batch = std::move(batch);
        waiting.done = std::move(done);
        replaced = true;
        break;
      }
    }
    if (!replaced) m_queue.push_back(Job{kind, std::move(batch), std::move(done)});
  }
  PostThreadMessage(kWriteMessage);
  return true;
}

bool SettingsWriter::Flush(std::chrono::milliseconds bound) {
  std::unique_lock lock(m_mutex);
  return m_idle.wait_for(lock, bound, [this] { return m_queue.empty() && !m_writing; });
}

void SettingsWriter::OnThreadMessage(const platform::Message& message) {
  if (message.code == kWriteMessage) WriteQueued();
}

int SettingsWriter::ExitInstance() {
  // Writes posted up to the end are not lost.
  for (;;) {
    {
      std::lock_guard lock(m_mutex);
      if (m_queue.empty()) {
        m_accepting = false;
        m_idle.notify_all();
        return 0;
      }
    }
    WriteQueued();
  }
}

void SettingsWriter::WriteQueued() {
  for (;;) {
    Job job;
    {
      std::lock_guard lock(m_mutex);
      if (m_queue.empty()) {
        m_writing = false;
        m_idle.notify_all();
        return;
      }
      job = std::move(m_queue.front());
      m_queue.pop_front();
      // m_writing stays true while the popped job runs, so Flush does not see the writer as idle
      // between the pop and the write.
      m_writing = true;
    }
    const auto started = std::chrono::steady_clock::now();
    std::string error;
    bool ok = false;
    try {
      ok = job.batch.Apply(&error);
    } catch (...) {
      error = platform::ReportCaughtFailure("SettingsWriter::WriteQueued()", "the batch is not written");
    }
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
    if (job.done) {
      try {
        job.done(ok, error, took);
      } catch (...) {
        platform::ReportCaughtFailure("SettingsWriter::WriteQueued()", "ignoring");
      }
    }
  }
}
