#include "platform/Thread.h"

#include <cstdio>

#include "platform/DebugOutput.h"
#include "platform/EventRecord.h"
#include "platform/ThreadIdentity.h"
#include "platform/ThreadPool.h"

namespace platform {
namespace {
std::atomic<int> g_liveThreads{0};
}  // namespace

Thread::Thread() : m_threadId(AllocateThreadId()), m_queue(std::make_shared<MessageQueue>()) {
  // Registered now so that messages posted between the start and the first
  // look at the queue are kept.
  MessageQueue::Register(m_threadId, m_queue);
}

Thread::~Thread() {
  if (m_thread.joinable()) {
    if (m_thread.get_id() == std::this_thread::get_id()) {
      m_thread.detach();
    } else {
      // Owners stop their threads before destroying them; this only keeps a
      // forgotten one from outliving its object.
      m_queue->Post(Message{kQuitMessage, 0, 0});
      m_thread.join();
    }
  }
  if (!m_started.load()) MessageQueue::Unregister(m_threadId);
}

bool Thread::CreateThread() { return Launch(nullptr); }

bool Thread::StartOwned(std::unique_ptr<Thread> thread) {
  Thread* raw = thread.get();
  return raw->Launch(std::move(thread));
}

bool Thread::Launch(std::unique_ptr<Thread> owned) {
  if (m_started.exchange(true)) return false;
  m_running = true;
  if (owned) {
    // A self-owned object may already be gone once the thread runs, so
    // nothing of it is touched after the hand-over.
    Thread* raw = owned.release();
    if (ThreadPool::Get().Run(&Thread::RunOwned, raw)) return true;
    m_running = false;
    m_queue->Close();
    MessageQueue::Unregister(m_threadId);
    delete raw;
    return false;
  }
  try {
    m_thread = std::thread([this] { Body(nullptr); });
  } catch (const std::system_error&) {
    m_running = false;
    m_queue->Close();
    MessageQueue::Unregister(m_threadId);
    return false;
  }
  return true;
}

void Thread::RunOwned(void* thread) {
  auto* raw = static_cast<Thread*>(thread);
  raw->Body(std::unique_ptr<Thread>(raw));
}

void Thread::Body(std::unique_ptr<Thread> owned) {
  AdoptThreadId(m_threadId);
  // A session makes its eventfd only if something wakes it: an idle one
  // holds one descriptor less.
  m_queue->PrepareWait(owned == nullptr);
  ++g_liveThreads;
  try {
    if (InitInstance()) {
      Run();
    } else {
      ExitInstance();
    }
  } catch (...) {
    ReportCaughtFailure("Thread::Run()", "terminating");
    try {
      ExitInstance();
    } catch (...) {
      ReportCaughtFailure("Thread::ExitInstance()", "terminating");
    }
  }
  const std::shared_ptr<MessageQueue> queue = m_queue;
  const uint32_t id = m_threadId;
  if (owned) {
    // The object goes first and closes its sockets; only then does its
    // queue stop, so that none of them has to be handed on as left behind.
    // Nobody waits for the end of an object the thread owns.
    owned.reset();
    queue->Close();
    // The pooled thread keeps the emptied wait set for its next job.
    queue->ReleaseWait(true);
    MessageQueue::Unregister(id);
    --g_liveThreads;
    return;
  }
  queue->Close();
  queue->ReleaseWait();
  MessageQueue::Unregister(id);
  --g_liveThreads;
  std::lock_guard lock(m_endMutex);
  m_ended = true;
  m_running = false;
  m_endSignal.notify_all();
}

int Thread::Run() {
  Message message;
  while (PumpMessage(message)) OnThreadMessage(message);
  return ExitInstance();
}

bool Thread::PumpMessage(Message& message) {
  if (!m_queue->Get(message)) return false;
  return message.code != kQuitMessage;
}

bool Thread::PostThreadMessage(uint32_t code, uint64_t wParam, uint64_t lParam) const {
  return platform::PostThreadMessage(m_threadId, code, wParam, lParam);
}

bool Thread::WaitForEnd(std::chrono::milliseconds timeout) {
  if (!m_started.load()) return true;
  std::unique_lock lock(m_endMutex);
  if (timeout == std::chrono::milliseconds::max()) {
    m_endSignal.wait(lock, [this] { return m_ended; });
    return true;
  }
  return m_endSignal.wait_for(lock, timeout, [this] { return m_ended; });
}

int Thread::LiveThreadCount() { return g_liveThreads.load(); }

}  // namespace platform
