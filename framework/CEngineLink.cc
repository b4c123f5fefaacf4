/*
 * Keeps the installed engine in one atomic pointer; the release store pairs with the acquire load,
 * so a reader sees the engine fully constructed.
 */
#include "framework/CEngineLink.h"

#include <atomic>

#include "framework/CSession.h"

namespace {
std::atomic<CEngineLink*> g_link{nullptr};
}  // namespace

CEngineLink* CEngineLink::Get() { return g_link.load(std::memory_order_acquire); }

void CEngineLink::Set(CEngineLink* link) { g_link.store(link, std::memory_order_release); }

void CEngineLink::SetSessionUser(CSession& session, const std::string& userName) { session.m_userName = userName; }
