/*
 * Carries the console's side of the remote control link. Connect logs in and waits for the
 * engine's verdict, Run sends one command and gathers its replies, and Next turns each
 * length-prefixed frame into a decoded message plus the object frames its code says follow it. Run
 * writes through Send and SendFrame and reads through WaitForReply, which sets aside every message
 * that is not a reply, so events never end a wait. Socket failures everywhere except Close become
 * ConsoleError with status 2, and all calls come from one thread.
 */
#include "remote/console/CConsoleConnection.h"

#include "platform/CArchive.h"
#include "remote/CArchiveFrame.h"
#include "remote/RemoteCommands.h"

using namespace remote;

namespace {
// How long the engine may take to say whether the login is complete.
constexpr uint32_t kLoginTimeoutMs = 30000;
}  // namespace

// Create, SetEncryption and Connect run in that order, so the link is keyed with the credentials
// before the socket reaches the engine.
bool CConsoleConnection::Connect(const std::string& host, uint16_t port, const std::string& user,
                                 const std::string& password) {
  try {
    m_socket.Create(X1Socket::kStream);
    m_socket.SetEncryption(X1LinkHandshake::kRemoteControlLink, 0, user, password);
    m_socket.Connect(host, port);
  } catch (const X1SocketException& e) {
    throw ConsoleError(2, e.message + " (" + std::to_string(e.code) + ")");
  }
  // Each wait has its own 30 s limit; messages that arrive before the verdict are read and
  // dropped, so a verdict that follows several events still counts.
  for (;;) {
    std::optional<Message> first = Next(kLoginTimeoutMs);
    if (!first) throw ConsoleError(2, "the engine did not complete the login");
    switch (first->message.code) {
      case kLoginComplete:
        return true;
      case kChangePassword:
        return false;
      case kAlert:
        // "Access Denied": the engine ends the session next.
        throw ConsoleError(2, first->message.firstText + ": " + first->message.secondText);
      default:
        break;  // an event that came first
    }
  }
}

void CConsoleConnection::SendFrame(const std::string& bytes) {
  try {
    CArchiveFrame::Send(m_socket, bytes);
  } catch (const X1SocketException& e) {
    throw ConsoleError(2, "connection lost: " + e.message);
  }
}

void CConsoleConnection::SendRaw(const std::string& bytes) {
  try {
    m_socket.Send(bytes.data(), static_cast<int>(bytes.size()));
  } catch (const X1SocketException& e) {
    throw ConsoleError(2, "connection lost: " + e.message);
  }
}

void CConsoleConnection::Close() {
  try {
    m_socket.Close();
  } catch (const X1SocketException&) {
    // Closed either way.
  }
}

void CConsoleConnection::Send(const CPVRCPMessage& message) {
  CPVRCPMessage copy = message;
  // A copy is encoded, so the caller's message is left as it was.
  SendFrame(CArchiveFrame::Encode(copy, &m_classes, false));
}

// A frame is a 4-byte little-endian length followed by that many archive bytes.
std::string CConsoleConnection::ReadFrame(uint32_t timeoutMs, bool* timedOut) {
  *timedOut = false;
  uint8_t head[4];
  int got = 0;
  try {
    got = m_socket.RecvFixedAmount(head, 4, timeoutMs);
  } catch (const X1SocketException& e) {
    // A waiting read that runs out of time fails with code 0; every other
    // failure is the connection's.
    if (e.code == 0 && timedOut) {
      *timedOut = true;
      return {};
    }
    throw ConsoleError(2, "connection lost: " + e.message);
  }
  // Fewer than 4 bytes without an exception means the engine closed the socket inside the header.
  if (got < 4) throw ConsoleError(2, "the engine closed the connection");
  // Example: head bytes 10 01 00 00 give 0x110, so 272 body bytes follow.
  const uint32_t length = head[0] | (head[1] << 8) | (head[2] << 16) | (static_cast<uint32_t>(head[3]) << 24);
  if (length > CArchiveFrame::kMaxLength) throw ConsoleError(2, "frame too long from the engine");
  std::string bytes(length, '\0');
  try {
    // The body's limit grows with its size: 1000 bytes may take 1000*10+10000 = 20000 ms; an empty
    // body reads nothing.
    if (length > 0 && m_socket.RecvFixedAmount(bytes.data(), static_cast<int>(length), length * 10 + 10000) <
                          static_cast<int>(length)) {
      throw ConsoleError(2, "the engine closed the connection");
    }
  } catch (const X1SocketException& e) {
    throw ConsoleError(2, "connection lost: " + e.message);
  }
  return bytes;
}

