// The three rights of a service: their keys under the service's section, the
// description a new one gets, and the member that holds each.
#pragma once

#include <cstdint>
#include <memory>

class CRight;
class CService;

struct ServiceRightKind {
  const char* key;
  uint32_t number;
  const char* description;
};

extern const ServiceRightKind kServiceRightKinds[3];

std::shared_ptr<CRight>& ServiceRightSlot(CService& service, uint32_t number);
