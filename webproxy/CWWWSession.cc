#include "webproxy/CWWWSession.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "framework/CEngineLink.h"
#include "framework/CPVDataObject.h"
#include "platform/CArchive.h"
#include "framework/CService.h"
#include "platform/Clock.h"
#include "webproxy/CWWWService.h"
#include "webproxy/MimeTypes.h"
#include "webproxy/CServedFile.h"
#include "webproxy/CWWWCache.h"
#include "webproxy/HTTPDate.h"

namespace {

// Request bytes taken from the client before an error page closes it.
constexpr int kMaxDrainOnError = 1 << 20;

// The engine's own files for portava-internal addresses.
constexpr const char* kResourceDirectory = "Resources";

}  // namespace

CWWWSession::CWWWSession(uint32_t acceptedHandle) : CTwoEndTCPSession(acceptedHandle) {
  m_description = m_request.m_target;
  // A browser or script may end its sending side after the request and
  // still read the answer.
  m_clientMayEndInputFirst = true;
}

void CWWWSession::SetNonProxyRequest(const CService& service) {
  CTwoEndTCPSession::SetNonProxyRequest(service);
  if (const auto* www = dynamic_cast<const CWWWService*>(&service)) {
    m_cacheNonProxyRequests = www->m_cacheNonProxyRequests != 0;
    m_prependResource = www->m_prependResource != 0;
    m_prependInfo = www->m_prependInfo;
    m_redirectURL = www->m_redirectURL;
    m_serverRoot = www->m_serverRoot;
    m_nonProxyFromService = true;
  }
}

void CWWWSession::SetReferredRequest(const std::string& host, uint32_t port, bool cacheAllowed,
                                     const std::string& userName) {
  m_nonProxyRequestAction = 1;
  m_nonProxyRequestHost = host;
  m_nonProxyRequestPort = port;
  m_cacheNonProxyRequests = cacheAllowed;
  m_prependResource = false;
  m_connectMethod = kConnectDirect;
  m_referredUser = userName;
  // The host is the referring client's destination, held to every rule.
  m_nonProxyFromService = false;
}

bool CWWWSession::CheckAccessAtStart() {
  // Registration gave the session its machine's user; a referred session
  // goes on as the user the referring gateway logged in.
  if (!m_referredUser.empty()) {
    if (CEngineLink* link = CEngineLink::Get()) {
      link->SetSessionUser(*this, m_referredUser);
    } else {
      m_userName = m_referredUser;
    }
  }
  return CTwoEndTCPSession::CheckAccessAtStart();
}

void CWWWSession::DebugLog(const std::string& text) {
  ServiceLog(CService::kLogDebug, "%s in thread %x", text.c_str(), ThreadId());
}

void CWWWSession::SendHTTPError(const HTTPErrorPage& page, const std::string* description) {
  if (m_client.GetHandle() == X1Socket::kInvalidSocket) return;
  try {
    const std::string text = BuildHTTPErrorPage(page, description);
    m_client.Send(text.data(), static_cast<int>(text.size()));
  } catch (const X1SocketException&) {
  }
  CloseClientGracefully();
}

void CWWWSession::CloseClientGracefully() {
  if (m_client.GetHandle() == X1Socket::kInvalidSocket) return;
  try {
    // Closing with unread request bytes queued resets the connection, and a
    // reset may discard the answer before the browser reads it; what is
    // queued now is taken first (bounded: a client still sending is not
    // waited for).
    for (int taken = 0, n = 1; n > 0 && taken < kMaxDrainOnError; taken += n) {
      n = m_client.Recv(m_receiveBuffer.get(), kReceiveBufferSize);
    }
  } catch (const X1SocketException&) {
  }
  try {
    m_client.Close();
  } catch (const X1SocketException&) {
  }
}

void CWWWSession::OnAccessDenied() { SendHTTPError(HTTPErrorPages::kAccessDenied); }

void CWWWSession::CloseBoth() {
  if (m_ftp) m_ftp->CloseData();
  if (m_client.GetHandle() != X1Socket::kInvalidSocket) m_client.Close();
  if (m_server.GetHandle() != X1Socket::kInvalidSocket) m_server.Close();
}

