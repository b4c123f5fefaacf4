/*
 * Decides one typed test on a session. Evaluate fetches the variable's value from the session,
 * either a named request header or an activity value by index. Decide then applies a type gate,
 * CompareRequestValues and the optional inversion. Two tables map comparison codes and variable
 * indices to display text and a rendering type, which Describe feeds to the local Format helper.
 * Serialize writes to an archive, while SaveToRegistry and LoadFromRegistry keep the same fields
 * as flat named values under one settings key, with the value's four forms stored side by side
 * whatever its type.
 */
#include "webproxy/CRequestCriterion.h"

#include <algorithm>
#include <cctype>
#include <cstdarg>
#include <cstdio>

#include "engine/store/SettingsStore.h"
#include "framework/CSession.h"
#include "platform/CArchive.h"

namespace {

// Indexed by the Comparison codes, so its order must follow the enum from kEquals at 0 to kIsEmpty
// at 6.
constexpr const char* kComparisonTexts[CRequestCriterion::kComparisonCount] = {
    "equals", "greater than", "less than", "contains", "begins with", "ends with", "is empty",
};

using DataType = CPVDataObject::DataType;

// Indexed by m_dataIndex, with row 18 as the kHeaderField row. The type only chooses how Describe
// renders the criterion's value; Decide gates on the value's own type.
constexpr CRequestCriterion::Variable kRequestVariables[CRequestCriterion::kRequestVariableCount] = {
    {"Client IP number", CPVDataObject::kText},
    {"Client port number", CPVDataObject::kUnsigned},
    {"Server name", CPVDataObject::kText},
    {"Server port number", CPVDataObject::kUnsigned},
    {"User: Username", CPVDataObject::kText},
    {"User: Authentication level", CPVDataObject::kSigned},
    {"User: Bytes sent to client", CPVDataObject::kUnsigned},
    {"User: Bytes received from client", CPVDataObject::kUnsigned},
    {"User: Bytes sent for client", CPVDataObject::kUnsigned},
    {"User: Bytes received for client", CPVDataObject::kUnsigned},
    {"User: Seconds on line", CPVDataObject::kUnsigned},
    {"User: Account balance", CPVDataObject::kSigned},
    {"HTTP Protocol", CPVDataObject::kText},
    {"HTTP Method", CPVDataObject::kText},
    {"HTTP Resource", CPVDataObject::kText},
    {"HTTP URL", CPVDataObject::kText},
    {"HTTP POST data", CPVDataObject::kText},
    {"HTTP Query string", CPVDataObject::kText},
    {"HTTP Header field", CPVDataObject::kText},
    {"POP3 Username", CPVDataObject::kText},
    {"FTP Username", CPVDataObject::kText},
    {"VDOLive File", CPVDataObject::kText},
    {"SOCKS Protocol version", CPVDataObject::kUnsigned},
    {"SOCKS Command", CPVDataObject::kUnsigned},
    {"SOCKS Address type", CPVDataObject::kUnsigned},
};

std::string Upper(std::string text) {
  // Goes through unsigned char because a negative char passed to toupper is undefined.
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return text;
}

// Matches all of b against a from the given offset, ignoring case. The caller must ensure a holds
// from plus b.size() bytes, and an empty b always matches.
bool SameNoCase(const std::string& a, size_t from, const std::string& b) {
  for (size_t i = 0; i < b.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[from + i])) != std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

// -1, 0 or 1 for values of one type; 2 when the types differ.
int Order(const CPVDataObject& a, const CPVDataObject& b) {
  // Differing types give 2, which none of equals, greater than or less than accepts, so a signed
  // 80 never equals an unsigned 80.
  if (a.m_type != b.m_type) return 2;
  switch (a.m_type) {
    case CPVDataObject::kSigned:
      return a.m_signed < b.m_signed ? -1 : a.m_signed > b.m_signed ? 1 : 0;
    case CPVDataObject::kUnsigned:
      return a.m_unsigned < b.m_unsigned ? -1 : a.m_unsigned > b.m_unsigned ? 1 : 0;
    case CPVDataObject::kText: {
      const int c = a.m_text.compare(b.m_text);
      return c < 0 ? -1 : c > 0 ? 1 : 0;
    }
    case CPVDataObject::kReal:
      // NaN equals nothing and orders nothing.
      return a.m_real < b.m_real ? -1 : a.m_real > b.m_real ? 1 : a.m_real == b.m_real ? 0 : 2;
  }
  return 2;
}

// The attribute lets the compiler check each call's arguments against its format.
std::string Format(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string Format(const char* format, ...) {
  va_list args;
  va_start(args, format);
  va_list copy;
  // The measuring call works on a copy because a va_list is used up once read; "%s %u" with "GET"
  // and 80 measures 6.
  va_copy(copy, args);
  const int length = std::vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  std::string text(length > 0 ? static_cast<size_t>(length) : 0, '\0');
  // The size plus one lets vsnprintf put its terminator on the string's own trailing null; a
  // negative length from a format error leaves the string empty.
  if (length > 0) std::vsnprintf(text.data(), text.size() + 1, format, args);
  va_end(args);
  return text;
}

}  // namespace

// Text comparisons read m_text of both sides whatever their types, and equals on texts is
// case-sensitive. An empty value text makes contains, begins with and ends with all true, and is
// empty ignores the value.
bool CompareRequestValues(const CPVDataObject& variable, int32_t comparison, const CPVDataObject& value) {
  switch (comparison) {
    case CRequestCriterion::kEquals:
      return Order(variable, value) == 0;
    case CRequestCriterion::kGreaterThan:
      return Order(variable, value) == 1;
    case CRequestCriterion::kLessThan:
      return Order(variable, value) == -1;
    case CRequestCriterion::kContains:
      return Upper(variable.m_text).find(Upper(value.m_text)) != std::string::npos;
    case CRequestCriterion::kBeginsWith:
      // A variable shorter than the value cannot begin with it.
      return variable.m_text.size() >= value.m_text.size() && SameNoCase(variable.m_text, 0, value.m_text);
    case CRequestCriterion::kEndsWith:
      return variable.m_text.size() >= value.m_text.size() &&
             SameNoCase(variable.m_text, variable.m_text.size() - value.m_text.size(), value.m_text);
    case CRequestCriterion::kIsEmpty:
      return variable.m_text.empty();
    default:
      return false;
  }
}

const char* CRequestCriterion::ComparisonText(int32_t comparison) {
  return comparison >= 0 && comparison < kComparisonCount ? kComparisonTexts[comparison] : nullptr;
}

const CRequestCriterion::Variable* CRequestCriterion::RequestVariable(int32_t index) {
  return index >= 0 && index < kRequestVariableCount ? &kRequestVariables[index] : nullptr;
}

void CRequestCriterion::Serialize(CArchive& archive) {
  CFilterComponent::Serialize(archive);
  archive.Transfer(m_comparison);
  archive.Transfer(m_dataIndex);
  archive.Transfer(m_variableName);
  archive.Transfer(m_not);
  m_value.Serialize(archive);
}

std::string CRequestCriterion::Describe() {
  // Uses OwnVariable rather than RequestVariable, so a derived criterion renders from its own
  // table.
  const Variable* variable = OwnVariable(m_dataIndex);
  const char* comparison = ComparisonText(m_comparison);
  if (!variable || !comparison) return Description;
  const char* notText = m_not ? "Not " : "";
  switch (variable->type) {
    case CPVDataObject::kSigned:
      Description = Format("%s%s %s %i", notText, variable->text, comparison, m_value.m_signed);
      break;
    case CPVDataObject::kUnsigned:
      Description = Format("%s%s %s %u", notText, variable->text, comparison, m_value.m_unsigned);
      break;
    case CPVDataObject::kReal:
      Description = Format("%s%s %s %g", notText, variable->text, comparison, m_value.m_real);
      break;
    case CPVDataObject::kText:
      // The header's name goes between variable and comparison, as in HTTP Header field Accept
      // contains "html".
      if (m_dataIndex == kHeaderField) {
        Description = Format("%s%s %s %s \"%s\"", notText, variable->text, m_variableName.c_str(), comparison,
                             m_value.m_text.c_str());
      } else {
        Description = Format("%s%s %s \"%s\"", notText, variable->text, comparison, m_value.m_text.c_str());
      }
      break;
  }
  return Description;
}

bool CRequestCriterion::Decide(const CPVDataObject& variable) const {
  // The gate checks the criterion's value type, not the variable's: ordering only for non-text
  // values, the text comparisons only for text, and equals for any. A gate failure returns false
  // before "not" is applied, so an inverted criterion with an unsuitable comparison is still
  // false.
  const bool textValue = m_value.m_type == CPVDataObject::kText;
  switch (m_comparison) {
    case kEquals:
      break;
    case kGreaterThan:
    case kLessThan:
      if (textValue) return false;
      break;
    case kContains:
    case kBeginsWith:
    case kEndsWith:
    case kIsEmpty:
      if (!textValue) return false;
      break;
    default:
      return false;
  }
  const bool result = CompareRequestValues(variable, m_comparison, m_value);
  return m_not ? !result : result;
}

bool CRequestCriterion::Evaluate(CSession& session) const {
  if (!RequestVariable(m_dataIndex)) return false;
  // A plain value: a session that does not supply the variable leaves it so.
  CPVDataObject variable;
  // Only the header field row is looked up by name; every other index is passed to the session as
  // an activity value number.
  if (m_dataIndex == kHeaderField) {
    session.GetRequestValue(m_variableName, variable);
  } else {
    session.GetActivityValue(static_cast<uint32_t>(m_dataIndex), variable);
  }
  return Decide(variable);
}

// Because a filter requires every criterion, a filter holding a plain request criterion never
// matches a cache entry.
bool CRequestCriterion::EvaluateEntry(const CCacheEntry& /*entry*/) const { return false; }

void CRequestCriterion::SaveToRegistry(const std::string& key) {
  WriteText(key, "Type", std::string(GetClassName()));
  WriteText(key, "Name", Name);
  WriteText(key, "Description", Description);
  // Comparison and data index are stored as their uint32_t conversions and cast back to int32_t on
  // load.
  WriteNumber(key, "Comparison", static_cast<uint32_t>(m_comparison));
  WriteNumber(key, "DataIndex", static_cast<uint32_t>(m_dataIndex));
  WriteText(key, "VariableName", m_variableName);
  WriteNumber(key, "Not", m_not);
  WriteNumber(key, "DataType", m_value.m_type);
  WriteNumber(key, "dwData", m_value.m_unsigned);
  // The signed value is stored as its uint32_t conversion, so -5 is written as 4294967291 and read
  // back through int32_t as -5.
  WriteNumber(key, "nData", static_cast<uint32_t>(m_value.m_signed));
  WriteReal(key, "dData", m_value.m_real);
  WriteText(key, "strData", m_value.m_text);
}

void CRequestCriterion::LoadFromRegistry(const std::string& key) {
  Name = ReadText(key, "Name", "");
  Description = ReadText(key, "Description", "");
  // Comparison and data index are not range-checked here; Describe and Evaluate handle values
  // outside their tables.
  m_comparison = static_cast<int32_t>(ReadNumber(key, "Comparison", 0));
  m_dataIndex = static_cast<int32_t>(ReadNumber(key, "DataIndex", 0));
  m_variableName = ReadText(key, "VariableName", "");
  m_not = ReadNumber(key, "Not", 0);
  // A stored type outside the four kinds would compare as nothing at all.
  const uint32_t type = ReadNumber(key, "DataType", 0);
  m_value.m_type = type <= CPVDataObject::kReal ? static_cast<CPVDataObject::DataType>(type) : CPVDataObject::kSigned;
  m_value.m_unsigned = ReadNumber(key, "dwData", 0);
  m_value.m_signed = static_cast<int32_t>(ReadNumber(key, "nData", 0));
  m_value.m_real = ReadReal(key, "dData", 0.0);
  m_value.m_text = ReadText(key, "strData", "");
}
