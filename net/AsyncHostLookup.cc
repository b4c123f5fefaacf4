#include "net/AsyncHostLookup.h"

#include <ares.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include "platform/ThreadMessage.h"

// One look-up. It lives in the table below until the resolver has answered
// it, so its owner may go at any time.
struct AsyncHostLookup::Request {
  std::string name;
  uint32_t thread = 0;
  uint32_t message = 0;

  std::mutex mutex;  // guards everything below
  bool done = false;
  bool abandoned = false;
  int error = 0;
  std::vector<uint32_t> addresses;
};

namespace {

using Clock = std::chrono::steady_clock;
constexpr const char* kResolvConf = "/etc/resolv.conf";
constexpr auto kConfigCheckPeriod = std::chrono::seconds(1);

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
int ErrorCode(int status) {
  switch (status) {
    case ARES_SUCCESS:
      return 0;
    case ARES_ENOTFOUND:
      return 11001;  // no such host
    case ARES_ENODATA:
      return 11004;  // no address record
    case ARES_ENOMEM:
      return 10055;
    case ARES_EBADNAME:
    case ARES_EFORMERR:
    case ARES_ENOTIMP:
    case ARES_EBADRESP:
      return 11003;  // no recovery
    default:
      return 11002;  // try again: server failure, refusal, time-out
  }
}

// The C library's time-out and attempts ("options timeout:N attempts:N" in
// resolv.conf, then RES_OPTIONS), with its defaults and limits: c-ares reads
// the rest of the file itself but knows these two by other names.
struct RetryOptions {
  int timeoutSeconds = 5;
  int attempts = 2;

  void Take(const std::string& options) {
    std::istringstream words(options);
    std::string word;
    while (words >> word) {
      if (word.rfind("timeout:", 0) == 0) timeoutSeconds = std::atoi(word.c_str() + 8);
      if (word.rfind("attempts:", 0) == 0) attempts = std::atoi(word.c_str() + 9);
    }
  }

  static RetryOptions Read() {
    RetryOptions options;
    std::ifstream file(kResolvConf);
    std::string line;
    while (std::getline(file, line)) {
      if (line.rfind("options", 0) == 0 && line.size() > 7 && std::isspace(static_cast<unsigned char>(line[7]))) {
        options.Take(line.substr(8));
      }
    }
    if (const char* environment = std::getenv("RES_OPTIONS")) options.Take(environment);
    options.timeoutSeconds = std::min(std::max(options.timeoutSeconds, 1), 30);
    options.attempts = std::min(std::max(options.attempts, 1), 5);
    return options;
  }
};

// What the resolver's configuration file looked like when a channel read it.
struct FileStamp {
  bool exists = false;
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  timespec modified{};

  static FileStamp Of(const char* path) {
    FileStamp stamp;
    struct stat status {};
    if (stat(path, &status) != 0) return stamp;
    stamp.exists = true;
    stamp.device = status.st_dev;
    stamp.inode = status.st_ino;
    stamp.size = status.st_size;
    stamp.modified = status.st_mtim;
    return stamp;
  }
  bool operator==(const FileStamp& other) const {
    return exists == other.exists && device == other.device && inode == other.inode && size == other.size &&
           modified.tv_sec == other.modified.tv_sec && modified.tv_nsec == other.modified.tv_nsec;
  }
};

// The resolver thread with its c-ares channels. The newest channel takes
// new look-ups; one made before the configuration changed stays until its
// look-ups have ended. Everything but the command queue belongs to the
// thread.
class Resolver {
 public:
  static Resolver& Get() {
    // Never destroyed: owners may cancel look-ups during static destruction.
    static Resolver* resolver = new Resolver;
    return *resolver;
  }

  bool Healthy() const { return m_wake >= 0; }

  void Submit(uint32_t handle) {
    {
      std::lock_guard lock(m_commandsMutex);
      m_commands.push_back(handle);
    }
    const uint64_t one = 1;
    ssize_t ignored = write(m_wake, &one, sizeof one);
    (void)ignored;
  }

