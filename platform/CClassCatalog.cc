/*
 * Keeps one record per class name, a factory and a schema, in an ordered map that every lookup
 * reads.
 */
#include "platform/CClassCatalog.h"

void CClassCatalog::Register(const std::string& className, Factory factory, unsigned schema) {
  // Assignment replaces an earlier record of the same name, so the last registration of a class
  // wins.
  m_records[className] = Record{std::move(factory), schema};
}

bool CClassCatalog::Find(const std::string& className, unsigned* schema) const {
  const auto it = m_records.find(className);
  if (it == m_records.end()) return false;
  if (schema) *schema = it->second.schema;
  return true;
}

std::unique_ptr<CObject> CClassCatalog::Create(const std::string& className) const {
  const auto it = m_records.find(className);
  // A record with an empty factory is treated like an unknown class and yields null.
  if (it == m_records.end() || !it->second.factory) return nullptr;
  return it->second.factory();
}
