#pragma once
// What an access decision looks at of a session: its client address, its
// user and its security level (both copied from its machine), and the
// session itself for request filters. A plain value, built by the caller.
#include <cstdint>
#include <string>

class CSession;

struct SessionFacts {
  std::string clientAddress;  // dotted text
  std::string userName;
  int32_t securityLevel = 0;
  CSession* session = nullptr;  // for request filters; may be null
};
