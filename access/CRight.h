#pragma once
// Whether a session may do something: a list of recipients, optionally after
// the engine's default right of the same kind. The account of the session's
// user must exist and be enabled whatever the recipients say.
//
// Ownership: the right owns its recipients.
// Threads: IsAllowed runs on many session threads at once. It holds the user
// database's lock for the account check and the recipient list's lock for
// the walk (recipient list before user database before a group).
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "access/CRecipient.h"
#include "access/SessionFacts.h"
#include "engine/store/CLockableList.h"
#include "platform/CObject.h"

class CRight : public CObject {
 public:
  using RecipientList = CLockableList<CRecipient>;
  // Kinds that have an engine default right.
  enum : uint32_t { kAccess = 0, kStartStop = 1, kEdit = 2 };

  CRight() = default;
  ~CRight() override;

  const char* GetClassName() const override { return "CRight"; }
  // Under the recipient list's lock: RightType, Description,
  // IncludeDefaultRights, then the recipients as tagged objects. Loading
  // destroys the recipients first.
  void Serialize(CArchive& archive) override;
  // Deletes the section first, so that removed recipients leave nothing.
  virtual void SaveSettings(const std::string& section);
  // Adds the stored recipients to those present.
  virtual void LoadSettings(const std::string& section);

  // The decision. Never fails: a missing user, an unknown group or a failure
  // while matching all count as "not allowed".
  bool IsAllowed(const SessionFacts& session, bool skipRequestFilters) const;
  // The same for a session: its client address, user name and security level.
  bool IsAllowed(CSession& session, bool skipRequestFilters) const;

  void AddRecipient(std::unique_ptr<CRecipient> recipient);
  void AddRecipientForUser(const std::string& name);
  // The first recipient whose UserName equals the name (case matters).
  CRecipient* FindRecipient(const std::string& name) const;
  void RemoveRecipient(const std::string& name);
  // Destroys every recipient.
  void RemoveAllRecipients();
  // Takes the number, description, default flag and every recipient of
  // `other` (left without recipients) in one step under both recipient
  // locks, this right's first, so that a decision never sees a right half
  // replaced.
  void ReplaceWith(CRight& other);

  const RecipientList& Recipients() const { return m_recipients; }

  uint32_t GetIncludeDefaultRights() const {
    return std::atomic_ref<uint32_t>(const_cast<uint32_t&>(IncludeDefaultRights)).load();
  }
  void SetIncludeDefaultRights(uint32_t value) { std::atomic_ref<uint32_t>(IncludeDefaultRights).store(value); }

  uint32_t RightType = kAccess;
  std::string Description;
  // Written by IsAllowed on the default rights while sessions read it; use
  // the two accessors above from other threads.
  uint32_t IncludeDefaultRights = 1;

 private:
  RecipientList m_recipients;  // owned
};
