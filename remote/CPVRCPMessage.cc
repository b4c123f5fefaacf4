#include "remote/CPVRCPMessage.h"

#include "platform/CArchive.h"

// Both ends must read and write these four fields in this order.
void CPVRCPMessage::Serialize(CArchive& archive) {
  archive.Transfer(code);
  archive.Transfer(firstText);
  archive.Transfer(secondText);
  archive.Transfer(thirdText);
}
