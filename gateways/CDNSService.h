#pragma once
// The DNS service: answers standard queries for IPv4 addresses (class IN,
// type A) with one address record, looking each name up through the
// platform's resolver without blocking its thread; every other kind of
// query gets an error reply (the C library's resolver, asking for both kinds
// of address at once, takes the IPv4 answer and passes over the error).
//
// Every query is a session: it is checked against the service's access right
// (refused queries are dropped), logged, and answered only to its sender.
// Datagrams shorter than a header and replies (QR set) are dropped, so two
// forwarders can never answer each other in a loop. At most
// kMaxPendingLookups look-ups wait at once; past that, queries are answered
// with a server failure.
//
// Threads: everything on the service's thread (CUDPService). A finished
// look-up arrives there as message 0x40A.
#include <cstdint>
#include <string>

#include "framework/CUDPService.h"

class CDNSSession;

class CDNSService : public CUDPService {
 public:
  // A finished look-up: wParam its handle; lParam the error code in the
  // high 16 bits, the count of addresses in the low 16 bits.
  static constexpr uint32_t kLookupDoneMessage = 0x040A;
  static constexpr size_t kMaxPendingLookups = 4096;
  // Queries taken per read event, so that a burst costs one event.
  static constexpr int kReadsPerEvent = 64;

  CDNSService();
  ~CDNSService() override;

  const char* GetClassName() const override { return "CDNSService"; }
  bool HandlesNonProxyRequests() const override { return false; }
  // The service's values, then "AllowAutodial".
  void SaveSettings(const std::string& section) override;
  void LoadSettings(const std::string& section) override;
  void Serialize(CArchive& archive) override;

  // Whether another look-up may start now; logs once when the bound is
  // reached. Service thread.
  bool MayStartLookup();

  uint32_t m_allowAutodial = 1;

 protected:
  void OnRead(uint32_t handle) override;
  void OnServiceMessage(const platform::Message& message) override;

 private:
  void ReadQueries();
  void OnAsyncGetHostByName(uint32_t handle, uint64_t result);
  void Reply(CDNSSession& session);

  bool m_limitLogged = false;
};