std::optional<CConsoleConnection::Message> CConsoleConnection::Next(uint32_t timeoutMs) {
  bool timedOut = false;
  const std::string bytes = ReadFrame(timeoutMs, &timedOut);
  if (timedOut) return std::nullopt;
  Message message;
  try {
    CArchiveFrame::Decode(bytes, message.message, &m_classes);
  } catch (const CArchiveException& e) {
    throw ConsoleError(2, std::string("unreadable message from the engine: ") + e.what());
  }
  // Only the header wait honours timeoutMs; each object frame announced by the code must then come
  // within kReplyTimeoutMs, or the connection counts as broken.
  for (size_t i = ObjectFramesAfter(message.message.code); i > 0; --i) {
    message.objects.push_back(ReadFrame(kReplyTimeoutMs, &timedOut));
    if (timedOut) throw ConsoleError(2, "the engine did not send the object of a message");
  }
  return message;
}

// kModifyPolicies carries 11 object frames, the other listed codes one each; frames of a code not
// listed here would be decoded as messages.
size_t CConsoleConnection::ObjectFramesAfter(uint16_t code) {
  switch (code) {
    case kAddUser: case kModifyUser: case kAddGroup: case kModifyGroup: case kAddService: case kModifyService:
    case kAddLocation: case kModifyLocation: case kModifyDialer: case kUpdateCache:
      return 1;
    case kModifyPolicies:
      return 11;
    default:
      return 0;
  }
}

CConsoleConnection::Message CConsoleConnection::WaitForReply(Outcome& outcome, std::vector<Message>& into) {
  for (;;) {
    std::optional<Message> next = Next(kReplyTimeoutMs);
    if (!next) throw ConsoleError(2, "no reply from the engine");
    const uint16_t code = next->message.code;
    // Codes from kReplyPermitted through kReplyFailed end the wait; everything else lands in
    // `into` in arrival order.
    if (code >= kReplyPermitted && code <= kReplyFailed) return *next;
    into.push_back(std::move(*next));
    (void)outcome;
  }
}

CConsoleConnection::Outcome CConsoleConnection::Run(const CPVRCPMessage& command,
                                                    const std::vector<std::string>& objects, size_t directFrames,
                                                    bool collect) {
  Outcome outcome;
  Send(command);
  Message reply = WaitForReply(outcome, outcome.notices);
  if (reply.message.code == kReplyPermitted) {
    // Objects go out only after the permission reply, and the direct frames are read before the
    // final reply because they arrive between the two.
    for (const std::string& object : objects) SendFrame(object);
    for (size_t i = 0; i < directFrames; ++i) {
      bool timedOut = false;
      outcome.direct.push_back(ReadFrame(kReplyTimeoutMs, &timedOut));
      if (timedOut) throw ConsoleError(2, "no reply from the engine");
    }
    reply = WaitForReply(outcome, outcome.notices);
  }
  outcome.reply = reply.message.code;
  outcome.reason = reply.message.firstText;
  // A refusal or failure skips collection.
  if (collect && outcome.reply == kReplyFinished) {
    // The session sends what it queued before it reads the next command, so
    // everything before the no-op's reply belongs to this command.
    Send(CPVRCPMessage(kAlert, "", "", ""));
    Outcome marker;
    Message first = WaitForReply(marker, outcome.queued);
    // The no-op may itself be permitted first, so a second wait reaches its final reply; the
    // marker outcome is dropped and only the queued messages are kept.
    if (first.message.code == kReplyPermitted) WaitForReply(marker, outcome.queued);
  }
  return outcome;
}
