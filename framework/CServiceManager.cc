/*
 * Keeps the engine's services by name and owns them: factories registered by class name create
 * services, and AddService stores them, replacing any service already under that name. Loading
 * comes from settings-store subsections or an archive, and saving writes the current services
 * back. Every removal hands the service to Dispose, which stops it if it is running and then
 * destroys it. Where it can, a replaced or leftover service is disposed only after the map's lock
 * is released.
 */
#include "framework/CServiceManager.h"

#include <set>
#include <vector>

#include "engine/store/SettingsStore.h"
#include "framework/CEngineLink.h"
#include "platform/CArchive.h"
#include "platform/CClassCatalog.h"
#include "platform/EventRecord.h"

namespace {

// A service is stopped before it is destroyed: its destructor runs after the
// derived part is gone, while the socket layer could still call its accept
// handler; Stop returns only once no handler of the service runs or will.
void Dispose(std::unique_ptr<CService> service) {
  // An empty pointer, as AddService passes when no service was replaced, does nothing.
  if (!service) return;
  try {
    // Only a running service is stopped; a stopped or failed one goes straight to destruction.
    if (service->Running() == CService::kRunning) service->Stop();
  } catch (...) {
    // A Stop that throws is reported, and the service is destroyed anyway, so nothing is left
    // owned twice.
    platform::ReportCaughtFailure("CServiceManager::Dispose()", "destroying the service all the same");
  }
  service.reset();
}

}  // namespace

CServiceManager::~CServiceManager() {
  // The services are collected under the lock and disposed after it is released, so waiting in
  // Stop never holds the map's lock.
  std::vector<std::unique_ptr<CService>> services;
  {
    Guard guard(*this);
    // Each service is taken into a unique_ptr before RemoveAll empties the map, so each is
    // destroyed exactly once, by Dispose.
    for (auto& [name, service] : *this) services.emplace_back(service);
    RemoveAll();
  }
  for (auto& service : services) Dispose(std::move(service));
}

void CServiceManager::RegisterServiceType(const std::string& className, Factory factory) {
  // Registering a class name again replaces its earlier factory.
  m_factories[className] = std::move(factory);
}

void CServiceManager::RegisterClass(const std::string& className, ClassFactory factory) {
  m_classFactories[className] = std::move(factory);
}

std::unique_ptr<CService> CServiceManager::CreateService(const std::string& className) const {
  const auto it = m_factories.find(className);
  // An unregistered class name gives null; callers skip such services.
  if (it == m_factories.end()) return nullptr;
  return it->second();
}

void CServiceManager::AddService(std::unique_ptr<CService> service) {
  if (!service) return;
  std::unique_ptr<CService> replaced;
  {
    Guard guard(*this);
    const std::string name = service->GetName();
    // The service already under this name, if any, is taken over for disposal.
    replaced.reset(Lookup(name));
    // Adding the same object again must not dispose the service that is about to be stored.
    if (replaced.get() == service.get()) replaced.release();
    SetAt(name, service.release());
  }
  // Out of the map already, so the wait for its accept handler holds up no
  // one who walks the services.
  Dispose(std::move(replaced));
}

CService* CServiceManager::FindService(const std::string& name) {
  Guard guard(*this);
  return Lookup(name);
}

std::unique_ptr<CService> CServiceManager::DropService(const std::string& name) {
  Guard guard(*this);
  // FindService takes the lock again. Because this guard is held, the lookup and the removal
  // happen as one step.
  std::unique_ptr<CService> service(FindService(name));
  if (service) RemoveKey(name);
  return service;
}

void CServiceManager::RegisterClasses(CClassCatalog& catalog) const {
  for (const auto& [className, factory] : m_factories) {
    // Each factory is copied into a wrapper that returns a CObject, which is what the catalogue
    // stores.
    catalog.Register(className, [make = factory]() -> std::unique_ptr<CObject> { return make(); });
  }
  for (const auto& [className, factory] : m_classFactories) catalog.Register(className, factory);
}

void CServiceManager::Serialize(CArchive& archive) {
  Guard guard(*this);
  if (archive.IsStoring()) {
    archive.WriteCount(GetCount());
    for (auto& [name, service] : *this) {
      archive.WriteText(name);
      archive.WriteObject(service);
    }
    return;
  }
  const size_t count = archive.ReadCount();
  for (size_t i = 0; i < count; ++i) {
    const std::string name = archive.ReadText();
    std::unique_ptr<CService> service = archive.ReadObject<CService>();
    // A null object is skipped, but a name mismatch throws. Services added before the bad entry
    // stay in the manager.
    if (!service) continue;
    if (service->GetName() != name) {
      throw CArchiveException(CArchiveException::kBadFormat, "service filed under another name");
    }
    // A name that appears twice leaves the later service, and the earlier one is disposed.
    AddService(std::move(service));
  }
}

void CServiceManager::LoadFromRegistry(const std::string& section) {
  Guard guard(*this);
  // If the section cannot be opened, nothing is loaded and the existing services stay.
  if (OpenSection(section) == platform::registry::kNoKey) return;
  for (const std::string& key : EnumSubsections(section)) {
    const std::string path = section + "\\" + key;
    // A subsection with a missing or unregistered ServiceType creates nothing and is skipped.
    std::unique_ptr<CService> service = CreateService(ReadText(path, "ServiceType", ""));
    if (!service) continue;
    service->LoadSettings(path);
    // The subsection's own name is remembered, which may differ from the service's name.
    service->m_settingsKey = key;
    AddService(std::move(service));
  }
}

void CServiceManager::SaveToRegistry(const std::string& section) {
  try {
    Guard guard(*this);
    if (OpenSection(section) == platform::registry::kNoKey) return;
    // Every stale key goes, also when several follow one another.
    std::set<std::string> names;
    for (auto& [name, service] : *this) names.insert(name);
    // Subsections that no current service's name matches are removed before the services are
    // written back.
    DeleteSubsectionsExcept(section, names);
    for (auto& [name, service] : *this) {
      service->SaveSettings(section + "\\" + name);
      // After saving, each service's key is its own name.
      service->m_settingsKey = name;
    }
  } catch (...) {
    // Registry failures leave the services in memory as they are.
    platform::ReportCaughtFailure("CServiceManager::SaveToRegistry()", "the services are not all saved");
  }
}

void CServiceManager::EnsureDefaultServices() {
  Guard guard(*this);
  CService* remote = FindService(kRemoteControlName);
  if (!remote) {
    std::unique_ptr<CService> created = CreateService("CRemoteControlService");
    // If the remote control class is not registered, nothing is created, and the interface and
    // enabled steps below are skipped.
    if (!created) return;
    created->m_portNumber = 808;
    created->m_nonProxyRequestPort = 808;
    created->SetName(kRemoteControlName);
    created->SetDescription(kRemoteControlName);
    // Its rights include the default rights once the access layer supplies them.
    remote = created.get();
    AddService(std::move(created));
  }
  CEngineLink* link = CEngineLink::Get();
  // Without a link, or when the administrator has no password, the remote service is bound to the
  // loopback address only.
  if (!link || !link->UserHasPassword("Administrator")) remote->SetInterface(true, "127.0.0.1");
  // The service is enabled whether it was just created or already present.
  remote->m_enabled = 1;
}