void CWWWSession::OnRead(uint32_t handle) {
  if (Ended() || handle == X1Socket::kInvalidSocket) return;
  Touch();
  try {
    if (handle == m_client.GetHandle()) {
      if (!m_request.m_received) {
        if (ReceiveRequest() == 0) return;
        switch (HTTPParseRequest()) {
          case 1:
            DispatchRequest();
            break;
          case -1:
            End(kExitNormal);
            break;
          default:
            ServiceLog(CService::kLogErrors, "Malformed Request");
            SendHTTPError(HTTPErrorPages::kMalformedRequest);
            End(kExitFailed);
            break;
        }
      } else if ((m_request.m_scheme == kSchemeHTTP && m_request.IsPostOrPut()) || m_request.m_scheme == kSchemeSSL) {
        RelayClientData();
      } else {
        // Left unread: one request per connection, and no further read
        // notification comes until the session reads.
        DebugLog("WWW Session has already received a request");
      }
    }
    if (!Ended() && m_ftp) {
      if (handle == m_server.GetHandle()) m_ftp->OnControlRead();
      if (!Ended() && handle == m_ftp->DataHandle()) m_ftp->OnDataRead();
      return;
    }
    if (!Ended() && handle == m_server.GetHandle()) ReadServer();
  } catch (const X1SocketException& e) {
    SendHTTPError(HTTPErrorPages::kSocketError, &e.message);
    ServiceLog(CService::kLogErrors, "Caught socket exception in CWWWSession::OnRead() %s - terminating",
               e.message.c_str());
    End(kExitFailed);
  } catch (...) {
    ServiceLog(CService::kLogErrors, "Caught unknown exception in CWWWSession::OnRead() - terminating");
    End(kExitFailed);
  }
}

int CWWWSession::ReceiveRequest() {
  try {
    const int count = m_client.Recv(m_receiveBuffer.get(), kReceiveBufferSize);
    if (count <= 0) return 0;
    m_receivedCount = count;
    switch (m_request.Receive(m_receiveBuffer.get(), static_cast<size_t>(count))) {
      case CHTTPRequest::Intake::kIncomplete:
        return 0;
      case CHTTPRequest::Intake::kTooLarge:
        ServiceLog(CService::kLogErrors, "Malformed Request");
        SendHTTPError(HTTPErrorPages::kMalformedRequest);
        End(kExitFailed);
        return 0;
      case CHTTPRequest::Intake::kComplete:
        break;
    }
    DebugLog("WWW Session received HTTP request");
    return 1;
  } catch (const X1SocketException& e) {
    DebugLog("Socket error in ReceiveRequest");
    SendHTTPError(HTTPErrorPages::kSocketError, &e.message);
    End(kExitFailed);
    return 0;
  }
}

int CWWWSession::HTTPParseRequest() {
  DebugLog("WWW Session parsing HTTP request");
  CNonProxySettings settings;
  settings.m_action = m_nonProxyRequestAction;
  settings.m_host = m_nonProxyRequestHost;
  settings.m_port = m_nonProxyRequestPort;
  settings.m_prependResource = m_prependResource;
  settings.m_prependInfo = m_prependInfo;
  settings.m_redirectURL = m_redirectURL;
  const CHTTPRequest::Outcome outcome = m_request.HTTPParseRequest(settings);
  switch (outcome) {
    case CHTTPRequest::Outcome::kHandle:
      m_serverHost = m_request.m_serverHost;
      m_serverPort = m_request.m_serverPort;
      m_description = m_request.m_target;
      // The inner server of a forwarded non-proxy request is the
      // administrator's choice, not the client's.
      m_administratorDestination = m_request.m_nonProxy && m_nonProxyFromService;
      return 1;
    case CHTTPRequest::Outcome::kMalformed:
      return 0;
    case CHTTPRequest::Outcome::kRedirect: {
      const std::string answer = m_request.Redirect();
      m_client.Send(answer.data(), static_cast<int>(answer.size()));
      return -1;
    }
    default:
      ServeNonProxy(outcome);
      return -1;
  }
}

