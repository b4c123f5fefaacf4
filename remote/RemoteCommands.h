#pragma once
// The codes of the remote control protocol: commands a console sends, the
// replies to them, and the messages and events that reach a console.
#include <cstdint>
#include <string>

namespace remote {

enum Code : uint16_t {
  // Replies, sent while a command runs.
  kReplyPermitted = 1,
  kReplyRefused = 2,
  kReplyFinished = 3,
  kReplyFailed = 4,
  // Queued by the session itself.
  kLoginComplete = 5,

  kRetrieveAllSettings = 10,
  kUploadAllSettings = 11,
  kCommitConfiguration = 12,
  kReloadConfiguration = 13,
  kRetrieveUserDatabase = 20,
  kUploadUserDatabase = 21,
  kAddUser = 22,
  kDeleteUser = 23,
  kModifyUser = 24,
  kAddGroup = 25,
  kDeleteGroup = 26,
  kModifyGroup = 27,
  kRetrieveServices = 30,
  kUploadServices = 31,
  kAddService = 32,
  kDeleteService = 33,
  kModifyService = 34,
  kStartStopService = 35,  // second "0" stop, "1" start; also the state event
  kRetrievePolicies = 40,
  kUploadPolicies = 41,
  kModifyPolicies = 42,
  kRetrieveLocations = 50,
  kUploadLocations = 51,
  kAddLocation = 52,
  kDeleteLocation = 53,
  kModifyLocation = 54,
  kPromoteLocation = 55,
  kDemoteLocation = 56,
  kRetrieveDialer = 60,
  kUploadDialer = 61,
  kModifyDialer = 62,
  kDialProfile = 63,
  kRetrieveActivity = 70,
  kMachineAdded = 71,
  kMachineLevel = 72,
  kTerminateMachine = 73,  // also "machine destroyed"
  kSessionStarted = 74,
  kSessionActivity = 75,
  kTerminateSession = 76,  // also "session ended"
  kRegisterForEverything = 80,
  kRegisterForAlerts = 81,
  kRegisterForMessages = 82,
  kRegisterForActivity = 83,
  kRegisterForDialler = 84,
  kAlert = 90,  // also a command that does nothing
  kSendMessage = 91,
  kAttention = 100,
  kAttentionRequest = 101,
  kChangePassword = 120,  // also "a new password is required"
  kRetrieveCache = 130,
  kUpdateCache = 131,
  kPurgeCache = 132,
  kRemoveCacheEntry = 133,
  kRebuildCacheIndex = 134,
  kShutdown = 140,
  // Per-service counters, answered with one kServiceStatistics message a
  // service: (name, "live started refused", "received sent").
  kRetrieveStatistics = 150,
  kServiceStatistics = 151,
};

// The text a command is audited and logged with ("Add user %s" with the first
// text filled in, "Terminate session %s on %s" with the second and the first);
// empty for codes without one.
std::string DescribeCommand(uint16_t code, const std::string& first, const std::string& second);

// Whether a name a console gives may become a file or key name: not empty,
// no "/", "\", "..", and no control characters.
bool IsSafeName(const std::string& name);

}  // namespace remote
