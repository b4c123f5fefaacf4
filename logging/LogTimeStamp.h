#pragma once
// The first field of every log line.
#include <string>

// The local date and time of platform::Now() as "MM/DD/YY HH:MM:SS".
// Any thread.
std::string LogTimeStamp();
