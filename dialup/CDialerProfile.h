#pragma once
// One dial-up phonebook entry with the account to dial it: whether the engine
// may dial it by itself and hang it up when idle, the right that decides
// which sessions may cause it to be dialled, and the state of its connection.
//
// Ownership: the dialer holds its profiles by shared pointer, and so does
// every dial in progress, so that a profile a console removes while it dials
// lives until the dial has ended.
// Threads: Dial runs on a session thread (dial on demand) or on a dialling
// thread of its own (the console's Dial command); IsConnected on session
// threads and the dialer thread; CheckIdle and the progress texts on the
// dialer thread. The run-time fields, and the settings while they are loaded
// or copied, are guarded by the profile's own lock, held briefly and never
// while an event is sent; other threads read the settings through
// GetSettings.
#include <chrono>
#include <cstdint>
#include <string>

#include "access/CFilterComponent.h"
#include "access/CRight.h"

class CDialer;

class CDialerProfile : public CFilterComponent {
 public:
  // Connection states, as events report them.
  enum : int32_t { kOffLine = 0, kOnLine = 1, kFailed = 2 };

  static constexpr uint32_t kDialWaitMs = 90000;
  static constexpr uint32_t kRetryPauseMs = 1000;
  static constexpr uint32_t kHangUpPollMs = 100;
  static constexpr uint32_t kHangUpWaitMs = 3000;
  static constexpr size_t kMaxStatus = 255;

  // The settings of a profile at one moment.
  struct Settings {
    std::string name;
    int32_t autoConnect = 1;
    int32_t autoDisconnect = 1;
    int32_t disconnectAfter = 180;
    std::string profileName;
    std::string username;
    std::string password;
    std::string domain;
    int32_t retries = 3;
  };

  // A profile of `dialer`, which must outlive it (the dialer's own profiles;
  // tests make their own dialer).
  explicit CDialerProfile(CDialer* dialer = nullptr);

  const char* GetClassName() const override { return "CDialerProfile"; }
  // Name, description, the settings (the password scrambled), the status,
  // then the access right's own form.
  void Serialize(CArchive& archive) override;
  // GetDescription.
  std::string Describe() override;
  void SaveSettings(const std::string& section) override { SaveToRegistry(section); }
  void LoadSettings(const std::string& section) override { LoadFromRegistry(section); }

  // The values below the key, then the access right below key\AccessRights.
  virtual void SaveToRegistry(const std::string& key);
  // Missing values take their defaults; a stored access right replaces the
  // recipients of the current one.
  virtual void LoadFromRegistry(const std::string& key);

  // "Account %s at %s %s", which also becomes the Description.
  std::string GetDescription();

  // Dials the entry, trying up to Retries times; returns once the link is up
  // or the last attempt has failed. False, at once, when another dial (of any
  // profile) is in progress. Marks the profile dialled by the engine only
  // when the link came up.
  bool Dial();
  // Whether the entry is connected, updating the connection state and the
  // status. False while this profile dials.
  bool IsConnected();
  // Ends the connection, whoever made it.
  void HangUp();
  // Ends the connection when the engine made it; nothing otherwise.
  void HangUpIfDialled();
  // The dialer's idle check: an idle connection is hung up once it has been
  // idle for DisconnectAfter seconds.
  void CheckIdle();
  // Formats the status (at most kMaxStatus characters); a status that
  // changed is announced to the consoles (event 63).
  void SetStatus(const char* format, ...) __attribute__((format(printf, 2, 3)));

  Settings GetSettings();
  std::string GetStatus();
  int32_t GetConnectionState();
  bool IsDialledByEngine();
  bool IsHungUp();
  bool IsIdleTimerRunning();
  // The dialer no longer holds the profile: a dial still running hangs up
  // what it brings up, since nothing would ever hang it up otherwise.
  void MarkRemoved();

  void SetDialer(CDialer* dialer) { m_dialer = dialer; }
  // The connection state that the next status announces.
  void SetState(int32_t state);

  // Settings; change them only before the profile is shared, or under its
  // lock.
  std::string Status;
  CRight AccessRight;
  int32_t AutoConnect = 1;
  int32_t AutoDisconnect = 1;
  int32_t DisconnectAfter = 180;
  std::string ProfileName;
  std::string Username;
  std::string Password;
  std::string Domain;
  int32_t Retries = 3;

 private:
  // The profile's lock for one scope.
  class Guard {
   public:
    explicit Guard(CDialerProfile& profile);
    ~Guard();
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;

   private:
    CDialerProfile& m_profile;
  };

  // Asks the connection to end and waits (bounded) until it has; the error
  // text becomes the status when the service refuses.
  void EndConnection(uint64_t handle);
  // Whether a session of a configured service still uses the link.
  bool IsLinkBusy(uint64_t handle);

  CDialer* m_dialer;
  // Run-time state, guarded by the lock.
  std::chrono::system_clock::time_point m_idleDeadline;
  bool m_idleTimerRunning = false;
  int32_t m_connectionState = kOffLine;
  bool m_dialledByEngine = false;
  bool m_hungUp = false;
  bool m_dialling = false;
  bool m_removed = false;
  uint64_t m_connectionHandle = 0;
};
