/*
 * Keeps the installed engine in one atomic pointer, so Get and Set may run from different threads.
 */
#include "remote/CRemoteControlLink.h"

#include <atomic>

namespace {
std::atomic<CRemoteControlLink*> g_link{nullptr};
}  // namespace

CRemoteControlLink* CRemoteControlLink::Get() { return g_link.load(); }

void CRemoteControlLink::Set(CRemoteControlLink* link) { g_link.store(link); }