void CWWWSession::ServeNonProxy(CHTTPRequest::Outcome outcome) {
  if (outcome == CHTTPRequest::Outcome::kDenied) {
    SendHTTPError(HTTPErrorPages::kRequestDenied);
    return;
  }
  std::string root;
  std::string path;
  if (outcome == CHTTPRequest::Outcome::kInternalResource) {
    root = kResourceDirectory;
    path = m_request.m_fileName.substr(std::strlen(kResourceDirectory));
  } else {
    m_description = m_request.m_target;
    root = m_serverRoot;
    path = m_request.m_path;
  }
  std::string fileName;
  switch (CServedFile::Resolve(root, path, &fileName)) {
    case CServedFile::Result::kDenied:
      SendHTTPError(HTTPErrorPages::kRequestDenied);
      return;
    case CServedFile::Result::kNotFound:
      SendHTTPError(HTTPErrorPages::kFileAccessDenied);
      return;
    case CServedFile::Result::kServed:
      break;
  }
  ServeFile(fileName);
  if (outcome == CHTTPRequest::Outcome::kInternalResource) {
    ServiceLog(CService::kLogDebug, "Sent Portava Resource %s in thread %x", m_request.m_fileName.c_str(), ThreadId());
  }
}

void CWWWSession::ServeFile(const std::string& fileName) {
  uint64_t size = 0;
  const int fd = fileName.size() > CServedFile::kMaxFileName ? -1 : CServedFile::Open(fileName, &size);
  if (fd < 0) {
    SendHTTPError(HTTPErrorPages::kFileAccessDenied);
    return;
  }
  try {
    const std::time_t now = std::chrono::system_clock::to_time_t(platform::Now());
    const std::string header = CServedFile::Header(now, GetMimeType(fileName), size);
    m_client.Send(header.data(), static_cast<int>(header.size()));
    m_client.SendFile(fd);
  } catch (...) {
    ::close(fd);
    throw;
  }
  ::close(fd);
  ServiceLog(CService::kLogDebug, "Served File %s in thread %x", fileName.c_str(), ThreadId());
}

void CWWWSession::DispatchRequest() {
  if (CEngineLink* link = CEngineLink::Get()) {
    link->SendEvent(75, m_clientAddress, std::to_string(m_sessionNumber.load()), m_request.m_target);
  }
  AuditLog(32, "%s", "");
  ServiceLog(CService::kLogRequest, "%s", "");
  if (!CheckAccess(0)) return;
  switch (m_request.m_scheme) {
    case kSchemeHTTP:
      HTTPPreProcessRequest();
      HTTPProcessRequest();
      return;
    case kSchemeSSL:
      SSLPreProcessRequest();
      return;
    case kSchemeFTP:
      FTPProcessRequest();
      return;
    default:
      // "https" is never fetched in clear text: browsers reach secure
      // servers through CONNECT.
      break;
  }
  SendHTTPError(HTTPErrorPages::kProtocolNotSupported);
  ServiceLog(CService::kLogErrors, "Protocol not supported - requested %s", SchemeText(m_request.m_scheme));
  End(kExitFailed);
}

void CWWWSession::FTPProcessRequest() {
  DebugLog("WWW Session processing FTP request");
  if (m_connectMethod == kConnectSameProtocol) {
    HTTPProcessRequest();
    return;
  }
  m_ftp = std::make_unique<CWWWFTPClient>(*this);
  m_ftp->FTPProcessRequest();
}

uint32_t CWWWSession::BytesReceivedFromServer() const {
  return CTwoEndTCPSession::BytesReceivedFromServer() + (m_ftp ? m_ftp->DataBytesReceived() : 0);
}

