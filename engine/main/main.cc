// Program entry: the options of this platform (--home, --settings, --trace,
// --export, --import), the program directory, the single-instance guard, then
// the service's own options or the service itself.
#include <fcntl.h>
#include <signal.h>
#include <strings.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "engine/CNTService.h"
#include "engine/CPortavaEngine.h"
#include "engine/EngineService.h"
#include "platform/DebugOutput.h"
#include "platform/Registry.h"
#include "platform/RegistryText.h"

namespace fs = std::filesystem;
namespace reg = platform::registry;

namespace {

struct Options {
  std::string home;
  std::string settings;
  std::string exportFile;
  std::string importFile;
  bool trace = false;
  std::vector<char*> rest;  // argv[0] and whatever is not ours
};

// Takes our own options out of the command line; false (with a message) when
// one of them lacks its argument.
bool ParseOptions(int argc, char** argv, Options& options) {
  options.rest.push_back(argv[0]);
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    std::string* target = nullptr;
    if (arg == "--home") target = &options.home;
    if (arg == "--settings") target = &options.settings;
    if (arg == "--export") target = &options.exportFile;
    if (arg == "--import") target = &options.importFile;
    if (target) {
      if (i + 1 >= argc || argv[i + 1][0] == '\0') {
        std::fprintf(stderr, "PortavaEngine: %s needs an argument\n", arg.c_str());
        return false;
      }
      *target = argv[++i];
    } else if (arg == "--trace") {
      options.trace = true;
    } else {
      options.rest.push_back(argv[i]);
    }
  }
  options.rest.push_back(nullptr);
  return true;
}

// Paths on the command line mean what they meant where the program was started.
std::string Absolute(const std::string& path) {
  if (path.empty()) return path;
  std::error_code ec;
  auto absolute = fs::absolute(path, ec);
  return ec ? path : absolute.lexically_normal().string();
}

std::string ExecutableDirectory() {
  std::error_code ec;
  auto exe = fs::read_symlink("/proc/self/exe", ec);
  return ec ? std::string() : exe.parent_path().string();
}

int ImportOrExport(const Options& options, const std::string& settingsPath) {
  const bool exporting = !options.exportFile.empty();
  std::error_code ec;
  if (exporting && !fs::exists(settingsPath, ec)) {
    std::fprintf(stderr, "PortavaEngine: cannot export: settings file %s does not exist\n", settingsPath.c_str());
    return 1;
  }
  std::string error;
  if (!reg::Open(settingsPath, &error)) {
    std::fprintf(stderr, "PortavaEngine: cannot open settings file %s: %s\n", settingsPath.c_str(), error.c_str());
    return 1;
  }
  const bool ok = exporting ? reg::ExportText(options.exportFile, &error) : reg::ImportText(options.importFile, &error);
  reg::Close();
  if (!ok) {
    std::fprintf(stderr, "PortavaEngine: %s %s: %s\n", exporting ? "cannot export to" : "cannot import",
                 exporting ? options.exportFile.c_str() : options.importFile.c_str(), error.c_str());
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // Control codes arrive as signals and are taken by the dispatcher on this
  // thread; every thread started from here on inherits the blocked mask.
  sigset_t controls;
  sigemptyset(&controls);
  for (int s : {SIGTERM, SIGINT, SIGHUP, SIGUSR1, SIGUSR2, SIGRTMIN + 1}) sigaddset(&controls, s);
  pthread_sigmask(SIG_BLOCK, &controls, nullptr);
  // A peer that closes mid-write must give an error, not end the process.
  signal(SIGPIPE, SIG_IGN);
  // Every client costs descriptors; the usual soft limit (1024) is reached
  // by a thousand idle clients, while the hard limit is there to be taken.
  if (rlimit limit{}; getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
  }

  Options options;
  if (!ParseOptions(argc, argv, options)) return 2;
  if (!options.exportFile.empty() && !options.importFile.empty()) {
    std::fprintf(stderr, "PortavaEngine: --export and --import cannot be combined\n");
    return 2;
  }
  const char* envHome = std::getenv("PORTAVA_HOME");
  if (options.home.empty() && envHome && *envHome) options.home = envHome;
  const char* envTrace = std::getenv("PORTAVA_TRACE");
  if (options.trace || (envTrace && std::strcmp(envTrace, "1") == 0)) platform::EnableDebugOutput(true);

  options.home = Absolute(options.home);
  options.settings = Absolute(options.settings);
  options.exportFile = Absolute(options.exportFile);
  options.importFile = Absolute(options.importFile);
  const bool importExport = !options.exportFile.empty() || !options.importFile.empty();

  // A start that cannot go on says why on standard error and ends with a
  // non-zero code, so that a service manager or a script sees the failure.
  const std::string directory = options.home.empty() ? ExecutableDirectory() : options.home;
  if (!directory.empty() && chdir(directory.c_str()) != 0) {
    std::fprintf(stderr, "PortavaEngine: cannot use directory %s: %s\n", directory.c_str(), std::strerror(errno));
    if (!importExport) std::fprintf(stderr, "Could not change to Portava directory - terminating\n");
    return 1;
  }
  const std::string settingsPath = options.settings.empty() ? Absolute("settings.db") : options.settings;
  CNTService::SetHomeForUnit(options.home);

  // Preparing or reading a configuration needs no running engine, so it takes
  // no single-instance guard.
  if (importExport) return ImportOrExport(options, settingsPath);

  // Reporting the version reads nothing of the program directory, so it
  // leaves nothing there either.
  if (options.rest.size() > 2 && strcasecmp(options.rest[1], "-v") == 0) {
    EngineService service;
    service.HandleCommandLine(static_cast<int>(options.rest.size()) - 1, options.rest.data());
    return 0;
  }

  // Single instance per program directory: a second copy leaves at once,
  // saying why, with success (the engine asked for is running).
  const int lockFd = open("PortavaEngineApp.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (lockFd >= 0 && flock(lockFd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK) {
    std::fprintf(stderr, "PortavaEngine: another copy is running in %s - terminating\n", directory.c_str());
    close(lockFd);
    return 0;
  }
  if (lockFd < 0) {
    std::fprintf(stderr, "PortavaEngine: cannot create PortavaEngineApp.lock in %s: %s; not guarding against a second copy\n",
                 directory.c_str(), std::strerror(errno));
  }

  // Running without the settings would run without services, and saving the
  // defaults over a file that is not a settings store would destroy it; the
  // file is left as it is.
  std::string error;
  if (!reg::Open(settingsPath, &error)) {
    std::fprintf(stderr, "PortavaEngine: cannot use settings file %s: %s - terminating\n", settingsPath.c_str(),
                 error.c_str());
    if (lockFd >= 0) close(lockFd);
    return 1;
  }

  int exitCode = 0;
  {
    EngineService service;
    std::vector<char*>& args = options.rest;
    if (!service.HandleCommandLine(static_cast<int>(args.size()) - 1, args.data())) {
      service.RunDispatcher();
      exitCode = static_cast<int>(service.ExitCode());
    }
  }
  theEngine.ExitIfSessionsRemain(exitCode);
  reg::Close();
  if (lockFd >= 0) close(lockFd);
  return exitCode;
}
