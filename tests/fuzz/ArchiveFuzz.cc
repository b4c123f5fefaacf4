// libFuzzer target for the archive reader: the first byte chooses what the
// rest is read as, either a stream of tagged objects of any class, or the
// untagged form of one of the classes a console sends. A form that reads
// without failure must write back to bytes that read and write back the
// same again: a Serialize whose two directions disagree aborts.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "access/CGroup.h"
#include "access/CGroupMemberDatabase.h"
#include "access/CLocationArray.h"
#include "access/CRight.h"
#include "access/CTimeFilter.h"
#include "access/CUser.h"
#include "dialup/CDialer.h"
#include "engine/ServiceTypes.h"
#include "framework/CPVDataObject.h"
#include "framework/CServiceManager.h"
#include "gateways/CDNSService.h"
#include "gateways/CPOP3Service.h"
#include "gateways/CSOCKSService.h"
#include "gateways/CTCPMappingService.h"
#include "gateways/CUDPMappingService.h"
#include "platform/CArchive.h"
#include "remote/CPVRCPMessage.h"
#include "remote/RemoteClasses.h"
#include "webproxy/CRequestFilterCollection.h"
#include "webproxy/CWWWCache.h"
#include "webproxy/CWWWService.h"

namespace {

struct Classes {
  Classes() {
    RegisterServiceTypes(types);
    RegisterRemoteClasses(catalog, types);
  }
  CServiceManager types;
  CClassCatalog catalog;
};

const std::vector<std::function<std::unique_ptr<CObject>()>>& Forms() {
  static const std::vector<std::function<std::unique_ptr<CObject>()>> forms = {
      [] { return std::make_unique<CPVRCPMessage>(); },   [] { return std::make_unique<CPVDataObject>(); },
      [] { return std::make_unique<CUser>(); },           [] { return std::make_unique<CGroup>(); },
      [] { return std::make_unique<CGroupMemberDatabase>(); },
      [] { return std::make_unique<CRight>(); },          [] { return std::make_unique<CTimeFilter>(); },
      [] { return std::make_unique<CLocationArray>(); },  [] { return std::make_unique<CWWWService>(); },
      [] { return std::make_unique<CServiceManager>(); },  [] { return std::make_unique<CSOCKSService>(); },
      [] { return std::make_unique<CPOP3Service>(); },      [] { return std::make_unique<CRequestFilterCollection>(); },
      [] { return std::make_unique<CWWWCache>(); },          [] { return std::make_unique<CTCPMappingService>(); },
      [] { return std::make_unique<CUDPMappingService>(); }, [] { return std::make_unique<CDNSService>(); },
      [] { return std::make_unique<CDialer>(); },
  };
  return forms;
}

std::string Write(CObject& object, const CClassCatalog& catalog) {
  CArchive out(&catalog);
  object.Serialize(out);
  return out.Bytes();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Classes classes;
  if (size < 1) return 0;
  const std::string bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
  const size_t choice = data[0] % (Forms().size() + 1);
  if (choice == Forms().size()) {
    try {
      CArchive in(bytes, &classes.catalog);
      while (in.Remaining() > 0 && in.ReadObject()) {
      }
    } catch (const CArchiveException&) {
    }
    return 0;
  }
  std::unique_ptr<CObject> object = Forms()[choice]();
  try {
    CArchive in(bytes, &classes.catalog);
    object->Serialize(in);
  } catch (const CArchiveException&) {
    return 0;
  }
  const std::string once = Write(*object, classes.catalog);
  std::unique_ptr<CObject> again = Forms()[choice]();
  try {
    CArchive in(once, &classes.catalog);
    again->Serialize(in);
  } catch (const CArchiveException&) {
    std::abort();  // what was written cannot be read back
  }
  if (Write(*again, classes.catalog) != once) std::abort();
  return 0;
}
