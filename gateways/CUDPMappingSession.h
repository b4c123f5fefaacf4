#pragma once
// One sender of a UDP mapping service: its own datagram socket towards the
// destination that the mappings chose for it, so that replies can be told
// apart and returned to the right sender.
//
// Threads: created, used and destroyed on the service's thread; the
// destination socket is created there, so its read events arrive there too.
#include <cstdint>
#include <string>

#include "framework/CUDPSession.h"
#include "net/X1Socket.h"

class CUDPMappingService;

class CUDPMappingSession : public CUDPSession {
 public:
  explicit CUDPMappingSession(CUDPMappingService& service);

  const char* GetClassName() const override { return "CUDPMappingSession"; }

  // Creates the destination socket, reports its reads to this thread and
  // files its handle as the session's key. Throws X1SocketException.
  void OpenDestinationSocket();
  // Connects the destination socket (a host name is resolved now, once), so
  // that SendToDestination goes there. Throws X1SocketException.
  void ConnectDestination(const std::string& host, int32_t port);
  int SendToDestination(const void* data, int length);
  // A datagram from the destination, 0 when none is queued.
  int ReceiveFromDestination(void* buffer, int size);
  void GetActivityValue(uint32_t code, CPVDataObject& value) override;

  X1Socket m_destinationSocket;
  std::string m_destinationHost;
  int32_t m_destinationPort = 0;
  // The sender as the service's table names it ("address:port").
  std::string m_senderKey;
};
