// The remote control session inside a running engine, driven by the console's
// own connection class over real loopback connections: what hostile or broken
// consoles do to their own session and to nobody else's, the rights of two
// consoles behind one address, events with objects only for consoles that may
// see them, the outgoing queue's bound, the password change, and the
// configuration's save failure and reload.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <set>
#include <thread>

#include "access/CGroup.h"
#include "access/CUser.h"
#include "dialup/CDialer.h"
#include "engine/CPortavaEngine.h"
#include "engine/ServiceTypes.h"
#include "engine/store/SettingsStore.h"
#include "framework/CTCPService.h"
#include "net/X1LinkHandshake.h"
#include "net/X1StreamCipher.h"
#include "platform/CArchive.h"
#include "platform/Registry.h"
#include "remote/CArchiveFrame.h"
#include "remote/CRemoteControlLink.h"
#include "remote/CRemoteControlSession.h"
#include "remote/RemoteClasses.h"
#include "remote/RemoteCommands.h"
#include "remote/console/CConsoleConnection.h"
#include "tests/net/LinkGoldenVectors.h"
#include "tests/net/NetTestSupport.h"
#include "webproxy/CWWWCache.h"

namespace {

using namespace std::chrono_literals;
using namespace remote;
using nettest::RawRecv;
using nettest::RawSend;
namespace registry = platform::registry;
using Connection = CConsoleConnection;

bool WaitFor(const std::function<bool()>& done, std::chrono::milliseconds timeout = 10s) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

std::string Frame(const std::string& bytes) {
  std::string frame;
  const auto length = static_cast<uint32_t>(bytes.size());
  for (int shift = 0; shift < 32; shift += 8) frame.push_back(static_cast<char>((length >> shift) & 0xff));
  return frame + bytes;
}

CPVRCPMessage Command(uint16_t code, const std::string& first = "", const std::string& second = "",
                      const std::string& third = "") {
  return CPVRCPMessage(code, first, second, third);
}

class RemoteSessionTest : public testing::Test {
 public:
  // One engine for the whole program: its thread makes the first socket,
  // so the listeners' accept handlers run there.
  static void SetUpTestSuite() {
    s_home = std::filesystem::temp_directory_path() / ("remote-session-" + std::to_string(getpid()));
    std::filesystem::create_directories(s_home);
    std::string error;
    ASSERT_TRUE(registry::Open((s_home / "settings.db").string(), &error)) << error;
    SetSettingsRoot("Vexo Software", "Portava 2");
    WriteText("Settings", "LogFileDirectory", (s_home / "Logs").string());
    WriteText("Settings", "AuditDirectory", (s_home / "Audit").string());
    WriteText("Cache", "CacheDirectory", (s_home / "cache").string());
    const std::string rc = "Services\\Remote Control Service";
    WriteText(rc, "ServiceType", "CRemoteControlService");
    WriteText(rc, "Name", "Remote Control Service");
    WriteNumber(rc, "PortNumber", 0);  // a port of its own
    WriteNumber(rc, "SessionTimeout", 600);
    theEngine.Initialize();
    ASSERT_TRUE(WaitFor([] { return Port() != 0; }));
    {
      CGroupMemberDatabase::Guard guard(theEngine.UserDatabase());
      auto* admin = static_cast<CUser*>(theEngine.FindMember("Administrator", false));
      admin->Password = "pw";
      admin->UserMustChangePassword = 0;
      theEngine.UserDatabase().Add(std::make_unique<CUser>("Bob", "", "bob", ""));
    }
    RegisterServiceTypes(s_types);
    RegisterRemoteClasses(s_classes, s_types);
    s_classes.Register<CWWWCache>();
  }

  static void TearDownTestSuite() {
    theEngine.ShutDown(false);
    registry::Close();
    std::error_code ignored;
    std::filesystem::remove_all(s_home, ignored);
  }

  static uint16_t Port() {
    CServiceManager::Guard guard(theEngine.Services());
    auto* service = dynamic_cast<CTCPService*>(theEngine.Services().FindService("Remote Control Service"));
    return service ? service->ListeningPort() : 0;
  }

