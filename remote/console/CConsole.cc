/*
 * A command-line console that logs in to the engine over the remote protocol, runs one command and
 * prints its result as tab-separated lines, JSON or Prometheus text. Run reads the options into
 * host, port, user and output mode, then hands the command to one method per command. Those
 * methods go through Command, which logs in on first use, sends the message, and turns a refused
 * or failed reply into a ConsoleError carrying the exit status. Listings read the messages the
 * engine queues during a command, or the frames it sends directly, and decode their objects with
 * the classes the constructor registers. A ConsoleError thrown under Run is printed there and
 * becomes Run's return value.
 */
#include "remote/console/CConsole.h"

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>

#include "access/AccessClasses.h"
#include "access/CGroup.h"
#include "access/CLocation.h"
#include "access/CRight.h"
#include "access/CUser.h"
#include "dialup/CDialer.h"
#include "engine/ServiceTypes.h"
#include "framework/CService.h"
#include "remote/CArchiveFrame.h"
#include "remote/RemoteClasses.h"
#include "remote/RemoteCommands.h"
#include "remote/console/CServiceForm.h"

using namespace remote;

namespace {

// A watching console says something this often, so that the engine's idle
// time-out (a minute by default) does not end its session.
constexpr auto kKeepAlive = std::chrono::seconds(20);

// A password from the environment, or else from the terminal without echo
// (from standard input when there is no terminal).
std::string ReadPassword(const char* prompt, const char* variable) {
  // The environment variable wins, so scripts never see a prompt. /dev/tty is opened directly, so
  // the prompt reaches the user even when standard input and output are redirected.
  if (const char* value = std::getenv(variable)) return value;
  const int tty = ::open("/dev/tty", O_RDWR | O_CLOEXEC);
  std::string line;
  // With no terminal to open, one line of standard input is taken without any prompt.
  if (tty < 0) {
    std::getline(std::cin, line);
    return line;
  }
  termios saved{};
  // Echo is turned off only when the terminal settings could be read. The saved settings are
  // restored after the line, so the user's terminal is left as it was.
  const bool terminal = tcgetattr(tty, &saved) == 0;
  if (terminal) {
    termios quiet = saved;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    tcsetattr(tty, TCSAFLUSH, &quiet);
  }
  if (::write(tty, prompt, std::strlen(prompt)) < 0) line.clear();
  char c;
  while (::read(tty, &c, 1) == 1 && c != '\n') line += c;
  if (terminal) tcsetattr(tty, TCSAFLUSH, &saved);
  // A newline is written because the user's Enter was not echoed.
  if (::write(tty, "\n", 1) < 0) line += "";
  ::close(tty);
  // A trailing carriage return from a terminal that sends CR LF is dropped.
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

// A field of a tab-separated record: no tab or line break inside.
std::string Field(const std::string& text) {
  // Backslash is escaped too, so the escapes can be undone. A real tab becomes `\t`, while a
  // literal backslash followed by t becomes `\\t`.
  std::string out;
  for (const char c : text) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      default: out += c;
    }
  }
  return out;
}

std::string Json(const std::string& text) {
  std::string out = "\"";
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (byte < 0x20) {
          char escaped[8];
          std::snprintf(escaped, sizeof escaped, "\\u%04x", byte);
          out += escaped;
        } else if (byte >= 0x80) {
          // Texts are 8-bit (Latin-1); JSON wants UTF-8.
          out += static_cast<char>(0xc0 | (byte >> 6));
          // Each byte from 0x80 to 0xff becomes two bytes. For 0xe9, 0xc0|(0xe9>>6) gives 0xc3 and
          // 0x80|(0xe9&0x3f) gives 0xa9.
          out += static_cast<char>(0x80 | (byte & 0x3f));
        } else {
          out += c;
        }
    }
  }
  return out + "\"";
}

// A Prometheus label value.
std::string Label(const std::string& text) {
  // Backslash and double quote get a backslash in front, and a newline becomes `\n`. These are the
  // escapes a quoted label value in the Prometheus text format needs.
  std::string out;
  for (const char c : text) {
    if (c == '\\' || c == '"') out += '\\';
    if (c == '\n') {
      out += "\\n";
      continue;
    }
    out += c;
  }
  return out;
}

