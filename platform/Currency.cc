/*
 * Arithmetic on currency amounts: each operation first merges the operand statuses and returns a
 * zero amount with any status other than valid, and otherwise checks the 64-bit result for
 * overflow, which turns into Invalid().
 */
#include "platform/Currency.h"

namespace platform {

Currency::Status Currency::Combine(Status a, Status b) {
  // Null outranks invalid: a null and an invalid operand give null.
  if (a == kNull || b == kNull) return kNull;
  if (a == kInvalid || b == kInvalid) return kInvalid;
  return kValid;
}

Currency Currency::ScaledBy(int64_t tenThousandths) const {
  // A null or invalid amount keeps its own status rather than becoming invalid.
  if (m_status != kValid) return Currency(0, m_status);
  int64_t product = 0;
  if (__builtin_mul_overflow(m_value, tenThousandths, &product)) return Invalid();
  // The overflow check covers the product before dividing; e.g. 25000 (2.5) scaled by 15000 (1.5)
  // gives 375000000 / 10000 = 37500, that is 3.75.
  return Currency(product / kScale);
}

Currency operator+(const Currency& a, const Currency& b) {
  const Currency::Status status = Currency::Combine(a.m_status, b.m_status);
  if (status != Currency::kValid) return Currency(0, status);
  int64_t sum = 0;
  if (__builtin_add_overflow(a.m_value, b.m_value, &sum)) return Currency::Invalid();
  return Currency(sum);
}

Currency operator-(const Currency& a, const Currency& b) {
  const Currency::Status status = Currency::Combine(a.m_status, b.m_status);
  if (status != Currency::kValid) return Currency(0, status);
  int64_t difference = 0;
  if (__builtin_sub_overflow(a.m_value, b.m_value, &difference)) return Currency::Invalid();
  return Currency(difference);
}

}  // namespace platform
