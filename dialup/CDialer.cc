/*
 * Implements the dialer: its thread, its profile map and the one dial allowed at a time. Session
 * threads call EnsureConnected, which works on a snapshot of the profiles, waits for any dial in
 * progress and then dials a chosen profile. The dial state, the current attempt's event and its
 * cookie sit under m_dialMutex, and waiters are woken through m_dialEnded. Console requests wait
 * by ticket in m_controlRequests until the dialer thread takes them. Hang-ups, which take seconds,
 * always run on copied shared pointers outside the map's lock.
 */
#include "dialup/CDialer.h"

#include <algorithm>
#include <set>

#include "access/SectionValues.h"
#include "engine/store/SettingsStore.h"
#include "framework/CPVDataObject.h"
#include "framework/CTwoEndTCPSession.h"
#include "net/X1SocketException.h"
#include "platform/CArchive.h"
#include "platform/DebugOutput.h"
#include "platform/EventRecord.h"

namespace {

using platform::DialUpService;

// Thrown by EnsureConnected when no auto-connect profile allows the session.
constexpr const char* kNoAccessText =
    "You do not have any access to any active dialers. Contact your system administrator";
// Thrown when the chosen profile is still not connected after the dial, or after the wait for
// another dial.
constexpr const char* kFailedText = "Portava Dialer failed connection";
// Bound on the wait for the dialer thread to end, in both the destructor and Stop.
constexpr auto kThreadEndWait = std::chrono::seconds(30);

// The console's dial: a short-lived thread that dials one profile and ends.
class CDialThread : public platform::Thread {
 public:
  explicit CDialThread(CDialer::ProfilePtr profile) : m_profile(std::move(profile)) {}

 protected:
  // Returning false ends the thread once the dial has returned, so each dial gets a thread of its
  // own.
  bool InitInstance() override {
    try {
      m_profile->Dial();
    } catch (...) {
      // Any exception from the dial is reported here and goes no further than this thread.
      platform::ReportCaughtFailure("CDialThread::InitInstance()", "terminating");
    }
    return false;
  }

 private:
  // A shared reference: the profile outlives the dial even if the configuration drops it from the
  // map meanwhile.
  CDialer::ProfilePtr m_profile;
};

}  // namespace

// Null for an unknown name. Every caller shown here holds the map's Guard around it.
CDialer::ProfilePtr CDialer::ProfileMap::Lookup(const std::string& name) const {
  const auto it = m_items.find(name);
  return it == m_items.end() ? nullptr : it->second;
}

CDialer::CDialer() = default;

CDialer::~CDialer() {
  // The thread uses the members below; it must end before they go.
  if (IsRunning() && platform::GetCurrentThreadId() != ThreadId()) {
    m_stopEvent.Set();
    PostQuit();
    WaitForEnd(kThreadEndWait);
  }
}

