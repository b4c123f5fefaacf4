#include "net/AsyncHostLookup.h"

#include <netdb.h>
#include <netinet/in.h>
#include <signal.h>

#include <atomic>
#include <cstring>
#include <map>
#include <mutex>

#include "net/SocketErrors.h"
#include "platform/ThreadMessage.h"

// What the resolver works on. It lives in the table below until the resolver
// is done with it (or it was cancelled before the resolver took it), so the
// owner may go at any time.
struct AsyncHostLookup::Request {
  std::string name;
  addrinfo hints{};
  gaicb block{};
  sigevent notify{};
  uint32_t thread = 0;
  uint32_t message = 0;

  std::mutex mutex;  // guards everything below
  bool done = false;
  bool abandoned = false;
  int error = 0;
  std::vector<uint32_t> addresses;
};

namespace {

std::mutex g_tableMutex;
std::map<uint32_t, std::shared_ptr<AsyncHostLookup::Request>> g_table;  // guarded by g_tableMutex
uint32_t g_nextHandle = 1;                                                // guarded by g_tableMutex

std::shared_ptr<AsyncHostLookup::Request> Find(uint32_t handle) {
  std::lock_guard lock(g_tableMutex);
  const auto it = g_table.find(handle);
  return it == g_table.end() ? nullptr : it->second;
}

void Forget(uint32_t handle) {
  std::lock_guard lock(g_tableMutex);
  g_table.erase(handle);
}

// The platform's codes: a name without an address record is not the same
// failure as a name that does not exist.
int ErrorCode(int eaiError) {
  switch (eaiError) {
    case 0:
      return 0;
    case EAI_NODATA:
    case EAI_ADDRFAMILY:
      return 11004;
    default:
      return net::SocketErrorFromResolver(eaiError, 0);
  }
}

// Runs on a thread the resolver starts for the notification.
void Completed(sigval value) {
  const auto handle = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(value.sival_ptr));
  const std::shared_ptr<AsyncHostLookup::Request> request = Find(handle);
  if (!request) return;
  std::unique_lock lock(request->mutex);
  const int result = gai_error(&request->block);
  addrinfo* list = request->block.ar_result;
  request->block.ar_result = nullptr;
  if (request->abandoned) {
    lock.unlock();
    if (list) freeaddrinfo(list);
    Forget(handle);
    return;
  }
  request->error = ErrorCode(result);
  for (const addrinfo* entry = list; entry && request->addresses.size() < 0xFFFF; entry = entry->ai_next) {
    if (entry->ai_family == AF_INET && entry->ai_addr) {
      request->addresses.push_back(reinterpret_cast<const sockaddr_in*>(entry->ai_addr)->sin_addr.s_addr);
    }
  }
  if (list) freeaddrinfo(list);
  if (request->error == 0 && request->addresses.empty()) request->error = 11004;
  request->done = true;
  const uint64_t lParam = (static_cast<uint64_t>(request->error & 0xFFFF) << 16) | request->addresses.size();
  const uint32_t thread = request->thread;
  const uint32_t message = request->message;
  lock.unlock();
  platform::PostThreadMessage(thread, message, handle, lParam);
}

}  // namespace

AsyncHostLookup::AsyncHostLookup(uint32_t handle, std::shared_ptr<Request> request)
    : m_handle(handle), m_request(std::move(request)) {}

std::unique_ptr<AsyncHostLookup> AsyncHostLookup::Start(const std::string& name, uint32_t threadId,
                                                        uint32_t message) {
  auto request = std::make_shared<Request>();
  request->name = name;
  request->thread = threadId;
  request->message = message;
  request->hints.ai_family = AF_INET;
  // One entry per address rather than one per socket type.
  request->hints.ai_socktype = SOCK_DGRAM;
  request->block.ar_name = request->name.c_str();
  request->block.ar_request = &request->hints;
  uint32_t handle = 0;
  {
    std::lock_guard lock(g_tableMutex);
    do {
      handle = g_nextHandle++;
    } while (handle == 0 || handle == 0xFFFFFFFFu || g_table.count(handle) != 0);
    g_table[handle] = request;
  }
  request->notify.sigev_notify = SIGEV_THREAD;
  request->notify.sigev_notify_function = Completed;
  request->notify.sigev_value.sival_ptr = reinterpret_cast<void*>(static_cast<uintptr_t>(handle));
  gaicb* list[1] = {&request->block};
  // Held, so that a completion that comes at once finds the request filled in.
  std::unique_lock lock(request->mutex);
  if (getaddrinfo_a(GAI_NOWAIT, list, 1, &request->notify) != 0) {
    lock.unlock();
    Forget(handle);
    return nullptr;
  }
  lock.unlock();
  return std::unique_ptr<AsyncHostLookup>(new AsyncHostLookup(handle, std::move(request)));
}

AsyncHostLookup::~AsyncHostLookup() {
  std::unique_lock lock(m_request->mutex);
  if (m_request->done) {
    lock.unlock();
    Forget(m_handle);
    return;
  }
  // Cancelled before the resolver took it, nothing will come back; otherwise
  // the completion finds it abandoned and forgets it.
  if (gai_cancel(&m_request->block) == EAI_CANCELED) {
    lock.unlock();
    Forget(m_handle);
    return;
  }
  m_request->abandoned = true;
}

int AsyncHostLookup::Error() const {
  std::lock_guard lock(m_request->mutex);
  return m_request->error;
}

std::vector<uint32_t> AsyncHostLookup::Addresses() const {
  std::lock_guard lock(m_request->mutex);
  return m_request->addresses;
}

size_t AsyncHostLookup::Outstanding() {
  std::lock_guard lock(g_tableMutex);
  return g_table.size();
}
