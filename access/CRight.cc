/*
 * Implements a right as a type, a description, an include-default flag and a list of owned
 * recipients guarded by the list's own lock. IsAllowed first requires an existing, enabled user
 * account, then may defer to the link's default right of the same type, then grants on the first
 * recipient that matches. Recipients are held as owned raw pointers: adding takes ownership,
 * removing and loading from an archive delete them, and ReplaceWith moves them over from another
 * right. The same state is kept both in an archive and in a settings section tree with one
 * Recipient subsection per entry.
 */
#include "access/CRight.h"

#include "access/CAccessLink.h"
#include "access/CGroupMemberDatabase.h"
#include "access/CUser.h"
#include "engine/store/SettingsStore.h"
#include "platform/CArchive.h"
#include "framework/CSession.h"

// The recipients are owned, so destruction deletes each of them.
CRight::~CRight() { RemoveAllRecipients(); }

void CRight::Serialize(CArchive& archive) {
  RecipientList::Guard guard(m_recipients);
  archive.Transfer(RightType);
  archive.Transfer(Description);
  // Read through the accessor, so storing writes the current flag. On loading, the transferred
  // value is applied afterwards.
  uint32_t includeDefaultRights = GetIncludeDefaultRights();
  archive.Transfer(includeDefaultRights);
  if (archive.IsStoring()) {
    archive.WriteCount(m_recipients.GetCount());
    for (CRecipient* recipient : m_recipients) archive.WriteObject(recipient);
    return;
  }
  SetIncludeDefaultRights(includeDefaultRights);
  // Loading replaces the list. Null objects read from the archive are skipped, so the count read
  // can exceed the recipients kept.
  RemoveAllRecipients();
  const size_t count = archive.ReadCount();
  for (size_t i = 0; i < count; ++i) {
    if (std::unique_ptr<CRecipient> recipient = archive.ReadObject<CRecipient>()) {
      m_recipients.AddTail(recipient.release());
    }
  }
}

void CRight::ReplaceWith(CRight& other) {
  // Replacing a right with itself would delete the very recipients it is about to take over, so it
  // returns early. The guards then lock this list before the other's.
  if (&other == this) return;
  RecipientList::Guard guard(m_recipients);
  RecipientList::Guard otherGuard(other.m_recipients);
  RightType = other.RightType;
  Description = other.Description;
  SetIncludeDefaultRights(other.GetIncludeDefaultRights());
  RemoveAllRecipients();
  // The pointers move rather than copy: the other list is emptied without deleting them, so each
  // recipient keeps exactly one owner.
  for (CRecipient* recipient : other.m_recipients) m_recipients.AddTail(recipient);
  other.m_recipients.RemoveAll();
}

bool CRight::IsAllowed(const SessionFacts& session, bool skipRequestFilters) const {
  try {
    CAccessLink* link = CAccessLink::Get();
    if (!link) return false;
    {
      CGroupMemberDatabase& database = link->UserDatabase();
      CGroupMemberDatabase::Guard guard(database);
      const auto* user = static_cast<const CUser*>(database.FindMember(session.userName, false));
      // The database lock covers only the account check and is released before the default right
      // and the recipients are consulted.
      if (!user || user->AccountEnabled == 0) return false;
    }
    // Only types up to kEdit consult a default right. A grant there is final; a refusal falls
    // through to this right's own recipients.
    if (GetIncludeDefaultRights() != 0 && RightType <= kEdit) {
      if (CRight* defaultRight = link->DefaultRight(RightType)) {
        // A default right never consults a default right, so asking it (even
        // when it is this very right) cannot recurse.
        defaultRight->SetIncludeDefaultRights(0);
        if (defaultRight->IsAllowed(session, skipRequestFilters)) return true;
      }
    }
    RecipientList::Guard guard(m_recipients);
    // The first matching recipient grants. An empty list refuses.
    for (const CRecipient* recipient : m_recipients) {
      if (recipient->Matches(session, skipRequestFilters)) return true;
    }
    return false;
  } catch (...) {
    // A decision that cannot be made refuses; the session records the refusal.
    return false;
  }
}

bool CRight::IsAllowed(CSession& session, bool skipRequestFilters) const {
  // The session's own address is passed as well, so the recipients' request filters have a session
  // to check.
  const SessionFacts facts{session.m_clientAddress, session.m_userName, session.m_securityLevel, &session};
  return IsAllowed(facts, skipRequestFilters);
}

void CRight::AddRecipient(std::unique_ptr<CRecipient> recipient) {
  // A null recipient is ignored. Otherwise the list takes ownership.
  if (!recipient) return;
  RecipientList::Guard guard(m_recipients);
  m_recipients.AddTail(recipient.release());
}

void CRight::AddRecipientForUser(const std::string& name) { AddRecipient(std::make_unique<CRecipient>(name)); }

CRecipient* CRight::FindRecipient(const std::string& name) const {
  RecipientList::Guard guard(m_recipients);
  for (CRecipient* recipient : m_recipients) {
    // Returns the first recipient whose name is exactly equal.
    if (recipient->UserName == name) return recipient;
  }
  return nullptr;
}

void CRight::RemoveRecipient(const std::string& name) {
  RecipientList::Guard guard(m_recipients);
  // Only the first recipient of that name is removed and deleted; others with the same name stay.
  CRecipient* recipient = FindRecipient(name);
  if (!recipient) return;
  m_recipients.Remove(recipient);
  delete recipient;
}

void CRight::RemoveAllRecipients() {
  RecipientList::Guard guard(m_recipients);
  for (CRecipient* recipient : m_recipients) delete recipient;
  m_recipients.RemoveAll();
}

void CRight::SaveSettings(const std::string& section) {
  // The section is cleared first, so subsections left from a longer earlier list do not linger.
  // Recipients are saved as Recipient0, Recipient1 and so on, in list order.
  DeleteSectionTree(section);
  WriteNumber(section, "RightType", RightType);
  WriteText(section, "Description", Description);
  WriteNumber(section, "IncludeDefaultRights", GetIncludeDefaultRights());
  RecipientList::Guard guard(m_recipients);
  uint32_t position = 0;
  for (CRecipient* recipient : m_recipients) {
    recipient->SaveSettings(section + "\\Recipient" + std::to_string(position++));
  }
}

void CRight::LoadSettings(const std::string& section) {
  RightType = ReadNumber(section, "RightType", 0);
  Description = ReadText(section, "Description", "");
  // A missing flag defaults to 1, so rights stored without it include the default rights.
  SetIncludeDefaultRights(ReadNumber(section, "IncludeDefaultRights", 1));
  RecipientList::Guard guard(m_recipients);
  // Every subsection becomes a recipient appended to the current list. The list is not emptied
  // first.
  for (const std::string& subsection : EnumSubsections(section)) {
    auto recipient = std::make_unique<CRecipient>();
    recipient->LoadSettings(section + "\\" + subsection);
    m_recipients.AddTail(recipient.release());
  }
}