// When storing, the pairs are copied under the guard and written after it is released. The count
// written therefore always matches the names and forms that follow.
void CDialer::Serialize(CArchive& archive) {
  if (archive.IsStoring()) {
    std::vector<std::pair<std::string, ProfilePtr>> profiles;
    {
      ProfileMap::Guard guard(m_profiles);
      for (const auto& [name, profile] : m_profiles) profiles.emplace_back(name, profile);
    }
    archive.WriteDword(static_cast<uint32_t>(profiles.size()));
    for (auto& [name, profile] : profiles) {
      archive.WriteText(name);
      profile->Serialize(archive);
    }
    std::vector<std::string> entries = GetPhonebookEntries();
    std::vector<std::string> sites = GetLocalSites();
    archive.TransferTexts(entries);
    archive.TransferTexts(sites);
    return;
  }
  // Profiles of a known name load in place (a dial in progress keeps its
  // profile); new ones join; those not read are hung up and dropped.
  const uint32_t count = archive.ReadDword();
  std::set<std::string> read;
  std::vector<ProfilePtr> removed;
  {
    ProfileMap::Guard guard(m_profiles);
    for (uint32_t i = 0; i < count; ++i) {
      const std::string name = archive.ReadText();
      ProfilePtr profile = m_profiles.Lookup(name);
      const bool known = profile != nullptr;
      if (!known) profile = std::make_shared<CDialerProfile>(this);
      profile->Serialize(archive);
      // The name check comes before SetAt, so a new profile carrying another name is never added.
      // Profiles loaded before it in this archive keep their new state.
      if (profile->GetSettings().name != name) {
        throw CArchiveException(CArchiveException::kBadFormat, "dialer profile filed under another name");
      }
      if (!known) m_profiles.SetAt(name, profile);
      read.insert(name);
    }
    // The unread profiles are collected first and erased afterwards, so the map is not changed
    // while it is being iterated.
    for (const auto& [name, profile] : m_profiles) {
      if (!read.count(name)) removed.push_back(profile);
    }
    for (const ProfilePtr& profile : removed) m_profiles.RemoveKey(profile->GetSettings().name);
  }
  // Hung up outside the map's lock: it takes seconds.
  for (const ProfilePtr& profile : removed) RemoveProfile(profile);
  std::vector<std::string> entries, sites;
  archive.TransferTexts(entries);
  archive.TransferTexts(sites);
  {
    std::lock_guard lock(m_listMutex);
    m_phonebookEntries = std::move(entries);
  }
  // The phonebook is replaced directly under m_listMutex; the sites go through their setter, which
  // takes the same mutex.
  SetLocalSites(std::move(sites));
}

bool CDialer::Start() { return CreateThread(); }

bool CDialer::InitInstance() {
  // The service is loaded with the settings current at this moment, which is why a settings change
  // waits for the next Start.
  std::shared_ptr<DialUpService> ras = DialUpService::Load(GetServiceSettings());
  if (!ras) {
    // Without the daemon there is nothing to dial with; sessions go ahead.
    platform::OutputDebugString("CDialer: no dial-up service - dialling is off\n");
    return false;
  }
  {
    std::lock_guard lock(m_rasMutex);
    m_ras = std::move(ras);
  }
  // The timer starts before the first phonebook read; OnTimer reads the phonebook again on its
  // first tick.
  m_timer = SetTimer(kTimerPeriodMs);
  ReadPhonebook();
  return true;
}

int CDialer::ExitInstance() {
  if (m_timer != 0) KillTimer(m_timer);
  m_timer = 0;
  return 0;
}

void CDialer::OnThreadMessage(const platform::Message& message) {
  try {
    switch (message.code) {
      case platform::kTimerMessage:
        // Only this thread's own timer id counts; m_timer is 0 before InitInstance and after
        // ExitInstance.
        if (m_timer != 0 && message.wParam == m_timer) OnTimer();
        break;
      case kControlProfileMessage: {
        // The request is moved out and erased under the lock, so each ticket runs at most once. An
        // unknown ticket only breaks out of the switch.
        std::pair<uint32_t, ProfilePtr> request;
        {
          std::lock_guard lock(m_controlMutex);
          const auto it = m_controlRequests.find(message.lParam);
          if (it == m_controlRequests.end()) break;
          request = std::move(it->second);
          m_controlRequests.erase(it);
        }
        ControlProfile(request.first, request.second);
        break;
      }
      case kDialEventMessage:
        // The cookie is in wParam. lParam packs the state in its low 32 bits and the error in its
        // high 32 bits, so (7 << 32) | 5 gives state 5 and error 7.
        OnDialEvent(message.wParam, static_cast<uint32_t>(message.lParam), static_cast<uint32_t>(message.lParam >> 32));
        break;
      default:
        break;
    }
  } catch (...) {
    // Exceptions are reported and swallowed so that the message loop keeps running.
    platform::ReportCaughtFailure("CDialer::OnThreadMessage()", "ignoring");
  }
}

void CDialer::ReadPhonebook() {
  const std::shared_ptr<DialUpService> ras = Ras();
  if (!ras) return;
  // The service is queried without m_listMutex; the lock covers only the swap of the list.
  std::vector<std::string> entries = ras->EnumEntries();
  std::lock_guard lock(m_listMutex);
  m_phonebookEntries = std::move(entries);
}

