#pragma once
// A user account: the remote control password, the enabled flag every access
// decision consults, traffic and time counters with tariffs and balances, and
// the audit settings with the audit file they open.
//
// Threads: read and changed under the user database's lock (counters are
// booked by machines, decisions read AccountEnabled); the audit file is
// shared with the log manager's queued lines.
#include <cstdint>
#include <memory>
#include <string>

#include "access/CFilterComponent.h"
#include "platform/Currency.h"

class CLogFile;

class CUser : public CFilterComponent {
 public:
  // AuditOptions bits: which audit records are written.
  enum AuditBits : uint32_t {
    kAuditLoggedIn = 1,
    kAuditLoggedOut = 2,
    kAuditMessage = 4,
    kAuditFailedAuthorisation = 8,
    kAuditCreated = 16,
    kAuditRequested = 32,
    kAuditTraffic = 64,
    kAuditTerminated = 256,
  };
  // Bytes per charged unit of traffic, seconds per charged unit of time.
  static constexpr double kBytesPerUnit = 1048576.0;
  static constexpr double kSecondsPerUnit = 3600.0;

  CUser() = default;
  CUser(const std::string& name, const std::string& realName, const std::string& password,
        const std::string& description);
  // Closes the audit file (lines already queued are still written).
  ~CUser() override;

  const char* GetClassName() const override { return "CUser"; }
  // Every account field in order, the password in its scrambled form;
  // loading leaves the audit file as it is.
  void Serialize(CArchive& archive) override;
  // True exactly for the user's own name (case matters).
  bool IncludesUser(const std::string& userName) const override;
  // "Type" = "User" and every value below, the password scrambled.
  void SaveSettings(const std::string& section) override;
  void LoadSettings(const std::string& section) override;

  // Closes any open audit file; when AuditUser is set opens
  // "<AuditDirectory>/<Name>.log" for appending, switching AuditUser off when
  // that fails.
  void OpenAuditFile();
  // ClosingBalance = OpeningBalance minus the charges of the five counters.
  void ComputeClosingBalance();
  // The open audit file, or null.
  const std::shared_ptr<CLogFile>& AuditFile() const { return m_auditFile; }

  std::string RealName;
  std::string Password;  // plain in memory; only the scrambled form is stored
  uint32_t ClientSendTraffic = 0;
  uint32_t ClientRecvTraffic = 0;
  uint32_t NonClientSendTraffic = 0;
  uint32_t NonClientRecvTraffic = 0;
  uint32_t TimeOnLine = 0;  // seconds
  platform::Currency ClientSendTrafficRate;
  platform::Currency ClientRecvTrafficRate;
  platform::Currency NonClientSendTrafficRate;
  platform::Currency NonClientRecvTrafficRate;
  platform::Currency TimeRate;
  platform::Currency OpeningBalance;
  platform::Currency ClosingBalance;
  uint32_t AccountEnabled = 1;
  uint32_t UserCannotChangePassword = 0;
  uint32_t UserMustChangePassword = 0;
  uint32_t AuditUser = 0;
  uint32_t AuditOptions = 0;

 private:
  std::shared_ptr<CLogFile> m_auditFile;
};
