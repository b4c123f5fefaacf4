#pragma once
// The engine as the remote control session sees it. Remote control sits below
// the engine, so its sessions reach the engine's collections and operations
// through this interface: the engine implements it, installs itself at
// construction and withdraws at destruction. Every operation may be called
// from any thread; the collections carry their own locks.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class CClassCatalog;
class CConsoleList;
class CGroupMemberDatabase;
class CLocationArray;
class CMachineMap;
class CObject;
class CRight;
class CService;
class CServiceManager;

class CRemoteControlLink {
 public:
  // The engine rights by number.
  enum EngineRightNumber : size_t {
    kAccessRight = 0,
    kStartStopRight = 1,
    kEditRight = 2,
    kUserAdd = 3,
    kServiceAdd = 4,
    kActivityMonitor = 5,
    kActivityControl = 6,
    kPolicyEdit = 7,
    kDialerEdit = 8,
    kCacheManagement = 9,
    kShutdownRight = 10,
    kEngineRightCount = 11,
  };

  virtual ~CRemoteControlLink() = default;

  // The installed engine, or null.
  static CRemoteControlLink* Get();
  static void Set(CRemoteControlLink* link);

  // Every class that travels over the link.
  virtual const CClassCatalog& Classes() = 0;
  virtual CGroupMemberDatabase& UserDatabase() = 0;
  virtual CServiceManager& Services() = 0;
  virtual CLocationArray& Locations() = 0;
  virtual CMachineMap& Machines() = 0;
  virtual CConsoleList& Consoles() = 0;
  // The engine right of that number, or null past the last.
  virtual CRight* EngineRight(size_t number) = 0;

  // Writes the whole configuration to the settings store (event 90 to the
  // consoles when that fails).
  virtual void SaveConfiguration() = 0;
  // Reads the whole configuration again and puts it in place of the one in
  // memory; services are restarted from what was read.
  virtual void ReloadConfiguration() = 0;
  // Stops and replaces every service with these, keeping the remote control
  // service present, and starts them.
  virtual void ReplaceServices(std::vector<std::unique_ptr<CService>> services) = 0;
  virtual void DeleteUser(const std::string& name) = 0;
  virtual void RemoveMachine(const std::string& address) = 0;
  // Asks the engine to stop and the process to end, as the service's stop
  // does; returns at once.
  virtual void RequestShutdown() = 0;
  // The web cache as its settings travel (class "CWWWCache"), or null when the
  // engine has none.
  virtual CObject* CacheSettings() { return nullptr; }
  // Runs a command of the web cache (purge 132, remove entry 133, rebuild the
  // index 134); false when the engine has no cache.
  virtual bool CacheCommand(uint32_t /*code*/, const std::string& /*argument*/) { return false; }
  // The dialer as its settings travel (class "CDialer"), or null when the
  // engine has none.
  virtual CObject* DialerSettings() { return nullptr; }
  // Reads a console's form of the dialer into one of its own first (a form
  // that does not read, or names a profile or phonebook entry a file or key
  // cannot have, changes nothing and throws CArchiveException), then into
  // the engine's. False when the engine has no dialer.
  virtual bool UpdateDialer(const std::string& /*bytes*/) { return false; }
  // The console's dial (action 1) or hang-up (0) of a profile; false when the
  // engine has no dialer.
  virtual bool DialerControl(uint32_t /*action*/, const std::string& /*profileName*/) { return false; }
};