  // The live sessions of this computer's machine.
  static std::set<uint32_t> Sessions() {
    CMachineMap::Guard guard(theEngine.Machines());
    CMachine* machine = theEngine.Machines().Lookup("127.0.0.1");
    if (!machine) return {};
    const std::vector<uint32_t> numbers = machine->SessionNumbers();
    return {numbers.begin(), numbers.end()};
  }
  static bool Gone(uint32_t number) { return Sessions().count(number) == 0; }

 protected:
  // A logged-in console; its session's number in `number`.
  std::unique_ptr<Connection> Connect(const std::string& user = "Administrator", const std::string& password = "pw",
                                      uint32_t* number = nullptr) {
    const std::set<uint32_t> before = Sessions();
    auto connection = std::make_unique<Connection>(s_classes);
    EXPECT_TRUE(connection->Connect("127.0.0.1", Port(), user, password));
    if (number) {
      *number = 0;
      WaitFor([&] {
        for (uint32_t n : Sessions()) {
          if (!before.count(n)) *number = n;
        }
        return *number != 0;
      });
    }
    return connection;
  }
  // The next message with this code, skipping others; nothing at the deadline.
  static std::optional<Connection::Message> NextWith(Connection& c, uint16_t code, uint32_t timeoutMs = 10000) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (std::chrono::steady_clock::now() < deadline) {
      std::optional<Connection::Message> next = c.Next(200);
      if (next && next->message.code == code) return next;
    }
    return std::nullopt;
  }
  std::string Encode(CObject& object, bool tagged = false) { return CArchiveFrame::Encode(object, &s_classes, tagged); }

  static inline std::filesystem::path s_home;
  static inline CServiceManager s_types;
  static inline CClassCatalog s_classes;
};

TEST_F(RemoteSessionTest, ABrokenConsoleEndsOnlyItsOwnSession) {
  auto bystander = Connect();

  // Garbage in a whole frame is a refused command; the session goes on.
  uint32_t garbageNumber = 0;
  auto garbage = Connect("Administrator", "pw", &garbageNumber);
  garbage->SendRaw(Frame(std::string("\x00\x00\xff\xff\xff\xff\xff\xff\xff", 9)));
  std::optional<Connection::Message> reply = garbage->Next(10000);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->message.code, kReplyRefused);
  EXPECT_EQ(garbage->Run(Command(kRetrieveActivity)).reply, kReplyFinished);

  // A length of 4 GiB is refused before anything is allocated, and the
  // stream, whose framing is lost, ends.
  garbage->SendRaw(std::string(4, '\xff'));
  std::optional<Connection::Message> refused = NextWith(*garbage, kReplyRefused);
  ASSERT_TRUE(refused);
  EXPECT_TRUE(WaitFor([&] { return Gone(garbageNumber); }));

  // A console that leaves in the middle of a frame.
  uint32_t halfwayNumber = 0;
  auto halfway = Connect("Administrator", "pw", &halfwayNumber);
  halfway->SendRaw(std::string("\x64\x00\x00\x00", 4) + "0123456789");
  halfway->Close();
  EXPECT_TRUE(WaitFor([&] { return Gone(halfwayNumber); }));

  EXPECT_EQ(bystander->Run(Command(kRetrieveActivity)).reply, kReplyFinished);
}

