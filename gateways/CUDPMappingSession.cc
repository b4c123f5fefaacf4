/*
 * Wraps a sender's own datagram socket. The service opens it, connects it to the mapped
 * destination, then sends through it and reads replies from it. Bytes in each direction are added
 * to the session's counters.
 */
#include "gateways/CUDPMappingSession.h"

#include "framework/CPVDataObject.h"
#include "gateways/CUDPMappingService.h"
#include "net/SocketErrors.h"

CUDPMappingSession::CUDPMappingSession(CUDPMappingService& service) : CUDPSession(service) {
  m_description = "UDPMapping:";
}

void CUDPMappingSession::OpenDestinationSocket() {
  m_destinationSocket.Create(X1Socket::kDatagram);
  m_destinationSocket.SetEventMask(X1Socket::kEventRead);
  m_destinationSocket.EnableNotifications();
  // The service finds this session by this handle when the socket has a datagram.
  m_key = m_destinationSocket.GetHandle();
}

void CUDPMappingSession::ConnectDestination(const std::string& host, int32_t port) {
  // A port that does not fit would silently send somewhere else.
  if (port <= 0 || port > 65535) throw X1SocketException(net::kErrorInvalidArgument);
  m_destinationSocket.Connect(host, static_cast<uint16_t>(port));
}

int CUDPMappingSession::SendToDestination(const void* data, int length) {
  const int sent = m_destinationSocket.Send(data, length);
  m_bytesSentToServer += static_cast<uint32_t>(sent);
  return sent;
}

int CUDPMappingSession::ReceiveFromDestination(void* buffer, int size) {
  const int got = m_destinationSocket.Recv(buffer, size);
  // Only datagrams actually received are counted; zero or less adds nothing.
  if (got > 0) m_bytesReceivedFromServer += static_cast<uint32_t>(got);
  return got;
}

void CUDPMappingSession::GetActivityValue(uint32_t code, CPVDataObject& value) {
  // Codes 2 and 3 report the destination host and port; any other code goes to the base class.
  if (code == 2) {
    value.SetText(m_destinationHost);
  } else if (code == 3) {
    value.SetUnsigned(static_cast<uint32_t>(m_destinationPort));
  } else {
    CUDPSession::GetActivityValue(code, value);
  }
}
