// Services in their archive form: each class's fields after its base's, the
// three rights inside, and the manager's map form.
#include <gtest/gtest.h>

#include "access/CRight.h"
#include "engine/ServiceTypes.h"
#include "framework/CServiceManager.h"
#include "platform/CArchive.h"
#include "remote/CRemoteControlService.h"
#include "remote/RemoteClasses.h"
#include "webproxy/CWWWService.h"

namespace {

class ServiceArchiveTest : public testing::Test {
 protected:
  ServiceArchiveTest() {
    RegisterServiceTypes(types);
    RegisterRemoteClasses(catalog, types);
  }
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

  CArchive out(&catalog);
  out.WriteObject(&service);
  CArchive in(out.Bytes(), &catalog);
  std::unique_ptr<CService> read = in.ReadObject<CService>();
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
  ASSERT_TRUE(www->m_accessRight && www->m_startStopRight && www->m_editRight);
  EXPECT_NE(www->m_editRight->FindRecipient("Staff"), nullptr);
}

TEST_F(ServiceArchiveTest, RemoteControlServiceStaysCritical) {
  CRemoteControlService service;
  service.m_critical = 0;
  CArchive out(&catalog);
  service.Serialize(out);  // the form carries critical = 0
  CTCPService plain;  // the same fields read by the base: the 0 is on the wire
  CArchive again(out.Bytes(), &catalog);
  plain.Serialize(again);
  EXPECT_EQ(plain.m_critical, 0u);
  CRemoteControlService loaded;
  CArchive in(out.Bytes(), &catalog);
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
  services.Serialize(out);

  CServiceManager loaded;
  CArchive in(out.Bytes(), &catalog);
  loaded.Serialize(in);
  EXPECT_NE(dynamic_cast<CWWWService*>(loaded.FindService("Web")), nullptr);

  std::string renamed = out.Bytes();
  renamed[3] = 'X';  // the key "Web" becomes "Xeb"
  CServiceManager refused;
  CArchive bad(renamed, &catalog);
  EXPECT_THROW(refused.Serialize(bad), CArchiveException);
  EXPECT_EQ(refused.FindService("Xeb"), nullptr);
}

}  // namespace
