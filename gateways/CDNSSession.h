#pragma once
// One query of the DNS service: validated, then answered at once (errors) or
// after an asynchronous look-up of its name through the platform's resolver.
// The reply is built in place in the message buffer and goes only to the
// sender of the query, with the query's ID.
//
// Threads: created, used and destroyed on the service's thread. The session
// owns its look-up, which is cancelled when the session is destroyed.
#include <array>
#include <cstdint>
#include <memory>
#include <string>

#include "framework/CUDPSession.h"
#include "gateways/DNSMessage.h"

class AsyncHostLookup;
class CDNSService;

class CDNSSession : public CUDPSession {
 public:
  explicit CDNSSession(CDNSService& service);
  ~CDNSSession() override;

  const char* GetClassName() const override { return "CDNSSession"; }

  // Validates the query and starts its look-up (true: pending) or prepares
  // the reply (false; m_length is 0 when nothing is to be sent).
  bool ProcessQuery();
  // Turns the message into a reply with the code and no record.
  void SetErrorReply(uint8_t code);
  // Turns the message into the answer with the look-up's first address.
  void BuildAnswer();
  // The look-up has ended: the reply for its outcome.
  void LookupCompleted(int error);

  const AsyncHostLookup* Lookup() const { return m_lookup.get(); }

  std::array<uint8_t, 1024> m_message{};
  int32_t m_length = 0;
  uint32_t m_allowAutodial = 1;

 private:
  CDNSService& m_service;
  dns::Question m_question;
  bool m_questionReadable = false;
  std::unique_ptr<AsyncHostLookup> m_lookup;
};
