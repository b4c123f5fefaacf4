#pragma once
// The failure report of every socket operation: a platform error number and
// the text that logs show. Thrown by value, caught by reference:
//   catch (const X1SocketException& e) { ... e.message ... }
#include <exception>
#include <optional>
#include <string>

// Settings section holding the administrator's replacement texts.
inline constexpr const char* kSocketErrorsSection = "ErrorStrings\\SocketErrors";

class X1SocketException : public std::exception {
 public:
  // With a message, it is kept as given. Without one, the text is the value
  // named by the code in decimal under ErrorStrings\SocketErrors when that is
  // set and not empty, else the built-in text for the code. The replacements
  // come from memory (engine/store/ReplaceableTexts.h), never from the store
  // itself, so a failure report never waits for a save; any thread.
  explicit X1SocketException(int code, std::optional<std::string> message = std::nullopt);

  const char* what() const noexcept override { return message.c_str(); }

  int code;             // platform error number, 0 for the program's own
  std::string message;  // the text shown in logs
};

// One of the texts that callers supply a default for (host lookup,
// waiting-read time-outs), as replaced under ErrorStrings\SocketErrors.
std::string SocketErrorText(const std::string& name, const std::string& defaultText);
