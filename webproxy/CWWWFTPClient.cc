#include "webproxy/CWWWFTPClient.h"

#include <chrono>
#include <ctime>
#include <new>

#include "framework/CEngineLink.h"
#include "framework/CService.h"
#include "platform/Clock.h"
#include "webproxy/CWWWSession.h"
#include "webproxy/HTTPDate.h"
#include "webproxy/MimeTypes.h"

namespace {

// The listing icons, relative to the working directory.
constexpr const char* kResourceDirectory = "Resources";

const char* const kCommandFormats[] = {
    nullptr, nullptr, "USER %s\r\n", "PASS %s\r\n", "PASV\r\n", "CWD %s\r\n", "PWD \r\n",
    "LIST\r\n", "TYPE I\r\n", "RETR %s\r\n", "QUIT\r\n",
};

std::string WithoutLineEnd(std::string text) {
  while (!text.empty() && (text.back() == '\r' || text.back() == '\n')) text.pop_back();
  return text;
}

}  // namespace

CWWWFTPClient::CWWWFTPClient(CWWWSession& session) : m_session(session) {}

bool CWWWFTPClient::Ended() const { return m_session.Ended(); }

void CWWWFTPClient::SendClient(const std::string& text) {
  m_session.m_client.Send(text.data(), static_cast<int>(text.size()));
}

void CWWWFTPClient::FTPProcessRequest() {
  if (!CFTPListing::DecodePath(m_session.m_request.m_path, m_path)) {
    // A line end in the path would become a second command to the server.
    m_session.ServiceLog(CService::kLogErrors, "Malformed Request");
    m_session.SendHTTPError(HTTPErrorPages::kMalformedRequest);
    m_session.End(CSession::kExitFailed);
    return;
  }
  if (m_path.empty()) m_path = "/";
  try {
    if (CEngineLink* link = CEngineLink::Get()) link->EnsureConnected(m_session);
    X1Socket& control = m_session.m_server;
    control.Create(X1Socket::kStream);
    m_session.ConnectServer(control, m_session.m_serverHost, m_session.m_serverPort);
    control.SetEventMask(X1Socket::kSessionMask);
    control.EnableNotifications();
  } catch (const X1SocketException& e) {
    m_session.SendHTTPError(HTTPErrorPages::kSocketError, &e.message);
    m_session.ServiceLog(CService::kLogErrors,
                         "Caught socket exception in CWWWSession::FTPProcessRequest() %s - terminating",
                         e.message.c_str());
    m_session.End(CSession::kExitFailed);
  } catch (const std::bad_alloc&) {
    m_session.ServiceLog(CService::kLogErrors, "Caught memory exception in CWWWSession::FTPProcessRequest() - terminating");
    m_session.End(CSession::kExitFailed);
  } catch (...) {
    m_session.ServiceLog(CService::kLogErrors, "Caught unknown exception in CWWWSession::FTPProcessRequest() - terminating");
    m_session.End(CSession::kExitFailed);
  }
}

void CWWWFTPClient::SendFTPCommand(State command, const std::string& argument) {
  const size_t index = static_cast<size_t>(command);
  const char* format = index < std::size(kCommandFormats) ? kCommandFormats[index] : nullptr;
  std::string text;
  if (!format) {
    m_state = kNoop;
    text = "NOOP\r\n";
  } else {
    m_state = command;
    text = format;
    const size_t at = text.find("%s");
    if (at != std::string::npos) text.replace(at, 2, argument);
  }
  m_session.ServiceLog(CService::kLogDebug, "FTP Command (Thread %x): %s ", m_session.ThreadId(),
                       WithoutLineEnd(text).c_str());
  m_session.m_server.Send(text.data(), static_cast<int>(text.size()));
}

void CWWWFTPClient::OnControlRead() {
  X1Socket& control = m_session.m_server;
  while (!Ended() && control.GetHandle() != X1Socket::kInvalidSocket) {
    if (control.Available() == 0) break;
    if (FTPReceiveResponse() == 1) FTPProcessResponse();
    if (m_reply.Code() == 226) break;
  }
  if (!Ended() && control.GetHandle() != X1Socket::kInvalidSocket) control.EnableNotifications();
}

