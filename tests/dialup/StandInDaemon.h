#pragma once
// A directory laid out for the PPP daemon's stand-in (tests/dialup/pppd-stand-in):
// BASE/bin/pppd, BASE/peers, BASE/run and BASE/record. Every daemon it leaves
// running is ended when the fixture goes.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

class StandInDaemon {
 public:
  StandInDaemon() {
    char pattern[] = "/tmp/dialup-test-XXXXXX";
    m_base = mkdtemp(pattern);
    for (const char* directory : {"bin", "peers", "run", "record"}) std::filesystem::create_directory(m_base / directory);
    std::filesystem::copy_file(std::filesystem::path(PORTAVA_SOURCE_DIR) / "tests/dialup/pppd-stand-in", Command());
  }
  // Never throws: a daemon ending on its signal removes its own pid file
  // meanwhile, which a throwing directory walk or removal would meet, and a
  // destructor that threw would abort the test.
  ~StandInDaemon() {
    std::error_code error;
    for (std::filesystem::directory_iterator it(m_base / "run", error), end; !error && it != end;
         it.increment(error)) {
      std::ifstream in(it->path());
      long pid = 0;
      if (in >> pid && pid > 1) kill(static_cast<pid_t>(pid), SIGTERM);
    }
    for (int attempt = 0; attempt < 10; ++attempt) {
      std::filesystem::remove_all(m_base, error);
      if (!error) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

  std::string Command() const { return (m_base / "bin" / "pppd").string(); }
  std::string Peers() const { return (m_base / "peers").string(); }
  std::string Run() const { return (m_base / "run").string(); }

  // A phonebook entry; `settings` are the stand-in's comment lines.
  void AddEntry(const std::string& name, const std::string& settings = "# delay 0.1\n") const {
    std::ofstream(m_base / "peers" / name) << settings;
  }
  // One line per call of the stand-in for the entry (JSON).
  std::vector<std::string> Calls(const std::string& entry) const {
    std::vector<std::string> lines;
    std::ifstream in(m_base / "record" / (entry + ".jsonl"));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  bool PidFileExists(const std::string& entry) const {
    return std::filesystem::exists(m_base / "run" / ("ppp-" + entry + ".pid"));
  }
  pid_t DaemonPid(const std::string& entry) const {
    std::ifstream in(m_base / "run" / ("ppp-" + entry + ".pid"));
    long pid = 0;
    in >> pid;
    return static_cast<pid_t>(pid);
  }

 private:
  std::filesystem::path m_base;
};

// Polls until the condition holds or the deadline passes.
template <class Condition>
bool WaitUntil(Condition condition, std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}
