#pragma once
// Engine events decided while a lock is held and sent after it is released.
//
// Consoles receive events over the network, so sending one may take as long
// as the slowest console; no event is sent with a container lock held. A
// holder records its events here and the batch sends them, in order, when it
// goes out of scope. Declare the batch before the lock guard, so that the
// guard is released first:
//
//   CPendingEvents events;
//   Guard guard(map);
//   ... events.Add(71, address, user, level); ...
//
// Threads: a batch belongs to the thread that made it.
#include <cstdint>
#include <string>
#include <vector>

class CPendingEvents {
 public:
  CPendingEvents() = default;
  CPendingEvents(const CPendingEvents&) = delete;
  CPendingEvents& operator=(const CPendingEvents&) = delete;
  // Sends what is still recorded.
  ~CPendingEvents();

  void Add(uint32_t code, std::string first, std::string second, std::string third);
  // Sends every recorded event to the engine's consoles in the order recorded
  // and forgets them. A failing send is reported and the rest still go.
  void Send();
  bool Empty() const { return m_events.empty(); }

 private:
  struct Event {
    uint32_t code;
    std::string first;
    std::string second;
    std::string third;
  };
  std::vector<Event> m_events;
};
