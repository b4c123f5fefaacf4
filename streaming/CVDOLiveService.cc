/*
 * Creates the VDOLive gateway's TCP service and gives each accepted connection handle to a new
 * CVDOLiveSession.
 */
#include "streaming/CVDOLiveService.h"

#include "streaming/CVDOLiveSession.h"

CVDOLiveService::CVDOLiveService() : CTCPService(7000, "VDOLive Proxy server", "VDOLive Proxy server", false) {}

std::unique_ptr<CTCPSession> CVDOLiveService::CreateSession(uint32_t acceptedHandle) {
  return std::make_unique<CVDOLiveSession>(acceptedHandle);
}
