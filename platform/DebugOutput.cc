#include "platform/DebugOutput.h"

#include <atomic>
#include <cstdio>

namespace platform {
namespace {
std::atomic<bool> g_enabled{false};
}

void EnableDebugOutput(bool on) { g_enabled = on; }
bool DebugOutputEnabled() { return g_enabled.load(); }

void OutputDebugString(const std::string& text) {
  if (!g_enabled.load()) return;
  // One write per line so that lines of several threads do not interleave.
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

}  // namespace platform
