/*
 * Maps each right number to its settings key and default description, and to the service member
 * that holds that right.
 */
#include "access/ServiceRights.h"

#include "access/CRight.h"
#include "framework/CService.h"

const ServiceRightKind kServiceRightKinds[3] = {
    {"AccessRights", CRight::kAccess, "Users can access this service"},
    {"StartStopRights", CRight::kStartStop, "Users can start/stop this service"},
    {"EditRights", CRight::kEdit, "Users can modify this service"},
};

std::shared_ptr<CRight>& ServiceRightSlot(CService& service, uint32_t number) {
  switch (number) {
    case CRight::kAccess:
      return service.m_accessRight;
    case CRight::kStartStop:
      return service.m_startStopRight;
    // Any number other than access or start/stop, for example 7, selects the edit right.
    default:
      return service.m_editRight;
  }
}