int CWWWFTPClient::FTPReceiveResponse() {
  m_session.DebugLog("WWW Session receiving FTP response");
  // After a completed transfer no more replies are handled.
  if (m_reply.Code() == 226) return 0;
  X1Socket& control = m_session.m_server;
  if (control.Available() == 0) return 0;
  std::string line;
  bool whole = false;
  try {
    control.RecvLine(line, kReplyWaitMs);
    whole = !line.empty() && line.back() == '\n';
  } catch (const X1SocketException&) {
    // Late, or longer than any reply line may be: either way not a line.
  }
  if (!whole) {
    if (!m_headerSent) m_session.SendHTTPError(HTTPErrorPages::kGatewayTimeout);
    m_pageSent = true;
    m_session.End(CSession::kExitFailed);
    return 0;
  }
  if (!m_reply.TakeLine(line)) return 0;
  m_session.ServiceLog(CService::kLogDebug, "FTP Response (Thread %x): %s", m_session.ThreadId(),
                       WithoutLineEnd(line).c_str());
  m_lastLine = line;
  return 1;
}

void CWWWFTPClient::Fail() {
  CloseData();
  if (!m_headerSent && !m_pageSent) {
    m_session.SendHTTPError(m_reply.Code() == 530 ? HTTPErrorPages::kAnonymousAccessDenied
                                                  : HTTPErrorPages::kFileAccessDenied);
    m_pageSent = true;
  }
  m_session.CloseBoth();
  m_session.End(CSession::kExitFailed);
}

void CWWWFTPClient::FTPProcessResponse() {
  m_session.DebugLog("WWW Session processing FTP response");
  const int32_t code = m_reply.Code();
  switch (m_state) {
    case kGreeting:
      if (code == 220) return SendFTPCommand(kUser, m_user);
      break;
    case kUser:
      if (code == 331) return SendFTPCommand(kPass, m_password);
      // A server that needs no password has logged the user in already.
      if (code == 230) return SendFTPCommand(kCwd, m_path);
      break;
    case kPass:
      if (code == 230 || code == 202) return SendFTPCommand(kCwd, m_path);
      break;
    case kCwd:
      if (code == 250) return SendFTPCommand(kPasv);
      if (code == 550) {
        m_mode = kFile;
        return SendFTPCommand(kPasv);
      }
      break;
    case kPasv:
      if (code == 227) {
        std::string named;
        uint32_t port = 0;
        // A reply without its six numbers leaves nothing to connect to.
        if (!CFTPReplyReader::ParsePassiveReply(m_lastLine, named, port)) return Fail();
        ConnectData(port);
        if (Ended()) return;
        return SendFTPCommand(m_mode == kDirectory ? kList : kTypeImage);
      }
      break;
    case kList:
      // A server that skips the preliminary reply still completes.
      if (code == 125 || code == 150 || code == 200 || code == 226 || code == 250) {
        if (!m_headerSent) SendDocumentHeader("text/html");
        return;
      }
      break;
    case kTypeImage:
      if (code == 200) return SendFTPCommand(kRetr, m_path);
      break;
    case kRetr:
      if (code == 125 || code == 150 || code == 226 || code == 250) {
        if (!m_headerSent) SendDocumentHeader(GetMimeType(m_path));
        return;
      }
      break;
    default:
      break;
  }
  // Any refusal ends the session at once rather than at its idle time-out.
  if (code >= 400) Fail();
}

void CWWWFTPClient::ConnectData(uint32_t port) {
  try {
    m_data.Create(X1Socket::kStream);
    // Direct, the data connection goes to the control connection's peer: a
    // hostile server must not make the engine connect to a third host.
    // Through an upstream proxy the peer is the proxy, so the server's name
    // goes instead.
    const bool direct = m_session.m_connectMethod == CTwoEndTCPSession::kConnectDirect;
    const std::string host = direct ? m_session.m_server.GetPeerAddress() : m_session.m_serverHost;
    m_session.ConnectServer(m_data, host, port);
    m_data.SetEventMask(X1Socket::kSessionMask);
    m_data.EnableNotifications();
  } catch (const X1SocketException& e) {
    if (!m_headerSent && !m_pageSent) m_session.SendHTTPError(HTTPErrorPages::kSocketError, &e.message);
    m_pageSent = true;
    m_session.ServiceLog(CService::kLogErrors,
                         "Caught socket exception in CWWWSession::FTPProcessResponse() %s - terminating",
                         e.message.c_str());
    CloseData();
    m_session.CloseBoth();
    m_session.End(CSession::kExitFailed);
  }
}

void CWWWFTPClient::SendDocumentHeader(const std::string& contentType) {
  const std::time_t now = std::chrono::system_clock::to_time_t(platform::Now());
  SendClient("HTTP/1.0 200 Document Follows\r\nDate: " + FormatHTTPDate(now) +
             "\r\nServer: Portava Engine\r\nContent-Type: " + contentType + "\r\n\r\n");
  m_headerSent = true;
  if (m_mode == kDirectory) {
    SendClient(CFTPListing::Header(m_session.m_request.m_path, m_path, m_reply.Banner(), kResourceDirectory));
  }
  // What the data connection delivered while the answer waited.
  if (m_dataClosed) {
    Finish();
  } else if (m_data.GetHandle() != X1Socket::kInvalidSocket) {
    OnDataRead();
  }
}

