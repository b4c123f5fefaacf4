#pragma once
// The archive: the one encoding of every Serialize. An archive is made for one
// frame, either to store (it writes into a buffer in memory, so that the
// frame's length is known before anything is sent) or to load (it reads from
// bytes the caller keeps alive for the archive's life).
//
// Encoding: numbers little-endian without padding; texts with a one-, three-
// or seven-byte length prefix; counts in two or six bytes; date-times and
// currency amounts with their status first; tagged objects with a class
// record the first time their class appears in the archive and by index
// after that (see WriteObject).
//
// Reading never trusts the bytes: every length is checked against what is
// left before anything is allocated, and a reader that runs out of bytes, or
// meets an unknown class, a foreign schema, an index outside the table or an
// object of a class it did not ask for, throws CArchiveException. An object
// is never read twice: the objects of the system belong to one container
// each, so a reference back to an object already read is a format failure.
//
// Threads: one thread, one frame.
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/CArchiveException.h"
#include "platform/CClassCatalog.h"
#include "platform/CObject.h"
#include "platform/Currency.h"
#include "platform/DateTime.h"

class CArchive {
 public:
  // Tags of tagged objects.
  static constexpr uint16_t kNullTag = 0;
  static constexpr uint16_t kBigIndexTag = 0x7FFF;
  static constexpr uint16_t kClassTag = 0x8000;
  static constexpr uint16_t kNewClassTag = 0xFFFF;
  static constexpr uint32_t kBigClassFlag = 0x80000000u;
  // Tagged objects inside tagged objects go no deeper than this when read.
  static constexpr int kMaxDepth = 32;

  // A store-mode archive. The catalogue gives the schema written in class
  // records (1 for classes it does not know).
  explicit CArchive(const CClassCatalog* catalog = nullptr);
  // A load-mode archive over `bytes`, which must outlive it. The catalogue
  // creates the objects of tagged reads; without one every tagged object but
  // the null one is a format failure.
  CArchive(std::string_view bytes, const CClassCatalog* catalog);
  CArchive(const CArchive&) = delete;
  CArchive& operator=(const CArchive&) = delete;

  bool IsStoring() const { return m_storing; }
  bool IsLoading() const { return !m_storing; }
  // The bytes written so far (store mode).
  const std::string& Bytes() const { return m_buffer; }
  // Bytes not read yet (load mode).
  size_t Remaining() const { return m_input.size() - m_position; }

  // Primitives.
  void WriteByte(uint8_t value);
  void WriteWord(uint16_t value);
  void WriteDword(uint32_t value);
  void WriteReal(double value);
  uint8_t ReadByte();
  uint16_t ReadWord();
  uint32_t ReadDword();
  double ReadReal();

  void WriteText(const std::string& text);
  std::string ReadText();
  void WriteCount(size_t count);
  size_t ReadCount();
  void WriteDateTime(const platform::DateTime& value);
  platform::DateTime ReadDateTime();
  void WriteCurrency(const platform::Currency& value);
  platform::Currency ReadCurrency();
  // Whole seconds since 1 January 1970, in 32 bits.
  void WriteTime(uint32_t seconds) { WriteDword(seconds); }
  uint32_t ReadTime() { return ReadDword(); }

  // Writes or reads the value, as the archive's mode says.
  void Transfer(uint8_t& value);
  void Transfer(uint16_t& value);
  void Transfer(uint32_t& value);
  void Transfer(int32_t& value);
  void Transfer(double& value);
  void Transfer(std::string& text);
  void Transfer(platform::DateTime& value);
  void Transfer(platform::Currency& value);
  // A list of texts: the count, then each text. Loading replaces the list.
  void TransferTexts(std::vector<std::string>& texts);

  // Writes the object with its class tag (tag 0 for none), or its index when
  // this archive has written it before; then, for a new object, its fields.
  void WriteObject(CObject* object);
  // Reads a tagged object of any class the catalogue knows; null for tag 0.
  std::unique_ptr<CObject> ReadObject();
  // Reads a tagged object that must be a T (or derive from it); anything
  // else is a format failure, found before the object's fields are read.
  template <class T>
  std::unique_ptr<T> ReadObject() {
    std::unique_ptr<CObject> object =
        ReadTagged([](const CObject& candidate) { return dynamic_cast<const T*>(&candidate) != nullptr; });
    return std::unique_ptr<T>(static_cast<T*>(object.release()));
  }

 private:
  using KindCheck = bool (*)(const CObject&);
  std::unique_ptr<CObject> ReadTagged(KindCheck check);
  // The class name a class tag or class record names; throws for anything
  // else.
  std::string ReadClassOf(uint16_t tag);
  std::string ReadClassRecord();
  void WriteIndexTag(uint32_t index, bool isClass);
  size_t ReadLength();
  const uint8_t* Take(size_t count);
  [[noreturn]] static void Fail(CArchiveException::Cause cause, const std::string& text);

  bool m_storing;
  const CClassCatalog* m_catalog;

  // Store mode.
  std::string m_buffer;
  uint32_t m_nextIndex = 0;  // the last index given; classes and objects share the count
  std::map<std::string, uint32_t> m_storedClasses;
  std::map<const CObject*, uint32_t> m_storedObjects;

  // Load mode.
  std::string_view m_input;
  size_t m_position = 0;
  struct Loaded {
    bool isClass;
    std::string className;  // for classes
  };
  std::vector<Loaded> m_loaded;  // index n is m_loaded[n - 1]
  int m_depth = 0;
};
