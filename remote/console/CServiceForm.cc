/*
 * Turns an administrator's service text into service objects, and services back into text, through
 * a scratch settings store in a temporary directory. The constructor opens that store and sets the
 * settings root, and the destructor closes it and removes the directory. Build, Apply and Show
 * clear the store first. Store then writes a service with its rights, Import merges REGEDIT4 text
 * over it through a temporary file, and Load creates the class and reads the service and its
 * rights back, so a fragment overrides only the values it names.
 */
#include "remote/console/CServiceForm.h"

#include <stdlib.h>
#include <unistd.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "access/CRight.h"
#include "access/ServiceRights.h"
#include "engine/store/SettingsStore.h"
#include "framework/CService.h"
#include "framework/CServiceManager.h"
#include "platform/Registry.h"
#include "platform/RegistryText.h"
#include "remote/console/CConsoleConnection.h"

namespace registry = platform::registry;

namespace {

constexpr const char* kRoot = "HKEY_LOCAL_MACHINE\\SOFTWARE\\Vexo Software\\Portava 2";

// Strips spaces, tabs and line ends at both ends; an all-blank line becomes empty.
std::string Trim(const std::string& text) {
  const size_t begin = text.find_first_not_of(" \t\r\n");
  if (begin == std::string::npos) return {};
  return text.substr(begin, text.find_last_not_of(" \t\r\n") - begin + 1);
}

// Backslash and double quote each get a backslash before them: a"b becomes "a\"b".
std::string Quoted(const std::string& text) {
  std::string out = "\"";
  for (const char c : text) {
    if (c == '\\' || c == '"') out += '\\';
    out += c;
  }
  return out + "\"";
}

// The 10-digit cap keeps stoull in range; 4294967295 passes, 4294967296 fails the last test and is
// written as text, as is an empty value.
bool AllDigits(const std::string& text) {
  if (text.empty() || text.size() > 10) return false;
  for (const char c : text) {
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
  }
  return std::stoull(text) <= 0xffffffffull;
}

}  // namespace

CServiceForm::CServiceForm(const CServiceManager& types) : m_types(types) {
  std::string pattern = (std::filesystem::temp_directory_path() / "portava-console-XXXXXX").string();
  // mkdtemp fills in the XXXXXX in place, so pattern then holds the created directory's name.
  if (!mkdtemp(pattern.data())) throw ConsoleError(1, "cannot make a temporary directory");
  m_directory = pattern;
  std::string error;
  if (!registry::Open(m_directory + "/scratch.db", &error)) throw ConsoleError(1, error);
  SetSettingsRoot("Vexo Software", "Portava 2");
}

CServiceForm::~CServiceForm() {
  // The store is closed before its directory is removed.
  registry::Close();
  std::error_code ignored;
  std::filesystem::remove_all(m_directory, ignored);
}

std::string CServiceForm::AsRegistryText(const std::string& text, const std::string& serviceName) {
  // A leading UTF-8 byte-order mark before REGEDIT4 also counts as registry text.
  if (text.rfind("REGEDIT4", 0) == 0 || text.rfind("\xef\xbb\xbfREGEDIT4", 0) == 0) return text;
  std::vector<std::pair<std::string, std::string>> values;
  std::string name = serviceName;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    line = Trim(line);
    if (line.empty() || line[0] == '#' || line[0] == ';') continue;
    const size_t equals = line.find('=');
    // A line with no '=' or an empty name stops the conversion; an empty value is kept as empty
    // text.
    if (equals == std::string::npos || equals == 0) throw ConsoleError(1, "not a Name=Value line: " + line);
    const std::string key = Trim(line.substr(0, equals));
    const std::string value = Trim(line.substr(equals + 1));
    // A given serviceName wins over the Name line, which is still written as a value.
    if (key == "Name" && name.empty()) name = value;
    values.emplace_back(key, value);
  }
  if (name.empty()) throw ConsoleError(1, "the service has no Name");
  std::string out = "REGEDIT4\r\n\r\n[" + std::string(kRoot) + "\\Services\\" + name + "]\r\n";
  for (const auto& [key, value] : values) {
    char number[16];
    if (AllDigits(value)) {
      // Example: 255 becomes dword:000000ff, 14 characters plus the terminator, which fits in
      // number.
      std::snprintf(number, sizeof number, "dword:%08llx", std::stoull(value));
      out += Quoted(key) + "=" + number + "\r\n";
    } else {
      out += Quoted(key) + "=" + Quoted(value) + "\r\n";
    }
  }
  return out;
}

