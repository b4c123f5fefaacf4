#pragma once
// One administration console's connection: the encrypted-link login, then one
// command per read notification, each checked against the rights of the
// console's own login, executed, answered, audited, logged and, when it
// changed something, announced to every registered console.
//
// Threads: everything runs on the session's thread, which alone writes to the
// connection. Other threads (engine events) only call QueueMessage, which
// appends to the outgoing queue and posts message 1030; the session thread
// sends queued messages one per 1030, and before it reads the next command.
// Ownership: the thread owns the session (as every TCP session); the session
// owns the queued messages. It takes itself out of the consoles list before
// it ends.
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "engine/store/CLockableList.h"
#include "framework/CTCPSession.h"
#include "remote/CPVRCPMessage.h"

class CRemoteControlSession : public CTCPSession {
 public:
  // Posted to the session's thread for every queued message.
  static constexpr uint32_t kQueueMessage = 1030;
  // A console that stops reading is let go once this many messages wait.
  static constexpr size_t kMaxQueued = 10000;

  explicit CRemoteControlSession(uint32_t acceptedHandle = X1Socket::kInvalidSocket);
  ~CRemoteControlSession() override;

  const char* GetClassName() const override { return "CRemoteControlSession"; }

  // Appends a message to the outgoing queue and wakes the session's thread.
  // Any thread; never blocks on the connection.
  virtual void QueueMessage(uint32_t code, const std::string& first, const std::string& second,
                            const std::string& third);
  // The client address the session was accepted from (fixed once the
  // session has started).
  const std::string& ClientAddress() const { return m_clientAddress; }
  bool IsAuthenticated() const { return m_authenticated.load() != 0; }

 protected:
  bool InitInstance() override;
  void OnThreadMessage(const platform::Message& message) override;
  void OnRead(uint32_t handle) override;
  void OnClose(uint32_t handle) override;
  void OnExit() override;

  virtual void SendQueued(const CPVRCPMessage& message);
  virtual void Execute(const CPVRCPMessage& message);
  virtual void AfterExecute(const CPVRCPMessage& message);
  virtual void OnQueueMessage();

  bool IsPermitted(const CPVRCPMessage& message);
  std::string DescribeCommand(const CPVRCPMessage& message) const;

 private:
  void CheckLogin();
  void TakeLogin();
  void RestoreMachine();
  // Sends every queued message now.
  void SendPending();
  void SendReply(uint16_t code, const std::string& first = "");
  // Frames. SendObject and SendTaggedObject never throw (a failure is logged
  // or dropped; the close notification ends the session). ReceiveObject
  // leaves the object as it was when the frame cannot be read.
  void SendObject(CObject& object);
  void SendTaggedObject(CObject& object);
  void SendBytes(const std::string& bytes, bool logFailure);
  void ReceiveObject(CObject& object);
  // Reads the next frame into `object`; throws when it cannot (the command
  // then fails with reply 4).
  void ReceiveInto(CObject& object);
  std::string ReceiveFrame();

  bool HasRight(size_t number);
  bool HasServiceRight(const std::string& name, bool edit);
  void ExecuteServiceCommand(const CPVRCPMessage& message);
  void ChangePassword(const CPVRCPMessage& message);

  CLockableList<CPVRCPMessage> m_outgoing;  // owned; guarded by its lock
  std::atomic<uint32_t> m_authenticated{0};
  std::atomic<bool> m_queueOverflow{false};
  // A frame could not be read whole: the stream has lost its framing.
  bool m_streamLost = false;
  // The user the link's login proved; the console's rights are this user's.
  std::string m_loginName;
};
