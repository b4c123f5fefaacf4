/*
 * Registers the access-control classes and the request criteria and filters in the catalogue, so
 * an archive can create each of them from its tag. It also gives CService the function that moves
 * a service's shared right through an archive.
 */
#include "access/AccessClasses.h"

#include "access/CFilterComponent.h"
#include "access/CGroup.h"
#include "access/CGroupMemberDatabase.h"
#include "access/CIPFilter.h"
#include "access/CLocation.h"
#include "access/CLocationArray.h"
#include "access/CMachine.h"
#include "access/CMachineMap.h"
#include "access/CRecipient.h"
#include "access/CRight.h"
#include "access/CTimeFilter.h"
#include "access/CTimeSlice.h"
#include "access/CUser.h"
#include "framework/CService.h"
#include "platform/CArchive.h"
#include "platform/CClassCatalog.h"
#include "webproxy/CCachePurgeCriterion.h"
#include "webproxy/CRequestCriterion.h"
#include "webproxy/CRequestFilter.h"
#include "webproxy/CRequestFilterCollection.h"

namespace {

// Storing writes a default CRight in place of a null right, so the form always holds one right.
// Loading reads into a fresh object and assigns it only after the read has finished, so a read
// that throws leaves the caller's right as it was.
void ServiceRightForm(CArchive& archive, std::shared_ptr<CRight>& right) {
  if (archive.IsStoring()) {
    CRight none;
    (right ? *right : none).Serialize(archive);
    return;
  }
  auto loaded = std::make_shared<CRight>();
  loaded->Serialize(archive);
  right = std::move(loaded);
}

}  // namespace

void RegisterAccessClasses(CClassCatalog& catalog) {
  CService::SetRightForm(&ServiceRightForm);
  catalog.Register<CFilterComponent>();
  catalog.Register<CTimeSlice>();
  catalog.Register<CTimeFilter>();
  catalog.Register<CUser>();
  catalog.Register<CGroup>();
  catalog.Register<CGroupMemberDatabase>();
  catalog.Register<CRight>();
  catalog.Register<CRecipient>();
  catalog.Register<CIPFilter>();
  catalog.Register<CLocation>();
  catalog.Register<CLocationArray>();
  catalog.Register<CMachine>();
  catalog.Register<CMachineMap>();
  // The request filters a recipient holds travel with it.
  catalog.Register<CRequestCriterion>();
  catalog.Register<CCachePurgeCriterion>();
  catalog.Register<CRequestFilter>();
  catalog.Register<CRequestFilterCollection>();
}
