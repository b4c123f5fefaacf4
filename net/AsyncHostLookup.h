#pragma once
// An asynchronous IPv4 look-up of a host name with c-ares, on one resolver
// thread of the process. It reads the system's resolver configuration as the
// C library does: /etc/hosts at every look-up, the name servers, search list
// and options of /etc/resolv.conf (read again once it has changed, checked at
// most once a second), the order of "files" and "dns" in /etc/nsswitch.conf,
// and the LOCALDOMAIN and RES_OPTIONS variables.
//
// When the look-up ends, the message given to Start is posted to the thread
// given: wParam the look-up's handle, lParam the platform's error code in the
// high 16 bits (0, 11001 no such host, 11002 try again, 11003 no recovery,
// 11004 no address record) and the count of addresses in the low 16 bits.
//
// Ownership: the object owns the look-up. Destroying it cancels a look-up
// still waiting; one the resolver is already working on is left to finish
// and then forgotten, its memory kept until then. No message is posted for a
// look-up whose object is gone (one already posted may still arrive: its
// handle then names nothing).
// Threads: Start and the object's operations on the owning thread; the
// look-up itself runs on the resolver thread, which only posts.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class AsyncHostLookup {
 public:
  struct Request;

  AsyncHostLookup(const AsyncHostLookup&) = delete;
  AsyncHostLookup& operator=(const AsyncHostLookup&) = delete;
  ~AsyncHostLookup();

  // Starts the look-up; null when the resolver refuses to start it.
  static std::unique_ptr<AsyncHostLookup> Start(const std::string& name, uint32_t threadId, uint32_t message);

  // Never 0 and never 0xFFFFFFFF; not reused while the process lives long
  // enough for a stale message to matter (2^32 look-ups).
  uint32_t Handle() const { return m_handle; }
  // Valid once the completion message has arrived: the error code and the
  // IPv4 addresses (network order) in the resolver's order.
  int Error() const;
  std::vector<uint32_t> Addresses() const;

  // Look-ups started and not yet ended or forgotten, in the whole process.
  static size_t Outstanding();

 private:
  AsyncHostLookup(uint32_t handle, std::shared_ptr<Request> request);

  uint32_t m_handle;
  std::shared_ptr<Request> m_request;
};