// Every state other than running or failed-to-start prints as "stopped". That includes unknown
// values and the 0 a service gets when no state message came for it.
const char* StateName(uint32_t state) {
  switch (state) {
    case CService::kRunning: return "running";
    case CService::kFailedToStart: return "failed";
    default: return "stopped";
  }
}

std::string ReadFile(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  // A file that cannot be opened ends the command with status 1. The whole file is read as bytes,
  // unchanged.
  if (!file) throw ConsoleError(1, "cannot read " + path);
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

// Splits on any whitespace. Empty or all-blank text gives an empty vector.
std::vector<std::string> Words(const std::string& text) {
  std::vector<std::string> words;
  std::istringstream in(text);
  std::string word;
  while (in >> word) words.push_back(word);
  return words;
}

}  // namespace

// passwordSource is a member set to ReadPassword, so it can be replaced. The service types must be
// registered before the remote classes, which are given m_types. Both must exist before any frame
// is encoded or decoded.
CConsole::CConsole(std::ostream& out, std::ostream& err) : passwordSource(&ReadPassword), m_out(out), m_err(err) {
  RegisterServiceTypes(m_types);
  RegisterRemoteClasses(m_classes, m_types);
}

CConsole::~CConsole() = default;

void CConsole::PrintUsage(std::ostream& out) {
  out << "usage: portava-console [--host H] [--port P] [--user NAME] [--json] COMMAND [ARGS]\n"
         "  services                      one service a line: name, class, port, interface, enabled, state\n"
         "  service start|stop|delete NAME\n"
         "  service add FILE              services from a REGEDIT4 fragment or Name=Value lines\n"
         "  service modify NAME FILE      the values of the file merged into the service\n"
         "  service show NAME             the service as REGEDIT4\n"
         "  sessions                      one live session a line: number, address, user, activity\n"
         "  machines                      address, user, security level\n"
         "  terminate NUMBER              end a live session\n"
         "  terminate-machine ADDRESS     end every session of a machine\n"
         "  users | groups | locations | rights\n"
         "  events [--count N] [--timeout SECONDS]\n"
         "  passwd                        new password from PORTAVA_NEW_PASSWORD or a prompt\n"
         "  stats [--prometheus]          per service: live, started, refused, bytes in, bytes out\n"
         "  dialer                        one dialer profile a line: name, entry, user, auto-connect, status\n"
         "  dial NAME | hangup NAME       bring a dialer profile's link up or down\n"
         "  purge-cache | commit | reload | shutdown\n"
         "The password comes from PORTAVA_PASSWORD or a prompt. Exit status: 0 done, 1 refused or failed,\n"
         "2 no connection or no login.\n";
}

