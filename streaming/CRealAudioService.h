#pragma once
// The RealAudio gateway's service: a TCP service that runs a
// CRealAudioSession for every accepted connection. It adds no settings.
#include <memory>

#include "framework/CTCPService.h"

class CRealAudioService : public CTCPService {
 public:
  CRealAudioService();

  const char* GetClassName() const override { return "CRealAudioService"; }
  std::unique_ptr<CTCPSession> CreateSession(uint32_t acceptedHandle) override;
};