void CWWWFTPClient::OnDataRead() {
  // Left unread until the answer's header is out; the header's sending
  // reads it.
  if (!m_headerSent || Ended()) return;
  if (m_mode == kDirectory) {
    ReceiveListing();
  } else {
    RelayFile();
  }
}

void CWWWFTPClient::RelayFile() {
  const int count = m_data.Recv(m_session.m_receiveBuffer.get(), kFileReadSize);
  if (count > 0) m_session.m_client.Send(m_session.m_receiveBuffer.get(), count);
}

bool CWWWFTPClient::HandleListingLine(std::string& out) {
  CFTPListing::Entry entry;
  switch (CFTPListing::ParseLine(m_listingLine, entry)) {
    case CFTPListing::Line::kSkip:
      break;
    case CFTPListing::Line::kMalformed:
      return false;
    case CFTPListing::Line::kEntry:
      out += CFTPListing::EntryLine(m_session.m_request.m_path, entry, kResourceDirectory);
      break;
  }
  m_listingLine.clear();
  return true;
}

void CWWWFTPClient::ReceiveListing() {
  char* buffer = m_session.m_receiveBuffer.get();
  const int count = m_data.Recv(buffer, kListingReadSize);
  if (count <= 0) return;
  std::string out;
  bool malformed = false;
  for (int i = 0; i < count && !malformed; ++i) {
    if (buffer[i] == '\n') {
      malformed = !HandleListingLine(out);
      continue;
    }
    m_listingLine += buffer[i];
    // A line that never ends is not a listing line.
    if (m_listingLine.size() > CFTPListing::kMaxLineLength) malformed = true;
  }
  if (!out.empty()) SendClient(out);
  if (malformed) {
    m_session.ServiceLog(CService::kLogErrors, "Malformed FTP listing line - terminating");
    CloseData();
    m_session.CloseBoth();
    m_session.End(CSession::kExitFailed);
  }
}

void CWWWFTPClient::OnDataClose() {
  if (!m_headerSent) {
    // Finished once the server has started the transfer on the control
    // connection and the answer's header is out.
    m_dataClosed = true;
    return;
  }
  Finish();
}

void CWWWFTPClient::Finish() {
  if (m_mode == kDirectory) {
    // The rest of the listing; a last line without a line feed counts too.
    for (int64_t seen = -1; !Ended() && seen != m_data.GetBytesReceived();) {
      seen = m_data.GetBytesReceived();
      ReceiveListing();
    }
    if (Ended()) return;
    std::string out;
    if (!m_listingLine.empty() && !HandleListingLine(out)) {
      m_session.ServiceLog(CService::kLogErrors, "Malformed FTP listing line - terminating");
      CloseData();
      m_session.CloseBoth();
      m_session.End(CSession::kExitFailed);
      return;
    }
    SendClient(out + CFTPListing::Footer());
  } else {
    for (int64_t seen = -1; seen != m_data.GetBytesReceived();) {
      seen = m_data.GetBytesReceived();
      RelayFile();
    }
  }
  if (!m_controlClosed) {
    try {
      SendFTPCommand(kQuit);
    } catch (const X1SocketException&) {
      // The server has gone already; the transfer is complete all the same.
    }
  }
  CloseData();
  m_session.DebugLog("Server closed FTP data socket");
  m_session.CloseBoth();
  m_session.End(CSession::kExitNormal);
}

void CWWWFTPClient::OnControlClose() {
  if (m_headerSent && m_data.GetHandle() != X1Socket::kInvalidSocket) {
    // The transfer runs on: it ends when the data connection closes.
    m_controlClosed = true;
    return;
  }
  if (m_session.m_server.IsConnected() && m_reply.Code() == 530 && !m_pageSent && !m_headerSent) {
    m_session.SendHTTPError(HTTPErrorPages::kAnonymousAccessClosed);
    m_pageSent = true;
  } else if (!m_headerSent && !m_pageSent) {
    // The server went before the transfer began: the browser gets an answer.
    m_session.SendHTTPError(HTTPErrorPages::kFileAccessDenied);
    m_pageSent = true;
  }
  CloseData();
  m_session.CloseBoth();
  m_session.DebugLog("Server closed connection");
  m_session.End(CSession::kExitNormal);
}

void CWWWFTPClient::CloseData() {
  if (m_data.GetHandle() != X1Socket::kInvalidSocket) m_data.Close();
}
