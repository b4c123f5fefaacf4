#pragma once
// The engine's services by name: loads them from the settings store by their
// stored class name, saves them back (removing the keys of services that no
// longer exist) and keeps the remote control service present.
//
// Ownership: unlike the plain lockable map it derives from, the manager owns
// its services: AddService takes them, a service replaced under the same name
// is stopped and destroyed, DropService hands the service back to the caller,
// and the destructor stops and destroys whatever is left. A service is always
// stopped (CService::Stop) before it is destroyed, after it has left the map.
// Threads: every operation takes the map's recursive lock; a service's Stop
// takes the listeners' lock after it (engine/CPortavaEngine.h has the order).
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "engine/store/CLockableMap.h"
#include "framework/CService.h"

class CClassCatalog;

class CServiceManager : public CLockableMap<CService> {
 public:
  using Factory = std::function<std::unique_ptr<CService>()>;

  static constexpr const char* kRemoteControlName = "Remote Control Service";

  CServiceManager() = default;
  ~CServiceManager() override;

  const char* GetClassName() const override { return "CServiceManager"; }

  // The classes the manager can create, by their exact class name. The
  // engine registers every service class at construction.
  void RegisterServiceType(const std::string& className, Factory factory);
  std::unique_ptr<CService> CreateService(const std::string& className) const;
  // A class that is not a service but travels inside one's archive form
  // with its class tag (a mapping rule inside a mapping service).
  using ClassFactory = std::function<std::unique_ptr<CObject>()>;
  void RegisterClass(const std::string& className, ClassFactory factory);

  void AddService(std::unique_ptr<CService> service);
  CService* FindService(const std::string& name);
  std::unique_ptr<CService> DropService(const std::string& name);

  virtual void SaveToRegistry(const std::string& section);
  virtual void LoadFromRegistry(const std::string& section);
  void EnsureDefaultServices();

  // Adds every registered service class (and every class registered with
  // RegisterClass) to the catalogue, so that a service arriving with its
  // class tag is made as its own class.
  void RegisterClasses(CClassCatalog& catalog) const;
  // Under the lock: a count, then (name, tagged service) pairs. Loading adds
  // the services read (a service filed under another name than its own is a
  // format failure); callers load into a manager of their own and take the
  // services over from it.
  void Serialize(CArchive& archive) override;

 private:
  std::map<std::string, Factory> m_factories;  // filled before any thread uses the manager
  std::map<std::string, ClassFactory> m_classFactories;  // likewise
};