 private:
  struct Channel {
    ares_channel channel = nullptr;
    int pending = 0;
  };
  struct Query {
    Resolver* resolver;
    Channel* channel;
    uint32_t handle;
  };

  Resolver() {
    if (ares_library_init(ARES_LIB_INIT_ALL) != ARES_SUCCESS) return;
    m_wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (m_wake < 0) return;
    std::thread([this] { Loop(); }).detach();
  }

  // The channel for new look-ups, made afresh once the configuration changed.
  Channel* Current() {
    const Clock::time_point now = Clock::now();
    if (!m_channels.empty() && now < m_nextConfigCheck) return m_channels.back().get();
    m_nextConfigCheck = now + kConfigCheckPeriod;
    const FileStamp stamp = FileStamp::Of(kResolvConf);
    if (!m_channels.empty() && stamp == m_stamp) return m_channels.back().get();
    auto fresh = std::make_unique<Channel>();
    const RetryOptions retry = RetryOptions::Read();
    ares_options options{};
    options.timeout = retry.timeoutSeconds * 1000;
    options.tries = retry.attempts;
    if (ares_init_options(&fresh->channel, &options, ARES_OPT_TIMEOUTMS | ARES_OPT_TRIES) != ARES_SUCCESS) {
      // Keep using what there is; without any channel the look-up fails.
      return m_channels.empty() ? nullptr : m_channels.back().get();
    }
    m_stamp = stamp;
    m_channels.push_back(std::move(fresh));
    return m_channels.back().get();
  }

  static void Answered(void* argument, int status, int /*timeouts*/, hostent* host) {
    std::unique_ptr<Query> query(static_cast<Query*>(argument));
    --query->channel->pending;
    // The channel is going away: its look-ups are not answered.
    if (status == ARES_EDESTRUCTION) return;
    const std::shared_ptr<AsyncHostLookup::Request> request = Find(query->handle);
    if (!request) return;
    std::unique_lock lock(request->mutex);
    if (request->abandoned) {
      lock.unlock();
      Forget(query->handle);
      return;
    }
    request->error = ErrorCode(status);
    if (status == ARES_SUCCESS && host && host->h_addrtype == AF_INET && host->h_length == 4) {
      for (char** entry = host->h_addr_list; *entry && request->addresses.size() < 0xFFFF; ++entry) {
        uint32_t address = 0;
        std::memcpy(&address, *entry, sizeof address);
        request->addresses.push_back(address);
      }
    }
    if (request->error == 0 && request->addresses.empty()) request->error = 11004;
    request->done = true;
    const uint64_t lParam = (static_cast<uint64_t>(request->error & 0xFFFF) << 16) | request->addresses.size();
    const uint32_t thread = request->thread;
    const uint32_t message = request->message;
    lock.unlock();
    platform::PostThreadMessage(thread, message, query->handle, lParam);
  }

  void StartQueued() {
    uint64_t count = 0;
    ssize_t ignored = read(m_wake, &count, sizeof count);
    (void)ignored;
    std::deque<uint32_t> commands;
    {
      std::lock_guard lock(m_commandsMutex);
      commands.swap(m_commands);
    }
    for (const uint32_t handle : commands) {
      const std::shared_ptr<AsyncHostLookup::Request> request = Find(handle);
      if (!request) continue;
      {
        std::unique_lock lock(request->mutex);
        if (request->abandoned) {
          lock.unlock();
          Forget(handle);
          continue;
        }
      }
      Channel* channel = Current();
      if (!channel) {
        std::unique_lock lock(request->mutex);
        request->error = 11002;
        request->done = true;
        lock.unlock();
        platform::PostThreadMessage(request->thread, request->message, handle, uint64_t{11002} << 16);
        continue;
      }
      ++channel->pending;
      // May answer at once (a hosts file entry), calling Answered here.
      ares_gethostbyname(channel->channel, request->name.c_str(), AF_INET, &Resolver::Answered,
                         new Query{this, channel, handle});
    }
  }