// Options are read only before the command: the first word that is not a known option is the
// command. For ["--port", "2000", "services"], m_port becomes 2000, the command is "services" and
// it gets no arguments.
int CConsole::Run(const std::vector<std::string>& arguments) {
  size_t i = 0;
  try {
    for (; i < arguments.size(); ++i) {
      const std::string& option = arguments[i];
      // value() steps i onto the option's value, so the loop's ++i moves on to the next option. An
      // option at the end with no value throws status 1.
      const auto value = [&]() -> const std::string& {
        if (i + 1 >= arguments.size()) throw ConsoleError(1, option + " needs a value");
        return arguments[++i];
      };
      if (option == "--host") {
        m_host = value();
      } else if (option == "--port") {
        const std::string& port = value();
        // strtoul stops at the first non-digit, so "80x" gives 80. "abc" gives 0, which is
        // rejected like 65536.
        const unsigned long number = std::strtoul(port.c_str(), nullptr, 10);
        if (number == 0 || number > 65535) throw ConsoleError(1, "bad port " + port);
        m_port = static_cast<uint16_t>(number);
      } else if (option == "--user") {
        m_user = value();
      } else if (option == "--json") {
        m_json = true;
      } else if (option == "--help" || option == "-h") {
        PrintUsage(m_out);
        return 0;
      } else {
        // An unknown option such as "--foo" is therefore taken as the command and reported as an
        // unknown command.
        break;
      }
    }
    if (i >= arguments.size()) {
      PrintUsage(m_err);
      return 1;
    }
    const std::string command = arguments[i];
    const std::vector<std::string> args(arguments.begin() + static_cast<std::ptrdiff_t>(i) + 1, arguments.end());
    // arity throws before the command runs. In `return arity(0), Services();` the comma operator
    // runs the check and then returns the method's status.
    const auto arity = [&](size_t count) {
      if (args.size() != count) throw ConsoleError(1, command + ": wrong number of arguments");
    };
    if (command == "services") return arity(0), Services();
    if (command == "service") return Service(args);
    if (command == "sessions") return arity(0), Sessions(false);
    if (command == "machines") return arity(0), Sessions(true);
    if (command == "terminate") return arity(1), Terminate(args[0]);
    if (command == "terminate-machine") return arity(1), Simple(kTerminateMachine, args[0]);
    if (command == "users") return arity(0), Users(false);
    if (command == "groups") return arity(0), Users(true);
    if (command == "locations") return arity(0), Locations();
    if (command == "rights") return arity(0), Rights();
    if (command == "events") return Events(args);
    if (command == "passwd") return arity(0), Passwd();
    if (command == "stats") {
      if (args.size() > 1 || (args.size() == 1 && args[0] != "--prometheus")) throw ConsoleError(1, "stats [--prometheus]");
      return Stats(args.size() == 1);
    }
    if (command == "dialer") return arity(0), Dialer();
    if (command == "dial" || command == "hangup") {
      arity(1);
      // The second text is "1" to dial and "0" to hang up, the values DescribeCommand and the
      // protocol read for kDialProfile.
      Command(kDialProfile, args[0], command == "dial" ? "1" : "0");
      return 0;
    }
    if (command == "purge-cache") return arity(0), Simple(kPurgeCache);
    if (command == "commit") return arity(0), Simple(kCommitConfiguration);
    if (command == "reload") return arity(0), Simple(kReloadConfiguration);
    if (command == "shutdown") return arity(0), Simple(kShutdown);
    m_err << "portava-console: unknown command " << command << "\n";
    PrintUsage(m_err);
    return 1;
  } catch (const ConsoleError& e) {
    m_err << "portava-console: " << e.what() << "\n";
    // The status is 1 for refused or failed work and 2 for no connection or no login, as the usage
    // text states.
    return e.status;
  }
}

void CConsole::Login() {
  // The connection is made once and reused by every later command in this process, so the password
  // is read only once.
  if (m_connection) return;
  m_password = passwordSource("Password: ", "PORTAVA_PASSWORD");
  m_connection = std::make_unique<CConsoleConnection>(m_classes);
  // m_loginComplete stays false when the login still has to change its password. Command then adds
  // the passwd hint to refusals, and Passwd sets it true.
  m_loginComplete = m_connection->Connect(m_host, m_port, m_user, m_password);
}

CConsoleConnection::Outcome CConsole::Command(uint16_t code, const std::string& first, const std::string& second,
                                              const std::string& third, const std::vector<std::string>& objects,
                                              size_t directFrames, bool collect) {
  Login();
  // The listing methods read the outcome's queued messages (kept when `collect` is set) and its
  // direct frames (as many as `directFrames` asks for).
  CConsoleConnection::Outcome outcome =
      m_connection->Run(CPVRCPMessage(code, first, second, third), objects, directFrames, collect);
  // The description names the command in error texts. Deleting service "www" that is refused gives
  // "refused: Delete service www", and a code without a description, such as 90, gives "command
  // 90".
  std::string what = DescribeCommand(code, first, second);
  if (what.empty()) what = "command " + std::to_string(code);
  if (outcome.reply == kReplyRefused) {
    std::string text = "refused: " + what;
    // The hint is left off for the password change itself.
    if (!m_loginComplete && code != kChangePassword) {
      text += " (this login must change its password first: portava-console passwd)";
    }
    throw ConsoleError(1, text);
  }
  if (outcome.reply == kReplyFailed) throw ConsoleError(1, "failed: " + what + ": " + outcome.reason);
  return outcome;
}

int CConsole::Simple(uint16_t code, const std::string& first) {
  Command(code, first);
  return 0;
}

