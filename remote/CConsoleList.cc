/*
 * Keeps the consoles that engine events are queued on, and the last activity text of each session
 * number. Register, Unregister, IsRegistered, RemoveAll and the two senders work on m_consoles
 * under its own guard. NoteEvent and ActivityText share m_activityLock, a separate lock, so
 * looking up a text never waits for the queueing to consoles. Broadcast records the event before
 * it queues it, so a console that lists the activity after the event already sees its text.
 */
#include "remote/CConsoleList.h"

#include <charconv>

#include "remote/CRemoteControlSession.h"

namespace {
// Sessions whose machine went away end without an event of their own, so
// their texts stay; past this many, the oldest numbers (the lowest: numbers
// only grow) are forgotten.
constexpr size_t kMaxActivityTexts = 10000;

// True only when the whole text is a decimal number that fits in 32 bits; an empty text or "12a"
// fails.
bool ParseNumber(const std::string& text, uint32_t& number) {
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
  return error == std::errc() && end == text.data() + text.size();
}
}  // namespace

void CConsoleList::Register(CRemoteControlSession& session) {
  decltype(m_consoles)::Guard guard(m_consoles);
  // The check keeps a console that sends several register commands from getting each event more
  // than once.
  if (!m_consoles.Contains(&session)) m_consoles.AddTail(&session);
}

void CConsoleList::Unregister(CRemoteControlSession& session) {
  decltype(m_consoles)::Guard guard(m_consoles);
  m_consoles.Remove(&session);
}

bool CConsoleList::IsRegistered(const CRemoteControlSession& session) const {
  decltype(m_consoles)::Guard guard(m_consoles);
  return m_consoles.Contains(&session);
}

void CConsoleList::RemoveAll() {
  decltype(m_consoles)::Guard guard(m_consoles);
  m_consoles.RemoveAll();
}

void CConsoleList::Broadcast(uint32_t code, const std::string& first, const std::string& second,
                             const std::string& third) {
  NoteEvent(code, second, third);
  decltype(m_consoles)::Guard guard(m_consoles);
  for (CRemoteControlSession* session : m_consoles) session->QueueMessage(code, first, second, third);
}

void CConsoleList::SendToMachine(const std::string& address, uint32_t code, const std::string& first,
                                 const std::string& second, const std::string& third) {
  decltype(m_consoles)::Guard guard(m_consoles);
  for (CRemoteControlSession* session : m_consoles) {
    if (session->ClientAddress() == address) session->QueueMessage(code, first, second, third);
  }
}

void CConsoleList::NoteEvent(uint32_t code, const std::string& second, const std::string& third) {
  // Other codes are not kept; a second text that is not wholly a number is ignored.
  if (code != 74 && code != 75 && code != 76) return;
  uint32_t number = 0;
  if (!ParseNumber(second, number)) return;
  std::lock_guard lock(m_activityLock);
  if (code == 76) {
    m_activity.erase(number);
  } else {
    m_activity[number] = third;
    // The map is ordered by number, so begin() is the lowest and so the oldest; at 10001 entries
    // one is dropped, leaving 10000.
    if (m_activity.size() > kMaxActivityTexts) m_activity.erase(m_activity.begin());
  }
}

std::string CConsoleList::ActivityText(uint32_t number) const {
  std::lock_guard lock(m_activityLock);
  const auto it = m_activity.find(number);
  return it == m_activity.end() ? std::string() : it->second;
}
