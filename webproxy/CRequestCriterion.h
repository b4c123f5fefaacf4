#pragma once
// One typed test on one property of a session (the HTTP method equals GET,
// the client port is greater than 1024): the variable's value, a comparison
// and the criterion's own value, optionally inverted. Rendered as a one-line
// text for the console, stored in the settings under its filter.
//
// Threads: a criterion is reached only through its filter's list, under that
// list's lock; evaluation changes nothing.
#include <cstdint>
#include <string>

#include "access/CFilterComponent.h"
#include "framework/CPVDataObject.h"

class CCacheEntry;
class CSession;

class CRequestCriterion : public CFilterComponent {
 public:
  enum Comparison : int32_t {
    kEquals = 0,
    kGreaterThan = 1,
    kLessThan = 2,
    kContains = 3,
    kBeginsWith = 4,
    kEndsWith = 5,
    kIsEmpty = 6,
  };
  static constexpr int32_t kComparisonCount = 7;
  // Request variable 18 reads a request header named by the variable name.
  static constexpr int32_t kHeaderField = 18;
  static constexpr int32_t kRequestVariableCount = 25;

  struct Variable {
    const char* text;
    CPVDataObject::DataType type;  // how the value is rendered
  };

  const char* GetClassName() const override { return "CRequestCriterion"; }
  // Name, Description, comparison, data index, variable name, "not", then
  // the value's own form.
  void Serialize(CArchive& archive) override;

  // Renders the line (which also becomes the Description) and returns it;
  // a data index outside the table leaves the Description as it is.
  std::string Describe() override;
  // "Type", "Name", "Description", "Comparison", "DataIndex", "VariableName",
  // "Not" and the value's own values, in that key.
  virtual void SaveToRegistry(const std::string& key);
  // The same values with their defaults; "Type" is the filter's to read.
  virtual void LoadFromRegistry(const std::string& key);
  // The comparison of the session's value against this one, then "not".
  // False, whatever "not" says, when the comparison does not suit the value's
  // type or an index lies outside its table.
  virtual bool Evaluate(CSession& session) const;
  // A request criterion says nothing about cache entries: false.
  virtual bool EvaluateEntry(const CCacheEntry& entry) const;

  // The text of a comparison ("equals", ...), or null outside the table.
  static const char* ComparisonText(int32_t comparison);
  // The request variable's row, or null outside the table.
  static const Variable* RequestVariable(int32_t index);

  int32_t m_comparison = kEquals;
  int32_t m_dataIndex = 0;
  std::string m_variableName;
  CPVDataObject m_value;
  uint32_t m_not = 0;

 protected:
  // The row of this criterion's own table.
  virtual const Variable* OwnVariable(int32_t index) const { return RequestVariable(index); }
  // The type gate, the comparison and "not" on a fetched value.
  bool Decide(const CPVDataObject& variable) const;
};

// Applies a comparison of the table with the variable on the left; false for
// an index outside the table. Texts: "equals" exactly, "contains" and the
// two ends without regard to case; numbers only against the same type.
bool CompareRequestValues(const CPVDataObject& variable, int32_t comparison, const CPVDataObject& value);
