/*
 * Runs one external dial-up daemon process per dial and tracks links through the daemon's pid
 * files. Dial checks the entry, writes the account into a private options file, spawns the daemon
 * with its output on a pipe, and hands the process to Watch, either on the caller's thread or on a
 * watcher thread that posts progress messages. Running records live in m_running under m_mutex;
 * Watch sets `exited` before it reaps the process and `finished` last, and ReapFinished removes
 * and joins only finished records. Links started elsewhere are found by pid file and confirmed by
 * the linkname argument on the process's command line.
 */
#include "platform/DialUpService.h"

#include <dirent.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <fstream>
#include <sstream>

#include "platform/ThreadMessage.h"

// Passed to posix_spawn so that the daemon inherits this process's environment.
extern char** environ;

namespace platform {
namespace {

using SteadyClock = std::chrono::steady_clock;

// A dial that runs longer than this is stopped by the service itself; the
// dialer gives up on it earlier.
constexpr auto kDialLimit = std::chrono::seconds(120);
// How long a daemon told to stop may take before it is killed.
constexpr auto kStopGrace = std::chrono::seconds(5);
// Step of the watch loop: how long each wait for output lasts, and so how often exit, the time
// limit and closing are checked.
constexpr int kPollMs = 100;
// Longer progress lines are cut; nothing the daemon prints needs more.
constexpr size_t kMaxLine = 512;

// Where to look for a bare command beyond PATH: the daemon lives in the
// system directories, which an unprivileged PATH often lacks.
const char* const kSystemDirectories[] = {"/usr/sbin", "/sbin", "/usr/local/sbin"};

// access() tests against the real user ids; the stat check keeps directories, which can also pass
// X_OK, out.
bool IsExecutableFile(const std::string& path) {
  struct stat info {};
  return stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && access(path.c_str(), X_OK) == 0;
}

// A command with a slash is taken as a path and only checked; a bare name is tried in each PATH
// directory (empty segments skipped), then in the system directories, and the first executable hit
// wins. Empty means not found.
std::string ResolveCommand(const std::string& command) {
  if (command.empty()) return {};
  if (command.find('/') != std::string::npos) return IsExecutableFile(command) ? command : std::string();
  std::vector<std::string> directories;
  if (const char* path = getenv("PATH")) {
    std::stringstream list(path);
    for (std::string directory; std::getline(list, directory, ':');) {
      if (!directory.empty()) directories.push_back(directory);
    }
  }
  for (const char* directory : kSystemDirectories) directories.emplace_back(directory);
  for (const std::string& directory : directories) {
    const std::string candidate = directory + "/" + command;
    if (IsExecutableFile(candidate)) return candidate;
  }
  return {};
}

bool HasControlCharacter(const std::string& text) {
  // Bytes 0x80 and above pass, so UTF-8 text is accepted; a newline would split a line of the
  // options file.
  return std::any_of(text.begin(), text.end(), [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte < 0x20 || byte == 0x7f;
  });
}

// One word of the daemon's options file: quoted, so that blanks and '#' stay
// part of it, with the two characters the quoting gives a meaning escaped.
std::string QuoteOption(const std::string& text) {
  // e.g. the text a"b\c becomes "a\"b\\c".
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

// The account as the daemon authenticates it. The daemon has no account
// domains; the domain goes before the name the way domain logins are written.
std::string AccountName(const DialUpService::DialParams& params) {
  if (params.domain.empty() || params.domain == "*" || params.userName.empty()) return params.userName;
  return params.domain + "\\" + params.userName;
}

// Writes the options file; its path, or empty on failure. mkstemp makes the
// file with mode 0600 under a name nobody can guess or pre-place.
std::string WriteOptionsFile(const DialUpService::DialParams& params) {
  std::error_code error;
  // Placed in the temporary directory, or in /tmp when that cannot be determined.
  std::string pattern = (std::filesystem::temp_directory_path(error) / "portava-dial-XXXXXX").string();
  if (error) pattern = "/tmp/portava-dial-XXXXXX";
  const int fd = mkostemp(pattern.data(), O_CLOEXEC);
  if (fd < 0) return {};
  std::string text;
  const std::string name = AccountName(params);
  if (!name.empty()) text += "user " + QuoteOption(name) + "\n";
  if (!params.password.empty()) text += "password " + QuoteOption(params.password) + "\n";
  // The mode is set again on the open descriptor before any secret is written.
  bool written = fchmod(fd, S_IRUSR | S_IWUSR) == 0;
  for (size_t done = 0; written && done < text.size();) {
    const ssize_t n = write(fd, text.data() + done, text.size() - done);
    // Short writes are continued and interrupted ones retried; a write of zero bytes counts as
    // failure, so the loop cannot spin.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      written = false;
      break;
    }
    done += static_cast<size_t>(n);
  }
  // The text held the password: leave no copy behind in this process either.
  std::fill(text.begin(), text.end(), '\0');
  close(fd);
  if (!written) {
    // A half-written file is removed so that no partial credentials stay on disk.
    unlink(pattern.c_str());
    return {};
  }
  return pattern;
}

// The progress a line of the daemon's output stands for.
std::vector<uint32_t> StatesOfLine(const std::string& line) {
  // Lines match by prefix; a "Connect: " line stands for two successive states, reported in this
  // order.
  if (line.rfind("Serial connection established", 0) == 0) return {DialUpService::kDeviceConnected};
  if (line.rfind("Connect: ", 0) == 0) return {DialUpService::kAllDevicesConnected, DialUpService::kAuthenticate};
  return {};
}

std::vector<std::string> CommandLineOf(pid_t pid) {
  // The arguments are NUL-separated; a process that is gone or unreadable gives an empty list.
  std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
  std::vector<std::string> args;
  for (std::string arg; std::getline(in, arg, '\0');) args.push_back(arg);
  return args;
}

bool InterfaceIsUp(const std::string& name) {
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  ifreq request{};
  // The request was zero-filled, so the name stays terminated even when cut to IFNAMSIZ - 1 bytes.
  std::strncpy(request.ifr_name, name.c_str(), IFNAMSIZ - 1);
  const bool up = ioctl(fd, SIOCGIFFLAGS, &request) == 0 && (request.ifr_flags & IFF_UP) != 0;
  close(fd);
  return up;
}

// Signals the process through a descriptor of its own when the kernel has
// them, so that a process id reused between the check and the signal never
// receives it. `stillOurs` runs after the descriptor is held.
bool SignalVerified(pid_t pid, int sig, const std::function<bool()>& stillOurs, bool& gone) {
  // Returns true when the signal went out or the process is gone or fails `stillOurs` (then `gone`
  // is true); false only when sending failed for another reason.
  gone = false;
  const long pidfd = syscall(SYS_pidfd_open, pid, 0);
  // No descriptor: either no such process, or the kernel offers no pidfd, and the check and kill()
  // follow without one.
  if (pidfd < 0) {
    if (errno == ESRCH) {
      gone = true;
      return true;
    }
    if (!stillOurs()) {
      gone = true;
      return true;
    }
    if (kill(pid, sig) == 0) return true;
    gone = errno == ESRCH;
    return gone;
  }
  bool ok = true;
  if (!stillOurs()) {
    gone = true;
  } else if (syscall(SYS_pidfd_send_signal, static_cast<int>(pidfd), sig, nullptr, 0) != 0) {
    gone = errno == ESRCH;
    ok = gone;
  }
  close(static_cast<int>(pidfd));
  return ok;
}

// Texts for the daemon's exit statuses; null for a status with none, which GetErrorString then
// reports by number.
const char* DaemonExitText(uint32_t status) {
  switch (status) {
    case 1: return "The dial-up daemon stopped with a fatal error";
    case 2: return "The options of the dial-up entry are in error";
    case 3: return "The dial-up daemon lacks the privileges it needs";
    case 4: return "The system does not support PPP";
    case 5: return "The dial was ended by a signal";
    case 6: return "The serial port could not be locked";
    case 7: return "The serial port could not be opened";
    case 8: return "The connect script failed";
    case 9: return "The pty command could not be run";
    case 10: return "The PPP negotiation failed";
    case 11: return "The remote computer failed to authenticate itself";
    case 12: return "The link was ended because it was idle";
    case 13: return "The link was ended because its connect time ran out";
    case 14: return "Callback was negotiated; a call should arrive shortly";
    case 15: return "The remote computer stopped answering";
    case 16: return "The modem hung up";
    case 17: return "The PPP negotiation found the serial line looped back";
    case 18: return "The init script failed";
    case 19: return "The remote computer did not accept the user name and password";
    default: return nullptr;
  }
}

}  // namespace

std::unique_ptr<DialUpService> DialUpService::Load(const Settings& settings) {
  // The command is resolved once here; a command that cannot be found gives no service at all.
  Settings resolved = settings;
  resolved.command = ResolveCommand(settings.command);
  if (resolved.command.empty()) return nullptr;
  return std::make_unique<DialUpService>(resolved);
}

DialUpService::DialUpService(Settings settings) : m_settings(std::move(settings)) {}

DialUpService::~DialUpService() {
  {
    std::lock_guard lock(m_mutex);
    // Under the lock, so that no dial is signalled after Watch has marked it exited.
    m_closing = true;
    for (auto& dial : m_running) {
      if (!dial->exited) kill(dial->pid, SIGTERM);
    }
  }
  // Joined outside the lock, since each watcher needs m_mutex to finish; a watcher that sees
  // `m_closing` escalates to SIGKILL if SIGTERM does not end its daemon within the grace.
  for (auto& dial : m_running) {
    if (dial->watcher.joinable()) dial->watcher.join();
  }
}

bool DialUpService::IsValidEntryName(const std::string& name) {
  // Entry names become file names under the peers and run directories, so a slash or a dot name
  // could reach outside them.
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
         !HasControlCharacter(name);
}

std::vector<std::string> DialUpService::EnumEntries() const {
  std::vector<std::string> entries;
  DIR* directory = opendir(m_settings.peersDirectory.c_str());
  if (!directory) return entries;
  while (const dirent* item = readdir(directory)) {
    const std::string name = item->d_name;
    // Hidden files and editors' back-ups are not entries.
    if (name.empty() || name[0] == '.' || name.back() == '~' || !IsValidEntryName(name)) continue;
    struct stat info {};
    // stat follows symbolic links, so a link to a regular file counts as an entry; the list is
    // returned sorted.
    if (stat((m_settings.peersDirectory + "/" + name).c_str(), &info) == 0 && S_ISREG(info.st_mode)) {
      entries.push_back(name);
    }
  }
  closedir(directory);
  std::sort(entries.begin(), entries.end());
  return entries;
}

bool DialUpService::ReadPidFile(const std::string& entryName, pid_t& pid, std::string& interfaceName) const {
  if (!IsValidEntryName(entryName)) return false;
  std::ifstream in(m_settings.runDirectory + "/ppp-" + entryName + ".pid");
  std::string first;
  // The process id is on the first line, the interface name on an optional second line.
  if (!in || !std::getline(in, first)) return false;
  char* end = nullptr;
  errno = 0;
  // A value that is not a number, out of range, or this process's own id makes the file unusable,
  // so HangUp can never signal the engine itself.
  const long value = std::strtol(first.c_str(), &end, 10);
  // Never 0, 1 or a negative number: kill() would take those as groups.
  if (errno != 0 || end == first.c_str() || value <= 1 || value > 0x3fffffff || value == getpid()) return false;
  pid = static_cast<pid_t>(value);
  interfaceName.clear();
  std::getline(in, interfaceName);
  // An unusable interface name is dropped while the process id still counts.
  if (interfaceName.size() >= IFNAMSIZ || HasControlCharacter(interfaceName)) interfaceName.clear();
  return true;
}

std::string DialUpService::LinkOfProcess(pid_t pid) {
  const std::vector<std::string> args = CommandLineOf(pid);
  // The value after the first "linkname" argument; empty when the process has none or is gone.
  for (size_t i = 0; i + 1 < args.size(); ++i) {
    if (args[i] == "linkname") return args[i + 1];
  }
  return {};
}

std::optional<DialUpService::Connection> DialUpService::FindConnection(const std::string& entryName) const {
  pid_t pid = 0;
  std::string interfaceName;
  if (!ReadPidFile(entryName, pid, interfaceName)) return std::nullopt;
  // A pid file left behind by a daemon that was killed may name a process
  // that has nothing to do with the link.
  if (LinkOfProcess(pid) != entryName) return std::nullopt;
  // The handle of a connection is the daemon's process id.
  return Connection{static_cast<Handle>(pid), entryName};
}

std::vector<DialUpService::Connection> DialUpService::EnumConnections() const {
  std::vector<Connection> connections;
  DIR* directory = opendir(m_settings.runDirectory.c_str());
  if (!directory) return connections;
  std::vector<std::string> names;
  while (const dirent* item = readdir(directory)) {
    const std::string name = item->d_name;
    // e.g. "ppp-work.pid" (12 characters) gives "work"; a length above 8 rules out an empty entry
    // name.
    if (name.size() > 8 && name.rfind("ppp-", 0) == 0 && name.compare(name.size() - 4, 4, ".pid") == 0) {
      names.push_back(name.substr(4, name.size() - 8));
    }
  }
  closedir(directory);
  std::sort(names.begin(), names.end());
  for (const std::string& entry : names) {
    // Each name is still confirmed through its process's command line, so stale pid files are
    // skipped.
    if (auto connection = FindConnection(entry)) connections.push_back(*connection);
  }
  return connections;
}

// With `notify`, returns kSuccess at once and the outcome arrives as messages; without it, blocks
// until the daemon exits and returns its result. `handle` is set as soon as the process exists,
// even if the dial fails later.
uint32_t DialUpService::Dial(const DialParams& params, const Notify* notify, Handle& handle) {
  handle = 0;
  // Finished dials of earlier calls are dropped first so that m_running does not keep growing.
  ReapFinished();
  if (!IsValidEntryName(params.entryName)) return kErrorEntryNotFound;
  struct stat info {};
  const std::string entryPath = m_settings.peersDirectory + "/" + params.entryName;
  if (stat(entryPath.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return kErrorEntryNotFound;
  if (HasControlCharacter(params.userName) || HasControlCharacter(params.password) ||
      HasControlCharacter(params.domain)) {
    return kErrorBadAccount;
  }
  const std::string optionsPath = WriteOptionsFile(params);
  if (optionsPath.empty()) return kErrorCannotStart;

  int pipeFds[2];
  // Both ends close on exec; the dup2 copies onto descriptors 1 and 2 do not, so only those reach
  // the daemon.
  if (pipe2(pipeFds, O_CLOEXEC) != 0) {
    unlink(optionsPath.c_str());
    return kErrorCannotStart;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 1);
  posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 2);
  // The daemon outlives the dial: it must hold none of the engine's sockets
  // or files.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  // The engine blocks its control signals and ignores SIGPIPE; the daemon
  // must see them as usual, or it could never be hung up.
  sigset_t none;
  sigemptyset(&none);
  sigset_t all;
  sigfillset(&all);
  sigdelset(&all, SIGKILL);
  sigdelset(&all, SIGSTOP);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setsigdefault(&attributes, &all);
  // Without these flags the mask and default set above are ignored.
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  // The "linkname" pair is what LinkOfProcess later looks for on the command line.
  std::vector<std::string> args = {m_settings.command, "call", params.entryName, "updetach",
                                   "linkname", params.entryName, "file", optionsPath};
  std::vector<char*> argv;
  // argv points into `args`, which must stay alive until posix_spawn returns.
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  const int spawned = posix_spawn(&pid, m_settings.command.c_str(), &actions, &attributes, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  // The parent drops its write end so that reading sees end of file once the daemon and everything
  // it started have closed theirs.
  close(pipeFds[1]);
  if (spawned != 0) {
    close(pipeFds[0]);
    unlink(optionsPath.c_str());
    return kErrorCannotStart;
  }
  handle = static_cast<Handle>(pid);

  auto dial = std::make_unique<Running>();
  dial->pid = pid;
  dial->output = pipeFds[0];
  dial->optionsPath = optionsPath;
  if (notify) dial->notify = *notify;
  // The reference stays valid after the move: the record is heap-allocated, and only ReapFinished
  // frees it, after `finished` is set.
  Running& running = *dial;
  {
    std::lock_guard lock(m_mutex);
    m_running.push_back(std::move(dial));
  }
  // No notify: Watch runs on the calling thread and its result is the dial's.
  if (!notify) return Watch(running);
  try {
    running.watcher = std::thread([this, &running] { Watch(running); });
  } catch (const std::system_error&) {
    // Without a watcher the dial cannot be followed: end it here.
    kill(pid, SIGTERM);
    // Watch reaps the process, closes the pipe and removes the options file.
    Watch(running);
    return kErrorCannotStart;
  }
  return kSuccess;
}

void DialUpService::Report(Running& dial, uint32_t state, uint32_t error) {
  {
    std::lock_guard lock(m_mutex);
    // An error report leaves the last good state in place.
    if (error == 0) dial.state = state;
  }
  if (dial.notify) {
    // The last parameter packs the state into the low 32 bits and the error into the high 32;
    // posted outside the lock.
    PostThreadMessage(dial.notify->threadId, dial.notify->message, dial.notify->cookie,
                      static_cast<uint64_t>(state) | (static_cast<uint64_t>(error) << 32));
  }
}

uint32_t DialUpService::Watch(Running& dial) {
  // Reported before any output is read, so every dial starts with these two states.
  Report(dial, kOpenPort, 0);
  Report(dial, kConnectDevice, 0);
  const SteadyClock::time_point limit = SteadyClock::now() + kDialLimit;
  std::optional<SteadyClock::time_point> killAt;
  std::string line;
  bool outputOpen = true;
  for (;;) {
    if (outputOpen) {
      pollfd wait{dial.output, POLLIN, 0};
      if (poll(&wait, 1, kPollMs) > 0) {
        char buffer[1024];
        const ssize_t n = read(dial.output, buffer, sizeof buffer);
        // End of file or a read error closes the output and the loop only sleeps from then on;
        // EINTR keeps it open.
        if (n <= 0 && !(n < 0 && errno == EINTR)) outputOpen = false;
        for (ssize_t i = 0; i < n; ++i) {
          // A line ends at '\n' or '\r', so "\r\n" also yields an empty line, which matches no
          // state.
          if (buffer[i] == '\n' || buffer[i] == '\r') {
            for (uint32_t state : StatesOfLine(line)) Report(dial, state, 0);
            line.clear();
          } else if (line.size() < kMaxLine) {
            line += buffer[i];
          }
        }
      }
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(kPollMs));
    }
    // Looked at without reaping, so that the process id stays ours (and
    // HangUp may signal it) until `exited` is set.
    siginfo_t info{};
    // WNOHANG also returns 0 when no child changed state; si_pid then stays 0 in the zeroed info,
    // which tells the two apart.
    if (waitid(P_PID, static_cast<id_t>(dial.pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid != 0) {
      break;
    }
    const auto now = SteadyClock::now();
    bool closing;
    {
      std::lock_guard lock(m_mutex);
      closing = m_closing;
    }
    // The time limit or closing first brings SIGTERM and starts the grace; once the grace passes,
    // SIGKILL, and killAt moves to the far future so no more signals go out.
    if (!killAt && (now >= limit || closing)) {
      kill(dial.pid, SIGTERM);
      killAt = now + kStopGrace;
    } else if (killAt && now >= *killAt) {
      kill(dial.pid, SIGKILL);
      killAt = SteadyClock::time_point::max();
    }
  }
  {
    std::lock_guard lock(m_mutex);
    // Set before the reap, under the lock, so HangUp and GetConnectStatus stop using the id before
    // it can be reused.
    dial.exited = true;
  }
  int status = 0;
  // Retried on EINTR; this wait frees the process id.
  while (waitpid(dial.pid, &status, 0) < 0 && errno == EINTR) {
  }
  close(dial.output);
  // The options file is removed only after the spawned process has been reaped.
  unlink(dial.optionsPath.c_str());
  uint32_t result = kSuccess;
  // A nonzero exit status s becomes kErrorDaemonExit + s; e.g. 19 gives kErrorDaemonExit + 19,
  // which GetErrorString turns into the text for 19. Death by a signal counts as status 5.
  if (WIFEXITED(status)) {
    if (WEXITSTATUS(status) != 0) result = kErrorDaemonExit + static_cast<uint32_t>(WEXITSTATUS(status));
  } else {
    result = kErrorDaemonExit + 5;  // ended by a signal
  }
  Report(dial, result == kSuccess ? kConnected : kDisconnected, result);
  {
    std::lock_guard lock(m_mutex);
    // Set last, after the final report, so ReapFinished takes the record only once Watch is done
    // with it.
    dial.finished = true;
  }
  return result;
}

void DialUpService::ReapFinished() {
  // Moved out under the lock and joined after it is released, since a finishing watcher takes
  // m_mutex.
  std::list<std::unique_ptr<Running>> done;
  {
    std::lock_guard lock(m_mutex);
    for (auto it = m_running.begin(); it != m_running.end();) {
      if ((*it)->finished) {
        done.push_back(std::move(*it));
        it = m_running.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& dial : done) {
    if (dial->watcher.joinable()) dial->watcher.join();
  }
}

uint32_t DialUpService::HangUp(Handle handle) {
  // The same range accepted from pid files; 0 is never a dial's handle.
  if (handle == 0 || handle > 0x3fffffff) return kErrorInvalidHandle;
  const auto pid = static_cast<pid_t>(handle);
  {
    std::lock_guard lock(m_mutex);
    for (auto& dial : m_running) {
      if (dial->pid != pid) continue;
      // Not reaped yet, so the id cannot belong to anyone else.
      if (!dial->exited) kill(pid, SIGTERM);
      // An own dial whose process has already exited is reported as hung up too.
      return kSuccess;
    }
  }
  bool gone = false;
  // A foreign process is taken for a daemon only while its command line has a linkname argument; a
  // process already gone counts as success.
  const bool signalled = SignalVerified(pid, SIGTERM, [pid] { return !LinkOfProcess(pid).empty(); }, gone);
  return signalled ? kSuccess : kErrorHangUpDenied;
}

uint32_t DialUpService::GetConnectStatus(Handle handle, ConnectStatus& status) const {
  status = ConnectStatus{};
  if (handle == 0 || handle > 0x3fffffff) return kErrorInvalidHandle;
  const auto pid = static_cast<pid_t>(handle);
  status.deviceType = "modem";
  {
    std::lock_guard lock(m_mutex);
    for (const auto& dial : m_running) {
      if (dial->pid != pid) continue;
      // An own dial that has exited has no live connection.
      if (dial->exited) return kErrorInvalidHandle;
      status.state = dial->state;
      return kSuccess;
    }
  }
  // A foreign daemon is found by its linkname and must be the process its entry's pid file names.
  const std::string entry = LinkOfProcess(pid);
  if (entry.empty()) return kErrorInvalidHandle;
  pid_t filePid = 0;
  std::string interfaceName;
  if (!ReadPidFile(entry, filePid, interfaceName) || filePid != pid) {
    // The daemon has not announced itself yet.
    status.state = kConnectDevice;
    return kSuccess;
  }
  status.deviceName = interfaceName;
  // A daemon that names no interface is up for as long as it runs: it ends
  // when its link goes down.
  status.state = interfaceName.empty() || InterfaceIsUp(interfaceName) ? kConnected : kConnectDevice;
  return kSuccess;
}

uint32_t DialUpService::GetProjection(Handle handle, std::string& address) const {
  address.clear();
  ConnectStatus status;
  if (GetConnectStatus(handle, status) != kSuccess) return kErrorInvalidHandle;
  // Only a connected link with a known interface can have an address.
  if (status.state != kConnected || status.deviceName.empty()) return kErrorNoProjection;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return kErrorNoProjection;
  for (const ifaddrs* item = list; item; item = item->ifa_next) {
    // The first IPv4 address of the interface is taken; any others are ignored.
    if (item->ifa_addr && item->ifa_addr->sa_family == AF_INET && status.deviceName == item->ifa_name) {
      char text[INET_ADDRSTRLEN] = {};
      const auto* ipv4 = reinterpret_cast<const sockaddr_in*>(item->ifa_addr);
      if (inet_ntop(AF_INET, &ipv4->sin_addr, text, sizeof text)) address = text;
      break;
    }
  }
  freeifaddrs(list);
  // Also no projection when inet_ntop fails or the interface has no IPv4 address.
  return address.empty() ? kErrorNoProjection : kSuccess;
}

std::string DialUpService::GetErrorString(uint32_t error) {
  switch (error) {
    case kSuccess: return "The operation completed successfully";
    case kErrorInvalidHandle: return "The connection does not exist";
    case kErrorCannotStart: return "The dial-up daemon could not be started";
    case kErrorEntryNotFound: return "The phonebook entry for this connection was not found";
    case kErrorBadAccount: return "The user name, password or domain holds a control character";
    case kErrorNoProjection: return "The address of the connection is not known";
    case kErrorHangUpDenied: return "The connection could not be ended";
    default: break;
  }
  // Status 0 is excluded, and 256 and above are no exit statuses; e.g. kErrorDaemonExit + 7 gives
  // the text for status 7, and a status without text is reported by number.
  if (error > kErrorDaemonExit && error < kErrorDaemonExit + 256) {
    const uint32_t status = error - kErrorDaemonExit;
    if (const char* text = DaemonExitText(status)) return text;
    return "The dial failed (the dial-up daemon ended with status " + std::to_string(status) + ")";
  }
  return "Unknown dial-up error " + std::to_string(error);
}

}  // namespace platform