void CDialer::OnTimer() {
  if (IsStopping()) return;
  // m_tickCount starts at 0 and is post-incremented, so ticks 0, 150, 300 and so on read the
  // phonebook. At 2000 ms per tick that is every 300 s.
  if (m_tickCount++ % kPhonebookTicks == 0) ReadPhonebook();
  if (IsDialling()) return;
  // The profiles are checked outside the map's lock: a check may hang up,
  // which takes seconds.
  for (const ProfilePtr& profile : Snapshot()) profile->CheckIdle();
}

void CDialer::ControlProfile(uint32_t action, ProfilePtr profile) {
  if (!profile) return;
  if (action == kHangUpAction) {
    // Finds the connection's handle, also for a link made outside the engine.
    profile->IsConnected();
    profile->HangUp();
  } else if (action == kDialAction) {
    // The dial runs on its own thread so that this thread stays free for the kDialEventMessage
    // progress that BeginAttempt directs here.
    platform::Thread::Start(std::make_unique<CDialThread>(std::move(profile)));
  }
}

bool CDialer::RequestControl(uint32_t action, const std::string& profileName) {
  if (IsDialling()) return false;
  ProfilePtr profile;
  {
    ProfileMap::Guard guard(m_profiles);
    profile = m_profiles.Lookup(profileName);
  }
  if (!profile) return false;
  uint64_t ticket;
  {
    std::lock_guard lock(m_controlMutex);
    // Tickets start at 1. Only the integer ticket travels in the message; the profile waits in the
    // map.
    ticket = ++m_controlTicket;
    m_controlRequests[ticket] = {action, std::move(profile)};
  }
  if (PostThreadMessage(kControlProfileMessage, action, ticket)) return true;
  std::lock_guard lock(m_controlMutex);
  // A request whose message could not be posted is dropped, so it never waits for a message that
  // will not come.
  m_controlRequests.erase(ticket);
  return false;
}

// The snapshot holds shared pointers, so its profiles stay alive while callers dial or hang up
// without the map's lock.
std::vector<CDialer::ProfilePtr> CDialer::Snapshot() {
  std::vector<ProfilePtr> profiles;
  ProfileMap::Guard guard(m_profiles);
  for (const auto& [name, profile] : m_profiles) profiles.push_back(profile);
  return profiles;
}

void CDialer::EnsureConnected(CSession& session) {
  if (!IsRasAvailable()) return;
  std::string host;
  const auto* relay = dynamic_cast<const CTwoEndTCPSession*>(&session);
  // A session that relays through a proxy needs the link to the proxy server; every other session
  // uses the text of activity value 2.
  if (relay && relay->m_connectMethod != CTwoEndTCPSession::kConnectDirect) {
    host = relay->m_proxyServer;
  } else {
    CPVDataObject value;
    session.GetActivityValue(2, value);
    host = value.m_text;
  }
  for (const std::string& site : GetLocalSites()) {
    // An empty site would make every host local and switch dialling off.
    if (!site.empty() && host.find(site) != std::string::npos) return;
  }
  const std::vector<ProfilePtr> profiles = Snapshot();
  if (std::none_of(profiles.begin(), profiles.end(), [](const ProfilePtr& p) { return p->GetSettings().autoConnect; })) {
    return;
  }
  // A dial already under way may bring up the very link this session needs.
  const CDialerProfile* awaited = WaitForDialInProgress();
  for (const ProfilePtr& profile : profiles) {
    // Any connected profile the session may use is enough, even one without autoConnect.
    if (profile->IsConnected() && profile->AccessRight.IsAllowed(session, false)) return;
  }
  ProfilePtr chosen;
  // std::map keeps its names in order, so the chosen profile is the first allowed auto-connect
  // profile by name.
  for (const ProfilePtr& profile : profiles) {
    if (profile->GetSettings().autoConnect && profile->AccessRight.IsAllowed(session, false)) {
      chosen = profile;
      break;
    }
  }
  if (!chosen) throw X1SocketException(0, kNoAccessText);
  // A profile whose dial just failed is not dialled again for each session
  // that waited for it; a dial that another session started meanwhile is
  // waited for instead.
  if (chosen.get() != awaited && !chosen->Dial()) WaitForDialInProgress();
  if (!chosen->IsConnected()) throw X1SocketException(0, kFailedText);
}

