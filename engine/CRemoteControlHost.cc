/*
 * Forwards what remote control sessions ask of the link to the engine, which owns this object, and
 * builds the class catalogue used to decode their archives. Most methods pass the call straight to
 * the engine. UpdateDialer checks a new dialer configuration on a scratch copy before applying it
 * to the running dialer. CacheCommand turns command codes into cache operations. RequestShutdown
 * hands a stop to the process's signal path instead of running it on the calling thread.
 */
#include "engine/CRemoteControlHost.h"

#include <signal.h>
#include <unistd.h>

#include "engine/CPortavaEngine.h"
#include "platform/CArchiveException.h"
#include "remote/CArchiveFrame.h"
#include "remote/RemoteClasses.h"
#include "remote/RemoteCommands.h"
#include "webproxy/CWWWCache.h"

CRemoteControlHost::CRemoteControlHost(CPortavaEngine& engine) : m_engine(engine) {
  // The service manager's registered types come first, so the engine must have registered them
  // before it builds this host; CWWWCache is then added to the same catalogue.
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

CObject* CRemoteControlHost::DialerSettings() { return &m_engine.Dialer(); }

bool CRemoteControlHost::UpdateDialer(const std::string& bytes) {
  // The archive is decoded into a scratch dialer first, so a profile name that the check refuses
  // throws before the engine's dialer is touched.
  CDialer trial;
  CArchiveFrame::Decode(bytes, trial, &Classes());
  {
    // Profile names become keys of the store, entry names files of the
    // dial-up daemon.
    CDialer::ProfileMap::Guard guard(trial.Profiles());
    for (const auto& [name, profile] : trial.Profiles()) {
      const std::string entry = profile->GetSettings().profileName;
      // An empty entry name passes; a non-empty one must pass the same check as the profile's key.
      if (!remote::IsSafeName(name) || (!entry.empty() && !remote::IsSafeName(entry))) {
        throw CArchiveException(CArchiveException::kBadFormat, "dialer profile name not allowed");
      }
    }
  }
  // The same bytes are decoded a second time, now into the running dialer.
  CArchiveFrame::Decode(bytes, m_engine.Dialer(), &Classes());
  return true;
}

bool CRemoteControlHost::DialerControl(uint32_t action, const std::string& profileName) {
  m_engine.Dialer().RequestControl(action, profileName);
  return true;
}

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
    // Any other code is reported as not handled, and the cache is left unchanged.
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
