#pragma once
// The run-time class records the archive creates objects by: a class name, its
// schema, and a way to make an empty object of the class.
//
// Threads: filled once before use; afterwards any number of threads may look
// classes up at the same time.
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "platform/CObject.h"

class CClassCatalog {
 public:
  using Factory = std::function<std::unique_ptr<CObject>()>;
  // Class names are at most this long in a class record.
  static constexpr size_t kMaxClassName = 63;

  // Adds (or replaces) the record of a class. Every class of the system is at
  // schema 1.
  void Register(const std::string& className, Factory factory, unsigned schema = 1);
  template <class T>
  void Register() {
    Register(T().GetClassName(), [] { return std::make_unique<T>(); });
  }

  // Whether the class is known; its schema in `schema`.
  bool Find(const std::string& className, unsigned* schema = nullptr) const;
  // A new empty object of the class, or null for an unknown class.
  std::unique_ptr<CObject> Create(const std::string& className) const;

 private:
  struct Record {
    Factory factory;
    unsigned schema = 1;
  };
  std::map<std::string, Record> m_records;
};