TEST_F(RemoteSessionTest, HostileObjectsAreRefusedCommandsThatChangeNothing) {
  auto console = Connect();
  // A class that is not the one expected.
  CUser notAService("Svc", "", "", "");
  EXPECT_EQ(console->Run(Command(kAddService, "Svc"), {Encode(notAService, true)}).reply, kReplyFailed);
  EXPECT_EQ(theEngine.Services().FindService("Svc"), nullptr);

  // A truncated user database never empties the one in memory.
  CGroupMemberDatabase database;
  database.Add(std::make_unique<CUser>("Someone", "", "", ""));
  std::string upload = Encode(database);
  upload.resize(upload.size() / 2);
  EXPECT_EQ(console->Run(Command(kUploadUserDatabase), {upload}).reply, kReplyFailed);
  EXPECT_NE(theEngine.FindMember("Bob", false), nullptr);
  EXPECT_EQ(theEngine.FindMember("Someone", false), nullptr);

  // Names that would become file names or keys.
  for (const std::string name : {"../evil", "a\\b", "tab\there", ""}) {
    CUser user(name, "", "", "");
    EXPECT_EQ(console->Run(Command(kAddUser, name), {Encode(user)}).reply, kReplyFailed) << name;
  }
  // "Delete group" with the name of a user is refused; the user stays.
  EXPECT_EQ(console->Run(Command(kDeleteGroup, "Bob")).reply, kReplyRefused);
  EXPECT_NE(theEngine.FindMember("Bob", false), nullptr);
  // A modify whose target is gone reads the object and drops it.
  CUser ghost("Ghost", "", "", "");
  EXPECT_EQ(console->Run(Command(kModifyUser, "Ghost"), {Encode(ghost)}).reply, kReplyFinished);
  EXPECT_EQ(theEngine.FindMember("Ghost", false), nullptr);
  // The session is still in step after all of it.
  EXPECT_EQ(console->Run(Command(kRetrieveActivity)).reply, kReplyFinished);
}

TEST_F(RemoteSessionTest, RightsComeFromEachConsolesOwnLogin) {
  auto admin = Connect();
  auto bob = Connect("Bob", "bob");
  // Bob logged in last from the same address; the administrator's console
  // keeps the administrator's rights, Bob's has none of them.
  EXPECT_EQ(admin->Run(Command(kRetrievePolicies), {}, 11).reply, kReplyFinished);
  EXPECT_EQ(bob->Run(Command(kRetrievePolicies)).reply, kReplyRefused);
  EXPECT_EQ(bob->Run(Command(kRegisterForEverything)).reply, kReplyRefused);
}

TEST_F(RemoteSessionTest, EventsCarryAccountsOnlyToConsolesThatMayEditThem) {
  CRight* monitor = theEngine.Right(CRemoteControlLink::kActivityMonitor);
  monitor->AddRecipientForUser("Bob");
  auto admin = Connect();
  auto bob = Connect("Bob", "bob");
  // Registering twice leaves one entry.
  for (int i = 0; i < 2; ++i) {
    ASSERT_EQ(admin->Run(Command(kRegisterForEverything)).reply, kReplyFinished);
    ASSERT_EQ(bob->Run(Command(kRegisterForAlerts)).reply, kReplyFinished);
  }
  CUser carol("Carol", "", "hidden", "");
  auto writer = Connect();
  ASSERT_EQ(writer->Run(Command(kAddUser, "Carol"), {Encode(carol)}).reply, kReplyFinished);
  // A message to an address without consoles is dropped; one to ours
  // reaches each registered console once.
  writer->Run(Command(kSendMessage, "10.9.9.9", "nobody there"));
  writer->Run(Command(kSendMessage, "127.0.0.1", "hello"));

  std::optional<Connection::Message> added = NextWith(*admin, kAddUser);
  ASSERT_TRUE(added);
  ASSERT_EQ(added->objects.size(), 1u);
  CUser received;
  CArchiveFrame::Decode(added->objects[0], received, &s_classes);
  EXPECT_EQ(received.Password, "hidden");
  int hellos = 0;
  for (std::optional<Connection::Message> m; (m = admin->Next(1000));) {
    if (m->message.code == kSendMessage) {
      EXPECT_EQ(m->message.thirdText, "hello");
      ++hellos;
    }
  }
  EXPECT_EQ(hellos, 1);
  // Bob may watch, not edit users: he hears of the command's activity but
  // never receives the account.
  bool bobHeard = false;
  for (std::optional<Connection::Message> m; (m = bob->Next(1000));) {
    EXPECT_NE(m->message.code, kAddUser);
    bobHeard = bobHeard || (m->message.code == kSessionActivity && m->message.thirdText == "Portava Login: Add user Carol");
  }
  EXPECT_TRUE(bobHeard);
  monitor->RemoveRecipient("Bob");
  theEngine.DeleteUser("Carol");
}