std::vector<CConsole::ServiceRecord> CConsole::RetrieveServices() {
  // Each service arrives as a kAddService message with one object frame. Its state arrives as a
  // kStartStopService message whose second text is the numeric state.
  const CConsoleConnection::Outcome outcome = Command(kRetrieveServices, "", "", "", {}, 0, true);
  std::vector<ServiceRecord> records;
  std::map<std::string, uint32_t> states;
  for (const CConsoleConnection::Message& queued : outcome.queued) {
    if (queued.message.code == kAddService && queued.objects.size() == 1) {
      ServiceRecord record;
      record.name = queued.message.firstText;
      try {
        record.service = CArchiveFrame::DecodeTagged<CService>(queued.objects[0], &m_classes);
      } catch (const CArchiveException& e) {
        throw ConsoleError(1, "the engine sent service " + record.name + " in a form this console cannot read: " +
                                  e.what());
      }
      records.push_back(std::move(record));
    } else if (queued.message.code == kStartStopService) {
      // The state is parsed as a number; text that is not a number gives 0.
      states[queued.message.firstText] = static_cast<uint32_t>(std::strtoul(queued.message.secondText.c_str(), nullptr, 10));
    }
  }
  // States are joined by name only after all messages are read, so the order of service and state
  // messages does not matter. A service with no state message gets 0 from the map and prints as
  // stopped.
  for (ServiceRecord& record : records) record.state = states[record.name];
  return records;
}

int CConsole::Services() {
  const std::vector<ServiceRecord> records = RetrieveServices();
  if (m_json) m_out << "[";
  bool firstRecord = true;
  for (const ServiceRecord& record : records) {
    const CService& s = *record.service;
    // A service with no chosen interface is shown with the all-interfaces address.
    const std::string interface = s.m_interfaceChosen ? s.m_interfaceAddress : "0.0.0.0";
    if (m_json) {
      // A comma goes before every record but the first, giving "[\n {..},\n {..}\n]".
      m_out << (firstRecord ? "" : ",") << "\n {\"name\": " << Json(record.name) << ", \"class\": " << Json(s.GetClassName())
            << ", \"port\": " << s.m_portNumber << ", \"interface\": " << Json(interface)
            << ", \"enabled\": " << (s.m_enabled ? "true" : "false") << ", \"state\": " << Json(StateName(record.state))
            << "}";
    } else {
      m_out << Field(record.name) << '\t' << s.GetClassName() << '\t' << s.m_portNumber << '\t' << interface << '\t'
            << (s.m_enabled ? "enabled" : "disabled") << '\t' << StateName(record.state) << '\n';
    }
    firstRecord = false;
  }
  if (m_json) m_out << "\n]\n";
  return 0;
}

int CConsole::Service(const std::vector<std::string>& args) {
  if (args.empty()) throw ConsoleError(1, "service start|stop|delete|show NAME, service add FILE, service modify NAME FILE");
  const std::string& action = args[0];
  const auto need = [&](size_t count) {
    if (args.size() != count) throw ConsoleError(1, "service " + action + ": wrong number of arguments");
  };
  if (action == "start" || action == "stop") {
    need(2);
    const bool start = action == "start";
    // The list is read again after the command, so the state reported is the one the engine now
    // holds. A service that stayed stopped, or failed to start, gives status 1 with that state
    // named.
    Command(kStartStopService, args[1], start ? "1" : "0");
    for (const ServiceRecord& record : RetrieveServices()) {
      if (record.name != args[1]) continue;
      const uint32_t wanted = start ? CService::kRunning : CService::kNotRunning;
      if (record.state != wanted) {
        throw ConsoleError(1, "service " + args[1] + " is " + StateName(record.state) + " (see its log)");
      }
      return 0;
    }
    throw ConsoleError(1, "no service " + args[1]);
  }
  if (action == "delete") {
    need(2);
    return Simple(kDeleteService, args[1]);
  }
  if (action == "add") {
    need(2);
    const std::string text = ReadFile(args[1]);
    std::vector<std::string> frames;
    std::vector<std::string> names;
    {
      CServiceForm form(m_types);
      // Every service in the file is built and encoded before the first is sent, so if that
      // throws, nothing has been sent.
      for (auto& service : form.Build(CServiceForm::AsRegistryText(text, ""))) {
        names.push_back(service->GetName());
        frames.push_back(CArchiveFrame::Encode(*service, &m_classes, true));
      }
    }
    // Each service is a separate command. A refusal stops at that service, and the services before
    // it stay added.
    for (size_t n = 0; n < frames.size(); ++n) Command(kAddService, names[n], "", "", {frames[n]});
    return 0;
  }
  if (action == "modify" || action == "show") {
    // modify takes NAME FILE, show takes only NAME.
    need(action == "modify" ? 3 : 2);
    std::vector<ServiceRecord> records = RetrieveServices();
    for (ServiceRecord& record : records) {
      if (record.name != args[1]) continue;
      CServiceForm form(m_types);
      if (action == "show") {
        m_out << form.Show(*record.service);
        return 0;
      }
      std::unique_ptr<CService> changed =
          form.Apply(*record.service, CServiceForm::AsRegistryText(ReadFile(args[2]), args[1]));
      // A running service takes its new settings (a new port) at once.
      changed->m_restartRequested = record.state == CService::kRunning ? 1 : 0;
      const std::string frame = CArchiveFrame::Encode(*changed, &m_classes, false);
      Command(kModifyService, args[1], "", "", {frame});
      return 0;
    }
    throw ConsoleError(1, "no service " + args[1]);
  }
  throw ConsoleError(1, "unknown service action " + action);
}

