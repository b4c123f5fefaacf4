/*
 * Defines a TCP service that hands each accepted connection's handle to a new session object of
 * its own.
 */
#include "streaming/CRealAudioService.h"

#include "streaming/CRealAudioSession.h"

CRealAudioService::CRealAudioService()
    : CTCPService(1090, "RealAudio Proxy server", "RealAudio Proxy server", false) {}

std::unique_ptr<CTCPSession> CRealAudioService::CreateSession(uint32_t acceptedHandle) {
  return std::make_unique<CRealAudioSession>(acceptedHandle);
}
