/*
 * Keeps one dial-up account's settings and drives its connection through the dialer's service
 * object. Settings travel three ways: Serialize to an archive, SaveToRegistry and LoadFromRegistry
 * to the settings store, and GetSettings as a copy for other threads. Each of these copies fields
 * under the profile's Guard and does the slower work outside it. Dial runs the attempt loop,
 * IsConnected refreshes the state and status from the service, and CheckIdle times idle links
 * toward HangUpIfDialled. SetStatus announces a changed status with the state last set by
 * SetState, so callers set the state first.
 */
#include "dialup/CDialerProfile.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>

#include "dialup/CDialer.h"
#include "engine/store/SettingsStore.h"
#include "framework/CEngineLink.h"
#include "framework/CServiceManager.h"
#include "platform/CArchive.h"
#include "platform/Clock.h"
#include "platform/Registry.h"

namespace {

using platform::DialUpService;

constexpr const char* kDefaultName = "New Dialer Profile";

// True only when the settings root opens and the section opens below it; a missing root counts as
// no section.
bool SectionExists(const std::string& section) {
  const platform::registry::Key root = OpenSettingsRoot();
  return root != platform::registry::kNoKey && platform::registry::OpenKey(root, section) != platform::registry::kNoKey;
}

// With the services' lock: any configured service at all.
bool AnyServiceConfigured() {
  // No engine link, or a link without a service manager, counts as nothing configured.
  CEngineLink* link = CEngineLink::Get();
  CServiceManager* services = link ? link->GetServiceManager() : nullptr;
  if (!services) return false;
  CServiceManager::Guard guard(*services);
  return !services->IsEmpty();
}

}  // namespace

// Waits without limit for the exclusive lock; the destructor releases it when the scope ends.
CDialerProfile::Guard::Guard(CDialerProfile& profile) : m_profile(profile) {
  m_profile.Lock(kExclusive, platform::kInfinite);
}
CDialerProfile::Guard::~Guard() { m_profile.Unlock(kExclusive); }

CDialerProfile::CDialerProfile(CDialer* dialer) : CFilterComponent(kDefaultName, ""), m_dialer(dialer) {
  AccessRight.Description = "Users can use this dialer account";
}

void CDialerProfile::Serialize(CArchive& archive) {
  // Storing copies every field under the lock and writes after releasing it, so archive I/O never
  // holds the profile's lock; only the copy of the password is scrambled, Password itself is
  // untouched.
  if (archive.IsStoring()) {
    std::string name, description, profileName, username, password, domain, status;
    int32_t autoConnect, autoDisconnect, disconnectAfter, retries;
    {
      Guard guard(*this);
      name = Name;
      description = Description;
      autoConnect = AutoConnect;
      autoDisconnect = AutoDisconnect;
      disconnectAfter = DisconnectAfter;
      profileName = ProfileName;
      username = Username;
      password = Password;
      domain = Domain;
      retries = Retries;
      status = Status;
    }
    // The password travels in its scrambled form.
    Scramble(password);
    archive.Transfer(name);
    archive.Transfer(description);
    archive.Transfer(autoConnect);
    archive.Transfer(autoDisconnect);
    archive.Transfer(disconnectAfter);
    archive.Transfer(profileName);
    archive.Transfer(username);
    archive.Transfer(password);
    archive.Transfer(domain);
    archive.Transfer(retries);
    archive.Transfer(status);
    AccessRight.Serialize(archive);
    return;
  }
  // Read whole before anything changes, so that a form that ends early
  // leaves the settings as they were (the right is read last, by itself).
  std::string name = archive.ReadText();
  std::string description = archive.ReadText();
  int32_t autoConnect = 0, autoDisconnect = 0, disconnectAfter = 0, retries = 0;
  archive.Transfer(autoConnect);
  archive.Transfer(autoDisconnect);
  archive.Transfer(disconnectAfter);
  std::string profileName = archive.ReadText();
  std::string username = archive.ReadText();
  std::string password = archive.ReadText();
  std::string domain = archive.ReadText();
  archive.Transfer(retries);
  std::string status = archive.ReadText();
  // The read text goes through Scramble, as on storing, before it becomes Password.
  Scramble(password);
  {
    Guard guard(*this);
    Name = std::move(name);
    Description = std::move(description);
    AutoConnect = autoConnect;
    AutoDisconnect = autoDisconnect;
    DisconnectAfter = disconnectAfter;
    ProfileName = std::move(profileName);
    Username = std::move(username);
    Password = std::move(password);
    Domain = std::move(domain);
    Retries = retries;
    // Cut to kMaxStatus characters, the same limit SetStatus keeps.
    Status = std::move(status).substr(0, kMaxStatus);
  }
  AccessRight.Serialize(archive);
}

