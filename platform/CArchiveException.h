#pragma once
// The failure of an archive read: the bytes ran out, or they do not have the
// form the reader expects (an unknown class, a schema other than the class's,
// an index outside the table, an object of the wrong class, a length past the
// data). Thrown by value, caught by reference, like every failure of the
// framework's exception family.
#include <exception>
#include <string>

class CArchiveException : public std::exception {
 public:
  enum Cause { kEndOfFile, kBadFormat, kBadClass, kBadSchema };

  CArchiveException(Cause cause, std::string text) : cause(cause), text(std::move(text)) {}

  const char* what() const noexcept override { return text.c_str(); }

  Cause cause;
  std::string text;
};
