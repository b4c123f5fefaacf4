#pragma once
// The engine as access control sees it. Access control sits below the engine,
// so groups resolve their members and rights find the default rights through
// this interface: the engine implements it and installs itself at
// construction, and withdraws at destruction. Unit tests install their own.
// Every operation may be called from any thread.
#include <cstdint>

class CGroupMemberDatabase;
class CRight;

class CAccessLink {
 public:
  virtual ~CAccessLink() = default;

  // The installed engine, or null.
  static CAccessLink* Get();
  // Installs (or with null withdraws) the engine.
  static void Set(CAccessLink* link);

  // The users and groups; lives as long as the link is installed.
  virtual CGroupMemberDatabase& UserDatabase() = 0;
  // The engine's default right of a kind (0 access, 1 start/stop, 2 edit);
  // null for any other kind.
  virtual CRight* DefaultRight(uint32_t rightType) = 0;
};