int CConsole::Sessions(bool machines) {
  // With `machines` set, kMachineAdded messages are listed; otherwise kSessionStarted messages
  // are.
  const CConsoleConnection::Outcome outcome = Command(kRetrieveActivity, "", "", "", {}, 0, true);
  std::map<std::string, std::string> users;
  if (m_json) m_out << "[";
  bool firstRecord = true;
  const auto separator = [&] {
    m_out << (firstRecord ? "" : ",") << "\n ";
    firstRecord = false;
  };
  for (const CConsoleConnection::Message& queued : outcome.queued) {
    const CPVRCPMessage& m = queued.message;
    if (m.code == kMachineAdded) {
      // The user is recorded for every machine even when sessions are listed, because a session
      // message carries only the address. A session whose machine message did not come first gets
      // an empty user from the map.
      users[m.firstText] = m.secondText;
      if (!machines) continue;
      if (m_json) {
        separator();
        m_out << "{\"address\": " << Json(m.firstText) << ", \"user\": " << Json(m.secondText)
              << ", \"level\": " << std::strtol(m.thirdText.c_str(), nullptr, 10) << "}";
      } else {
        m_out << Field(m.firstText) << '\t' << Field(m.secondText) << '\t' << Field(m.thirdText) << '\n';
      }
    } else if (m.code == kSessionStarted && !machines) {
      if (m_json) {
        separator();
        m_out << "{\"number\": " << std::strtoul(m.secondText.c_str(), nullptr, 10) << ", \"address\": "
              << Json(m.firstText) << ", \"user\": " << Json(users[m.firstText]) << ", \"activity\": "
              << Json(m.thirdText) << "}";
      } else {
        m_out << Field(m.secondText) << '\t' << Field(m.firstText) << '\t' << Field(users[m.firstText]) << '\t'
              << Field(m.thirdText) << '\n';
      }
    }
  }
  if (m_json) m_out << "\n]\n";
  return 0;
}

int CConsole::Terminate(const std::string& number) {
  const CConsoleConnection::Outcome outcome = Command(kRetrieveActivity, "", "", "", {}, 0, true);
  for (const CConsoleConnection::Message& queued : outcome.queued) {
    if (queued.message.code == kSessionStarted && queued.message.secondText == number) {
      Command(kTerminateSession, queued.message.firstText, number);
      return 0;
    }
  }
  throw ConsoleError(1, "no live session " + number);
}