void CServiceForm::Import(const std::string& registryText) {
  const std::string path = m_directory + "/fragment.reg";
  {
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file << registryText;
  }
  std::string error;
  if (!registry::ImportText(path, &error)) throw ConsoleError(1, "the service's settings do not read: " + error);
}

void CServiceForm::Store(CService& service, const std::string& section) {
  // Clearing first keeps values left from an earlier service out of the section.
  DeleteSectionTree(section);
  service.SaveSettings(section);
  for (const ServiceRightKind& kind : kServiceRightKinds) {
    if (const std::shared_ptr<CRight>& right = ServiceRightSlot(service, kind.number)) {
      right->SaveSettings(section + "\\" + kind.key);
    }
  }
}

std::unique_ptr<CService> CServiceForm::Load(const std::string& className, const std::string& section) {
  std::unique_ptr<CService> service = m_types.CreateService(className);
  if (!service) throw ConsoleError(1, "unknown service type \"" + className + "\"");
  service->LoadSettings(section);
  const std::vector<std::string> keys = EnumSubsections(section);
  for (const ServiceRightKind& kind : kServiceRightKinds) {
    auto right = std::make_shared<CRight>();
    bool stored = false;
    // A right kind counts as stored only when its key is a subsection; otherwise the service gets
    // a new right of that kind with the kind's description, so every kind's slot is filled.
    for (const std::string& key : keys) stored = stored || key == kind.key;
    if (stored) {
      right->LoadSettings(section + "\\" + kind.key);
    } else {
      right->RightType = kind.number;
      right->Description = kind.description;
    }
    ServiceRightSlot(*service, kind.number) = std::move(right);
  }
  return service;
}

std::vector<std::unique_ptr<CService>> CServiceForm::Build(const std::string& registryText) {
  DeleteSectionTree("Services");
  Import(registryText);
  // First learn each service's key and class, then start every one from its
  // class's new defaults and merge the fragment over them again.
  std::vector<std::pair<std::string, std::string>> found;
  // The first import is read only for each key and its ServiceType value; an absent type reads as
  // empty text.
  for (const std::string& key : EnumSubsections("Services")) {
    found.emplace_back(key, ReadText("Services\\" + key, "ServiceType", ""));
  }
  if (found.empty()) throw ConsoleError(1, "no service in the settings given");
  // Wiping again and storing fresh objects lays each class's defaults under its key, so the second
  // import overrides only the values the fragment names.
  DeleteSectionTree("Services");
  for (const auto& [key, className] : found) {
    std::unique_ptr<CService> fresh = m_types.CreateService(className);
    if (!fresh) throw ConsoleError(1, "unknown service type \"" + className + "\" for " + key);
    fresh->SetName(key);
    Store(*fresh, "Services\\" + key);
  }
  Import(registryText);
  std::vector<std::unique_ptr<CService>> services;
  for (const auto& [key, className] : found) {
    std::unique_ptr<CService> service = Load(className, "Services\\" + key);
    // A service whose settings leave its name empty takes the name of its key.
    if (service->GetName().empty()) service->SetName(key);
    services.push_back(std::move(service));
  }
  return services;
}

std::unique_ptr<CService> CServiceForm::Apply(CService& current, const std::string& registryText) {
  // Only the section named after current is read back; values the fragment holds under other keys
  // are imported but not used.
  DeleteSectionTree("Services");
  const std::string section = "Services\\" + current.GetName();
  Store(current, section);
  Import(registryText);
  return Load(current.GetClassName(), section);
}

std::string CServiceForm::Show(CService& service) {
  // Deleting the whole SOFTWARE tree, not just Services, keeps anything left by earlier calls out
  // of the exported text.
  registry::DeleteTree(registry::kLocalMachine, "SOFTWARE");
  Store(service, "Services\\" + service.GetName());
  const std::string path = m_directory + "/show.reg";
  std::string error;
  if (!registry::ExportText(path, &error)) throw ConsoleError(1, error);
  std::ifstream file(path, std::ios::binary);
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}
