#pragma once
// What the engine offers the remote control sessions (CRemoteControlLink):
// its collections, the class catalogue of the link, the configuration's save
// and reload, and the operations that reach past the session's own layer.
// The engine owns one and installs it at construction.
#include <memory>
#include <string>
#include <vector>

#include "platform/CClassCatalog.h"
#include "remote/CRemoteControlLink.h"

class CPortavaEngine;

class CRemoteControlHost : public CRemoteControlLink {
 public:
  // Builds the catalogue from the engine's service types (registered before).
  explicit CRemoteControlHost(CPortavaEngine& engine);
  CRemoteControlHost(const CRemoteControlHost&) = delete;
  CRemoteControlHost& operator=(const CRemoteControlHost&) = delete;

  const CClassCatalog& Classes() override { return m_classes; }
  CGroupMemberDatabase& UserDatabase() override;
  CServiceManager& Services() override;
  CLocationArray& Locations() override;
  CMachineMap& Machines() override;
  CConsoleList& Consoles() override;
  CRight* EngineRight(size_t number) override;
  void SaveConfiguration() override;
  void ReloadConfiguration() override;
  void ReplaceServices(std::vector<std::unique_ptr<CService>> services) override;
  void DeleteUser(const std::string& name) override;
  void RemoveMachine(const std::string& address) override;
  // The same as the service manager's stop: a stop signal to this process.
  void RequestShutdown() override;
  CObject* CacheSettings() override;
  CObject* DialerSettings() override;
  bool UpdateDialer(const std::string& bytes) override;
  bool DialerControl(uint32_t action, const std::string& profileName) override;
  bool CacheCommand(uint32_t code, const std::string& argument) override;

 private:
  CPortavaEngine& m_engine;
  CClassCatalog m_classes;
};
