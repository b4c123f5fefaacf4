/*
 * Runs one console connection on its own thread. InitInstance attaches the socket, does the
 * encrypted handshake against the user database and checks the login. Each read notification then
 * reaches OnRead, which sends what is queued, reads one command, checks it with IsPermitted, runs
 * it with Execute and replies before and after. Other threads reach the console only through
 * QueueMessage, which appends to m_outgoing under its guard and posts a thread message. So every
 * socket write happens here, through SendQueued, which encodes the current state of what an event
 * names under that container's lock.
 */
#include "remote/CRemoteControlSession.h"

#include <openssl/crypto.h>

#include <array>
#include <charconv>
#include <stdexcept>
#include <vector>

#include "access/CGroup.h"
#include "access/CGroupMemberDatabase.h"
#include "access/CLocationArray.h"
#include "access/CMachineMap.h"
#include "access/CRight.h"
#include "access/CUser.h"
#include "framework/CEngineLink.h"
#include "framework/CService.h"
#include "framework/CServiceManager.h"
#include "net/X1LinkHandshake.h"
#include "platform/CArchive.h"
#include "remote/CArchiveFrame.h"
#include "remote/CConsoleList.h"
#include "remote/CRemoteControlLink.h"
#include "remote/RemoteCommands.h"

using namespace remote;

