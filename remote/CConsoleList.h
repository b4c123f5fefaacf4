#pragma once
// The consoles that receive engine events, and the last activity text each
// live session announced.
//
// Ownership: the list never owns its sessions; a session takes itself out
// (Unregister) before it is destroyed.
// Threads: any thread raises events. Broadcast and SendToMachine hold the
// list's lock while they queue (each session's queue has its own lock, taken
// after this one); nothing is written to a connection here, so a slow
// console delays only itself.
#include <cstdint>
#include <map>
#include <mutex>
#include <string>

#include "engine/store/CLockableList.h"

class CRemoteControlSession;

class CConsoleList {
 public:
  // Appends the session unless it is already there.
  void Register(CRemoteControlSession& session);
  void Unregister(CRemoteControlSession& session);
  bool IsRegistered(const CRemoteControlSession& session) const;
  // Empties the list (the sessions are not touched).
  void RemoveAll();

  // Queues the event on every registered console, head to tail.
  void Broadcast(uint32_t code, const std::string& first, const std::string& second, const std::string& third);
  // The same for the consoles whose client address is `address`.
  void SendToMachine(const std::string& address, uint32_t code, const std::string& first, const std::string& second,
                     const std::string& third);

  // Sessions announce their activity text with events 74 and 75 and their end
  // with 76; the texts are kept so that a console listing the activity sees
  // what each session last said, without reading another thread's state.
  void NoteEvent(uint32_t code, const std::string& second, const std::string& third);
  // The last text session `number` announced; empty when none.
  std::string ActivityText(uint32_t number) const;

 private:
  CLockableList<CRemoteControlSession> m_consoles;
  mutable std::mutex m_activityLock;
  std::map<uint32_t, std::string> m_activity;  // guarded by m_activityLock
};
