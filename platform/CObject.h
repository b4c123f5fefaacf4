#pragma once
// The root of the system's serialisable classes: a class name and schema for
// the run-time class record, and the archive form.
#include <string>

class CArchive;  // the archive encoding of the remote control protocol

class CObject {
 public:
  CObject() = default;
  CObject(const CObject&) = default;
  CObject& operator=(const CObject&) = default;
  virtual ~CObject() = default;

  // Name of the run-time class record ("CTimeSlice"); every class overrides it.
  virtual const char* GetClassName() const { return "CObject"; }
  // Every class of the system is at schema 1.
  virtual unsigned GetSchema() const { return 1; }
  // Writes or reads the object's fields in their archive order. The base class
  // has none.
  virtual void Serialize(CArchive& /*archive*/) {}
};