int CConsole::Users(bool groups) {
  const CConsoleConnection::Outcome outcome = Command(kRetrieveUserDatabase, "", "", "", {}, 0, true);
  if (m_json) m_out << "[";
  bool firstRecord = true;
  for (const CConsoleConnection::Message& queued : outcome.queued) {
    const bool isGroup = queued.message.code == kAddGroup;
    // Only messages with exactly one object count. kAddGroup messages are groups, and every other
    // such message is read as a user.
    if (queued.objects.size() != 1 || isGroup != groups) continue;
    if (m_json) m_out << (firstRecord ? "" : ",") << "\n ";
    firstRecord = false;
    try {
      if (isGroup) {
        CGroup group;
        CArchiveFrame::Decode(queued.objects[0], group, &m_classes);
        std::string members;
        std::string jsonMembers;
        // Members are joined with commas for text output and as a JSON array for JSON; each
        // member's kind is not shown.
        for (const auto& [name, kind] : group.Members()) {
          members += (members.empty() ? "" : ",") + name;
          jsonMembers += (jsonMembers.empty() ? "" : ", ") + Json(name);
        }
        if (m_json) {
          m_out << "{\"name\": " << Json(group.Name) << ", \"members\": [" << jsonMembers
                << "], \"description\": " << Json(group.Description) << "}";
        } else {
          m_out << Field(group.Name) << '\t' << Field(members) << '\t' << Field(group.Description) << '\n';
        }
      } else {
        CUser user;
        CArchiveFrame::Decode(queued.objects[0], user, &m_classes);
        if (m_json) {
          m_out << "{\"name\": " << Json(user.Name) << ", \"enabled\": " << (user.AccountEnabled ? "true" : "false")
                << ", \"mustChangePassword\": " << (user.UserMustChangePassword ? "true" : "false")
                << ", \"realName\": " << Json(user.RealName) << ", \"description\": " << Json(user.Description) << "}";
        } else {
          m_out << Field(user.Name) << '\t' << (user.AccountEnabled ? "enabled" : "disabled") << '\t'
                << (user.UserMustChangePassword ? "must-change-password" : "-") << '\t' << Field(user.RealName)
                << '\t' << Field(user.Description) << '\n';
        }
      }
    } catch (const CArchiveException& e) {
      throw ConsoleError(1, std::string("unreadable account from the engine: ") + e.what());
    }
  }
  if (m_json) m_out << "\n]\n";
  return 0;
}

int CConsole::Locations() {
  const CConsoleConnection::Outcome outcome = Command(kRetrieveLocations, "", "", "", {}, 0, true);
  if (m_json) m_out << "[";
  bool firstRecord = true;
  for (const CConsoleConnection::Message& queued : outcome.queued) {
    if (queued.message.code != kAddLocation || queued.objects.size() != 1) continue;
    CLocation location;
    try {
      CArchiveFrame::Decode(queued.objects[0], location, &m_classes);
    } catch (const CArchiveException& e) {
      throw ConsoleError(1, std::string("unreadable location from the engine: ") + e.what());
    }
    if (m_json) {
      m_out << (firstRecord ? "" : ",") << "\n {\"pattern\": " << Json(location.GetFilter()) << ", \"user\": "
            << Json(location.Username) << "}";
    } else {
      m_out << Field(location.GetFilter()) << '\t' << Field(location.Username) << '\n';
    }
    firstRecord = false;
  }
  if (m_json) m_out << "\n]\n";
  return 0;
}

int CConsole::Dialer() {
  // The dialer comes as one direct frame rather than as queued messages; any other count gives
  // status 1.
  const CConsoleConnection::Outcome outcome = Command(kRetrieveDialer, "", "", "", {}, 1);
  if (outcome.direct.size() != 1) throw ConsoleError(1, "the engine sent no dialer");
  CDialer dialer;
  try {
    CArchiveFrame::Decode(outcome.direct[0], dialer, &m_classes);
  } catch (const CArchiveException& e) {
    throw ConsoleError(1, std::string("unreadable dialer from the engine: ") + e.what());
  }
  std::vector<CDialer::ProfilePtr> profiles;
  {
    // The profile pointers are copied while the map's Guard is held. The printing is done after
    // the Guard is released.
    CDialer::ProfileMap::Guard guard(dialer.Profiles());
    for (const auto& [name, profile] : dialer.Profiles()) profiles.push_back(profile);
  }
  if (m_json) m_out << "[";
  bool firstRecord = true;
  for (const CDialer::ProfilePtr& profile : profiles) {
    const CDialerProfile::Settings s = profile->GetSettings();
    const std::string status = profile->GetStatus();
    if (m_json) {
      m_out << (firstRecord ? "" : ",") << "\n {\"name\": " << Json(s.name) << ", \"entry\": " << Json(s.profileName)
            << ", \"user\": " << Json(s.username) << ", \"autoConnect\": " << (s.autoConnect ? "true" : "false")
            << ", \"status\": " << Json(status) << "}";
    } else {
      m_out << Field(s.name) << '\t' << Field(s.profileName) << '\t' << Field(s.username) << '\t'
            << (s.autoConnect ? "auto" : "manual") << '\t' << Field(status) << '\n';
    }
    firstRecord = false;
  }
  if (m_json) m_out << "\n]\n";
  return 0;
}

