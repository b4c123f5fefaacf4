/*
 * Registers each service class this build can create with the service manager, pairing the class
 * name stored in the settings with a factory that makes an empty instance. The manager finds a
 * factory by that name when it reads a stored service, so each name must match its class's stored
 * name exactly.
 */
#include "engine/ServiceTypes.h"

#include <memory>

#include "framework/CServiceManager.h"
#include "gateways/CDNSService.h"
#include "gateways/CFTPService.h"
#include "gateways/CMapping.h"
#include "gateways/CPOP3Service.h"
#include "gateways/CSOCKSService.h"
#include "gateways/CTCPMappingService.h"
#include "gateways/CTelnetService.h"
#include "gateways/CUDPMappingService.h"
#include "remote/CRemoteControlService.h"
#include "streaming/CRealAudioService.h"
#include "streaming/CVDOLiveService.h"
#include "webproxy/CWWWService.h"

void RegisterServiceTypes(CServiceManager& services) {
  services.RegisterServiceType("CTelnetService", [] { return std::make_unique<CTelnetService>(); });
  services.RegisterServiceType("CFTPService", [] { return std::make_unique<CFTPService>(); });
  services.RegisterServiceType("CPOP3Service", [] { return std::make_unique<CPOP3Service>(); });
  services.RegisterServiceType("CSOCKSService", [] { return std::make_unique<CSOCKSService>(); });
  services.RegisterServiceType("CWWWService", [] { return std::make_unique<CWWWService>(); });
  services.RegisterServiceType("CTCPMappingService", [] { return std::make_unique<CTCPMappingService>(); });
  services.RegisterServiceType("CUDPMappingService", [] { return std::make_unique<CUDPMappingService>(); });
  services.RegisterServiceType("CDNSService", [] { return std::make_unique<CDNSService>(); });
  // CMapping is registered with RegisterClass instead of RegisterServiceType, so the manager can
  // create it by name as a class, not as a service type.
  services.RegisterClass("CMapping", [] { return std::make_unique<CMapping>(); });
  services.RegisterServiceType("CRemoteControlService", [] { return std::make_unique<CRemoteControlService>(); });
  services.RegisterServiceType("CRealAudioService", [] { return std::make_unique<CRealAudioService>(); });
  services.RegisterServiceType("CVDOLiveService", [] { return std::make_unique<CVDOLiveService>(); });
}
