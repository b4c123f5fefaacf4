#pragma once
// The VDOLive gateway's service: a TCP service that runs a CVDOLiveSession
// for every accepted connection. It adds no settings.
#include <memory>

#include "framework/CTCPService.h"

class CVDOLiveService : public CTCPService {
 public:
  CVDOLiveService();

  const char* GetClassName() const override { return "CVDOLiveService"; }
  std::unique_ptr<CTCPSession> CreateSession(uint32_t acceptedHandle) override;
};
