#pragma once
// FTP through the web proxy: the WWW session speaks FTP to the server named
// by an "ftp" URL and answers the browser in HTTP. It logs in anonymously,
// changes to the URL's path to learn whether it names a directory or a file,
// opens a passive data connection, and either lists the directory as an HTML
// page or sends the file with a MIME type chosen from its name.
//
// What a server can do to the proxy is bounded: reply lines and the banner
// have a length limit, a listing line is bounded, names are escaped for HTML,
// and the data connection goes only to the address of the control
// connection's peer, whatever the passive reply names. The browser's answer
// ("200 Document Follows") goes out only once the server has started the
// transfer; data that arrives before is held. A refusal ends the session
// with an error page.
//
// Ownership: one per WWW session with an "ftp" URL, owned by the session; it
// drives the session's server socket as the control connection and owns the
// data connection.
// Threads: the session's own thread only.
#include <cstdint>
#include <string>

#include "net/X1Socket.h"
#include "webproxy/CFTPListing.h"
#include "webproxy/CFTPReplyReader.h"

class CWWWSession;

class CWWWFTPClient {
 public:
  // The number of the last command sent.
  enum State : int32_t {
    kGreeting = 0,
    kNoop = 1,
    kUser = 2,
    kPass = 3,
    kPasv = 4,
    kCwd = 5,
    kPwd = 6,
    kList = 7,
    kTypeImage = 8,
    kRetr = 9,
    kQuit = 10,
  };
  enum Mode : int32_t { kDirectory = 0, kFile = 1 };
  static constexpr uint32_t kReplyWaitMs = 30000;
  static constexpr int kListingReadSize = 8096;
  static constexpr int kFileReadSize = 64 * 1024;

  explicit CWWWFTPClient(CWWWSession& session);

  // After the access check: decodes the path (a CR or LF in it ends the
  // session with "400 Malformed Request"), brings the outside link up and
  // connects the control connection.
  void FTPProcessRequest();

  // Notifications of the session's server (control) socket and of the data
  // socket.
  void OnControlRead();
  void OnControlClose();
  void OnDataRead();
  void OnDataClose();
  uint32_t DataHandle() const { return m_data.GetHandle(); }
  void CloseData();
  uint32_t DataBytesReceived() const { return static_cast<uint32_t>(m_data.GetBytesReceived()); }

  // One reply line: 1 when it completes a reply, else 0 (also when the
  // session ended because the line did not come whole within 30 s).
  int FTPReceiveResponse();
  // One step of the command sequence on a complete reply.
  void FTPProcessResponse();
  // Reads listing data and sends its lines as HTML.
  void ReceiveListing();
  void SendFTPCommand(State command, const std::string& argument = "");

  State GetState() const { return m_state; }
  Mode GetMode() const { return m_mode; }
  const CFTPReplyReader& Reply() const { return m_reply; }

 private:
  // A reply that ends the session: the anonymous page for 530, the file page
  // for any other refusal before the answer began.
  void Fail();
  void ConnectData(uint32_t port);
  // The answer's status line and headers; then whatever the data connection
  // delivered meanwhile.
  void SendDocumentHeader(const std::string& contentType);
  void RelayFile();
  void Finish();
  bool HandleListingLine(std::string& out);
  void SendClient(const std::string& text);
  bool Ended() const;

  CWWWSession& m_session;
  std::string m_user = "anonymous";
  std::string m_password = "Portava@";
  State m_state = kGreeting;
  Mode m_mode = kDirectory;
  CFTPReplyReader m_reply;
  std::string m_lastLine;  // the line that completed the last reply
  std::string m_listingLine;
  std::string m_path;  // decoded, as sent with CWD and RETR
  X1Socket m_data;
  bool m_headerSent = false;
  bool m_dataClosed = false;
  bool m_controlClosed = false;
  bool m_pageSent = false;
};