TEST_F(RemoteSessionTest, APasswordThatMayNotChangeNeverCompletesTheLogin) {
  {
    CGroupMemberDatabase::Guard guard(theEngine.UserDatabase());
    auto dave = std::make_unique<CUser>("Dave", "", "old", "");
    dave->UserMustChangePassword = 1;
    dave->UserCannotChangePassword = 1;
    theEngine.UserDatabase().Add(std::move(dave));
  }
  Connection dave(s_classes);
  EXPECT_FALSE(dave.Connect("127.0.0.1", Port(), "Dave", "old"));
  EXPECT_EQ(dave.Run(Command(kRetrieveActivity)).reply, kReplyRefused);
  EXPECT_EQ(dave.Run(Command(kChangePassword, "Dave", "old", "new")).reply, kReplyFinished);
  std::optional<Connection::Message> denied = NextWith(dave, kAlert);
  ASSERT_TRUE(denied);
  EXPECT_EQ(denied->message.firstText, "Password change denied");
  EXPECT_EQ(dave.Run(Command(kRetrieveActivity)).reply, kReplyRefused);
  theEngine.DeleteUser("Dave");
}

TEST_F(RemoteSessionTest, AConsoleThatStopsReadingIsLetGoAndTheEngineGoesOn) {
  uint32_t stuckNumber = 0;
  auto stuck = Connect("Administrator", "pw", &stuckNumber);
  ASSERT_EQ(stuck->Run(Command(kRegisterForEverything)).reply, kReplyFinished);
  // More events than the queue holds, more bytes than the connection buffers.
  const std::string text(1000, 'x');
  for (size_t i = 0; i < CRemoteControlSession::kMaxQueued + 100; ++i) theEngine.SendEvent(91, "127.0.0.9", "flood", text);
  EXPECT_TRUE(WaitFor([&] { return Gone(stuckNumber); }, 60s));
  auto fresh = Connect();
  EXPECT_EQ(fresh->Run(Command(kRetrieveActivity)).reply, kReplyFinished);
}

TEST_F(RemoteSessionTest, SaveFailureIsAnAlertAndReloadReplacesWhatWasRead) {
  auto admin = Connect();
  ASSERT_EQ(admin->Run(Command(kRegisterForEverything)).reply, kReplyFinished);
  ASSERT_EQ(admin->Run(Command(kCommitConfiguration)).reply, kReplyFinished);
  const std::filesystem::path store = s_home / "settings.db";
  registry::Close();
  ASSERT_EQ(admin->Run(Command(kCommitConfiguration)).reply, kReplyFinished);
  std::string error;
  ASSERT_TRUE(registry::Open(store.string(), &error)) << error;
  std::optional<Connection::Message> users = NextWith(*admin, kAlert);
  std::optional<Connection::Message> configuration = NextWith(*admin, kAlert);
  ASSERT_TRUE(users && configuration);
  EXPECT_EQ(users->message.firstText, "Portava Internal Error");
  EXPECT_EQ(configuration->message.secondText,
            "There was an error writing Portava configuration\nto file.  Portava may be in an unstable state\n");

  // A location stored by hand: after two reloads it is there once, and the
  // rights' recipients are not doubled either.
  WriteText("Locations\\Location0", "Filter", "127.0.0.77");
  WriteText("Locations\\Location0", "Username", "Bob");
  for (int i = 0; i < 2; ++i) ASSERT_EQ(admin->Run(Command(kReloadConfiguration)).reply, kReplyFinished);
  EXPECT_EQ(theEngine.Locations().GetSize(), 1u);
  EXPECT_EQ(theEngine.Locations().UserForAddress("127.0.0.77"), "Bob");
  EXPECT_EQ(theEngine.Right(CRemoteControlLink::kPolicyEdit)->Recipients().GetCount(), 1u);
  EXPECT_EQ(theEngine.Cache().m_cacheDirectory, (s_home / "cache").string());
  // The console listener came back from the reload, on a port of its own again.
  EXPECT_TRUE(WaitFor([] { return Port() != 0; }));
  auto after = Connect();
  EXPECT_EQ(after->Run(Command(kRetrieveActivity)).reply, kReplyFinished);
}

