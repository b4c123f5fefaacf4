/*
 * Builds socket failure reports: a supplied message is kept as is, otherwise the administrator's
 * replacement text for the code is used, falling back to the built-in text.
 */
#include "net/X1SocketException.h"

#include <string>

#include "engine/store/ReplaceableTexts.h"
#include "net/SocketErrors.h"

X1SocketException::X1SocketException(int errorCode, std::optional<std::string> text) : code(errorCode) {
  if (text) {
    message = std::move(*text);
    return;
  }
  // Cast to unsigned first, so a code of -1 is looked up under the name 4294967295.
  message = ReplaceableText(kSocketErrorsSection, std::to_string(static_cast<unsigned>(code)), "");
  if (message.empty()) message = net::BuiltInSocketErrorText(code);
}

std::string SocketErrorText(const std::string& name, const std::string& defaultText) {
  return ReplaceableText(kSocketErrorsSection, name, defaultText);
}
