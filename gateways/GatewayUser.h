#pragma once
// The user command of the FTP and POP3 gateways, where the client folds the
// destination into its user name: "user", a separator, "host" and
// optionally ":" and a port.
#include <cstdint>
#include <string>

// The argument of a user command line: its trailing white space (the line
// end) removed, then the text after the first space, or without a space the
// text after the first four characters (the command word).
std::string UserCommandArgument(const std::string& line);

// Splits "user<separator>host[:port]" at the first separator and the first
// colon after it. False when the argument holds no separator, the host is
// empty, or a port is given that is not a decimal number from 1 to 65535;
// without a port, `defaultPort` is taken.
bool SplitUserDestination(const std::string& argument, char separator, uint32_t defaultPort, std::string& user,
                          std::string& host, uint32_t& port);

// The line without its trailing white space, as the logs quote it (a line
// end inside a log line would start a line of its own).
std::string TrimLineEnd(const std::string& line);
