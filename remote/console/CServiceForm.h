#pragma once
// Services as an administrator writes them for the console: a REGEDIT4
// fragment (the form --import takes) or plain "Name=Value" lines. The
// console turns them into service objects of their own class through a
// settings store of its own, in a temporary directory: the object's current
// settings (a new service's defaults, or the service as the engine holds it)
// are written there, the fragment is merged over them, and the service is
// read back. So a fragment needs only the values it changes.
//
// Owns the console's process-wide settings store while it lives; one at a time.
#include <memory>
#include <string>
#include <vector>

class CService;
class CServiceManager;

class CServiceForm {
 public:
  // Throws ConsoleError when the temporary store cannot be made.
  explicit CServiceForm(const CServiceManager& types);
  ~CServiceForm();
  CServiceForm(const CServiceForm&) = delete;
  CServiceForm& operator=(const CServiceForm&) = delete;

  // The file's text as REGEDIT4. A text that begins with "REGEDIT4" is taken
  // as it is; otherwise every "Name=Value" line (blank lines and lines that
  // begin with "#" or ";" skipped) becomes a value of the service's key:
  // decimal digits a number, anything else text. The key's name is the
  // "Name" line's, or `serviceName` when given.
  static std::string AsRegistryText(const std::string& text, const std::string& serviceName);

  // Every service under the fragment's "Services" key, each starting from
  // the new defaults of its "ServiceType". Throws ConsoleError (status 1)
  // for a fragment that does not read or names an unknown type.
  std::vector<std::unique_ptr<CService>> Build(const std::string& registryText);
  // The service `current` with the fragment's values for its key merged in.
  std::unique_ptr<CService> Apply(CService& current, const std::string& registryText);
  // The service as REGEDIT4 text.
  std::string Show(CService& service);

 private:
  void Import(const std::string& registryText);
  void Store(CService& service, const std::string& section);
  std::unique_ptr<CService> Load(const std::string& className, const std::string& section);

  const CServiceManager& m_types;
  std::string m_directory;
};
