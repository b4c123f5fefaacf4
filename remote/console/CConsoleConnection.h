#pragma once
// The console's end of the remote control link: the encrypted login, command
// frames out, replies, queued messages, events and object frames in.
//
// Threads: one thread (the console's).
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "net/X1Socket.h"
#include "remote/CPVRCPMessage.h"

class CClassCatalog;

// A refusal or failure of the engine, or a connection that ended; `status` is
// the console's exit status for it (1 refused or failed, 2 connection or login).
class ConsoleError : public std::runtime_error {
 public:
  ConsoleError(int status, const std::string& text) : std::runtime_error(text), status(status) {}
  int status;
};

class CConsoleConnection {
 public:
  // A message and the object frames that follow it (their archive bytes).
  struct Message {
    CPVRCPMessage message;
    std::vector<std::string> objects;
  };
  // What a command gave.
  struct Outcome {
    uint16_t reply = 0;                // 2 refused, 3 finished, 4 failed
    std::string reason;                // the failure's text
    std::vector<std::string> direct;   // frames sent between the replies 1 and 3
    std::vector<Message> queued;       // what the command queued (when collected)
    std::vector<Message> notices;      // anything else that came meanwhile
  };

  static constexpr uint32_t kReplyTimeoutMs = 120000;

  explicit CConsoleConnection(const CClassCatalog& classes) : m_classes(classes) {}

  // Connects, logs in over the encrypted link and waits for the engine's
  // verdict. True when the login is complete, false when the engine asks for
  // a new password first (only "Change password" may run then). Throws
  // ConsoleError with status 2 when the connection or the login fails.
  bool Connect(const std::string& host, uint16_t port, const std::string& user, const std::string& password);

  void Send(const CPVRCPMessage& message);
  void SendFrame(const std::string& bytes);
  // Bytes through the link's cipher with no frame around them (for tests of
  // what an engine does with a broken stream).
  void SendRaw(const std::string& bytes);
  // Ends the connection.
  void Close();
  // The next message and its object frames; nothing when `timeoutMs` passed
  // first. Throws ConsoleError (status 2) when the connection ends.
  std::optional<Message> Next(uint32_t timeoutMs);

  // Runs one command: sends it, sends `objects` once it is permitted, reads
  // `directFrames` frames after the reply 1 and waits for the reply 3 or 4.
  // With `collect`, the messages the command queued are gathered too (a
  // no-op command follows it; what arrives before that one's reply is the
  // command's). A refusal gives reply 2; nothing is thrown for it.
  Outcome Run(const CPVRCPMessage& command, const std::vector<std::string>& objects = {}, size_t directFrames = 0,
              bool collect = false);

  // How many object frames follow a message of this code.
  static size_t ObjectFramesAfter(uint16_t code);

  const CClassCatalog& Classes() const { return m_classes; }

 private:
  std::string ReadFrame(uint32_t timeoutMs, bool* timedOut);
  Message WaitForReply(Outcome& outcome, std::vector<Message>& into);

  const CClassCatalog& m_classes;
  X1Socket m_socket;
};