std::optional<DialUpService::Connection> CDialer::FindConnection(const std::string& entryName) {
  const std::shared_ptr<DialUpService> ras = Ras();
  if (!ras) return std::nullopt;
  return ras->FindConnection(entryName);
}

std::shared_ptr<DialUpService> CDialer::Ras() {
  // A copy is returned, so callers keep the service alive even if Stop resets m_ras meanwhile.
  std::lock_guard lock(m_rasMutex);
  return m_ras;
}

bool CDialer::IsDialling() {
  std::lock_guard lock(m_dialMutex);
  return m_dialling;
}

bool CDialer::TryBeginDial(CDialerProfile* profile) {
  std::lock_guard lock(m_dialMutex);
  // The test and the mark happen under one lock, so two threads can never both begin a dial. No
  // dial begins once a stop is set.
  if (m_dialling || IsStopping()) return false;
  m_dialling = true;
  m_diallingProfile = profile;
  return true;
}

void CDialer::EndDial() {
  {
    std::lock_guard lock(m_dialMutex);
    m_dialling = false;
    m_diallingProfile = nullptr;
  }
  // Waiters are notified after the lock is released; they then re-check m_dialling themselves.
  m_dialEnded.notify_all();
}

CDialerProfile* CDialer::WaitForDialInProgress() {
  std::unique_lock lock(m_dialMutex);
  if (!m_dialling) return nullptr;
  // The returned pointer is only compared with the chosen profile in EnsureConnected. The wait
  // lasts at most kDialInProgressWaitMs and also ends on a stop.
  CDialerProfile* profile = m_diallingProfile;
  m_dialEnded.wait_for(lock, std::chrono::milliseconds(kDialInProgressWaitMs),
                       [&] { return !m_dialling || IsStopping(); });
  return profile;
}

std::optional<DialUpService::Notify> CDialer::BeginAttempt(CDialerProfile* profile,
                                                           std::shared_ptr<platform::Event> event) {
  std::lock_guard lock(m_dialMutex);
  m_diallingProfile = profile;
  m_dialEvent = std::move(event);
  // Each attempt gets a new cookie, so late progress from an earlier attempt fails the cookie test
  // in OnDialEvent.
  ++m_dialCookie;
  // Progress reaches the dialer thread; without it the dial runs
  // synchronously on the caller's thread.
  m_notifyOn = IsRunning();
  if (!m_notifyOn) return std::nullopt;
  return DialUpService::Notify{ThreadId(), kDialEventMessage, m_dialCookie};
}

void CDialer::EndAttempt() {
  std::lock_guard lock(m_dialMutex);
  m_dialEvent.reset();
  // With m_notifyOn cleared, OnDialEvent ignores any progress still queued for this attempt.
  m_notifyOn = false;
}

// True when the full time passed; false as soon as the stop event is set.
bool CDialer::Pause(uint32_t ms) { return m_stopEvent.Wait(ms) == platform::kWaitTimeout; }

