/*
 * Takes apart a gateway's user command: trims the line end, takes the argument after the command
 * word, and splits it into user, host and port, checking the port before any output is written.
 */
#include "gateways/GatewayUser.h"

#include <cctype>

std::string TrimLineEnd(const std::string& line) {
  size_t end = line.size();
  while (end > 0 && std::isspace(static_cast<unsigned char>(line[end - 1]))) --end;
  return line.substr(0, end);
}

std::string UserCommandArgument(const std::string& line) {
  const std::string text = TrimLineEnd(line);
  const size_t space = text.find(' ');
  if (space != std::string::npos) return text.substr(space + 1);
  // With no space, "USERbob@host" gives "bob@host"; a line of four characters or fewer gives an
  // empty argument.
  return text.size() > 4 ? text.substr(4) : std::string();
}

bool SplitUserDestination(const std::string& argument, char separator, uint32_t defaultPort, std::string& user,
                          std::string& host, uint32_t& port) {
  const size_t at = argument.find(separator);
  if (at == std::string::npos) return false;
  const std::string rest = argument.substr(at + 1);
  const size_t colon = rest.find(':');
  std::string hostText = rest.substr(0, colon);
  if (hostText.empty()) return false;
  uint32_t number = defaultPort;
  if (colon != std::string::npos) {
    const std::string digits = rest.substr(colon + 1);
    // A port that does not fit would connect somewhere the user never named.
    if (digits.empty() || digits.size() > 5) return false;
    number = 0;
    for (char c : digits) {
      if (!std::isdigit(static_cast<unsigned char>(c))) return false;
      number = number * 10 + static_cast<uint32_t>(c - '0');
    }
    if (number < 1 || number > 65535) return false;
  }
  // The outputs are set only here, so a false return leaves them untouched; "bob@host:2121" gives
  // bob, host and 2121.
  user = argument.substr(0, at);
  host = std::move(hostText);
  port = number;
  return true;
}
