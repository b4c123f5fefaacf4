/*
 * Keeps the installed link in one atomic pointer: Set publishes it with release ordering and Get
 * reads it with acquire ordering.
 */
#include "access/CAccessLink.h"

#include <atomic>

namespace {
std::atomic<CAccessLink*> g_link{nullptr};
}  // namespace

CAccessLink* CAccessLink::Get() { return g_link.load(std::memory_order_acquire); }

void CAccessLink::Set(CAccessLink* link) { g_link.store(link, std::memory_order_release); }