void CWWWSession::HTTPPreProcessRequest() {
  DebugLog("WWW Session pre-processing HTTP request");
  m_cacheAction = kCacheFetch;
  m_storeFlag = false;
  CEngineLink* link = CEngineLink::Get();
  CWWWCache* cache = link ? link->WebCache() : nullptr;
  if (!cache) return;
  const std::string report = cache->TakeFailureReport();
  if (!report.empty()) ServiceLog(CService::kLogErrors, "%s", report.c_str());
  if (m_request.m_nonProxy && !m_cacheNonProxyRequests) return;
  if (!m_request.m_query.empty()) return;
  if (!(cache->Options() & CWWWCache::kLookupRequests)) return;
  // The cache keeps a body, not the request it answered: what a server
  // returns for credentials is never stored nor answered from a copy.
  if (m_request.m_headers.Has("Authorization")) return;
  if (!cache->ShouldCache(*this)) return;
  const std::time_t now = std::chrono::system_clock::to_time_t(platform::Now());
  CWWWCache::Decision decision =
      cache->Decide(m_request.m_cacheKey, GetRequestHeader("Pragma"), GetRequestHeader("If-Modified-Since"), now);
  m_cacheAction = decision.action;
  m_storeFlag = decision.store;
  m_cacheEntry = std::move(decision.entry);
  if (!decision.ifModifiedSince.empty()) SetRequestHeader("If-Modified-Since", decision.ifModifiedSince);
}

bool CWWWSession::SendCachedResource() {
  CEngineLink* link = CEngineLink::Get();
  CWWWCache* cache = link ? link->WebCache() : nullptr;
  if (!cache || !m_cacheEntry) return false;
  CCacheEntry& entry = *m_cacheEntry;
  const int fd = ::open(cache->FilePath(entry.m_fileName).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  // A copy whose file is not the size recorded is not served: cut short on
  // disk, it would reach the browser as a whole page.
  struct stat info {};
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || static_cast<uint64_t>(info.st_size) != entry.m_size) {
    ::close(fd);
    return false;
  }
  const bool small = entry.m_size <= static_cast<uint32_t>(kRelayReadSize);
  std::string body;
  if (small) {
    body.resize(entry.m_size);
    if (::pread(fd, body.data(), body.size(), 0) != static_cast<ssize_t>(body.size())) {
      ::close(fd);
      return false;
    }
  }
  try {
    DebugLog("WWW Session sending cached resource to client");
    link->SendEvent(75, m_clientAddress, std::to_string(m_sessionNumber.load()), "cached");
    cache->RecordHit(entry);
    const std::time_t now = std::chrono::system_clock::to_time_t(platform::Now());
    const std::string header = "HTTP/1.0 200 Document Follows\r\nDate: " + FormatHTTPDate(now) +
                               "\r\nServer: Portava Engine\r\nContent-Type: " + entry.m_contentType +
                               "\r\nLast-Modified: " + FormatLocalHTTPDate(entry.m_lastModified) +
                               "\r\nContent-Length: " + std::to_string(entry.m_size) + "\r\n\r\n";
    if (small) {
      // A small copy goes out with its header in one write: one system call,
      // and no second small segment held back behind the first.
      const std::string answer = header + body;
      m_client.Send(answer.data(), static_cast<int>(answer.size()));
    } else {
      m_client.Send(header.data(), static_cast<int>(header.size()));
      m_client.SendFile(fd);
    }
  } catch (...) {
    DebugLog("Caught exception in SendCachedResource()");
  }
  ::close(fd);
  // The whole answer is queued; the close sends it before the end of the
  // connection, so no session thread waits for the browser to take it.
  CloseClientGracefully();
  return true;
}

void CWWWSession::SendNotModified() {
  static const char kNotModified[] = "HTTP/1.0 304 Use cached copy\r\n\r\n";
  m_client.Send(kNotModified, sizeof kNotModified - 1);
  CloseClientGracefully();
}

void CWWWSession::OpenCacheFile() {
  CEngineLink* link = CEngineLink::Get();
  CWWWCache* cache = link ? link->WebCache() : nullptr;
  if (!cache) return;
  m_cacheFile = CCacheFile::Open(*cache, m_request.m_cacheKey);
}