TEST_F(RemoteSessionTest, CacheSettingsTravelBothWaysAndThePurgeRuns) {
  auto admin = Connect();
  Connection::Outcome retrieved = admin->Run(Command(kRetrieveCache), {}, 1);
  ASSERT_EQ(retrieved.reply, kReplyFinished);
  CWWWCache sent;
  CArchiveFrame::Decode(retrieved.direct.at(0), sent, &s_classes);
  EXPECT_EQ(sent.m_cacheDirectory, (s_home / "cache").string());
  EXPECT_EQ(sent.m_maxSize, theEngine.Cache().m_maxSize);

  sent.m_maxSize = 7;
  sent.m_cacheDirectory = "/somewhere/else";
  auto filter = std::make_unique<CRequestFilter>();
  filter->Name = "old";
  sent.m_purgeFilter.AddFilter(std::move(filter));
  ASSERT_EQ(admin->Run(Command(kUpdateCache), {Encode(sent)}).reply, kReplyFinished);
  {
    CWWWCache::Guard guard(theEngine.Cache());
    EXPECT_EQ(theEngine.Cache().m_maxSize, 7u);
    // The running cache keeps writing where its files are.
    EXPECT_EQ(theEngine.Cache().m_cacheDirectory, (s_home / "cache").string());
    EXPECT_EQ(theEngine.Cache().m_purgeFilter.GetCount(), 1u);
  }
  // Settings that do not read change nothing.
  std::string cut = Encode(sent);
  cut.resize(cut.size() - 3);
  theEngine.Cache().m_maxSize = 9;
  EXPECT_EQ(admin->Run(Command(kUpdateCache), {cut}).reply, kReplyFailed);
  EXPECT_EQ(theEngine.Cache().m_maxSize, 9u);
  EXPECT_EQ(admin->Run(Command(kPurgeCache)).reply, kReplyFinished);
  EXPECT_EQ(admin->Run(Command(kRebuildCacheIndex)).reply, kReplyFinished);
  EXPECT_EQ(admin->Run(Command(kRemoveCacheEntry, "http://example.invalid/")).reply, kReplyFinished);
}

TEST_F(RemoteSessionTest, DialerSettingsTravelBothWaysAndHostileNamesChangeNothing) {
  auto admin = Connect();
  ASSERT_EQ(admin->Run(Command(kRegisterForEverything)).reply, kReplyFinished);
  CDialer sent;
  auto profile = std::make_shared<CDialerProfile>(&sent);
  profile->Name = "Work";
  profile->ProfileName = "isp";
  profile->Password = "dial-secret";
  sent.AddProfile(profile);
  ASSERT_EQ(admin->Run(Command(kModifyDialer), {Encode(sent)}).reply, kReplyFinished);
  ASSERT_NE(theEngine.Dialer().FindProfile("Work"), nullptr);
  EXPECT_EQ(theEngine.Dialer().FindProfile("Work")->GetSettings().password, "dial-secret");
  // Registered consoles that may edit the dialer get it back with the event.
  std::optional<Connection::Message> event = NextWith(*admin, kModifyDialer);
  ASSERT_TRUE(event);
  ASSERT_EQ(event->objects.size(), 1u);
  EXPECT_EQ(event->objects[0].find("dial-secret"), std::string::npos);

  Connection::Outcome retrieved = admin->Run(Command(kRetrieveDialer), {}, 1);
  ASSERT_EQ(retrieved.reply, kReplyFinished);
  CDialer read;
  CArchiveFrame::Decode(retrieved.direct.at(0), read, &s_classes);
  ASSERT_NE(read.FindProfile("Work"), nullptr);
  EXPECT_EQ(read.FindProfile("Work")->GetSettings().profileName, "isp");

  // A profile name that would become a key outside the profiles, or an entry
  // that would name a file elsewhere, is refused and changes nothing.
  for (const auto& [name, entry] : {std::pair<std::string, std::string>{"..\\Services", "isp"}, {"Other", "../x"}}) {
    CDialer hostile;
    auto bad = std::make_shared<CDialerProfile>(&hostile);
    bad->Name = name;
    bad->ProfileName = entry;
    hostile.AddProfile(bad);
    EXPECT_EQ(admin->Run(Command(kModifyDialer), {Encode(hostile)}).reply, kReplyFailed) << name;
    EXPECT_NE(theEngine.Dialer().FindProfile("Work"), nullptr);
    EXPECT_EQ(theEngine.Dialer().Profiles().GetCount(), 1u);
  }
  // A hang-up of a profile that is not there, and an unknown action, ask for nothing.
  EXPECT_EQ(admin->Run(Command(kDialProfile, "Nobody", "0")).reply, kReplyFinished);
  EXPECT_EQ(admin->Run(Command(kDialProfile, "Work", "7")).reply, kReplyFinished);
}

