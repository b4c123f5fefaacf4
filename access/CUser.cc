/*
 * Keeps one user account in memory and moves it to and from archives and the settings store,
 * scrambling the password on the way out and unscrambling it on the way in. Charge works out the
 * cost of each of the five counters at its rate, and ComputeClosingBalance subtracts the sum of
 * those charges from the opening balance. OpenAuditFile ties the AuditUser flag to an open log
 * file: the flag is cleared whenever no file could be opened, and the destructor closes the file.
 */
#include "access/CUser.h"

#include "engine/store/SettingsStore.h"
#include "logging/CLogFile.h"
#include "platform/CArchive.h"
#include "platform/EventRecord.h"

using platform::Currency;

namespace {

// A currency is stored as two numbers, "<name>Hi" and "<name>Lo". ReadCurrency joins them again,
// and a missing half reads as 0.
void WriteCurrency(const std::string& section, const std::string& name, const Currency& amount) {
  WriteNumber(section, name + "Hi", amount.Hi());
  WriteNumber(section, name + "Lo", amount.Lo());
}

Currency ReadCurrency(const std::string& section, const std::string& name) {
  return Currency::FromHalves(ReadNumber(section, name + "Hi", 0), ReadNumber(section, name + "Lo", 0));
}

// The charge for a counter: the counter in ten-thousandths of its unit,
// truncated, times the rate. The units are 64-bit: a month of time on line
// is already more ten-thousandths of an hour than 32 bits hold.
Currency Charge(double counter, double perUnit, const Currency& rate) {
  // Example: 3 MiB sent (3145728 bytes) gives 3145728 * 10000 / 1048576 = 30000 units, and 90
  // minutes on line (5400 s) gives 15000. A fraction of a unit is cut off, not rounded.
  const auto units = static_cast<int64_t>(counter * 10000.0 / perUnit);
  return rate.ScaledBy(units);
}

}  // namespace

CUser::CUser(const std::string& name, const std::string& realName, const std::string& password,
             const std::string& description)
    : CFilterComponent(name, description), RealName(realName), Password(password) {}

CUser::~CUser() {
  if (m_auditFile) m_auditFile->Close();
}

void CUser::Serialize(CArchive& archive) {
  CFilterComponent::Serialize(archive);
  archive.Transfer(RealName);
  // The password travels in its stored, scrambled form.
  std::string scrambled = Password;
  Scramble(scrambled);
  archive.Transfer(scrambled);
  // Counters, rates and flags are transferred in this fixed order in both directions; reordering
  // them breaks archives that were already written.
  for (uint32_t* counter : {&ClientSendTraffic, &ClientRecvTraffic, &NonClientSendTraffic, &NonClientRecvTraffic,
                            &TimeOnLine}) {
    archive.Transfer(*counter);
  }
  for (Currency* amount : {&ClientSendTrafficRate, &ClientRecvTrafficRate, &NonClientSendTrafficRate,
                           &NonClientRecvTrafficRate, &TimeRate, &OpeningBalance, &ClosingBalance}) {
    archive.Transfer(*amount);
  }
  for (uint32_t* flag : {&AccountEnabled, &UserCannotChangePassword, &UserMustChangePassword, &AuditUser,
                         &AuditOptions}) {
    archive.Transfer(*flag);
  }
  if (archive.IsLoading()) {
    Scramble(scrambled);
    Password = scrambled;
  }
}

bool CUser::IncludesUser(const std::string& userName) const { return userName == Name; }

void CUser::SaveSettings(const std::string& section) {
  CFilterComponent::SaveSettings(section);
  // LoadSettings does not read Type back.
  WriteText(section, "Type", "User");
  WriteText(section, "RealName", RealName);
  std::string scrambled = Password;
  Scramble(scrambled);
  WriteText(section, "Password", scrambled);
  WriteNumber(section, "ClientSendTraffic", ClientSendTraffic);
  WriteNumber(section, "ClientRecvTraffic", ClientRecvTraffic);
  WriteNumber(section, "NonClientSendTraffic", NonClientSendTraffic);
  WriteNumber(section, "NonClientRecvTraffic", NonClientRecvTraffic);
  WriteNumber(section, "TimeOnLine", TimeOnLine);
  WriteCurrency(section, "ClientSendTrafficRate", ClientSendTrafficRate);
  WriteCurrency(section, "ClientRecvTrafficRate", ClientRecvTrafficRate);
  WriteCurrency(section, "NonClientSendTrafficRate", NonClientSendTrafficRate);
  WriteCurrency(section, "NonClientRecvTrafficRate", NonClientRecvTrafficRate);
  WriteCurrency(section, "TimeRate", TimeRate);
  WriteCurrency(section, "OpeningBalance", OpeningBalance);
  WriteCurrency(section, "ClosingBalance", ClosingBalance);
  WriteNumber(section, "AccountEnabled", AccountEnabled);
  WriteNumber(section, "UserCannotChangePassword", UserCannotChangePassword);
  WriteNumber(section, "UserMustChangePassword", UserMustChangePassword);
  WriteNumber(section, "AuditUser", AuditUser);
  WriteNumber(section, "AuditOptions", AuditOptions);
}

