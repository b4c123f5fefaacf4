/*
 * Turns protocol command codes and their text arguments into readable descriptions, and checks
 * names a console supplies before they become file or key names. DescribeCommand picks a fixed
 * text for each code, or a pattern it fills through the private Fill helper. Codes outside the
 * switch get an empty string, and so do start/stop and dial commands whose second text is neither
 * "0" nor "1".
 */
#include "remote/RemoteCommands.h"

namespace remote {
namespace {

// The first "%s" becomes `a`, the second `b`; the texts are never formats.
std::string Fill(const char* pattern, const std::string& a, const std::string& b = "") {
  // Each "%s" found is replaced in turn, so at most two are filled. A pattern with one "%s"
  // ignores `b`, and a pattern with none comes back unchanged.
  std::string text = pattern;
  for (const std::string* value : {&a, &b}) {
    const size_t at = text.find("%s");
    if (at == std::string::npos) break;
    // The two characters of "%s" are replaced by the whole value. Filling "Add user %s" with "ann"
    // gives "Add user ann".
    text.replace(at, 2, *value);
  }
  return text;
}

}  // namespace

// `first` is usually the object's name. `second` carries the state or the session number, and only
// the start/stop, dial and terminate-session cases read it.
std::string DescribeCommand(uint16_t code, const std::string& first, const std::string& second) {
  switch (code) {
    case kRetrieveAllSettings: return "Retrieve all settings";
    case kUploadAllSettings: return "Upload all settings";
    case kCommitConfiguration: return "Commit configuration to disk";
    case kReloadConfiguration: return "Reload configuration from disk";
    case kRetrieveUserDatabase: return "Retrieve user database";
    case kUploadUserDatabase: return "Upload user database";
    case kAddUser: return Fill("Add user %s", first);
    case kDeleteUser: return Fill("Delete user %s", first);
    case kModifyUser: return Fill("Modify user %s", first);
    case kAddGroup: return Fill("Add group %s", first);
    case kDeleteGroup: return Fill("Delete group %s", first);
    case kModifyGroup: return Fill("Modify group %s", first);
    case kRetrieveServices: return "Retrieve service configurations";
    case kUploadServices: return "Upload service configurations";
    case kAddService: return Fill("Add service %s", first);
    case kDeleteService: return Fill("Delete service %s", first);
    case kModifyService: return Fill("Modify service %s", first);
    case kStartStopService:
      // A second text such as "2" or "" matches neither value and falls through to the empty
      // result.
      if (second == "0") return Fill("Stop service %s", first);
      if (second == "1") return Fill("Start service %s", first);
      return {};
    case kRetrievePolicies: return "Retrieve system policies";
    case kUploadPolicies: return "Upload system policies";
    case kModifyPolicies: return "Modify system policies";
    case kRetrieveLocations: return "Retrieve locations";
    case kUploadLocations: return "Upload locations";
    case kAddLocation: return Fill("Add location %s", first);
    case kDeleteLocation: return Fill("Delete location %s", first);
    case kModifyLocation: return Fill("Modify location %s", first);
    case kPromoteLocation: return Fill("Promote location %s", first);
    case kDemoteLocation: return Fill("Demote location %s", first);
    case kRetrieveDialer: return "Retrieve dialer settings";
    case kUploadDialer: return "Upload dialer settings";
    case kModifyDialer: return "Modify dialer settings";
    case kDialProfile:
      if (second == "0") return Fill("Hang up %s", first);
      if (second == "1") return Fill("Dial %s", first);
      return {};
    case kRetrieveActivity: return "Retrieve activity information";
    case kTerminateMachine: return Fill("Terminate all activity on %s", first);
    case kTerminateSession: return Fill("Terminate session %s on %s", second, first);
    case kRegisterForEverything: return "Register for everything";
    case kRegisterForAlerts: return "Register for alerts";
    case kRegisterForMessages: return "Register for messages";
    case kRegisterForActivity: return "Register for activity updates";
    case kRegisterForDialler: return "Register for dialler updates";
    case kSendMessage: return Fill("Send message to %s", first);
    case kChangePassword: return "Change password";
    case kRetrieveCache: return "Retrieve cache settings";
    case kUpdateCache: return "Update cache settings";
    case kPurgeCache: return "Purge cache";
    case kRemoveCacheEntry: return Fill("Remove cache entry %s", first);
    case kRebuildCacheIndex: return "Rebuild cache index file";
    case kShutdown: return "Shutdown";
    case kRetrieveStatistics: return "Retrieve service statistics";
    // Codes that have no case here give an empty string, for example the reply codes and event
    // codes such as kMachineAdded.
    default: return {};
  }
}

bool IsSafeName(const std::string& name) {
  // Any ".." anywhere is rejected, not only a whole path part. "a..b" fails, while "log.txt"
  // passes.
  if (name.empty() || name.find("..") != std::string::npos) return false;
  for (const char c : name) {
    // The cast to unsigned makes bytes above 0x7f compare as large values, so Latin-1 letters
    // pass. A signed char would make them negative, and they would be taken for control
    // characters.
    const auto byte = static_cast<unsigned char>(c);
    if (c == '/' || c == '\\' || byte < 0x20 || byte == 0x7f) return false;
  }
  return true;
}

}  // namespace remote
