/*
 * Describes the cache purge variables by name and value type, and evaluates a purge criterion
 * against one entry. The table's row order must match the index cases of CCacheEntry::GetProperty.
 * EvaluateEntry fetches the property at the criterion's data index and leaves the comparison to
 * Decide.
 */
#include "webproxy/CCachePurgeCriterion.h"

#include "webproxy/CCacheEntry.h"

namespace {

constexpr CRequestCriterion::Variable kPurgeVariables[CCacheEntry::kPurgeVariableCount] = {
    {"URL", CPVDataObject::kText},
    {"Cachefile name", CPVDataObject::kText},
    {"Cachefile size (bytes)", CPVDataObject::kUnsigned},
    {"Content type", CPVDataObject::kText},
    {"Hit count", CPVDataObject::kUnsigned},
    {"Hit count times file size (bytes)", CPVDataObject::kUnsigned},
    {"Relative Cache efficiency (%)", CPVDataObject::kReal},
};

}  // namespace

const CRequestCriterion::Variable* CCachePurgeCriterion::PurgeVariable(int32_t index) {
  return index >= 0 && index < CCacheEntry::kPurgeVariableCount ? &kPurgeVariables[index] : nullptr;
}

bool CCachePurgeCriterion::EvaluateEntry(const CCacheEntry& entry) const {
  // The range check comes first: for any other index GetProperty would leave the variable as
  // constructed.
  if (!PurgeVariable(m_dataIndex)) return false;
  CPVDataObject variable;
  entry.GetProperty(m_dataIndex, variable);
  return Decide(variable);
}