void CUser::LoadSettings(const std::string& section) {
  CFilterComponent::LoadSettings(section);
  // Missing values read as empty or 0, except AccountEnabled, which defaults to enabled.
  RealName = ReadText(section, "RealName", "");
  Password = ReadText(section, "Password", "");
  Scramble(Password);
  ClientSendTraffic = ReadNumber(section, "ClientSendTraffic", 0);
  ClientRecvTraffic = ReadNumber(section, "ClientRecvTraffic", 0);
  NonClientSendTraffic = ReadNumber(section, "NonClientSendTraffic", 0);
  NonClientRecvTraffic = ReadNumber(section, "NonClientRecvTraffic", 0);
  TimeOnLine = ReadNumber(section, "TimeOnLine", 0);
  ClientSendTrafficRate = ReadCurrency(section, "ClientSendTrafficRate");
  ClientRecvTrafficRate = ReadCurrency(section, "ClientRecvTrafficRate");
  NonClientSendTrafficRate = ReadCurrency(section, "NonClientSendTrafficRate");
  NonClientRecvTrafficRate = ReadCurrency(section, "NonClientRecvTrafficRate");
  TimeRate = ReadCurrency(section, "TimeRate");
  OpeningBalance = ReadCurrency(section, "OpeningBalance");
  ClosingBalance = ReadCurrency(section, "ClosingBalance");
  AccountEnabled = ReadNumber(section, "AccountEnabled", 1);
  UserCannotChangePassword = ReadNumber(section, "UserCannotChangePassword", 0);
  UserMustChangePassword = ReadNumber(section, "UserMustChangePassword", 0);
  AuditUser = ReadNumber(section, "AuditUser", 0);
  AuditOptions = ReadNumber(section, "AuditOptions", 0);
}

void CUser::OpenAuditFile() {
  // Any earlier file is closed first, so a second call never leaves two files open; with AuditUser
  // at 0 the call only closes.
  if (m_auditFile) {
    m_auditFile->Close();
    m_auditFile.reset();
  }
  if (AuditUser == 0) return;
  try {
    // CLogFile refuses a name that is not a plain file name, so a user name
    // can never lead the file out of the audit directory.
    const std::string directory = ReadText("Settings", "AuditDirectory", "Audit");
    m_auditFile = CLogFile::Open(directory, Name);
    if (!m_auditFile) platform::ReportFailure("Cannot open the audit file of user " + Name + " in " + directory +
                                              " - auditing off for the user");
  } catch (...) {
    m_auditFile.reset();
    // An exception while opening is reported and ends the same way as a failed open.
    platform::ReportCaughtFailure("CUser::OpenAuditFile()", "auditing off for the user");
  }
  // Because AuditUser is cleared, a failed open is not retried until something sets the flag again
  // and calls this again.
  if (!m_auditFile) AuditUser = 0;
}

void CUser::ComputeClosingBalance() {
  // Each counter is cut to whole units before its rate is applied, so the five remainders are each
  // lost separately rather than summed first.
  const Currency charges = Charge(ClientSendTraffic, kBytesPerUnit, ClientSendTrafficRate) +
                           Charge(ClientRecvTraffic, kBytesPerUnit, ClientRecvTrafficRate) +
                           Charge(NonClientSendTraffic, kBytesPerUnit, NonClientSendTrafficRate) +
                           Charge(NonClientRecvTraffic, kBytesPerUnit, NonClientRecvTrafficRate) +
                           Charge(TimeOnLine, kSecondsPerUnit, TimeRate);
  ClosingBalance = OpeningBalance - charges;
}