void CDialer::OnDialEvent(uint64_t cookie, uint32_t state, uint32_t error) {
  // Held throughout: the profile being dialled lives while the dial runs,
  // and the dial cannot end its attempt while this lock is held.
  std::lock_guard lock(m_dialMutex);
  if (!m_notifyOn || cookie != m_dialCookie || !m_diallingProfile) return;
  CDialerProfile& profile = *m_diallingProfile;
  const std::string entry = profile.GetSettings().profileName;
  // An error fails the profile and sets the attempt's event, so the dial waiting on it does not
  // wait until its timeout.
  if (error != 0) {
    profile.SetState(CDialerProfile::kFailed);
    profile.SetStatus("%s", DialUpService::GetErrorString(error).c_str());
    if (m_dialEvent) m_dialEvent->Set();
    return;
  }
  switch (state) {
    case DialUpService::kOpenPort: profile.SetStatus("Opening Port"); break;
    case DialUpService::kPortOpened: profile.SetStatus("Port Opened"); break;
    case DialUpService::kConnectDevice: {
      if (profile.GetConnectionState() == CDialerProfile::kOnLine) break;
      // The daemon drives a serial line, so the device is a modem.
      profile.SetStatus("Connecting to %s", entry.c_str());
      break;
    }
    case DialUpService::kDeviceConnected: profile.SetStatus("Connected"); break;
    case DialUpService::kAllDevicesConnected: profile.SetStatus("All devices connected"); break;
    case DialUpService::kAuthenticate: profile.SetStatus("Verifying username and password"); break;
    case 7: profile.SetStatus("Retry Authentication"); break;
    case 9: profile.SetStatus("Change Password"); break;
    case 10: profile.SetStatus("Registering your computer on the network"); break;
    case 11: profile.SetStatus("Calculating Link Speed"); break;
    case 13: profile.SetStatus("Re-authenticating"); break;
    // Reaching the connected state puts the profile on line and wakes the attempt.
    case DialUpService::kConnected:
      profile.SetState(CDialerProfile::kOnLine);
      profile.SetStatus("On line to %s", entry.c_str());
      if (m_dialEvent) m_dialEvent->Set();
      break;
    case DialUpService::kDisconnected:
      profile.SetStatus("Disconnected");
      if (m_dialEvent) m_dialEvent->Set();
      break;
    default:
      break;
  }
}

void CDialer::Stop() {
  // The stop is set first, so TryBeginDial refuses new dials and the waits in
  // WaitForDialInProgress end.
  m_stopEvent.Set();
  {
    std::unique_lock lock(m_dialMutex);
    if (m_dialEvent) m_dialEvent->Set();
    // A dial in progress sees the stop, hangs up what it started and ends.
    m_dialEnded.wait_for(lock, std::chrono::milliseconds(kStopDialWaitMs), [&] { return !m_dialling; });
  }
  m_dialEnded.notify_all();
  std::vector<ProfilePtr> profiles = Snapshot();
  {
    ProfileMap::Guard guard(m_profiles);
    m_profiles.RemoveAll();
  }
  // Availability is read once, before the service is reset, and hang-ups happen only while it
  // exists.
  const bool available = IsRasAvailable();
  for (const ProfilePtr& profile : profiles) {
    profile->MarkRemoved();
    if (available) profile->HangUpIfDialled();
  }
  profiles.clear();
  {
    std::lock_guard lock(m_rasMutex);
    // The service is dropped only after the hang-ups have used it.
    m_ras.reset();
  }
  // The dialer thread cannot wait for itself to end, so the wait is skipped there.
  if (IsRunning() && platform::GetCurrentThreadId() != ThreadId()) {
    PostQuit();
    WaitForEnd(kThreadEndWait);
  }
}

void CDialer::AddProfile(ProfilePtr profile) {
  if (!profile) return;
  profile->SetDialer(this);
  const std::string name = profile->GetSettings().name;
  ProfilePtr replaced;
  {
    ProfileMap::Guard guard(m_profiles);
    replaced = m_profiles.Lookup(name);
    m_profiles.SetAt(name, std::move(profile));
  }
  // The replaced profile is hung up outside the map's lock, because hanging up takes seconds.
  if (replaced) RemoveProfile(replaced);
}

CDialer::ProfilePtr CDialer::FindProfile(const std::string& name) {
  ProfileMap::Guard guard(m_profiles);
  return m_profiles.Lookup(name);
}

void CDialer::RemoveProfile(const ProfilePtr& profile) {
  profile->MarkRemoved();
  // A profile is marked removed even while no service exists; only the hang-up needs the service.
  if (IsRasAvailable()) profile->HangUpIfDialled();
}