std::string CDialerProfile::Describe() { return GetDescription(); }

std::string CDialerProfile::GetDescription() {
  Guard guard(*this);
  // Rebuilt on each call from the current settings: Username u1, ProfileName Office and
  // AutoConnect 0 give "Account u1 at Office (disabled)"; with AutoConnect nonzero the text ends
  // in a space.
  Description = "Account " + Username + " at " + ProfileName + " " + (AutoConnect ? "" : "(disabled)");
  return Description;
}

void CDialerProfile::SaveToRegistry(const std::string& key) {
  Settings settings;
  std::string description;
  {
    Guard guard(*this);
    settings = GetSettings();
    description = Description;
  }
  // The values are written from the copy, after the lock is released.
  WriteText(key, "Name", settings.name);
  WriteText(key, "Description", description);
  // Negative numbers are stored as their unsigned bit pattern and LoadFromRegistry casts them
  // back, so -1 is written as 4294967295 and read as -1.
  WriteNumber(key, "AutoConnect", static_cast<uint32_t>(settings.autoConnect));
  WriteNumber(key, "AutoDisconnect", static_cast<uint32_t>(settings.autoDisconnect));
  WriteNumber(key, "DisconnectAfter", static_cast<uint32_t>(settings.disconnectAfter));
  WriteText(key, "ProfileName", settings.profileName);
  WriteText(key, "Username", settings.username);
  Scramble(settings.password);
  WriteText(key, "Password", settings.password);
  // The scrambled copy is zeroed as soon as it has been written.
  std::fill(settings.password.begin(), settings.password.end(), '\0');
  WriteText(key, "Domain", settings.domain);
  WriteNumber(key, "Retries", static_cast<uint32_t>(settings.retries));
  AccessRight.SaveSettings(key + "\\AccessRights");
}

void CDialerProfile::LoadFromRegistry(const std::string& key) {
  {
    Guard guard(*this);
    // Each default equals the Settings default, so a key with no values yields a fresh profile's
    // settings.
    Name = ReadText(key, "Name", kDefaultName);
    Description = ReadText(key, "Description", "");
    AutoConnect = static_cast<int32_t>(ReadNumber(key, "AutoConnect", 1));
    AutoDisconnect = static_cast<int32_t>(ReadNumber(key, "AutoDisconnect", 1));
    DisconnectAfter = static_cast<int32_t>(ReadNumber(key, "DisconnectAfter", 180));
    ProfileName = ReadText(key, "ProfileName", "");
    Username = ReadText(key, "Username", "");
    Password = ReadText(key, "Password", "");
    Scramble(Password);
    Domain = ReadText(key, "Domain", "");
    Retries = static_cast<int32_t>(ReadNumber(key, "Retries", 3));
  }
  const std::string rightSection = key + "\\AccessRights";
  // Without the section the current recipients are kept; with it they are removed first, so the
  // stored ones replace rather than join them.
  if (SectionExists(rightSection)) {
    AccessRight.RemoveAllRecipients();
    AccessRight.LoadSettings(rightSection);
  }
}

CDialerProfile::Settings CDialerProfile::GetSettings() {
  Guard guard(*this);
  return Settings{Name, AutoConnect, AutoDisconnect, DisconnectAfter, ProfileName, Username, Password, Domain, Retries};
}

std::string CDialerProfile::GetStatus() {
  Guard guard(*this);
  return Status;
}

int32_t CDialerProfile::GetConnectionState() {
  Guard guard(*this);
  return m_connectionState;
}

bool CDialerProfile::IsDialledByEngine() {
  Guard guard(*this);
  return m_dialledByEngine;
}

bool CDialerProfile::IsHungUp() {
  Guard guard(*this);
  return m_hungUp;
}

bool CDialerProfile::IsIdleTimerRunning() {
  Guard guard(*this);
  return m_idleTimerRunning;
}

void CDialerProfile::MarkRemoved() {
  Guard guard(*this);
  m_removed = true;
}

void CDialerProfile::SetState(int32_t state) {
  Guard guard(*this);
  m_connectionState = state;
}

void CDialerProfile::SetStatus(const char* format, ...) {
  char text[kMaxStatus + 1];
  va_list args;
  va_start(args, format);
  // Truncates to kMaxStatus characters plus the terminator.
  vsnprintf(text, sizeof text, format, args);
  va_end(args);
  std::string name;
  int32_t state;
  {
    Guard guard(*this);
    // An unchanged status returns here without an event, so repeated checks of the same state stay
    // silent.
    if (Status == text) return;
    Status = text;
    name = Name;
    // The state is captured together with the text, so a SetState made just before this call is
    // the one announced.
    state = m_connectionState;
  }
  // Announced after the lock is released: the consoles' lock comes next.
  if (CEngineLink* link = CEngineLink::Get()) link->SendEvent(63, name, std::to_string(static_cast<uint32_t>(state)), text);
}

