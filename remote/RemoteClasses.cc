/*
 * Fills a class catalogue with every class sent over the remote link: access-control classes
 * first, then the protocol's two classes, then each service class the manager registers.
 */
#include "remote/RemoteClasses.h"

#include "access/AccessClasses.h"
#include "framework/CPVDataObject.h"
#include "framework/CServiceManager.h"
#include "platform/CClassCatalog.h"
#include "remote/CPVRCPMessage.h"

void RegisterRemoteClasses(CClassCatalog& catalog, const CServiceManager& services) {
  RegisterAccessClasses(catalog);
  catalog.Register<CPVRCPMessage>();
  catalog.Register<CPVDataObject>();
  services.RegisterClasses(catalog);
}