std::vector<std::string> CDialer::GetLocalSites() {
  std::lock_guard lock(m_listMutex);
  return m_localSites;
}

void CDialer::SetLocalSites(std::vector<std::string> sites) {
  std::lock_guard lock(m_listMutex);
  m_localSites = std::move(sites);
}

std::vector<std::string> CDialer::GetPhonebookEntries() {
  std::lock_guard lock(m_listMutex);
  return m_phonebookEntries;
}

DialUpService::Settings CDialer::GetServiceSettings() {
  std::lock_guard lock(m_listMutex);
  return m_serviceSettings;
}

void CDialer::SetServiceSettings(const DialUpService::Settings& settings) {
  std::lock_guard lock(m_listMutex);
  m_serviceSettings = settings;
}

void CDialer::SaveToRegistry(const std::string& key) {
  const std::string profilesKey = key + "\\Profiles";
  {
    ProfileMap::Guard guard(m_profiles);
    // The tree is deleted and rebuilt, so profiles that were dropped leave no subkeys behind.
    DeleteSectionTree(profilesKey);
    OpenSection(profilesKey);
    for (const auto& [name, profile] : m_profiles) profile->SaveToRegistry(profilesKey + "\\" + name);
  }
  const std::string sitesKey = key + "\\LocalSites";
  DeleteSectionTree(sitesKey);
  OpenSection(sitesKey);
  for (const std::string& site : GetLocalSites()) {
    // Empty sites are not written, matching EnsureConnected, which ignores them.
    if (!site.empty()) WriteNumber(sitesKey, site, 0);
  }
  const DialUpService::Settings settings = GetServiceSettings();
  WriteText(key, kCommandSetting, settings.command);
  WriteText(key, kPeersSetting, settings.peersDirectory);
  WriteText(key, kRunSetting, settings.runDirectory);
}

void CDialer::LoadFromRegistry(const std::string& key) {
  const DialUpService::Settings defaults;
  // Settings that are not stored fall back to the service's defaults.
  SetServiceSettings({ReadText(key, kCommandSetting, defaults.command),
                      ReadText(key, kPeersSetting, defaults.peersDirectory),
                      ReadText(key, kRunSetting, defaults.runDirectory)});
  const std::string profilesKey = key + "\\Profiles";
  std::set<std::string> stored;
  std::vector<ProfilePtr> removed;
  {
    ProfileMap::Guard guard(m_profiles);
    for (const std::string& subkey : EnumSubsections(profilesKey)) {
      ProfilePtr profile = m_profiles.Lookup(subkey);
      if (profile) {
        profile->LoadFromRegistry(profilesKey + "\\" + subkey);
      } else {
        profile = std::make_shared<CDialerProfile>(this);
        profile->LoadFromRegistry(profilesKey + "\\" + subkey);
      }
      // The map's key is the profile's name, which the subkey carries.
      const std::string name = profile->GetSettings().name;
      // A subkey holding a profile of another name, say "A" holding "B", is re-filed: the entry
      // "A" is erased, and a different profile already under "B" is queued for removal.
      if (name != subkey) m_profiles.RemoveKey(subkey);
      if (const ProfilePtr other = m_profiles.Lookup(name); other && other != profile) removed.push_back(other);
      m_profiles.SetAt(name, profile);
      stored.insert(name);
    }
    for (const auto& [name, profile] : m_profiles) {
      if (!stored.count(name)) removed.push_back(profile);
    }
    for (const ProfilePtr& profile : removed) {
      const std::string name = profile->GetSettings().name;
      // A profile is erased only if its name still maps to it, so a profile that has just taken
      // over that name stays in the map.
      if (m_profiles.Lookup(name) == profile) m_profiles.RemoveKey(name);
    }
  }
  // Hung up outside the map's lock: it takes seconds.
  for (const ProfilePtr& profile : removed) RemoveProfile(profile);
  // The local sites are the value names under key\LocalSites, matching what SaveToRegistry writes.
  SetLocalSites(SectionValueNames(key + "\\LocalSites"));
}
