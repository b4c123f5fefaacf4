#pragma once
// The dialer: brings the outside dial-up link up when a session needs it and
// takes it down when nobody uses it. It holds the dialer profiles, the local
// sites (hosts that never need the link) and the phonebook entries, runs a
// thread with a 2000 ms timer that watches the connections and hangs up idle
// ones, and carries out the console's dial and hang-up requests.
//
// The dialling itself is the dial-up service's (platform/DialUpService.h);
// without that service (no PPP daemon on the machine) the dialer never dials
// and every session goes ahead.
//
// Ownership: the engine owns the dialer; the dialer owns its profiles (shared
// with the dials in progress) and the dial-up service.
// Threads: EnsureConnected runs on session threads; OnTimer, ControlProfile
// and the dial progress on the dialer thread; Serialize, the registry and
// RequestControl on whichever thread handles the configuration. One dial runs
// at a time in the whole process.
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "dialup/CDialerProfile.h"
#include "engine/store/CLockableContainer.h"
#include "engine/store/LockGuard.h"
#include "platform/CObject.h"
#include "platform/DialUpService.h"
#include "platform/Event.h"
#include "platform/Thread.h"

class CSession;

class CDialer : public platform::Thread, public CObject {
 public:
  using ProfilePtr = std::shared_ptr<CDialerProfile>;
  // The profiles by name, under one recursive lock.
  class ProfileMap : public CLockableContainer<std::map<std::string, ProfilePtr>> {
   public:
    using Guard = LockGuard<const ProfileMap>;
    ProfilePtr Lookup(const std::string& name) const;
    void SetAt(const std::string& name, ProfilePtr profile) { m_items[name] = std::move(profile); }
    bool RemoveKey(const std::string& name) { return m_items.erase(name) != 0; }
    size_t GetCount() const { return m_items.size(); }
  };

  static constexpr uint32_t kTimerPeriodMs = 2000;
  // The phonebook is read again every 150 ticks (five minutes).
  static constexpr uint32_t kPhonebookTicks = 150;
  // Thread message of the console's dial and hang-up requests.
  static constexpr uint32_t kControlProfileMessage = 1087;
  // Thread message of dial progress.
  static constexpr uint32_t kDialEventMessage = 52429;
  enum : uint32_t { kHangUpAction = 0, kDialAction = 1 };
  // How long a session waits for a dial that another one started, and a stop
  // for a dial in progress to wind down.
  static constexpr uint32_t kDialInProgressWaitMs = 300000;
  static constexpr uint32_t kStopDialWaitMs = 15000;

  // Settings of the dial-up service, under the dialer's key.
  static constexpr const char* kCommandSetting = "PppdCommand";
  static constexpr const char* kPeersSetting = "PeersDirectory";
  static constexpr const char* kRunSetting = "RunDirectory";

  CDialer();
  ~CDialer() override;

  const char* GetClassName() const override { return "CDialer"; }
  // The profile count (32 bits), each profile's name and form, then the
  // phonebook entries and the local sites. Loading changes profiles of a
  // known name in place, adds new ones and drops (hanging up) the others.
  void Serialize(CArchive& archive) override;

  // key\Profiles\NAME per profile, key\LocalSites (one value per site) and
  // the dial-up service's settings.
  virtual void SaveToRegistry(const std::string& key);
  // Profiles stored under a known name load in place; profiles no longer
  // stored are hung up (when the engine dialled them) and dropped.
  virtual void LoadFromRegistry(const std::string& key);
  // Action 0 hangs the profile up; action 1 dials it on a thread of its own.
  // Dialer thread.
  virtual void ControlProfile(uint32_t action, ProfilePtr profile);
  // The 2000 ms tick: the phonebook on the first and every 150th tick, then,
  // unless a dial is in progress, the idle check of every profile.
  virtual void OnTimer();

  // Starts the dialer thread, which loads the dial-up service. False when the
  // thread could not start. Engine thread, once.
  bool Start();
  // Ends a dial in progress, hangs up what the engine dialled, drops the
  // profiles and the dial-up service and ends the thread. Any thread but the
  // dialer's.
  void Stop();

