#pragma once
// The dial-up service: phonebook entries, dialling, connections, their status
// and hanging up, carried out by the system's PPP daemon.
//
// Contract with the daemon (what administrators and tests rely on):
// - A phonebook entry is a regular file of the peers directory; its name is
//   the entry name.
// - Dialling runs `COMMAND call ENTRY updetach linkname ENTRY file OPTIONS`,
//   where OPTIONS is a file of mode 0600, readable by no other local user,
//   that holds the account (`user` and `password` lines, each only when the
//   account has one) and is removed once the daemon's foreground process has
//   ended. Exit status 0 means the link is up, anything else that the dial
//   failed. Lines the daemon prints meanwhile give the progress.
// - A connection is the daemon named by RUNDIR/ppp-ENTRY.pid (process id on
//   the first line, the link's network interface on the second) while that
//   process lives and was started with `linkname ENTRY`; the link is up while
//   the interface exists and is up (or when the file names none).
// - Hanging up sends that process SIGTERM.
// The account's password never reaches a command line, the environment, a
// log or a file another user can read.
//
// Handles are process ids: during a dial the daemon's foreground process,
// afterwards the process named by the pid file.
//
// Threads: every operation may be called from any thread. A dial with a
// notification target runs on a watcher thread of the service, which the
// service's destruction ends (the daemon's foreground process is told to
// stop) and joins.
#include <sys/types.h>

#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace platform {

class DialUpService {
 public:
  using Handle = uint64_t;  // 0: none

  // Connection states reported by dial progress and the status query.
  enum State : uint32_t {
    kOpenPort = 0,
    kPortOpened = 1,
    kConnectDevice = 2,
    kDeviceConnected = 3,
    kAllDevicesConnected = 4,
    kAuthenticate = 5,
    kConnected = 0x2000,
    kDisconnected = 0x2001,
  };

  // Error numbers of the service; each has a text (GetErrorString).
  enum Error : uint32_t {
    kSuccess = 0,
    kErrorInvalidHandle = 6,     // no such connection (any more)
    kErrorCannotStart = 600,     // the daemon could not be started
    kErrorEntryNotFound = 601,   // no such phonebook entry
    kErrorBadAccount = 602,      // the account holds a control character
    kErrorNoProjection = 603,    // the link's address is not known
    kErrorHangUpDenied = 604,    // the daemon could not be signalled
    kErrorDaemonExit = 700,      // + the daemon's exit status
  };

  struct Settings {
    std::string command = "pppd";
    std::string peersDirectory = "/etc/ppp/peers";
    std::string runDirectory = "/var/run";
  };

  struct DialParams {
    std::string entryName;
    std::string userName;
    std::string password;
    std::string domain;  // empty or "*": none
  };

  // Where dial progress goes: message `message` posted to thread `threadId`
  // with wParam = cookie and lParam = state | (error << 32).
  struct Notify {
    uint32_t threadId = 0;
    uint32_t message = 0;
    uint64_t cookie = 0;
  };

  struct Connection {
    Handle handle = 0;
    std::string entryName;
  };

  struct ConnectStatus {
    uint32_t state = kDisconnected;
    uint32_t error = 0;
    std::string deviceType;  // "modem": the daemon drives a serial line
    std::string deviceName;  // the link's interface, when known
  };

  // The service over the command of `settings`, or null when that command is
  // not there to run (the service is unavailable).
  static std::unique_ptr<DialUpService> Load(const Settings& settings);

  explicit DialUpService(Settings settings);
  DialUpService(const DialUpService&) = delete;
  DialUpService& operator=(const DialUpService&) = delete;
  // Tells every dial still running to stop and waits for its watcher.
  ~DialUpService();

  // Names of the phonebook entries, sorted.
  std::vector<std::string> EnumEntries() const;
  // Every live connection, by entry name.
  std::vector<Connection> EnumConnections() const;
  // The live connection of the entry (names compared exactly), or none.
  std::optional<Connection> FindConnection(const std::string& entryName) const;

  // Starts dialling the entry and sets `handle`. With `notify` it returns at
  // once (0, or the error that kept the dial from starting) and progress
  // follows as messages, the last one kConnected or an error. Without, it
  // returns when the dial has ended: 0 when the link came up.
  uint32_t Dial(const DialParams& params, const Notify* notify, Handle& handle);
  // Asks the connection (or dial) to end; 0 also when it has already gone.
  uint32_t HangUp(Handle handle);
  // 0 and the status, or kErrorInvalidHandle once the connection is gone.
  uint32_t GetConnectStatus(Handle handle, ConnectStatus& status) const;
  // The link's own IPv4 address in dotted form.
  uint32_t GetProjection(Handle handle, std::string& address) const;

  static std::string GetErrorString(uint32_t error);
  // Whether the name can be an entry: not empty, no '/', no control
  // character, not "." or "..".
  static bool IsValidEntryName(const std::string& name);

  const Settings& GetSettings() const { return m_settings; }

 private:
  // One dial whose foreground process has not been reaped yet.
  struct Running {
    pid_t pid = 0;
    int output = -1;  // read end of the daemon's stdout and stderr
    std::string optionsPath;
    std::optional<Notify> notify;
    uint32_t state = kOpenPort;  // guarded by m_mutex
    bool exited = false;         // guarded by m_mutex; the pid may be reused once set
    bool finished = false;       // guarded by m_mutex; the watcher is done
    std::thread watcher;
  };

  // Follows the dial to its end; returns its result.
  uint32_t Watch(Running& dial);
  void Report(Running& dial, uint32_t state, uint32_t error);
  // The entry a live link process belongs to (its `linkname`), or empty.
  static std::string LinkOfProcess(pid_t pid);
  // The pid file of the entry: its process and interface (may be empty).
  bool ReadPidFile(const std::string& entryName, pid_t& pid, std::string& interfaceName) const;
  void ReapFinished();

  const Settings m_settings;
  mutable std::mutex m_mutex;  // guards m_running and the fields marked above
  std::list<std::unique_ptr<Running>> m_running;
  bool m_closing = false;  // guarded by m_mutex
};

}  // namespace platform
