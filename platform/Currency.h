#pragma once
// A currency amount: a signed 64-bit count of ten-thousandths of a unit, with
// a status. Arithmetic keeps the status honest: a null operand gives null,
// otherwise an invalid operand gives invalid, and a result that does not fit
// in 64 bits is invalid. A plain value type: copy freely.
#include <cstdint>

namespace platform {

class Currency {
 public:
  enum Status { kValid = 0, kInvalid = 1, kNull = 2 };
  static constexpr int64_t kScale = 10000;

  Currency() = default;
  // A raw count of ten-thousandths, valid.
  explicit Currency(int64_t tenThousandths) : m_value(tenThousandths) {}
  // Rebuilt from the two stored halves of the 64-bit count; valid.
  static Currency FromHalves(uint32_t hi, uint32_t lo) {
    return Currency(static_cast<int64_t>((static_cast<uint64_t>(hi) << 32) | lo));
  }
  static Currency Null() { return Currency(0, kNull); }
  // A raw count with the given status (the archive's form).
  static Currency FromParts(int64_t tenThousandths, Status status) { return Currency(tenThousandths, status); }
  static Currency Invalid() { return Currency(0, kInvalid); }

  int64_t GetValue() const { return m_value; }
  Status GetStatus() const { return m_status; }
  bool IsValid() const { return m_status == kValid; }
  uint32_t Hi() const { return static_cast<uint32_t>(static_cast<uint64_t>(m_value) >> 32); }
  uint32_t Lo() const { return static_cast<uint32_t>(static_cast<uint64_t>(m_value)); }

  // The amount times a count of ten-thousandths, divided by 10000 with the
  // division truncating toward zero.
  Currency ScaledBy(int64_t tenThousandths) const;
  friend Currency operator+(const Currency& a, const Currency& b);
  friend Currency operator-(const Currency& a, const Currency& b);
  friend bool operator==(const Currency& a, const Currency& b) {
    return a.m_status == b.m_status && a.m_value == b.m_value;
  }

 private:
  Currency(int64_t value, Status status) : m_value(value), m_status(status) {}
  // The status of a result from its two operands' statuses.
  static Status Combine(Status a, Status b);

  int64_t m_value = 0;
  Status m_status = kValid;
};

}  // namespace platform