int CConsole::Rights() {
  // The n-th direct frame is labelled with the n-th name. Eleven frames are asked for, one for
  // each name.
  static const char* const kNames[] = {"Access",          "StartStop",  "Edit",           "UserAdd",
                                       "ServiceAdd",      "ActivityMonitor", "ActivityControl", "PolicyEdit",
                                       "DialerEdit",      "CacheManagement", "Shutdown"};
  const CConsoleConnection::Outcome outcome = Command(kRetrievePolicies, "", "", "", {}, 11);
  if (m_json) m_out << "[";
  for (size_t n = 0; n < outcome.direct.size(); ++n) {
    CRight right;
    try {
      CArchiveFrame::Decode(outcome.direct[n], right, &m_classes);
    } catch (const CArchiveException& e) {
      throw ConsoleError(1, std::string("unreadable right from the engine: ") + e.what());
    }
    std::string recipients;
    std::string jsonRecipients;
    {
      CRight::RecipientList::Guard guard(right.Recipients());
      for (const CRecipient* recipient : right.Recipients()) {
        recipients += (recipients.empty() ? "" : ",") + recipient->UserName;
        jsonRecipients += (jsonRecipients.empty() ? "" : ", ") + Json(recipient->UserName);
      }
    }
    if (m_json) {
      m_out << (n ? "," : "") << "\n {\"name\": " << Json(kNames[n]) << ", \"description\": "
            << Json(right.Description) << ", \"recipients\": [" << jsonRecipients << "]}";
    } else {
      m_out << kNames[n] << '\t' << Field(right.Description) << '\t' << Field(recipients) << '\n';
    }
  }
  if (m_json) m_out << "\n]\n";
  return 0;
}

int CConsole::Events(const std::vector<std::string>& args) {
  long count = -1;
  long seconds = -1;
  for (size_t n = 0; n < args.size(); ++n) {
    // A repeated option overrides the earlier one. An option without a value, or any other word,
    // gives the usage error.
    if ((args[n] == "--count" || args[n] == "--timeout") && n + 1 < args.size()) {
      const long value = std::strtol(args[n + 1].c_str(), nullptr, 10);
      if (value <= 0) throw ConsoleError(1, args[n] + " needs a positive number");
      (args[n] == "--count" ? count : seconds) = value;
      ++n;
    } else {
      throw ConsoleError(1, "events [--count N] [--timeout SECONDS]");
    }
  }
  // Registration goes through Command, which also logs in, so m_connection is set for the loop
  // below.
  Command(kRegisterForEverything);
  using Clock = std::chrono::steady_clock;
  // With no --timeout the deadline never comes, and only --count or the connection ends the wait.
  const auto deadline = seconds > 0 ? Clock::now() + std::chrono::seconds(seconds) : Clock::time_point::max();
  auto nextKeepAlive = Clock::now() + kKeepAlive;
  long seen = 0;
  while (count < 0 || seen < count) {
    const auto now = Clock::now();
    if (now >= deadline) break;
    // The wait lasts until the sooner of the deadline and the next keep-alive. With --timeout 30,
    // the first wait is 20000 ms; a keep-alive follows, and the next wait is about 10000 ms.
    const auto until = std::min(deadline, nextKeepAlive);
    const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(until - now).count();
    // The wait is never below 1 ms, so a wait computed right at its due time still passes a
    // positive time-out.
    std::optional<CConsoleConnection::Message> next = m_connection->Next(static_cast<uint32_t>(std::max<long long>(wait, 1)));
    if (Clock::now() >= nextKeepAlive) {
      // kAlert as a command does nothing, so sending it only shows the engine that the console is
      // alive.
      m_connection->Send(CPVRCPMessage(kAlert, "", "", ""));
      nextKeepAlive = Clock::now() + kKeepAlive;
    }
    if (!next) continue;
    const CPVRCPMessage& m = next->message;
    // The replies to the keep-alive are not events.
    if (m.code >= kReplyPermitted && m.code <= kReplyFailed) continue;
    ++seen;
    if (m_json) {
      m_out << "{\"code\": " << m.code << ", \"first\": " << Json(m.firstText) << ", \"second\": "
            << Json(m.secondText) << ", \"third\": " << Json(m.thirdText) << "}\n";
    } else {
      m_out << m.code << '\t' << Field(m.firstText) << '\t' << Field(m.secondText) << '\t' << Field(m.thirdText)
            << '\n';
    }
    m_out.flush();
  }
  // Running out of time before --count events is a failure, status 1. With no --count, ending at
  // the deadline is success.
  if (count > 0 && seen < count) throw ConsoleError(1, "the time ran out after " + std::to_string(seen) + " events");
  return 0;
}

