#include "engine/CRemoteControlHost.h"

#include <signal.h>
#include <unistd.h>

#include "engine/CPortavaEngine.h"
#include "remote/RemoteClasses.h"
#include "remote/RemoteCommands.h"
#include "webproxy/CWWWCache.h"

CRemoteControlHost::CRemoteControlHost(CPortavaEngine& engine) : m_engine(engine) {
  RegisterRemoteClasses(m_classes, engine.Services());
  m_classes.Register<CWWWCache>();
}

CGroupMemberDatabase& CRemoteControlHost::UserDatabase() { return m_engine.UserDatabase(); }
CServiceManager& CRemoteControlHost::Services() { return m_engine.Services(); }
CLocationArray& CRemoteControlHost::Locations() { return m_engine.Locations(); }
CMachineMap& CRemoteControlHost::Machines() { return m_engine.Machines(); }
CConsoleList& CRemoteControlHost::Consoles() { return m_engine.Consoles(); }
CRight* CRemoteControlHost::EngineRight(size_t number) { return m_engine.Right(number); }
void CRemoteControlHost::SaveConfiguration() { m_engine.SaveConfiguration(); }
void CRemoteControlHost::ReloadConfiguration() { m_engine.ReloadConfiguration(); }

void CRemoteControlHost::ReplaceServices(std::vector<std::unique_ptr<CService>> services) {
  m_engine.ReplaceServices(std::move(services));
}

void CRemoteControlHost::DeleteUser(const std::string& name) { m_engine.DeleteUser(name); }
void CRemoteControlHost::RemoveMachine(const std::string& address) { m_engine.RemoveMachine(address); }

CObject* CRemoteControlHost::CacheSettings() { return &m_engine.Cache(); }

bool CRemoteControlHost::CacheCommand(uint32_t code, const std::string& argument) {
  CWWWCache& cache = m_engine.Cache();
  switch (code) {
    case remote::kPurgeCache:
      cache.Purge();
      return true;
    case remote::kRemoveCacheEntry:
      cache.RemoveURL(argument);
      return true;
    case remote::kRebuildCacheIndex:
      cache.Verify();
      return true;
    default:
      return false;
  }
}

void CRemoteControlHost::RequestShutdown() {
  // The service's own stop path takes everything down in order and ends the
  // process; a console's session thread must not run that sequence itself,
  // since the sequence waits for the sessions to end.
  kill(getpid(), SIGTERM);
}
