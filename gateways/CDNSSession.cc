/*
 * Turns one query datagram into its reply in place. ProcessQuery sorts the query with dns::Examine
 * and either writes an error reply at once or, for an address look-up, logs it, may bring up the
 * connection, checks the service's bound and starts an asynchronous look-up. The handle of that
 * look-up becomes the session's key. LookupCompleted later turns the look-up's outcome into an
 * answer or an error reply. Every path leaves m_length as the byte count to send, with 0 meaning
 * no reply.
 */
#include "gateways/CDNSSession.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "framework/CEngineLink.h"
#include "framework/CService.h"
#include "gateways/CDNSService.h"
#include "net/AsyncHostLookup.h"
#include "net/X1SocketException.h"

CDNSSession::CDNSSession(CDNSService& service) : CUDPSession(service), m_service(service) {
  m_description = "DNS:";
}

CDNSSession::~CDNSSession() = default;

void CDNSSession::SetErrorReply(uint8_t code) {
  // Too short to be a query at all: there is nothing to reply to.
  if (m_length < static_cast<int32_t>(dns::kHeaderSize)) {
    m_length = 0;
    return;
  }
  m_length = static_cast<int32_t>(dns::MakeReply(m_message.data(), m_questionReadable ? m_question.end : 0, code));
}

bool CDNSSession::ProcessQuery() {
  // m_length is clamped at 0 before the cast, since a negative int would become a huge size_t.
  const dns::Examination examination = dns::Examine(m_message.data(), static_cast<size_t>(std::max(m_length, 0)));
  m_question = examination.question;
  m_questionReadable = examination.readable;
  const std::string& name = m_question.name;
  switch (examination.step) {
    case dns::Step::kDrop:
      // No reply: Reply sends nothing for a length of 0.
      m_length = 0;
      return false;
    case dns::Step::kNotImplemented:
      if (examination.opcode == 1) {
        ServiceLog(CService::kLogErrors, "Received unsupported DNS OPCODE - OPCODE_IQUERY");
      } else if (examination.opcode == 2) {
        ServiceLog(CService::kLogErrors, "Received unsupported DNS OPCODE - OPCODE_STATUS");
      }
      SetErrorReply(dns::kNotImplemented);
      return false;
    case dns::Step::kFormatError: {
      // Only a plain name of class IN goes into the log: it is printable
      // text, so it cannot break the log's lines or fields.
      const char* type = dns::QueryTypeName(m_question.type);
      if (type && m_questionReadable && m_question.plain && m_question.qclass == dns::kClassIN) {
        ServiceLog(CService::kLogErrors, "Received unsupported DNS Query - %s for %s", type, name.c_str());
      }
      SetErrorReply(dns::kFormatError);
      return false;
    }
    case dns::Step::kNumericName:
      SetErrorReply(dns::kNameError);
      return false;
    case dns::Step::kLookup:
      break;
  }
  m_description = "DNS: Address lookup for " + name;
  CEngineLink* link = CEngineLink::Get();
  if (link) link->SendEvent(74, m_clientAddress, std::to_string(m_sessionNumber.load()), m_description);
  AuditLog(32, "%s", "");
  ServiceLog(CService::kLogRequest, "%s", "");
  try {
    // Connecting comes before the bound check, and a socket failure while connecting answers with
    // a server failure.
    if (m_allowAutodial && link) link->EnsureConnected(*this);
  } catch (const X1SocketException&) {
    SetErrorReply(dns::kServerFailure);
    return false;
  }
  // The bound is checked only after the request was logged, so a refused query still appears in
  // the logs.
  if (!m_service.MayStartLookup()) {
    SetErrorReply(dns::kServerFailure);
    return false;
  }
  m_lookup = AsyncHostLookup::Start(name, m_service.ThreadId(), CDNSService::kLookupDoneMessage);
  if (!m_lookup) {
    SetErrorReply(dns::kServerFailure);
    return false;
  }
  // The done message carries this same handle, which is how OnAsyncGetHostByName finds the session
  // in the table.
  m_key = m_lookup->Handle();
  return true;
}

void CDNSSession::BuildAnswer() {
  // A session with no look-up is treated as having no addresses and gets a name error.
  const std::vector<uint32_t> addresses = m_lookup ? m_lookup->Addresses() : std::vector<uint32_t>{};
  if (addresses.empty()) {
    SetErrorReply(dns::kNameError);
    return;
  }
  uint8_t address[4];
  // Only the first address is answered; its four bytes are copied as the uint32_t holds them, with
  // no change of byte order.
  std::memcpy(address, &addresses.front(), sizeof address);
  m_length = static_cast<int32_t>(dns::MakeAnswer(m_message.data(), m_message.size(), m_question.end, address));
}

void CDNSSession::LookupCompleted(int error) {
  switch (error) {
    case 0:
      BuildAnswer();
      break;
    case 11001:  // no such host
    case 11004:  // the name has no address record
      SetErrorReply(dns::kNameError);
      break;
    // Any other non-zero error becomes a server failure.
    default:
      SetErrorReply(dns::kServerFailure);
      break;
  }
}