  // Returns when the session may connect to its server; throws
  // X1SocketException with the reason when no usable link can be brought up.
  // Session threads.
  void EnsureConnected(CSession& session);
  // The live connection of the phonebook entry, or none.
  std::optional<platform::DialUpService::Connection> FindConnection(const std::string& entryName);
  // The console's dial ("1") or hang-up ("0") of a profile: posted to the
  // dialer thread, unless a dial is in progress or no profile has the name.
  // True when it was posted.
  bool RequestControl(uint32_t action, const std::string& profileName);

  // Adds or replaces a profile under its name (configuration and tests).
  void AddProfile(ProfilePtr profile);
  ProfilePtr FindProfile(const std::string& name);
  ProfileMap& Profiles() { return m_profiles; }
  std::vector<std::string> GetLocalSites();
  void SetLocalSites(std::vector<std::string> sites);
  std::vector<std::string> GetPhonebookEntries();
  // The dial-up service's settings; they take effect at the next Start.
  platform::DialUpService::Settings GetServiceSettings();
  void SetServiceSettings(const platform::DialUpService::Settings& settings);

  // The dial-up service, or null while it is unavailable.
  std::shared_ptr<platform::DialUpService> Ras();
  bool IsRasAvailable() { return Ras() != nullptr; }
  bool IsDialling();

  // What a profile's Dial uses. TryBeginDial marks the one dial of the
  // process (test and mark in one step); EndDial clears the mark.
  bool TryBeginDial(CDialerProfile* profile);
  void EndDial();
  // Makes the event this attempt's dial event and turns progress on; the
  // progress target, or none when dials run synchronously.
  std::optional<platform::DialUpService::Notify> BeginAttempt(CDialerProfile* profile,
                                                              std::shared_ptr<platform::Event> event);
  void EndAttempt();
  // Waits the time unless the dialer stops first; false when it stopped.
  bool Pause(uint32_t ms);
  bool IsStopping() const { return m_stopEvent.IsSet(); }

 protected:
  bool InitInstance() override;
  int ExitInstance() override;
  void OnThreadMessage(const platform::Message& message) override;
  // Dial progress of the current attempt: the status text it stands for.
  void OnDialEvent(uint64_t cookie, uint32_t state, uint32_t error);

 private:
  void ReadPhonebook();
  std::vector<ProfilePtr> Snapshot();
  // Waits (bounded) while a dial is in progress; the profile it dialled, or
  // null when none was in progress.
  CDialerProfile* WaitForDialInProgress();
  // Drops a profile the configuration no longer has.
  void RemoveProfile(const ProfilePtr& profile);

  ProfileMap m_profiles;  // owned

  std::mutex m_listMutex;  // guards the two lists and the service settings
  std::vector<std::string> m_localSites;
  std::vector<std::string> m_phonebookEntries;
  platform::DialUpService::Settings m_serviceSettings;

  std::mutex m_rasMutex;  // guards m_ras
  std::shared_ptr<platform::DialUpService> m_ras;

  // The one dial of the process and its current attempt.
  std::mutex m_dialMutex;  // guards the fields below
  std::condition_variable m_dialEnded;
  bool m_dialling = false;
  CDialerProfile* m_diallingProfile = nullptr;  // alive while m_dialling: the dial holds it
  std::shared_ptr<platform::Event> m_dialEvent;
  bool m_notifyOn = false;
  uint64_t m_dialCookie = 0;

  // Requests of the console, by the ticket their thread message carries.
  std::mutex m_controlMutex;  // guards the two below
  std::map<uint64_t, std::pair<uint32_t, ProfilePtr>> m_controlRequests;
  uint64_t m_controlTicket = 0;

  platform::Event m_stopEvent{true, false};
  uint32_t m_timer = 0;       // dialer thread only
  uint32_t m_tickCount = 0;   // dialer thread only
};