void CWWWSession::CloseCacheFile(bool retain) {
  if (!m_cacheFile) return;
  std::unique_ptr<CCacheFile> file = std::move(m_cacheFile);
  if (!retain) {
    file->Discard();
    return;
  }
  std::time_t lastModified = 0;
  if (!ParseHTTPDate(GetResponseHeader("last-modified"), &lastModified)) {
    lastModified = std::chrono::system_clock::to_time_t(platform::Now());
  }
  const std::string type =
      m_response.m_headers.Has("content-type") ? GetResponseHeader("content-type") : GetMimeType(m_request.m_path);
  file->Keep(lastModified, type);
}

bool CWWWSession::CacheFileComplete(bool serverClosed) const {
  if (!m_cacheFile) return false;
  const std::string length = GetResponseHeader("content-length");
  // Without a length the server's close ends the response; with one, only
  // that many bytes make it whole.
  if (length.empty()) return serverClosed;
  char* end = nullptr;
  errno = 0;
  const unsigned long long expected = std::strtoull(length.c_str(), &end, 10);
  return errno == 0 && end && *end == '\0' && std::isdigit(static_cast<unsigned char>(length[0])) &&
         expected == m_cacheFile->BytesWritten();
}

void CWWWSession::HTTPProcessRequest() {
  if (m_cacheAction == kCacheSendCopy) {
    if (SendCachedResource()) {
      ServiceLog(CService::kLogDebug, "Sent Cached Resource %s in thread %x", m_request.m_cacheKey.c_str(),
                 ThreadId());
      End(kExitNormal);
      return;
    }
    ServiceLog(CService::kLogErrors, "Cache file did not exist - downloading from server again");
    m_cacheAction = kCacheFetch;
  }
  if (m_cacheAction == kCacheNotModified) {
    SendNotModified();
    End(kExitNormal);
    return;
  }
  DebugLog("WWW Session processing HTTP request");
  try {
    if (CEngineLink* link = CEngineLink::Get()) link->EnsureConnected(*this);
    m_server.Create(X1Socket::kStream);
    ConnectServer(m_server, m_serverHost, m_serverPort);
    m_server.SetEventMask(X1Socket::kSessionMask);
    m_server.EnableNotifications();
    // The whole text: a body may hold zero bytes.
    const std::string text = m_request.BuildUpstreamRequest(m_connectMethod);
    m_server.Send(text.data(), static_cast<int>(text.size()));
  } catch (const X1SocketException& e) {
    SendHTTPError(HTTPErrorPages::kSocketError, &e.message);
    ServiceLog(CService::kLogErrors, "Caught socket exception in CWWWSession::HTTPProcessRequest() %s - terminating",
               e.message.c_str());
    End(kExitFailed);
  }
}

void CWWWSession::SSLPreProcessRequest() {
  DebugLog("WWW Session processing SSL TUNNELING request");
  if (m_connectMethod == kConnectSameProtocol) {
    HTTPProcessRequest();
    return;
  }
  try {
    if (CEngineLink* link = CEngineLink::Get()) link->EnsureConnected(*this);
    m_server.Create(X1Socket::kStream);
    ConnectServer(m_server, m_serverHost, m_serverPort);
    m_server.SetEventMask(X1Socket::kSessionMask);
    m_server.EnableNotifications();
    static const char kConnected[] = "HTTP/1.0 200 Connected OK\r\n\r\n";
    m_client.Send(kConnected, sizeof kConnected - 1);
    m_response.m_complete = true;
    // A client that did not wait for the answer already sent its first
    // tunnel bytes behind the request; they belong to the server.
    if (m_request.m_headLength < m_request.m_text.size()) {
      const std::string early = m_request.m_text.substr(m_request.m_headLength);
      m_server.Send(early.data(), static_cast<int>(early.size()));
    }
  } catch (const X1SocketException& e) {
    SendHTTPError(HTTPErrorPages::kSocketError, &e.message);
    ServiceLog(CService::kLogErrors, "Socket error in SSLPreProcessRequest %s - terminating", e.message.c_str());
    End(kExitFailed);
  }
}

void CWWWSession::ReadServer() {
  if (!m_response.m_complete) {
    if (ReceiveResponseHeader() != 1) return;
    HTTPParseResponse();
    HTTPProcessResponse();
    if (!Ended() && m_receivedCount > 0) WriteResponseData();
    return;
  }
  // One read per notification: the read re-enables the notification while
  // bytes remain, and the client's events get their turn in between.
  RelayResponseData();
}

