#pragma once
// HTTP dates in their three historical forms, taken as local time (the web
// cache writes its dates back the same way).
//
// Threads: any; no state.
#include <ctime>
#include <string>

// True, with the time, when the text is an HTTP date of the form its fourth
// character selects: a space for the fixed form "Sun Nov  6 08:49:37 1994",
// "," for "Sun, 06 Nov 1994 08:49:37 GMT", anything else for
// "Sunday, 06-Nov-94 08:49:37 GMT".
bool ParseHTTPDate(const std::string& text, std::time_t* time);

// The moment in Coordinated Universal Time as "%a, %d %b %Y %H:%M:%S GMT".
std::string FormatHTTPDate(std::time_t time);

// The moment as local time in the same form, "GMT" included: a date that
// ParseHTTPDate read (as local time) is written back with the text it came
// with. The web cache writes its stored dates so.
std::string FormatLocalHTTPDate(std::time_t time);