bool CDialerProfile::Dial() {
  CDialer* dialer = m_dialer;
  // No dialer, or another dial in progress, returns false before any state changes; every later
  // path returns true, connected or not, after EndDial.
  if (!dialer || !dialer->TryBeginDial(this)) return false;
  Settings settings = GetSettings();
  // An empty domain is passed as "*".
  DialUpService::DialParams params{settings.profileName, settings.username, settings.password,
                                   settings.domain.empty() ? "*" : settings.domain};
  // The settings copy of the password is zeroed at once; params holds the other copy until the end
  // of Dial.
  std::fill(settings.password.begin(), settings.password.end(), '\0');
  SetStatus("Dialling %s", settings.profileName.c_str());
  bool connected = false;
  // Retries of zero or less makes no attempt; a dialer that is stopping ends the loop before the
  // next attempt.
  for (int32_t attempt = 0; attempt < settings.retries && !dialer->IsStopping(); ++attempt) {
    // Taken fresh for each attempt; a missing service ends the loop.
    const std::shared_ptr<DialUpService> ras = dialer->Ras();
    if (!ras) break;
    auto event = std::make_shared<platform::Event>(true, false);
    {
      Guard guard(*this);
      // While m_dialling is set, IsConnected returns false at once, so no thread reads the state
      // of a half-made link.
      m_dialling = true;
      m_connectionHandle = 0;
    }
    const std::optional<DialUpService::Notify> notify = dialer->BeginAttempt(this, event);
    DialUpService::Handle handle = 0;
    const uint32_t error = ras->Dial(params, notify ? &*notify : nullptr, handle);
    {
      Guard guard(*this);
      // Stored so that HangUp, here or from another thread, can end this attempt's connection.
      m_connectionHandle = handle;
    }
    // Without progress messages nothing else ends the wait: a synchronous
    // dial has already ended, and a dial that never started reports here.
    if (!notify || error != DialUpService::kSuccess) {
      if (error != DialUpService::kSuccess) {
        SetState(kFailed);
        SetStatus("%s", DialUpService::GetErrorString(error).c_str());
      }
      event->Set();
    }
    // Returns once the event is set by the progress notifications or above, or after kDialWaitMs
    // (90 s) at most.
    event->Wait(kDialWaitMs);
    dialer->EndAttempt();
    {
      Guard guard(*this);
      m_dialling = false;
    }
    // Checked now and again after the pause, since the link may finish coming up during it; an
    // attempt still down is hung up before the next one.
    if (IsConnected()) {
      connected = true;
      break;
    }
    dialer->Pause(kRetryPauseMs);
    if (IsConnected()) {
      connected = true;
      break;
    }
    HangUp();
  }
  std::fill(params.password.begin(), params.password.end(), '\0');
  bool removed;
  {
    Guard guard(*this);
    // Only a link the engine brought up is the engine's to hang up.
    if (connected) m_dialledByEngine = true;
    // A profile removed during the dial is hung up at once; setting m_dialledByEngine first is
    // what lets HangUpIfDialled act.
    removed = m_removed;
  }
  if (connected && removed) HangUpIfDialled();
  dialer->EndDial();
  return true;
}

bool CDialerProfile::IsConnected() {
  std::string entry;
  {
    Guard guard(*this);
    // Returns without touching the state or status while an attempt runs.
    if (m_dialling) return false;
    entry = ProfileName;
  }
  const std::shared_ptr<DialUpService> ras = m_dialer ? m_dialer->Ras() : nullptr;
  const auto connection = ras ? ras->FindConnection(entry) : std::nullopt;
  // No service and no connection for the entry both read as off-line.
  if (!connection) {
    SetState(kOffLine);
    SetStatus("Off-Line");
    return false;
  }
  {
    Guard guard(*this);
    m_connectionHandle = connection->handle;
  }
  DialUpService::ConnectStatus status;
  const uint32_t error = ras->GetConnectStatus(connection->handle, status);
  if (error != DialUpService::kSuccess) {
    SetState(kFailed);
    SetStatus("%s", DialUpService::GetErrorString(error).c_str());
    return false;
  }
  // A connection still coming up reads as off-line but keeps the previous status text.
  if (status.state != DialUpService::kConnected) {
    SetState(kOffLine);
    return false;
  }
  if (status.error != 0) {
    SetState(kFailed);
    SetStatus("%s", DialUpService::GetErrorString(status.error).c_str());
    return false;
  }
  SetState(kOnLine);
  SetStatus("On line to %s", entry.c_str());
  return true;
}