int CWWWSession::RelayResponseData() {
  // A response being stored must pass through the buffer on its way to the
  // cache file; any other goes from socket to socket.
  if (!m_cacheFile) return m_relay.Relay(m_server, m_client);
  m_receivedCount = m_server.Recv(m_receiveBuffer.get(), kRelayReadSize);
  if (m_receivedCount > 0) WriteResponseData();
  return m_receivedCount;
}

int CWWWSession::ReceiveResponseHeader() {
  const int count = m_server.Recv(m_receiveBuffer.get(), kReceiveBufferSize);
  m_receivedCount = 0;
  if (count <= 0) return 0;
  std::string body;
  switch (m_response.Append(m_receiveBuffer.get(), static_cast<size_t>(count), &body)) {
    case CHTTPResponseHeader::Intake::kMore:
      ServiceLog(CService::kLogDebug, "More to come in server response");
      return 0;
    case CHTTPResponseHeader::Intake::kTooLarge:
      // A server whose header never ends is not waited for.
      ServiceLog(CService::kLogErrors, "Server response header exceeds %zu bytes - terminating",
                 CHTTPResponseHeader::kMaxHeaderBuffer);
      CloseBoth();
      End(kExitFailed);
      return 0;
    case CHTTPResponseHeader::Intake::kComplete:
      break;
  }
  // The body bytes came with this read, so they fit the buffer.
  const size_t length = std::min(body.size(), static_cast<size_t>(kReceiveBufferSize));
  std::memcpy(m_receiveBuffer.get(), body.data(), length);
  m_receivedCount = static_cast<int32_t>(length);
  if (length > 0) {
    ServiceLog(CService::kLogDebug, "Server response contains %u bytes of resource data",
               static_cast<unsigned>(length));
  }
  return 1;
}

void CWWWSession::HTTPParseResponse() {
  DebugLog("WWW Session parsing HTTP response");
  m_response.HTTPParseResponse();
}

void CWWWSession::HTTPProcessResponse() {
  ServiceLog(CService::kLogDebug, "WWW Session processing HTTP response in thread %x - response code %u ", ThreadId(),
             static_cast<unsigned>(m_response.m_code));
  if (m_response.m_code == 200) {
    m_cacheAction = kCacheFetch;
  } else if (m_response.m_code == 304) {
    if (m_cacheAction == 4) m_cacheAction = kCacheSendCopy;
    if (m_cacheAction == 5) m_cacheAction = kCacheNotModified;
    m_storeFlag = false;
  } else {
    ServiceLog(CService::kLogDebug, "Unhandled Server Response code %u ", static_cast<unsigned>(m_response.m_code));
    m_cacheAction = kCacheFetch;
    m_storeFlag = false;
  }
  if (m_cacheAction == kCacheSendCopy) {
    if (SendCachedResource()) {
      End(kExitNormal);
      return;
    }
    ServiceLog(CService::kLogErrors, "Cache file does not exist - downloading server copy");
    m_cacheAction = kCacheFetch;
  }
  if (m_cacheAction == kCacheNotModified) {
    SendNotModified();
    End(kExitNormal);
    return;
  }
  if (m_storeFlag && m_response.m_code == 200 && CWWWCache::ResponseMayBeStored(m_response.m_headers)) {
    CEngineLink* link = CEngineLink::Get();
    CWWWCache* cache = link ? link->WebCache() : nullptr;
    if (cache && (cache->Options() & CWWWCache::kStoreResponses)) OpenCacheFile();
  }
  const std::string header = m_response.FormatForClient(m_request.m_scheme == kSchemeSSL);
  m_client.Send(header.data(), static_cast<int>(header.size()));
}

