#pragma once
// A criterion on a cache entry (the cache file is larger than 100000 bytes):
// the purge filter of the web cache is made of these. It keeps the fields,
// comparisons and settings of a request criterion and reads its variable
// from the entry's properties.
#include "webproxy/CRequestCriterion.h"

class CCachePurgeCriterion : public CRequestCriterion {
 public:
  const char* GetClassName() const override { return "CCachePurgeCriterion"; }

  // The entry's property of the data index compared with the value; false for
  // an index outside the purge variables.
  bool EvaluateEntry(const CCacheEntry& entry) const override;

  // The purge variable's row, or null outside the table. "Hit count times
  // file size (bytes)" is an unsigned number on both sides (the entry gives
  // it so), so that criteria on it can match.
  static const Variable* PurgeVariable(int32_t index);

 protected:
  const Variable* OwnVariable(int32_t index) const override { return PurgeVariable(index); }
};