namespace {

// A command that cannot be carried out; answered with reply 4.
class CommandFailed : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

using Link = CRemoteControlLink;

// Every command needs the engine; without one, the CommandFailed reaches OnRead's handler for
// std::exception and the console gets the failure reply.
Link& TheLink() {
  Link* link = Link::Get();
  if (!link) throw CommandFailed("no engine");
  return *link;
}

// Handshake callback: returns the stored password and whether the account is enabled. It returns
// nothing when no engine is installed or no user has that name (the false argument looks up users;
// IsPermitted passes true to find groups).
std::optional<X1LinkAccount> LookUpAccount(const std::string& name) {
  Link* link = Link::Get();
  if (!link) return std::nullopt;
  CGroupMemberDatabase& database = link->UserDatabase();
  CGroupMemberDatabase::Guard guard(database);
  const auto* user = static_cast<const CUser*>(database.FindMember(name, false));
  if (!user) return std::nullopt;
  return X1LinkAccount{user->Password, user->AccountEnabled != 0};
}

// Compares two passwords without an early exit.
bool SamePassword(const std::string& a, const std::string& b) {
  // Texts of different lengths return false at once. Two empty texts match without any call.
  if (a.size() != b.size()) return false;
  return a.empty() || CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// Unlike the console list's parser, this gives 0 for any text that is not wholly a number, so both
// "7x" and "" become 0.
uint32_t ParseNumber(const std::string& text) {
  uint32_t number = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
  return error == std::errc() && end == text.data() + text.size() ? number : 0;
}

// A refused name throws, so the command stops before anything in the engine is added or replaced.
void RequireSafeName(const std::string& name) {
  if (!IsSafeName(name)) throw CommandFailed("name not allowed");
}

// The commands that change shared configuration: after one runs, every registered console is sent
// the same code and texts.
bool IsBroadcastAfterExecute(uint16_t code) {
  switch (code) {
    case kAddUser: case kDeleteUser: case kModifyUser: case kAddGroup: case kDeleteGroup: case kModifyGroup:
    case kAddService: case kDeleteService: case kModifyService: case kUploadPolicies: case kModifyPolicies:
    case kAddLocation: case kDeleteLocation: case kModifyLocation: case kPromoteLocation: case kDemoteLocation:
    case kUploadDialer: case kModifyDialer: case kUpdateCache:
      return true;
    default:
      return false;
  }
}

}  // namespace

CRemoteControlSession::CRemoteControlSession(uint32_t acceptedHandle) : CTCPSession(acceptedHandle) {
  // This description stands until AfterExecute names the session's first command.
  m_description = "Portava Remote Control Login";
}

CRemoteControlSession::~CRemoteControlSession() {
  // Normally done by the end-of-session hook; a session whose thread never
  // ran must not stay where events would reach it.
  if (Link* link = Link::Get()) link->Consoles().Unregister(*this);
  // The queue owns its messages through raw pointers, so whatever is left is deleted before the
  // list is emptied.
  decltype(m_outgoing)::Guard guard(m_outgoing);
  for (CPVRCPMessage* message : m_outgoing) delete message;
  m_outgoing.RemoveAll();
}

bool CRemoteControlSession::InitInstance() {
  try {
    const uint32_t handle = m_acceptedHandle;
    // The handle leaves m_acceptedHandle before m_client takes it, so from here on only m_client
    // holds it.
    m_acceptedHandle = X1Socket::kInvalidSocket;
    m_client.Attach(handle);
    // Every write to a console has a deadline, so that one that stops reading
    // ends its own session instead of holding this thread for ever.
    m_client.SetIOMode(X1Socket::kOverlappedMode);
    // Known before the login, so that a failed login's lines name the peer.
    m_clientAddress = m_client.GetPeerAddress();
    m_clientPort = m_client.GetPeerPort();
    m_localAddress = m_client.GetLocalAddress();
    // The link kind is set before the handshake. The handshake checks the peer's account through
    // LookUpAccount, and an X1SocketException from it lands in the handler below, which closes the
    // socket and ends the session.
    m_client.SetEncryption(X1LinkHandshake::kRemoteControlLink, 0, "", "");
    m_client.ServerHandshake(&LookUpAccount);
    m_loginName = m_client.GetLinkUserName();
    CEngineLink* engine = CEngineLink::Get();
    // The session is registered before TakeLogin, which passes this session to the engine's
    // SetSessionUser.
    if (engine) engine->RegisterSession(*this);
    TakeLogin();
    if (engine) engine->SendEvent(kSessionStarted, m_clientAddress, std::to_string(m_sessionNumber.load()), m_description);
    AuditLog(CUser::kAuditCreated, "%s", "");
    ServiceLog(CService::kLogSessionCreated, "%s", "");
    // Read and close: no command is driven by the connection being writable.
    m_client.SetEventMask(X1Socket::kSessionMask);
    m_client.EnableNotifications();
    // Checked last, once the machine, the session user and the notifications are in place: it
    // either queues the login reply or ends the session.
    CheckLogin();
    return true;
  } catch (const X1SocketException& e) {
    ServiceLog(CService::kLogErrors, "Caught socket exception in CRemoteControlSession::InitInstance() %s - terminating",
               e.message.c_str());
    try {
      m_client.Close();
    } catch (const X1SocketException&) {
      // The connection is being given up either way.
    }
    End(kExitFailed);
    return false;
  } catch (...) {
    ServiceLog(CService::kLogErrors, "Caught unknown exception in CRemoteControlSession::InitInstance() - terminating");
    End(kExitFailed);
    return false;
  }
}

// Marks the client's machine, if the machine map has one for the address, as used by this login.
// Then it sets the session's own user and level. Without a CEngineLink the user field is set
// directly.
void CRemoteControlSession::TakeLogin() {
  if (Link* link = Link::Get()) {
    CMachineMap& machines = link->Machines();
    CMachineMap::Guard guard(machines);
    if (CMachine* machine = machines.Lookup(m_clientAddress)) {
      machine->UserName = m_loginName;
      machine->SetSecurityLevel(2);
    }
  }
  // The session's rights are its own login's, whatever the machine says
  // later (another console from the same address logs in as someone else).
  // The machine books the session's traffic by this name from other
  // threads, so it is set under the machine's lock.
  if (CEngineLink* engine = CEngineLink::Get()) {
    engine->SetSessionUser(*this, m_loginName);
  } else {
    m_userName = m_loginName;
  }
  m_securityLevel = 2;
}

// Undoes TakeLogin on the machine. The user becomes the one the locations assign to the address,
// or Guest when they assign none. The level is 0 for Guest and 1 for any other user.
void CRemoteControlSession::RestoreMachine() {
  Link* link = Link::Get();
  if (!link || m_loginName.empty()) return;
  const std::string assumed = link->Locations().UserForAddress(m_clientAddress);
  const std::string user = assumed.empty() ? "Guest" : assumed;
  CMachineMap& machines = link->Machines();
  CMachineMap::Guard guard(machines);
  CMachine* machine = machines.Lookup(m_clientAddress);
  // The machine is left alone when another login or a change of level has taken it since, so a
  // later console's login is not overwritten.
  if (!machine || machine->UserName != m_loginName || machine->SecurityLevel != 2) return;
  machine->UserName = user;
  machine->SetSecurityLevel(user == "Guest" ? 0 : 1);
}

// Needs the engine's access right for this session and a user still in the database. A user
// flagged to change the password gets kChangePassword instead of kLoginComplete, and only the
// sending of kLoginComplete sets m_authenticated.
void CRemoteControlSession::CheckLogin() {
  CEngineLink* engine = CEngineLink::Get();
  const bool allowed = engine && engine->IsAllowed(m_accessRight.get(), *this, 1);
  if (allowed) {
    bool found = false;
    bool mustChange = false;
    if (Link* link = Link::Get()) {
      CGroupMemberDatabase& database = link->UserDatabase();
      CGroupMemberDatabase::Guard guard(database);
      if (const auto* user = static_cast<const CUser*>(database.FindMember(m_loginName, false))) {
        found = true;
        mustChange = user->UserMustChangePassword != 0;
      }
    }
    if (found) {
      QueueMessage(mustChange ? kChangePassword : kLoginComplete, "", "", "");
      AuditLog(CUser::kAuditLoggedIn, "%s", "");
      return;
    }
    ServiceLog(CService::kLogFailedAuthorisation, "%s", "User cannot log in - no such user");
    // Here the access right allowed the login but the user is no longer in the database; the
    // session ends without a message to the console.
    End(5);
    return;
  }
  QueueMessage(kAlert, "Access Denied", "You are not allowed to log in", "");
  // Sent now rather than after a pause: the session ends next.
  SendPending();
  // m_userName holds the login that TakeLogin set.
  ServiceLog(CService::kLogFailedAuthorisation, "User %s cannot log in - Access denied", m_userName.c_str());
  End(5);
}

void CRemoteControlSession::OnThreadMessage(const platform::Message& message) {
  // Only the wake-up QueueMessage posts is handled here; every other thread message goes to the
  // base session.
  if (message.code == kQueueMessage) {
    OnQueueMessage();
    return;
  }
  CTCPSession::OnThreadMessage(message);
}

// May be called from any thread. At kMaxQueued waiting messages the new one is dropped and
// m_queueOverflow is set. The next OnQueueMessage then ends the session, so the console never gets
// a stream with gaps in it.
void CRemoteControlSession::QueueMessage(uint32_t code, const std::string& first, const std::string& second,
                                         const std::string& third) {
  {
    decltype(m_outgoing)::Guard guard(m_outgoing);
    // A wake-up is posted even for a dropped message; that wake-up is what ends the session.
    if (m_outgoing.GetCount() >= kMaxQueued) {
      m_queueOverflow = true;
    } else {
      m_outgoing.AddTail(new CPVRCPMessage(static_cast<uint16_t>(code), first, second, third));
    }
  }
  // A session whose thread has ended cannot be woken; its queue goes with it.
  PostThreadMessage(kQueueMessage);
}

// Sends at most one message per wake-up, to match the one post per QueueMessage. When SendPending
// has already taken the message, the queue is empty here and this returns quietly.
void CRemoteControlSession::OnQueueMessage() {
  // exchange clears the flag as it reads it, so an overflow ends the session only once.
  if (m_queueOverflow.exchange(false)) {
    ServiceLog(CService::kLogErrors, "Console stopped reading: %zu messages waiting - terminating", kMaxQueued);
    End(kExitFailed);
    return;
  }
  std::unique_ptr<CPVRCPMessage> message;
  {
    decltype(m_outgoing)::Guard guard(m_outgoing);
    // Taken under the guard and sent after it is released, so QueueMessage on other threads is not
    // held up by a slow socket write.
    message.reset(m_outgoing.RemoveHead());
  }
  if (!message) return;
  try {
    SendQueued(*message);
  } catch (...) {
    // A message that cannot be sent is dropped; a dead connection is ended
    // by its close notification.
  }
}

// Empties the queue in order, including messages queued while it runs; their posted wake-ups later
// find the queue empty.
void CRemoteControlSession::SendPending() {
  for (;;) {
    std::unique_ptr<CPVRCPMessage> message;
    {
      decltype(m_outgoing)::Guard guard(m_outgoing);
      message.reset(m_outgoing.RemoveHead());
    }
    if (!message) return;
    try {
      SendQueued(*message);
    } catch (...) {
      // As in OnQueueMessage.
    }
  }
}

// Writes one frame unless the socket has already been dropped. Errors are swallowed and logged
// only when logFailure is set: SendObject sets it, while the object frames that follow a message
// do not.
void CRemoteControlSession::SendBytes(const std::string& bytes, bool logFailure) {
  if (m_client.GetHandle() == X1Socket::kInvalidSocket) return;
  try {
    CArchiveFrame::Send(m_client, bytes);
  } catch (const std::exception&) {
    if (logFailure) ServiceLog(CService::kLogErrors, "Caught CException in CRemoteControlSession::SendObject() - ignoring");
  } catch (...) {
    if (logFailure) {
      ServiceLog(CService::kLogErrors, "Caught unknown exception in CRemoteControlSession::SendObject() - ignoring");
    }
  }
  // A frame the link could not write whole closed it (the keystreams would
  // differ from here on); no close notification follows that, so the
  // session ends itself.
  if (m_client.GetHandle() == X1Socket::kInvalidSocket) End(kExitFailed);
}

void CRemoteControlSession::SendObject(CObject& object) {
  // Encodes only the fields. With no engine installed, TheLink throws before anything is written.
  SendBytes(CArchiveFrame::Encode(object, &TheLink().Classes(), false), true);
}

void CRemoteControlSession::SendTaggedObject(CObject& object) {
  // The same, but the archive carries the class tag and a failed write is not logged.
  SendBytes(CArchiveFrame::Encode(object, &TheLink().Classes(), true), false);
}

void CRemoteControlSession::SendReply(uint16_t code, const std::string& first) {
  // A reply is a message with the reply code; its only text is the first one, empty by default.
  CPVRCPMessage reply(code, first, "", "");
  SendObject(reply);
}

std::string CRemoteControlSession::ReceiveFrame() {
  try {
    return CArchiveFrame::Receive(m_client);
  } catch (const X1SocketException&) {
    // The rest of the stream can no longer be told apart into frames.
    m_streamLost = true;
    ServiceLog(CService::kLogErrors, "Caught CException in CRemoteControlSession::ReceiveObject() - ignoring");
    throw;
  }
}

// Swallows every error. When the frame itself is lost, the command message keeps code 0, which
// IsPermitted's switch refuses; m_streamLost then ends the session.
void CRemoteControlSession::ReceiveObject(CObject& object) {
  try {
    const std::string bytes = ReceiveFrame();
    CArchiveFrame::Decode(bytes, object, &TheLink().Classes());
  } catch (const X1SocketException&) {
    // Logged where the frame was lost.
  } catch (const std::exception&) {
    ServiceLog(CService::kLogErrors, "Caught CException in CRemoteControlSession::ReceiveObject() - ignoring");
  } catch (...) {
    ServiceLog(CService::kLogErrors, "Caught unknown exception in CRemoteControlSession::ReceiveObject() - ignoring");
  }
}

// Unlike ReceiveObject, this rethrows socket and archive errors, so an upload that does not read
// stops Execute before anything is replaced.
void CRemoteControlSession::ReceiveInto(CObject& object) {
  const std::string bytes = ReceiveFrame();
  try {
    CArchiveFrame::Decode(bytes, object, &TheLink().Classes());
  } catch (const CArchiveException&) {
    ServiceLog(CService::kLogErrors, "Caught CException in CRemoteControlSession::ReceiveObject() - ignoring");
    throw;
  }
}

void CRemoteControlSession::OnRead(uint32_t /*handle*/) {
  Touch();
  try {
    // A notification with no bytes waiting returns without reading.
    if (m_client.GetHandle() == X1Socket::kInvalidSocket || m_client.Available() <= 0) return;
  } catch (const X1SocketException& e) {
    ServiceLog(CService::kLogErrors, "Caught socket exception in CRemoteControlSession::OnRead() %s - terminating",
               e.message.c_str());
    End(kExitFailed);
    return;
  } catch (...) {
    ServiceLog(CService::kLogErrors, "Caught unknown exception in CRemoteControlSession::OnRead() - terminating");
    End(kExitFailed);
    return;
  }
  // What earlier commands queued reaches the console before this command's
  // replies, so a console can tell where a listing ends.
  SendPending();
  CPVRCPMessage message;
  try {
    ReceiveObject(message);
    const std::string description = DescribeCommand(message);
    if (IsPermitted(message)) {
      // The permitted reply comes before anything Execute writes directly, and the finished reply
      // comes after it. Messages that Execute queues go out on later wake-ups, or in the next
      // command's SendPending, so always after the finished reply.
      SendReply(kReplyPermitted);
      Execute(message);
      SendReply(kReplyFinished);
      // AfterExecute runs after the finished reply, so this console's own copy of a broadcast
      // arrives after that reply too.
      AfterExecute(message);
      AuditLog(CUser::kAuditMessage, "%s", description.c_str());
      ServiceLog(CService::kLogRequest, "%s", description.c_str());
      if (CEngineLink* engine = CEngineLink::Get()) {
        engine->SendEvent(kSessionActivity, m_clientAddress, std::to_string(m_sessionNumber.load()), m_description);
      }
    } else {
      SendReply(kReplyRefused);
      AuditLog(CUser::kAuditFailedAuthorisation, "%s", description.c_str());
      ServiceLog(CService::kLogFailedAuthorisation, "%s", description.c_str());
    }
  } catch (const std::exception&) {
    // Any std::exception gets the failure reply: CommandFailed, archive errors, and socket errors
    // rethrown by ReceiveFrame or ReceiveInto. The session stays up unless the stream was lost.
    SendReply(kReplyFailed, "Internal server error");
    ServiceLog(CService::kLogErrors, "%s", "Internal server error - ignoring");
  } catch (...) {
    ServiceLog(CService::kLogErrors, "Caught unknown exception in CRemoteControlSession::OnRead() - terminating");
    End(kExitFailed);
    return;
  }
  // Checked after the reply, so the console hears of the failure before the session ends.
  if (m_streamLost) {
    ServiceLog(CService::kLogErrors, "%s", "Console frame could not be read - terminating");
    End(kExitFailed);
  }
}

void CRemoteControlSession::OnClose(uint32_t /*handle*/) {
  // Unregistering at once stops events being queued for a console whose connection is gone while
  // the session winds down.
  if (Link* link = Link::Get()) link->Consoles().Unregister(*this);
  End(kExitNormal);
}

// Runs when the session ends. It unregisters, logs a logout only when a login was recorded, frees
// the queued messages and gives the machine back its user and level.
void CRemoteControlSession::OnExit() {
  try {
    if (Link* link = Link::Get()) link->Consoles().Unregister(*this);
    if (!m_loginName.empty()) AuditLog(CUser::kAuditLoggedOut, "%s", "");
    {
      decltype(m_outgoing)::Guard guard(m_outgoing);
      for (CPVRCPMessage* message : m_outgoing) delete message;
      m_outgoing.RemoveAll();
    }
    // The level and user of this login end with it.
    RestoreMachine();
  } catch (...) {
    // The session is ending; nothing is left to report to.
  }
}

std::string CRemoteControlSession::DescribeCommand(const CPVRCPMessage& message) const {
  return remote::DescribeCommand(message.code, message.firstText, message.secondText);
}

// A missing right, such as a number past the last, counts as refused.
bool CRemoteControlSession::HasRight(size_t number) {
  const CRight* right = TheLink().EngineRight(number);
  return right && right->IsAllowed(*this, false);
}

// The shared_ptr is copied under the manager's guard and the service's settings lock, and the
// check runs outside them. So the check holds neither lock, and the right stays alive even if the
// service is replaced meanwhile. An unknown service is refused.
bool CRemoteControlSession::HasServiceRight(const std::string& name, bool edit) {
  CServiceManager& services = TheLink().Services();
  std::shared_ptr<CRight> right;
  {
    CServiceManager::Guard guard(services);
    CService* service = services.FindService(name);
    if (!service) return false;
    std::lock_guard settings(service->SettingsLock());
    right = edit ? service->m_editRight : service->m_startStopRight;
  }
  return right && right->IsAllowed(*this, false);
}

// A disabled or removed account is refused every command, even in the middle of a session. Until
// the session is authenticated, only a password change is considered. The password is copied for
// that case only.
bool CRemoteControlSession::IsPermitted(const CPVRCPMessage& message) {
  Link& link = TheLink();
  std::string password;
  {
    CGroupMemberDatabase& database = link.UserDatabase();
    CGroupMemberDatabase::Guard guard(database);
    const auto* user = static_cast<const CUser*>(database.FindMember(m_loginName, false));
    if (!user || user->AccountEnabled == 0) return false;
    password = user->Password;
  }
  if (!IsAuthenticated() && message.code != kChangePassword) return false;
  const std::string& first = message.firstText;
  switch (message.code) {
    case kCommitConfiguration:
    case kReloadConfiguration:
      // Both change what the engine runs by; they take the policy right.
      return HasRight(Link::kPolicyEdit);
    case kDeleteUser:
      // The built-in accounts cannot be deleted, whatever right the console has.
      return first != "Administrator" && first != "Guest" && HasRight(Link::kUserAdd);
    case kDeleteGroup: {
      if (first == "Administrators" || first == "Users") return false;
      // Only a group: the name of a user would delete the user, past the
      // protection of the built-in accounts.
      CGroupMemberDatabase::Guard guard(link.UserDatabase());
      if (!link.UserDatabase().FindMember(first, true)) return false;
      return HasRight(Link::kUserAdd);
    }
    case kRetrieveUserDatabase: case kUploadUserDatabase: case kAddUser: case kModifyUser: case kAddGroup:
    case kModifyGroup: case kRetrieveLocations: case kUploadLocations: case kAddLocation: case kDeleteLocation:
    case kModifyLocation: case kPromoteLocation: case kDemoteLocation:
      return HasRight(Link::kUserAdd);
    case kRetrieveServices: case kUploadServices: case kAddService:
      return HasRight(Link::kServiceAdd);
    case kDeleteService:
      // The remote control service cannot be deleted through itself.
      return first != CServiceManager::kRemoteControlName && HasRight(Link::kServiceAdd);
    case kModifyService:
      // Modify and start/stop use the service's own edit or start/stop right, not an engine right.
      return HasServiceRight(first, true);
    case kStartStopService:
      return HasServiceRight(first, false);
    case kRetrievePolicies: case kUploadPolicies: case kModifyPolicies:
      return HasRight(Link::kPolicyEdit);
    case kRetrieveDialer: case kUploadDialer: case kModifyDialer: case kDialProfile:
      return HasRight(Link::kDialerEdit);
    case kRetrieveActivity: case kRegisterForEverything: case kRegisterForAlerts: case kRegisterForMessages:
    case kRegisterForActivity: case kRegisterForDialler: case kRetrieveStatistics:
      return HasRight(Link::kActivityMonitor);
    case kTerminateMachine: case kTerminateSession:
      return HasRight(Link::kActivityControl);
    // These codes need nothing beyond an enabled, authenticated account.
    case kAlert: case kSendMessage: case kAttention: case 101: case 102: case 103: case 104: case 110: case 111:
      return true;
    case kChangePassword:
      // Only the logged-in user's own password, and only with the right old password;
      // ChangePassword checks both again under the database guard.
      return first == m_loginName && SamePassword(message.secondText, password);
    case kRetrieveCache: case kUpdateCache: case kPurgeCache: case kRemoveCacheEntry: case kRebuildCacheIndex:
      return HasRight(Link::kCacheManagement);
    case kShutdown:
      return HasRight(Link::kShutdownRight);
    default:
      return false;
  }
}

// Carries out a command that IsPermitted allowed. Commands that carry a body read its frames here,
// right after the permitted reply, through ReceiveInto or ReceiveFrame. Any failure throws to
// OnRead.
void CRemoteControlSession::Execute(const CPVRCPMessage& message) {
  Link& link = TheLink();
  const std::string& first = message.firstText;
  CGroupMemberDatabase& database = link.UserDatabase();
  CLocationArray& locations = link.Locations();
  switch (message.code) {
    case kCommitConfiguration:
      link.SaveConfiguration();
      break;
    case kReloadConfiguration:
      link.ReloadConfiguration();
      break;
    case kRetrieveUserDatabase: {
      CGroupMemberDatabase::Guard guard(database);
      for (auto& [name, object] : database) {
        // Only names are queued. SendQueued fetches and encodes each account when it is sent, and
        // only to a console with the user right.
        QueueMessage(dynamic_cast<CGroup*>(object) ? kAddGroup : kAddUser, name, "", "");
      }
      break;
    }
    case kUploadUserDatabase: {
      CGroupMemberDatabase received;
      ReceiveInto(received);
      {
        CGroupMemberDatabase::Guard guard(received);
        // Every name is checked before the live database is touched, so one bad name leaves the
        // database unchanged.
        for (auto& [name, object] : received) RequireSafeName(name);
      }
      CGroupMemberDatabase::Guard guard(database);
      database.ReplaceWith(received);
      // Whatever arrived, the built-in accounts stay.
      database.EnsureDefaults();
      for (auto& [name, object] : database) {
        // Audit files are opened for every user in the database as it now stands.
        if (auto* user = dynamic_cast<CUser*>(object)) user->OpenAuditFile();
      }
      break;
    }
    case kAddUser:
    case kModifyUser: {
      auto user = std::make_unique<CUser>();
      ReceiveInto(*user);
      RequireSafeName(user->Name);
      // A modify must carry the same name it targets, so it can neither rename an account nor
      // overwrite another one.
      if (message.code == kModifyUser && user->Name != first) throw CommandFailed("a user keeps its name");
      CGroupMemberDatabase::Guard guard(database);
      if (message.code == kModifyUser && !database.FindMember(first, false)) break;  // gone meanwhile: dropped
      static_cast<CUser*>(database.Add(std::move(user)))->OpenAuditFile();
      break;
    }
    case kDeleteUser:
      link.DeleteUser(first);
      break;
    case kAddGroup:
    case kModifyGroup: {
      auto group = std::make_unique<CGroup>();
      ReceiveInto(*group);
      RequireSafeName(group->Name);
      if (message.code == kModifyGroup && group->Name != first) throw CommandFailed("a group keeps its name");
      CGroupMemberDatabase::Guard guard(database);
      // As with users, a modify of a group that has gone meanwhile is dropped.
      if (message.code == kModifyGroup && !database.FindMember(first, true)) break;
      database.Add(std::move(group));
      break;
    }
    case kDeleteGroup:
      // IsPermitted has already checked that this name is a group and not a built-in one.
      database.Remove(first);
      break;
    case kRetrieveServices:
    case kUploadServices:
    case kAddService:
    case kDeleteService:
    case kModifyService:
    case kStartStopService:
    case kRetrieveStatistics:
      ExecuteServiceCommand(message);
      break;
    case kRetrievePolicies:
      for (size_t i = 0; i < Link::kEngineRightCount; ++i) {
        // Written at once rather than queued, in right-number order; a number with no right is
        // skipped.
        if (CRight* right = link.EngineRight(i)) SendObject(*right);
      }
      break;
    case kUploadPolicies:
    case kModifyPolicies: {
      // All kEngineRightCount rights are read before any is replaced, so a frame that fails
      // partway leaves the policies as they were.
      std::array<CRight, Link::kEngineRightCount> received;
      for (CRight& right : received) ReceiveInto(right);
      for (size_t i = 0; i < received.size(); ++i) {
        if (CRight* right = link.EngineRight(i)) right->ReplaceWith(received[i]);
      }
      break;
    }
    case kRetrieveLocations: {
      CLocationArray::Guard guard(locations);
      // Locations are listed by filter text; SendQueued looks each one up again to send the whole
      // location.
      for (CLocation* location : locations) QueueMessage(kAddLocation, location->GetFilter(), "", "");
      break;
    }
    case kUploadLocations: {
      CLocationArray received;
      ReceiveInto(received);
      locations.ReplaceWith(received);
      break;
    }
    case kAddLocation: {
      auto location = std::make_unique<CLocation>();
      ReceiveInto(*location);
      locations.Add(std::move(location));
      break;
    }
    case kDeleteLocation:
      locations.Remove(first);
      break;
    case kModifyLocation: {
      auto location = std::make_unique<CLocation>();
      ReceiveInto(*location);
      // The filter in the first text picks the location to replace. SendQueued looks up a modified
      // location by the second text.
      locations.Replace(first, std::move(location));
      break;
    }
    case kPromoteLocation:
      locations.Promote(first);
      break;
    case kDemoteLocation:
      locations.Demote(first);
      break;
    case kRetrieveDialer: {
      CObject* dialer = link.DialerSettings();
      if (!dialer) throw CommandFailed("this engine has no dialer");
      SendObject(*dialer);
      break;
    }
    case kUploadDialer:
    case kModifyDialer: {
      // The frame is read before the dialer is checked, so the stream stays in step even when the
      // command fails.
      const std::string bytes = ReceiveFrame();
      if (!link.UpdateDialer(bytes)) throw CommandFailed("this engine has no dialer");
      break;
    }
    case kDialProfile:
      // Other values of the second text ask for nothing.
      if (message.secondText != "0" && message.secondText != "1") break;
      if (!link.DialerControl(message.secondText == "1" ? 1 : 0, first)) {
        throw CommandFailed("this engine has no dialer");
      }
      break;
    case kRetrieveActivity: {
      CMachineMap& machines = link.Machines();
      CMachineMap::Guard guard(machines);
      for (auto& [address, machine] : machines) {
        // Each machine is followed by one session-started message per live session, carrying the
        // last text the console list kept for it. A console that has just registered can build the
        // activity view from these messages alone.
        QueueMessage(kMachineAdded, machine->Address, machine->UserName, std::to_string(machine->SecurityLevel));
        for (const uint32_t number : machine->SessionNumbers()) {
          QueueMessage(kSessionStarted, machine->Address, std::to_string(number),
                       link.Consoles().ActivityText(number));
        }
      }
      break;
    }
    case kTerminateMachine:
      link.RemoveMachine(first);
      break;
    case kTerminateSession:
      // The map sends the events and destroys an emptied machine after its
      // lock is released.
      link.Machines().TerminateSession(first, ParseNumber(message.secondText), 2);
      break;
    case kRegisterForEverything:
    case kRegisterForAlerts:
    case kRegisterForMessages:
    case kRegisterForActivity:
    case kRegisterForDialler:
      // Every register code registers the console the same way, and the events are not filtered by
      // kind; a console already in the list is not added twice.
      link.Consoles().Register(*this);
      break;
    case kSendMessage:
      // Delivered to every console whose client address is the first text, with this console's
      // address and user as the sender.
      link.Consoles().SendToMachine(first, kSendMessage, m_clientAddress, m_userName, message.secondText);
      break;
    case kAttention:
      link.Consoles().SendToMachine(first, kAttentionRequest, m_clientAddress, m_userName, "");
      break;
    case kChangePassword:
      ChangePassword(message);
      break;
    case kRetrieveCache: {
      CObject* cache = link.CacheSettings();
      if (!cache) throw CommandFailed("this engine has no cache");
      SendObject(*cache);
      break;
    }
    case kUpdateCache: {
      CObject* cache = link.CacheSettings();
      // As with the dialer, the frame is read before the check, to keep the stream in step.
      const std::string bytes = ReceiveFrame();
      if (!cache) throw CommandFailed("this engine has no cache");
      // Read into a cache of its own first: settings that do not read
      // change nothing.
      std::unique_ptr<CObject> trial = link.Classes().Create(cache->GetClassName());
      if (!trial) throw CommandFailed("unknown cache class");
      CArchiveFrame::Decode(bytes, *trial, &link.Classes());
      CArchiveFrame::Decode(bytes, *cache, &link.Classes());
      break;
    }
    case kPurgeCache:
    case kRemoveCacheEntry:
    case kRebuildCacheIndex:
      if (!link.CacheCommand(message.code, first)) throw CommandFailed("this engine has no cache");
      break;
    case kShutdown:
      link.RequestShutdown();
      break;
    default:
      break;
  }
}

// The service commands. They follow Execute's rules: frames are read here and failures throw to
// OnRead.
void CRemoteControlSession::ExecuteServiceCommand(const CPVRCPMessage& message) {
  Link& link = TheLink();
  CServiceManager& services = link.Services();
  const std::string& first = message.firstText;
  switch (message.code) {
    case kRetrieveServices: {
      CServiceManager::Guard guard(services);
      for (auto& [name, service] : services) QueueMessage(kAddService, name, "", "");
      break;
    }
    case kUploadServices: {
      CServiceManager received;
      ReceiveInto(received);
      std::vector<std::unique_ptr<CService>> taken;
      std::vector<std::string> names;
      {
        CServiceManager::Guard guard(received);
        // The names are copied first, so the map is not walked while DropService takes entries out
        // of it.
        for (auto& [name, service] : received) names.push_back(name);
      }
      for (const std::string& name : names) {
        // A refused name throws before ReplaceServices, so the engine keeps its services.
        RequireSafeName(name);
        taken.push_back(received.DropService(name));
      }
      link.ReplaceServices(std::move(taken));
      break;
    }
    case kAddService: {
      // The frame is read before any check, so a refused add still consumes it.
      const std::string bytes = ReceiveFrame();
      std::unique_ptr<CService> service = CArchiveFrame::DecodeTagged<CService>(bytes, &link.Classes());
      RequireSafeName(service->GetName());
      CServiceManager::Guard guard(services);
      // Adding under a name in use would destroy a running service under its
      // sessions' feet; that is what modify and delete are for.
      if (services.FindService(service->GetName())) throw CommandFailed("a service of that name exists");
      CService* added = service.get();
      services.AddService(std::move(service));
      // A disabled service is added, but gets no log file and is not started.
      if (added->m_enabled) {
        added->OpenLogFile();
        added->Start();
      }
      break;
    }
    case kDeleteService: {
      // IsPermitted refused the remote control service itself; an unknown name gives null and
      // nothing happens.
      std::unique_ptr<CService> service = services.DropService(first);
      // Stopped and destroyed outside the manager's lock: its sessions keep
      // the right and log file they share with it.
      if (service && service->Running() != CService::kNotRunning) service->Terminate();
      break;
    }
    case kModifyService: {
      std::string className;
      {
        CServiceManager::Guard guard(services);
        if (CService* service = services.FindService(first)) className = service->GetClassName();
      }
      // Read into an object of the service's class first, so that a frame
      // that does not read, or names the service otherwise, changes nothing.
      const std::string bytes = ReceiveFrame();
      // For an unknown service the frame is still decoded, into a CTCPService, before the command
      // is dropped.
      std::unique_ptr<CObject> trial = link.Classes().Create(className.empty() ? "CTCPService" : className);
      auto* received = dynamic_cast<CService*>(trial.get());
      if (!received) throw CommandFailed("unknown service class");
      CArchiveFrame::Decode(bytes, *received, &link.Classes());
      if (className.empty()) break;  // no such service: the frame is dropped
      if (received->GetName() != first) throw CommandFailed("a service keeps its name");
      CServiceManager::Guard guard(services);
      CService* service = services.FindService(first);
      // Looked up again under the guard: the service may have been deleted, or replaced by another
      // class, since the first look.
      if (!service || className != service->GetClassName()) break;
      {
        std::lock_guard settings(service->SettingsLock());
        CArchiveFrame::Decode(bytes, *service, &link.Classes());
      }
      service->OpenLogFile();
      // Whether to restart comes from the settings just decoded.
      if (service->m_restartRequested) service->Restart();
      service->Log(CService::kLogConfiguration, "");
      break;
    }
    case kStartStopService: {
      CServiceManager::Guard guard(services);
      CService* service = services.FindService(first);
      if (!service) break;
      // A second text other than "0" or "1" leaves the service as it is.
      if (message.secondText == "0") service->Stop();
      if (message.secondText == "1") service->Start();
      break;
    }
    case kRetrieveStatistics: {
      CServiceManager::Guard guard(services);
      for (auto& [name, service] : services) {
        const CServiceCounters& c = *service->Statistics();
        // Second text: live sessions, sessions started and refusals, separated by spaces; third:
        // bytes received and bytes sent. For example, "3 120 2" and "40960 81920".
        QueueMessage(kServiceStatistics, name,
                     std::to_string(c.liveSessions.load()) + " " + std::to_string(c.sessionsStarted.load()) + " " +
                         std::to_string(c.refusals.load()),
                     std::to_string(c.bytesReceived.load()) + " " + std::to_string(c.bytesSent.load()));
      }
      break;
    }
    default:
      break;
  }
}

// Checks and sets the password of the user named in the first text, under the database guard.
// Refusals come back as queued alerts, not exceptions, so the command still gets the finished
// reply.
void CRemoteControlSession::ChangePassword(const CPVRCPMessage& message) {
  CGroupMemberDatabase& database = TheLink().UserDatabase();
  bool completesLogin = false;
  {
    CGroupMemberDatabase::Guard guard(database);
    auto* user = static_cast<CUser*>(database.FindMember(message.firstText, false));
    if (!user) return;
    if (user->UserCannotChangePassword) {
      QueueMessage(kAlert, "Password change denied", "You do not have permission to\nchange your password", "");
      return;
    }
    if (!SamePassword(user->Password, message.secondText)) {
      QueueMessage(kAlert, "Invalid Password", "You have specified an invalid old password", "");
      return;
    }
    user->Password = message.thirdText;
    // Clearing the must-change flag completes a login that CheckLogin held back.
    if (user->UserMustChangePassword) {
      user->UserMustChangePassword = 0;
      completesLogin = true;
    }
  }
  // Queued after the guard is released; sending it sets m_authenticated.
  if (completesLogin) QueueMessage(kLoginComplete, "", "", "");
}

// Runs after the finished reply. It updates the session description and tells the other consoles.
// Service add, modify and start/stop also broadcast the service's resulting run state, read under
// the manager's guard.
void CRemoteControlSession::AfterExecute(const CPVRCPMessage& message) {
  Link& link = TheLink();
  const std::string& first = message.firstText;
  // For start/stop, the description is set below, once the outcome is known.
  if (message.code != kStartStopService) m_description = "Portava Login: " + DescribeCommand(message);
  if (IsBroadcastAfterExecute(message.code)) {
    link.Consoles().Broadcast(message.code, first, message.secondText, message.thirdText);
  }
  if (message.code != kAddService && message.code != kModifyService && message.code != kStartStopService) return;
  uint32_t state = 0;
  {
    CServiceManager& services = link.Services();
    CServiceManager::Guard guard(services);
    CService* service = services.FindService(first);
    if (!service) return;
    state = service->Running();
  }
  if (message.code == kStartStopService) {
    const std::string& request = message.secondText;
    if (request == "0") {
      // A stop counts as done only when the service is no longer running; any other state adds the
      // failure suffix, and a start needs kRunning.
      m_description = state == CService::kNotRunning ? "Portava Login: Stop service " + first
                                                      : "Portava Login: Stop service " + first + " - Failed";
    } else if (request == "1") {
      m_description = state == CService::kRunning ? "Portava Login: Start service " + first
                                                   : "Portava Login: Start service " + first + " - Failed";
    }
  }
  // Announced after the manager's lock is released: no call-out under it.
  link.Consoles().Broadcast(kStartStopService, first, std::to_string(state), "");
}

// Turns a queued event into what is written. Most codes send the message itself, and some add the
// current state of the object after it. Each right is checked against this session's own login, so
// what goes out depends on the receiving console. An event whose subject has gone, or that the
// console may not see, is dropped entirely.
void CRemoteControlSession::SendQueued(const CPVRCPMessage& queued) {
  Link& link = TheLink();
  CPVRCPMessage message = queued;
  const std::string& first = message.firstText;
  const CClassCatalog* classes = &link.Classes();
  // Objects are encoded under their container's lock and written after it is
  // released: a slow console never holds up the engine's containers.
  std::vector<std::string> objects;
  bool send = false;
  switch (message.code) {
    case kLoginComplete:
      // The console counts as authenticated from the moment the login-complete message goes out,
      // on this thread.
      m_authenticated = 1;
      send = true;
      break;
    case kAddUser:
    case kModifyUser:
    case kAddGroup:
    case kModifyGroup: {
      // Whole accounts, scrambled passwords included, go only to consoles
      // that may edit them.
      if (!HasRight(Link::kUserAdd)) return;
      const bool group = message.code == kAddGroup || message.code == kModifyGroup;
      CGroupMemberDatabase& database = link.UserDatabase();
      CGroupMemberDatabase::Guard guard(database);
      // A member deleted since the event was queued is not sent at all.
      if (CFilterComponent* member = database.FindMember(first, group)) {
        objects.push_back(CArchiveFrame::Encode(*member, classes, false));
        send = true;
      }
      break;
    }
    case kAddService:
    case kModifyService:
    case kStartStopService: {
      // Start/stop events need no right: they carry only the run state.
      if (message.code != kStartStopService && !HasRight(Link::kServiceAdd)) return;
      uint32_t state = 0;
      {
        CServiceManager& services = link.Services();
        CServiceManager::Guard guard(services);
        CService* service = services.FindService(first);
        if (!service) return;
        state = service->Running();
        if (message.code != kStartStopService) {
          std::lock_guard settings(service->SettingsLock());
          // Encoded under both the manager's guard and the service's settings lock, so the bytes
          // match one state of the service. An added service travels with its class tag.
          objects.push_back(CArchiveFrame::Encode(*service, classes, message.code == kAddService));
        }
      }
      send = true;
      // An added service is written at once, the message and then its tagged object. Its run state
      // follows as a separately queued start/stop event.
      if (message.code == kAddService) {
        SendObject(message);
        SendBytes(objects.front(), false);
        // Queued from this thread, so it is sent on a later wake-up, after this one.
        QueueMessage(kStartStopService, first, std::to_string(state), "");
        return;
      }
      break;
    }
    case kModifyPolicies:
      if (!HasRight(Link::kPolicyEdit)) return;
      // Every right that exists follows the message, in right-number order.
      for (size_t i = 0; i < Link::kEngineRightCount; ++i) {
        if (CRight* right = link.EngineRight(i)) objects.push_back(CArchiveFrame::Encode(*right, classes, false));
      }
      send = true;
      break;
    case kAddLocation:
    case kModifyLocation: {
      if (!HasRight(Link::kUserAdd)) return;
      CLocationArray& locations = link.Locations();
      CLocationArray::Guard guard(locations);
      // An added location is found by the filter in its first text, a modified one by its second
      // text.
      if (CLocation* location = locations.Find(message.code == kAddLocation ? first : message.secondText)) {
        objects.push_back(CArchiveFrame::Encode(*location, classes, false));
        send = true;
      }
      break;
    }
    case kUpdateCache: {
      if (!HasRight(Link::kCacheManagement)) return;
      CObject* cache = link.CacheSettings();
      if (!cache) return;
      objects.push_back(CArchiveFrame::Encode(*cache, classes, false));
      send = true;
      break;
    }
    case kModifyDialer: {
      // The profiles' passwords go only to consoles that may edit them.
      if (!HasRight(Link::kDialerEdit)) return;
      CObject* dialer = link.DialerSettings();
      if (!dialer) return;
      objects.push_back(CArchiveFrame::Encode(*dialer, classes, false));
      send = true;
      break;
    }
    case kMachineAdded: {
      CMachineMap& machines = link.Machines();
      CMachineMap::Guard guard(machines);
      // A machine that has gone since the event was queued is not announced.
      send = machines.Lookup(first) != nullptr;
      break;
    }
    case kDeleteUser: case kDeleteGroup: case kDeleteService: case kDeleteLocation: case kPromoteLocation:
    case kDemoteLocation: case kDialProfile: case kMachineLevel: case kTerminateMachine: case kSessionStarted:
    case kSessionActivity: case kTerminateSession: case kAlert: case kSendMessage: case kAttention:
    case kAttentionRequest: case 104: case 110: case 111: case kChangePassword: case kServiceStatistics:
      send = true;
      break;
    default:
      // Like every other code, nothing is sent.
      return;
  }
  if (!send) return;
  SendObject(message);
  // The object frames follow their message in order; only a failure to send the message is logged.
  for (const std::string& object : objects) SendBytes(object, false);
}