void CWWWSession::WriteResponseData() {
  if (m_receivedCount <= 0) return;
  if (m_cacheFile && !m_cacheFile->Write(m_receiveBuffer.get(), static_cast<size_t>(m_receivedCount))) {
    const std::string reason = std::strerror(errno);
    CEngineLink* link = CEngineLink::Get();
    CWWWCache* cache = link ? link->WebCache() : nullptr;
    // A full disk fails every response: said once until a response is
    // stored again.
    if (!cache || cache->ReportFailure("Cache file cannot be written (" + reason + ")", false)) {
      ServiceLog(CService::kLogErrors, "Error (%s) writing to cache file - deleting file, stopping caching",
                 reason.c_str());
    }
    CloseCacheFile(false);
  }
  m_client.Send(m_receiveBuffer.get(), m_receivedCount);
}

void CWWWSession::RelayClientData() {
  if (m_server.IsConnected()) {
    m_relay.Relay(m_client, m_server);
  } else {
    // Nowhere to go (the server side failed): taken and dropped, so that the
    // client is not told of the same bytes again and again.
    m_client.Recv(m_receiveBuffer.get(), kReceiveBufferSize);
  }
}

void CWWWSession::OnClose(uint32_t handle) {
  if (Ended() || handle == X1Socket::kInvalidSocket) return;
  try {
    if (handle == m_client.GetHandle()) {
      if (m_request.m_received) {
        ClientEndedInput();
        return;
      }
      CloseCacheFile(CacheFileComplete(false));
      CloseBoth();
      DebugLog("Client closed connection");
      End(kExitFailed);
    } else if (m_ftp && handle == m_server.GetHandle()) {
      m_ftp->OnControlClose();
    } else if (m_ftp && handle == m_ftp->DataHandle()) {
      m_ftp->OnDataClose();
    } else if (handle == m_server.GetHandle()) {
      ServerClosed();
    }
  } catch (const X1SocketException&) {
    DebugLog("Socket error in OnClose");
    End(kExitFailed);
  }
}

void CWWWSession::ClientEndedInput() {
  // The end of the client's input after a complete request is not the end of
  // the session (a script that sends its request and shuts its sending side):
  // the answer is still relayed until the server ends it, and a client that
  // has gone altogether fails the next write to it. A tunnel passes the end
  // on, so that the server sees it too.
  if (m_request.m_scheme == kSchemeSSL && m_server.IsConnected()) {
    try {
      m_server.ShutdownSend();
    } catch (const X1SocketException&) {
      // The server side has ended as well; its close ends the session.
    }
  }
  DebugLog("Client ended its input");
}

void CWWWSession::ServerClosed() {
  // Everything the server sent before closing is still queued: relay it.
  while (!Ended()) {
    if (!m_response.m_complete) {
      const size_t before = m_response.m_buffer.size();
      if (ReceiveResponseHeader() == 1) {
        HTTPParseResponse();
        HTTPProcessResponse();
        if (!Ended() && m_receivedCount > 0) WriteResponseData();
      } else if (m_response.m_buffer.size() == before) {
        break;  // closed before its header ended: nothing goes to the client
      }
      continue;
    }
    if (RelayResponseData() <= 0) break;
  }
  if (Ended()) return;
  CloseCacheFile(CacheFileComplete(true));
  CloseBoth();
  DebugLog("Server closed connection");
  End(kExitNormal);
}

void CWWWSession::Serialize(CArchive& archive) {
  CTwoEndTCPSession::Serialize(archive);
  archive.Transfer(m_request.m_text);
}

void CWWWSession::GetActivityValue(uint32_t code, CPVDataObject& value) {
  switch (code) {
    case 12:
      value.SetText(SchemeText(m_request.m_scheme));
      break;
    case 13:
      value.SetText(m_request.m_method);
      break;
    case 14:
      value.SetText(m_request.m_path);
      break;
    case 15:
      value.SetText(m_request.m_cacheKey);
      break;
    case 16:
      value.SetText(m_request.m_body);
      break;
    case 17:
      value.SetText(m_request.m_query);
      break;
    case 18:
      break;  // header fields are asked by name through GetRequestValue
    default:
      CTwoEndTCPSession::GetActivityValue(code, value);
      break;
  }
}

void CWWWSession::GetRequestValue(const std::string& headerName, CPVDataObject& value) {
  value.SetText(GetRequestHeader(headerName));
}