  void RetireIdleChannels() {
    // Every channel but the newest goes once nothing waits on it.
    for (size_t i = 0; i + 1 < m_channels.size();) {
      if (m_channels[i]->pending == 0) {
        ares_destroy(m_channels[i]->channel);
        m_channels.erase(m_channels.begin() + static_cast<std::ptrdiff_t>(i));
      } else {
        ++i;
      }
    }
  }

  void Loop() {
    std::vector<pollfd> fds;
    std::vector<Channel*> owners;
    for (;;) {
      fds.assign(1, pollfd{m_wake, POLLIN, 0});
      owners.assign(1, nullptr);
      int timeoutMs = -1;
      for (const auto& channel : m_channels) {
        ares_socket_t sockets[ARES_GETSOCK_MAXNUM];
        const int bits = ares_getsock(channel->channel, sockets, ARES_GETSOCK_MAXNUM);
        for (int i = 0; i < ARES_GETSOCK_MAXNUM; ++i) {
          short events = 0;
          if (ARES_GETSOCK_READABLE(bits, i)) events |= POLLIN;
          if (ARES_GETSOCK_WRITABLE(bits, i)) events |= POLLOUT;
          if (events == 0) continue;
          fds.push_back(pollfd{sockets[i], events, 0});
          owners.push_back(channel.get());
        }
        timeval wait{};
        if (channel->pending > 0 && ares_timeout(channel->channel, nullptr, &wait)) {
          const int ms = static_cast<int>(wait.tv_sec * 1000 + (wait.tv_usec + 999) / 1000);
          if (timeoutMs < 0 || ms < timeoutMs) timeoutMs = ms;
        }
      }
      if (poll(fds.data(), fds.size(), timeoutMs) < 0) continue;  // EINTR
      for (size_t i = 1; i < fds.size(); ++i) {
        if (fds[i].revents == 0) continue;
        const bool readable = fds[i].revents & (POLLIN | POLLERR | POLLHUP);
        const bool writable = fds[i].revents & POLLOUT;
        ares_process_fd(owners[i]->channel, readable ? fds[i].fd : ARES_SOCKET_BAD,
                        writable ? fds[i].fd : ARES_SOCKET_BAD);
      }
      // Time-outs and retries of every channel.
      for (const auto& channel : m_channels) ares_process_fd(channel->channel, ARES_SOCKET_BAD, ARES_SOCKET_BAD);
      if (fds[0].revents & POLLIN) StartQueued();
      RetireIdleChannels();
    }
  }

  int m_wake = -1;
  std::mutex m_commandsMutex;
  std::deque<uint32_t> m_commands;  // guarded by m_commandsMutex
  std::vector<std::unique_ptr<Channel>> m_channels;
  FileStamp m_stamp;
  Clock::time_point m_nextConfigCheck{};
};

}  // namespace

AsyncHostLookup::AsyncHostLookup(uint32_t handle, std::shared_ptr<Request> request)
    : m_handle(handle), m_request(std::move(request)) {}

std::unique_ptr<AsyncHostLookup> AsyncHostLookup::Start(const std::string& name, uint32_t threadId,
                                                        uint32_t message) {
  Resolver& resolver = Resolver::Get();
  if (!resolver.Healthy()) return nullptr;
  auto request = std::make_shared<Request>();
  request->name = name;
  request->thread = threadId;
  request->message = message;
  uint32_t handle = 0;
  {
    std::lock_guard lock(g_tableMutex);
    do {
      handle = g_nextHandle++;
    } while (handle == 0 || handle == 0xFFFFFFFFu || g_table.count(handle) != 0);
    g_table[handle] = request;
  }
  resolver.Submit(handle);
  return std::unique_ptr<AsyncHostLookup>(new AsyncHostLookup(handle, std::move(request)));
}

AsyncHostLookup::~AsyncHostLookup() {
  std::unique_lock lock(m_request->mutex);
  if (m_request->done) {
    lock.unlock();
    Forget(m_handle);
    return;
  }
  // The resolver forgets it when it gets to it, and posts nothing.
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
