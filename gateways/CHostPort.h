#pragma once
// A host and port pair: where a mapping sends its connections.
//
// A plain value: copy freely; not shared between threads while it changes.
#include <cstdint>
#include <string>

#include "platform/CObject.h"

class CHostPort : public CObject {
 public:
  CHostPort() = default;
  CHostPort(std::string host, int32_t port) : m_host(std::move(host)), m_port(port) {}

  const char* GetClassName() const override { return "CHostPort"; }
  // The archive form (host, port) arrives with the remote control protocol's
  // encoding.
  void Serialize(CArchive& archive) override;

  // Writes "Host" and "Port" into the key.
  virtual void SaveToRegistry(const std::string& key) const;
  // Reads "Host" and "Port" (defaults empty and 0).
  virtual void LoadFromRegistry(const std::string& key);

  std::string m_host;
  int32_t m_port = 0;
};
