#include "framework/CUDPSession.h"

#include "framework/CEngineLink.h"
#include "framework/CUDPService.h"

namespace {
std::atomic<uint64_t> g_nextSerial{1};
}  // namespace

CUDPSession::CUDPSession(CUDPService& service) : m_serial(g_nextSerial++), m_serviceThread(service.ThreadId()) {}

void CUDPSession::Exit(uint32_t /*code*/) {
  // A service whose thread has ended has destroyed (or is destroying) its
  // sessions itself; the post then fails and nothing is left to do.
  platform::PostThreadMessage(m_serviceThread, kDropSessionMessage, m_key, m_serial);
}

bool CUDPSession::ClaimTimeout() {
  if (IsIdle()) platform::PostThreadMessage(m_serviceThread, kCheckTimeoutMessage, m_key, m_serial);
  return false;
}

void CUDPSession::Register() {
  if (CEngineLink* link = CEngineLink::Get()) link->RegisterSession(*this);
}
