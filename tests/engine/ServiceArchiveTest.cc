// Services in their archive form: each class's fields after its base's, the
// three rights inside, and the manager's map form.
#include <gtest/gtest.h>

#include "access/CRight.h"
#include "engine/ServiceTypes.h"
#include "framework/CServiceManager.h"
#include "gateways/CDNSService.h"
#include "gateways/CTCPMappingService.h"
#include "gateways/CUDPMappingService.h"
#include "platform/CArchive.h"
#include "remote/CRemoteControlService.h"
#include "remote/RemoteClasses.h"
#include "webproxy/CWWWService.h"

namespace {

class ServiceArchiveTest : public testing::Test {
 protected:
  // The service types are registered into types before that same manager is handed to
  // RegisterRemoteClasses, so both registrations fill the catalog that every archive in these
  // cases is built on.
  ServiceArchiveTest() {
    RegisterServiceTypes(types);
    RegisterRemoteClasses(catalog, types);
  }
  // Serves as a factory: the last case asks it for each service by class name.
  CServiceManager types;
  CClassCatalog catalog;
};

TEST_F(ServiceArchiveTest, WWWServiceTravelsAsItsOwnClassWithItsRights) {
  CWWWService service;
  service.SetName("Web");
  service.m_portNumber = 8080;
  service.SetInterface(true, "127.0.0.1");
  service.m_restartRequested = 1;
  service.m_proxyServer = "upstream";
  service.m_serverRoot = "/srv/www";
  service.m_redirectURL = "http://example.invalid/";
  service.m_editRight = std::make_shared<CRight>();
  service.m_editRight->Description = "Users can modify this service";
  service.m_editRight->AddRecipientForUser("Staff");

  // A written form is read back through a second archive over the first one's bytes, with the same
  // catalog on both sides.
  CArchive out(&catalog);
  out.WriteObject(&service);
  CArchive in(out.Bytes(), &catalog);
  std::unique_ptr<CService> read = in.ReadObject<CService>();
  // Zero bytes left means the read consumed exactly what WriteObject produced, with no trailing
  // fields unread.
  EXPECT_EQ(in.Remaining(), 0u);
  auto* www = dynamic_cast<CWWWService*>(read.get());
  ASSERT_NE(www, nullptr);
  EXPECT_EQ(www->GetName(), "Web");
  EXPECT_EQ(www->m_portNumber, 8080u);
  EXPECT_EQ(www->m_interfaceAddress, "127.0.0.1");
  EXPECT_EQ(www->m_restartRequested, 1u);
  EXPECT_EQ(www->m_proxyServer, "upstream");
  EXPECT_EQ(www->m_serverRoot, "/srv/www");
  EXPECT_EQ(www->m_redirectURL, "http://example.invalid/");
  // Only the edit right was set here, yet the read object must hold all three rights, so each
  // right is carried inside the service's form.
  ASSERT_TRUE(www->m_accessRight && www->m_startStopRight && www->m_editRight);
  EXPECT_NE(www->m_editRight->FindRecipient("Staff"), nullptr);
}

TEST_F(ServiceArchiveTest, RemoteControlServiceStaysCritical) {
  CRemoteControlService service;
  service.m_critical = 0;
  CArchive out(&catalog);
  // Serialize is called directly, so the form holds the fields alone, without the object record
  // WriteObject adds.
  service.Serialize(out);  // the form carries critical = 0
  CTCPService plain;  // the same fields read by the base: the 0 is on the wire
  CArchive again(out.Bytes(), &catalog);
  plain.Serialize(again);
  EXPECT_EQ(plain.m_critical, 0u);
  CRemoteControlService loaded;
  CArchive in(out.Bytes(), &catalog);
  // Reading the same bytes through the derived class yields 1 even though the base read just
  // showed 0 in the form, so this class's load sets critical itself rather than taking the stored
  // value.
  loaded.Serialize(in);
  EXPECT_EQ(loaded.m_critical, 1u);
}

TEST_F(ServiceArchiveTest, ManagerMapFormRefusesAServiceUnderAnotherName) {
  CServiceManager services;
  RegisterServiceTypes(services);
  auto www = std::make_unique<CWWWService>();
  www->SetName("Web");
  services.AddService(std::move(www));
  CArchive out(&catalog);
  // The manager's form is a map of name keys to service objects; a clean load must rebuild the
  // service under its key as a CWWWService.
  services.Serialize(out);

  CServiceManager loaded;
  CArchive in(out.Bytes(), &catalog);
  loaded.Serialize(in);
  EXPECT_NE(dynamic_cast<CWWWService*>(loaded.FindService("Web")), nullptr);

  // Only the key is changed; the name inside the service object stays "Web", so the two disagree.
  std::string renamed = out.Bytes();
  renamed[3] = 'X';  // the key "Web" becomes "Xeb"
  CServiceManager refused;
  CArchive bad(renamed, &catalog);
  // The load throws instead of filing the service under either name, and the failed manager holds
  // no "Xeb" entry afterwards.
  EXPECT_THROW(refused.Serialize(bad), CArchiveException);
  EXPECT_EQ(refused.FindService("Xeb"), nullptr);
}

TEST_F(ServiceArchiveTest, EveryRegisteredServiceClassReadsBackAsItself) {
  // Eleven class names are checked, each created through the registered factory rather than
  // constructed directly.
  for (const char* className : {"CTelnetService", "CFTPService", "CPOP3Service", "CSOCKSService", "CWWWService",
                                "CTCPMappingService", "CUDPMappingService", "CDNSService", "CRemoteControlService",
                                "CRealAudioService", "CVDOLiveService"}) {
    SCOPED_TRACE(className);
    std::unique_ptr<CService> service = types.CreateService(className);
    ASSERT_NE(service, nullptr);
    service->SetName("Service");
    CArchive out(&catalog);
    out.WriteObject(service.get());
    CArchive in(out.Bytes(), &catalog);
    std::unique_ptr<CService> read = in.ReadObject<CService>();
    ASSERT_NE(read, nullptr);
    EXPECT_STREQ(read->GetClassName(), className);
    EXPECT_EQ(in.Remaining(), 0u);
    CArchive again(&catalog);
    again.WriteObject(read.get());
    // Writing the read object again must give the same bytes, so reading neither drops nor invents
    // any field of that class.
    EXPECT_EQ(again.Bytes(), out.Bytes());
  }
}

TEST_F(ServiceArchiveTest, TCPMappingServiceCarriesItsRulesAndScrambledPasswords) {
  CTCPMappingService service;
  service.SetName("Mapped");
  service.Mappings().m_allowDefault = 1;
  service.Mappings().m_defaultDestination = CHostPort("fallback.example", 25);
  for (const char* user : {"alice", "staff"}) {
    auto rule = std::make_unique<CMapping>();
    rule->m_specifyUser = 1;
    rule->m_userName = user;
    rule->m_destination = CHostPort(std::string(user) + ".example", 110);
    rule->m_includedLocations = {"10.0.0.*"};
    rule->m_excludedLocations = {"10.0.0.9", "10.0.0.10"};
    service.Mappings().Add(std::move(rule));
  }
  service.m_encryptConnectionsIn = 1;
  service.m_specifyUserForIncomingConnection = 1;
  service.m_usernameIn = "linker";
  service.m_passwordIn = "in-secret";
  service.m_encryptConnectionsOut = 1;
  service.m_usernameOut = "peer";
  service.m_passwordOut = "out-secret";

  CArchive out(&catalog);
  out.WriteObject(&service);
  // Neither password may appear as plain text anywhere in the written bytes.
  EXPECT_EQ(out.Bytes().find("in-secret"), std::string::npos);
  EXPECT_EQ(out.Bytes().find("out-secret"), std::string::npos);
  // The second rule is a new object of a known class: no second class record.
  const std::string record = "CMapping";
  // The class name is searched as raw text; finding it once and only once means later CMapping
  // objects refer back to the first class record.
  const size_t first = out.Bytes().find(record);
  ASSERT_NE(first, std::string::npos);
  EXPECT_EQ(out.Bytes().find(record, first + 1), std::string::npos);

  CArchive in(out.Bytes(), &catalog);
  std::unique_ptr<CService> read = in.ReadObject<CService>();
  auto* mapped = dynamic_cast<CTCPMappingService*>(read.get());
  ASSERT_NE(mapped, nullptr);
  EXPECT_EQ(in.Remaining(), 0u);
  EXPECT_EQ(mapped->m_passwordIn, "in-secret");
  EXPECT_EQ(mapped->m_passwordOut, "out-secret");
  EXPECT_EQ(mapped->m_usernameIn, "linker");
  EXPECT_EQ(mapped->m_usernameOut, "peer");
  EXPECT_EQ(mapped->m_specifyUserForIncomingConnection, 1u);
  CMappings& rules = mapped->Mappings();
  EXPECT_EQ(rules.m_allowDefault, 1u);
  EXPECT_EQ(rules.m_defaultDestination.m_host, "fallback.example");
  EXPECT_EQ(rules.m_defaultDestination.m_port, 25);
  ASSERT_EQ(rules.GetCount(), 2u);
  std::vector<std::string> users;
  // Iteration follows the order the rules were added, alice then staff, and each rule keeps both
  // excluded locations in their order.
  for (CMapping* rule : rules) {
    users.push_back(rule->m_userName);
    EXPECT_EQ(rule->m_excludedLocations, (std::vector<std::string>{"10.0.0.9", "10.0.0.10"}));
  }
  EXPECT_EQ(users, (std::vector<std::string>{"alice", "staff"}));
  EXPECT_EQ(rules.GetHead()->m_destination.m_host, "alice.example");
}

TEST_F(ServiceArchiveTest, MappingsLoadReplacesTheRulesAndATruncatedFormFails) {
  CUDPMappingService service;
  service.SetName("Datagrams");
  service.Mappings().Add(std::make_unique<CMapping>());
  CArchive out(&catalog);
  service.Serialize(out);

  CUDPMappingService loaded;
  // Two rules are present before the load; the one stored rule must replace them, not join them.
  loaded.Mappings().Add(std::make_unique<CMapping>());
  loaded.Mappings().Add(std::make_unique<CMapping>());
  CArchive in(out.Bytes(), &catalog);
  loaded.Serialize(in);
  EXPECT_EQ(loaded.Mappings().GetCount(), 1u);

  // Cuts run 1, 8, 15 and so on below the full size, so a 30-byte form is tried at 1, 8, 15, 22
  // and 29 bytes; every one of these prefixes must throw rather than yield a partly loaded
  // service.
  for (size_t cut = 1; cut < out.Bytes().size(); cut += 7) {
    CUDPMappingService partial;
    CArchive truncated(std::string_view(out.Bytes()).substr(0, cut), &catalog);
    EXPECT_THROW(partial.Serialize(truncated), CArchiveException) << cut;
  }
}

TEST_F(ServiceArchiveTest, DNSServiceCarriesAllowAutodial) {
  CDNSService service;
  service.SetName("Names");
  service.m_allowAutodial = 0;
  CArchive out(&catalog);
  out.WriteObject(&service);
  CArchive in(out.Bytes(), &catalog);
  // ReadObject is asked for the derived type directly, so the object record itself must name
  // CDNSService.
  std::unique_ptr<CDNSService> read = in.ReadObject<CDNSService>();
  ASSERT_NE(read, nullptr);
  // Zero is stored on purpose, so the check fails if the read leaves the field at its default
  // value.
  EXPECT_EQ(read->m_allowAutodial, 0u);
  EXPECT_EQ(read->GetName(), "Names");
}

}  // namespace