int CConsole::Passwd() {
  Login();
  const std::string fresh = passwordSource("New password: ", "PORTAVA_NEW_PASSWORD");
  // The message is sent through Run rather than Command, so a refusal gets its own text and no
  // passwd hint. The second text is the current password and the third the new one.
  const CConsoleConnection::Outcome outcome = m_connection->Run(CPVRCPMessage(kChangePassword, m_user, m_password, fresh),
                                                                {}, 0, true);
  if (outcome.reply == kReplyRefused) {
    throw ConsoleError(1, "refused: Change password (the current password is not the one given)");
  }
  if (outcome.reply == kReplyFailed) throw ConsoleError(1, "failed: Change password: " + outcome.reason);
  for (const CConsoleConnection::Message& queued : outcome.queued) {
    // A queued alert during the change means the new password was not accepted. Its first and
    // second texts become the error.
    if (queued.message.code == kAlert) {
      throw ConsoleError(1, queued.message.firstText + ": " + Field(queued.message.secondText));
    }
  }
  // From here on, refusals in this process no longer add the passwd hint.
  m_loginComplete = true;
  return 0;
}

int CConsole::Stats(bool prometheus) {
  const CConsoleConnection::Outcome outcome = Command(kRetrieveStatistics, "", "", "", {}, 0, true);
  struct Row {
    std::string name;
    std::vector<std::string> counts;  // live, started, refused, received, sent
  };
  std::vector<Row> rows;
  for (const CConsoleConnection::Message& queued : outcome.queued) {
    if (queued.message.code != kServiceStatistics) continue;
    // The counts are the second text's words "live started refused" followed by the third text's
    // "received sent". "2 10 1" and "4096 8192" give [2, 10, 1, 4096, 8192]; rows without exactly
    // five words are dropped.
    Row row{queued.message.firstText, Words(queued.message.secondText)};
    for (const std::string& word : Words(queued.message.thirdText)) row.counts.push_back(word);
    if (row.counts.size() == 5) rows.push_back(std::move(row));
  }
  if (prometheus) {
    static const struct {
      const char* name;
      const char* type;
      const char* help;
    } kMetrics[] = {
        {"portava_service_live_sessions", "gauge", "Sessions of the service running now."},
        {"portava_service_sessions_total", "counter", "Sessions the service accepted since it was made."},
        {"portava_service_refusals_total", "counter", "Sessions refused by the service's access right."},
        {"portava_service_received_bytes_total", "counter", "Bytes received from clients by ended sessions."},
        {"portava_service_sent_bytes_total", "counter", "Bytes sent to clients by ended sessions."},
    };
    // Each metric's HELP and TYPE lines come once, then one sample per service: the metric name,
    // {service="www"}, and that row's count at the metric's index.
    for (size_t metric = 0; metric < 5; ++metric) {
      m_out << "# HELP " << kMetrics[metric].name << ' ' << kMetrics[metric].help << "\n# TYPE "
            << kMetrics[metric].name << ' ' << kMetrics[metric].type << '\n';
      for (const Row& row : rows) {
        m_out << kMetrics[metric].name << "{service=\"" << Label(row.name) << "\"} " << row.counts[metric] << '\n';
      }
    }
    return 0;
  }
  if (m_json) m_out << "[";
  for (size_t n = 0; n < rows.size(); ++n) {
    const Row& row = rows[n];
    if (m_json) {
      m_out << (n ? "," : "") << "\n {\"service\": " << Json(row.name) << ", \"live\": " << row.counts[0]
            << ", \"started\": " << row.counts[1] << ", \"refused\": " << row.counts[2]
            << ", \"bytesIn\": " << row.counts[3] << ", \"bytesOut\": " << row.counts[4] << "}";
    } else {
      m_out << Field(row.name);
      // Text output gives the five counts in the order they were read, after the service name.
      for (const std::string& count : row.counts) m_out << '\t' << count;
      m_out << '\n';
    }
  }
  if (m_json) m_out << "\n]\n";
  return 0;
}
