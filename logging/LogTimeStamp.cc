/*
 * Formats the platform's local time for log lines; when strftime fails, the string is empty.
 */
#include "logging/LogTimeStamp.h"

#include <ctime>

#include "platform/Clock.h"

std::string LogTimeStamp() {
  const std::tm now = platform::LocalTime();
  char text[32];
  const size_t length = std::strftime(text, sizeof text, "%m/%d/%y %H:%M:%S", &now);
  return std::string(text, length);
}