void CDialerProfile::EndConnection(uint64_t handle) {
  const std::shared_ptr<DialUpService> ras = m_dialer ? m_dialer->Ras() : nullptr;
  // A zero handle means no connection was recorded, so nothing is asked of the service.
  if (!ras || handle == 0) return;
  const uint32_t error = ras->HangUp(handle);
  if (error != DialUpService::kSuccess) {
    SetStatus("%s", DialUpService::GetErrorString(error).c_str());
    return;
  }
  DialUpService::ConnectStatus status;
  // Polls every kHangUpPollMs until the service no longer knows the handle, for at most
  // kHangUpWaitMs: 3000 / 100 gives 30 polls, after which it returns whether or not the link has
  // gone.
  for (uint32_t waited = 0; waited < kHangUpWaitMs; waited += kHangUpPollMs) {
    if (ras->GetConnectStatus(handle, status) == DialUpService::kErrorInvalidHandle) return;
    platform::Sleep(kHangUpPollMs);
  }
}

void CDialerProfile::HangUp() {
  const std::string entry = GetSettings().profileName;
  SetStatus("Disconnecting from %s", entry.c_str());
  // Two rounds, each reading the handle as it stands then; Dial and IsConnected are what set
  // m_connectionHandle.
  for (int round = 0; round < 2; ++round) {
    uint64_t handle;
    {
      Guard guard(*this);
      handle = m_connectionHandle;
    }
    EndConnection(handle);
  }
  {
    Guard guard(*this);
    m_connectionState = kOffLine;
    m_hungUp = true;
  }
  SetStatus("Disconnected from %s", entry.c_str());
}

void CDialerProfile::HangUpIfDialled() {
  if (!IsDialledByEngine()) return;
  const std::string entry = GetSettings().profileName;
  SetStatus("Disconnecting from %s", entry.c_str());
  for (int round = 0; round < 2; ++round) {
    // The connection is looked up by entry name through the dialer rather than taken from the
    // stored handle, and the stored handle is cleared after each end.
    if (const auto connection = m_dialer ? m_dialer->FindConnection(entry) : std::nullopt) {
      EndConnection(connection->handle);
      Guard guard(*this);
      m_connectionHandle = 0;
    }
  }
  {
    Guard guard(*this);
    m_connectionState = kOffLine;
    m_hungUp = true;
    // Cleared, so a further call does nothing until Dial brings a link up again.
    m_dialledByEngine = false;
  }
  SetStatus("Disconnected from %s", entry.c_str());
}

bool CDialerProfile::IsLinkBusy(uint64_t handle) {
  const std::shared_ptr<DialUpService> ras = m_dialer ? m_dialer->Ras() : nullptr;
  std::string address;
  // With the link's local address known, the link is busy only when the engine has that address in
  // use.
  if (ras && ras->GetProjection(handle, address) == DialUpService::kSuccess) {
    CEngineLink* link = CEngineLink::Get();
    return link && link->IsLocalAddressInUse(address);
  }
  // Without the link's address nothing tells its sessions apart.
  return AnyServiceConfigured();
}

void CDialerProfile::CheckIdle() {
  const Settings settings = GetSettings();
  bool idle = false;
  // Idle only when connected, AutoDisconnect is nonzero and no session uses the link; any other
  // result stops the timer.
  if (IsConnected()) {
    uint64_t handle;
    {
      Guard guard(*this);
      handle = m_connectionHandle;
    }
    idle = settings.autoDisconnect != 0 && !IsLinkBusy(handle);
  }
  bool hangUp = false;
  {
    Guard guard(*this);
    if (!idle) {
      m_idleTimerRunning = false;
    } else if (!m_idleTimerRunning) {
      // The first idle check starts the timer, a negative DisconnectAfter counting as zero; with
      // 180, an idle check at 0 s sets the deadline at 180 s, a check at 181 s hangs up, and a
      // non-idle check in between starts the count again.
      m_idleDeadline = platform::Now() + std::chrono::seconds(std::max<int32_t>(settings.disconnectAfter, 0));
      m_idleTimerRunning = true;
    } else if (platform::Now() > m_idleDeadline) {
      m_idleTimerRunning = false;
      hangUp = true;
    }
  }
  // Done outside the lock, and only a link the engine dialled is hung up.
  if (hangUp) HangUpIfDialled();
}