std::string HexOf(const std::string& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string text;
  for (const char c : bytes) {
    text += digits[static_cast<uint8_t>(c) >> 4];
    text += digits[static_cast<uint8_t>(c) & 15];
  }
  return text;
}

std::string Framed(CPVRCPMessage message) {
  const std::string body = CArchiveFrame::Encode(message, nullptr, false);
  std::string frame(4, '\0');
  for (int i = 0; i < 4; ++i) frame[i] = static_cast<char>((body.size() >> (8 * i)) & 0xff);
  return frame + body;
}

// Against a scripted engine that uses the shared golden values, the console
// must send the golden proof for the fixed challenge and encipher its first
// command with the golden keystream. (In this fixture so that the engine of
// the other tests is set up before the test thread makes a socket.)
TEST_F(RemoteSessionTest, TheConsoleProvesAndEnciphersWithTheGoldenValues) {
  using namespace linkgolden;
  const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(listen(listener, 1), 0);
  socklen_t length = sizeof address;
  getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);

  std::string login, expectedLogin, command;
  std::thread engine([&] {
    const int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    sockaddr_in peer{};
    socklen_t peerLength = sizeof peer;
    getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peerLength);
    expectedLogin = X1LinkHandshake::LoginMessage(X1LinkHandshake::kRemoteControlLink, ntohs(peer.sin_port), kUser,
                                                  kProof);
    RawSend(fd, X1LinkHandshake::ChallengeMessage(kChallenge));
    login = RawRecv(fd, expectedLogin.size(), 30000ms);
    RawSend(fd, X1LinkHandshake::ResultMessage(X1LinkHandshake::kResultAccepted));
    // "Login complete", enciphered with the engine's own direction key.
    std::string done = Framed(CPVRCPMessage(remote::kLoginComplete, "", "", ""));
    X1StreamCipher cipher;
    cipher.SetKey(X1LinkHandshake::KeyOf(kChallenge, kPassword, kUser));
    cipher.Apply(reinterpret_cast<const uint8_t*>(done.data()), reinterpret_cast<uint8_t*>(done.data()), done.size());
    RawSend(fd, done);
    command = RawRecv(fd, 8, 30000ms);
    close(fd);
  });

  CConsoleConnection connection(s_classes);
  bool complete = false;
  EXPECT_NO_THROW(complete = connection.Connect("127.0.0.1", ntohs(address.sin_port), kUser, kPassword));
  EXPECT_TRUE(complete);
  if (complete) connection.Send(CPVRCPMessage(remote::kCommitConfiguration, "", "", ""));
  engine.join();
  close(listener);
  connection.Close();

  EXPECT_EQ(HexOf(login), HexOf(expectedLogin));
  EXPECT_NE(login.find(kProof), std::string::npos);
  // The first eight bytes of the command frame (its length 5, code 12 and
  // the first two empty texts), enciphered with the golden keystream.
  ASSERT_EQ(command.size(), 8u);
  const std::string plain("\x05\x00\x00\x00\x0c\x00\x00\x00", 8);
  std::string stream;
  for (size_t i = 0; i < 8; ++i) stream += static_cast<char>(command[i] ^ plain[i]);
  EXPECT_EQ(HexOf(stream), kClientSendStream);
}

}  // namespace
