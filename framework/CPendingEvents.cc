/*
 * Collects engine events and sends them in order through the engine link.
 */
#include "framework/CPendingEvents.h"

#include "framework/CEngineLink.h"
#include "platform/EventRecord.h"

CPendingEvents::~CPendingEvents() { Send(); }

void CPendingEvents::Add(uint32_t code, std::string first, std::string second, std::string third) {
  m_events.push_back(Event{code, std::move(first), std::move(second), std::move(third)});
}

void CPendingEvents::Send() {
  std::vector<Event> events;
  // The batch is emptied first, so a later Send or the destructor never sends an event twice; with
  // no engine installed, the taken events are dropped.
  events.swap(m_events);
  CEngineLink* link = CEngineLink::Get();
  if (!link) return;
  for (const Event& event : events) {
    try {
      link->SendEvent(event.code, event.first, event.second, event.third);
    } catch (...) {
      platform::ReportCaughtFailure("CPendingEvents::Send()", "ignoring");
    }
  }
}
