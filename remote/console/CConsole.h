#pragma once
// portava-console: the command line administration console.
//
//   portava-console [--host H] [--port P] [--user NAME] [--json] COMMAND [ARGS]
//
// The password comes from PORTAVA_PASSWORD or a prompt, never from the
// command line. Output is one record a line (tab-separated fields), or JSON
// with --json. Exit status: 0 success, 1 a command the engine refused or
// that failed (the reason on standard error), 2 no connection or no login.
#include <cstdint>
#include <iosfwd>
#include <memory>
#include <string>
#include <vector>

#include "framework/CServiceManager.h"
#include "platform/CClassCatalog.h"
#include "remote/console/CConsoleConnection.h"

class CConsole {
 public:
  CConsole(std::ostream& out, std::ostream& err);
  ~CConsole();

  // Parses the arguments (without the program name), runs the command and
  // returns the exit status.
  int Run(const std::vector<std::string>& arguments);

  // Where the passwords come from; the defaults read the environment and
  // prompt on the terminal.
  std::string (*passwordSource)(const char* prompt, const char* variable);

  static void PrintUsage(std::ostream& out);

 private:
  struct ServiceRecord {
    std::string name;
    std::unique_ptr<CService> service;
    uint32_t state = 0;
  };

  void Login();
  CConsoleConnection::Outcome Command(uint16_t code, const std::string& first = "", const std::string& second = "",
                                      const std::string& third = "", const std::vector<std::string>& objects = {},
                                      size_t directFrames = 0, bool collect = false);
  std::vector<ServiceRecord> RetrieveServices();

  int Services();
  int Service(const std::vector<std::string>& args);
  int Sessions(bool machines);
  int Terminate(const std::string& number);
  int Users(bool groups);
  int Locations();
  int Rights();
  int Dialer();
  int Events(const std::vector<std::string>& args);
  int Passwd();
  int Stats(bool prometheus);
  int Simple(uint16_t code, const std::string& first = "");

  std::ostream& m_out;
  std::ostream& m_err;
  std::string m_host = "127.0.0.1";
  uint16_t m_port = 808;
  std::string m_user = "Administrator";
  std::string m_password;
  bool m_json = false;
  bool m_loginComplete = true;

  CServiceManager m_types;
  CClassCatalog m_classes;
  std::unique_ptr<CConsoleConnection> m_connection;
};
