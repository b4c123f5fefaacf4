#pragma once
// The catalogue of every class that travels over the remote control link.
class CClassCatalog;
class CServiceManager;

// Registers the protocol's own classes (CPVRCPMessage, CPVDataObject), the
// classes of access control, and every service class the manager can make.
void RegisterRemoteClasses(CClassCatalog& catalog, const CServiceManager& services);
