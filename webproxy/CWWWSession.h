#pragma once
// The WWW proxy's session: one browser request per connection. It collects
// and parses the request, answers what never reaches a server (error pages,
// redirections, local files), checks access, then fetches the resource
// directly or through an upstream proxy and relays the response, or opens a
// CONNECT tunnel and moves bytes both ways, until one side closes. Bytes it
// only relays (bodies after the response header, uploads, tunnels) go from
// socket to socket through X1SocketRelay without being copied.
//
// Threads: everything runs on the session's own thread (socket events arrive
// as its messages). Ownership: the session owns both connections and its
// request and response state; the thread owns the session.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "framework/CTwoEndTCPSession.h"
#include "net/X1SocketRelay.h"
#include "webproxy/CHTTPRequest.h"
#include "webproxy/CCacheFile.h"
#include "webproxy/CHTTPResponseHeader.h"
#include "webproxy/CWWWFTPClient.h"
#include "webproxy/HTTPErrorPage.h"

class CService;

class CWWWSession : public CTwoEndTCPSession {
 public:
  // Reads of the request and of the response header take at most this much.
  static constexpr int kReceiveBufferSize = 8096;
  // Data that passes through the buffer (a response being stored in the
  // cache, FTP data) moves up to this much per read notification: each costs
  // a round trip through the wait, so larger pieces move bulk data several
  // times faster. Relayed bytes that nothing looks at go through m_relay.
  static constexpr int kRelayReadSize = 64 * 1024;
  // Cache actions (CWWWCache): fetch, answer with the copy, answer 304, fetch
  // conditionally on the copy's date, fetch conditionally on the client's.
  enum : int32_t {
    kCacheFetch = 0,
    kCacheSendCopy = 2,
    kCacheNotModified = 3,
    kCacheRevalidateOwnDate = 4,
    kCacheRevalidateClientDate = 5,
  };

  explicit CWWWSession(uint32_t acceptedHandle = X1Socket::kInvalidSocket);

  const char* GetClassName() const override { return "CWWWSession"; }

  // The session base's copy, then the five WWW values when the service is a
  // CWWWService.
  void SetNonProxyRequest(const CService& service) override;
  // A connection handed over by another gateway after it saw an HTTP request
  // for host:port on it: requests addressed to the server itself go there
  // directly, the cache may answer only when `cacheAllowed`, and the session
  // acts as `userName` when that is not empty (a login the gateway checked).
  void SetReferredRequest(const std::string& host, uint32_t port, bool cacheAllowed, const std::string& userName);
  bool CheckAccessAtStart() override;
  void OnAccessDenied() override;
  void GetRequestValue(const std::string& headerName, CPVDataObject& value) override;
  void GetActivityValue(uint32_t code, CPVDataObject& value) override;
  // The session's form, then the request text (the session is only ever
  // written, to show it to a console).
  void Serialize(CArchive& archive) override;
  void OnRead(uint32_t handle) override;
  void OnClose(uint32_t handle) override;

  // 1 when the request text is complete, else 0 (also when a refusal ended
  // the session).
  int ReceiveRequest();
  // 1 a request to handle, 0 malformed, -1 already answered.
  int HTTPParseRequest();
  // Sends the page and closes the client connection; socket failures are
  // swallowed. `description` stands for the page's own (a socket error's).
  void SendHTTPError(const HTTPErrorPage& page, const std::string* description = nullptr);
  // The cache decision: the cache action and whether the response may be
  // stored. A request with credentials, a query or not a plain GET of an
  // HTTP URL never uses the cache.
  void HTTPPreProcessRequest();
  // Sends the cached copy (and closes the client connection); false when
  // the copy is missing or not whole, so the server is asked instead.
  bool SendCachedResource();
  // Starts writing the response into a new cache file.
  void OpenCacheFile();
  // Keeps (commits) or discards the cache file being written.
  void CloseCacheFile(bool retain);
  void HTTPProcessRequest();
  int ReceiveResponseHeader();
  void HTTPParseResponse();
  void HTTPProcessResponse();
  void WriteResponseData();
  void RelayClientData();
  void SSLPreProcessRequest();
  // An "ftp" URL: through an upstream HTTP proxy as a request for it, else
  // spoken to the FTP server (CWWWFTPClient).
  void FTPProcessRequest();
  uint32_t BytesReceivedFromServer() const override;
  // Sends a local file as a complete reply, or the file access page.
  void ServeFile(const std::string& fileName);

  std::string GetRequestHeader(const std::string& name) const { return m_request.m_headers.Get(name); }
  void SetRequestHeader(const std::string& name, const std::string& value) { m_request.m_headers.Set(name, value); }
  void AddRequestHeader(const std::string& name, const std::string& value) { m_request.m_headers.Add(name, value); }
  void RemoveRequestHeader(const std::string& name) { m_request.m_headers.Remove(name); }
  std::string GetResponseHeader(const std::string& name) const { return m_response.m_headers.Get(name); }
  void AddResponseHeader(const std::string& name, const std::string& value) { m_response.m_headers.Add(name, value); }
  void RemoveResponseHeader(const std::string& name) { m_response.m_headers.Remove(name); }

  const CHTTPRequest& Request() const { return m_request; }

  // Copies of the WWW service's settings.
  bool m_cacheNonProxyRequests = false;
  bool m_prependResource = false;
  std::string m_prependInfo;
  std::string m_redirectURL;
  std::string m_serverRoot;
  // The non-proxy settings are a WWW service's own (an administrator's), not
  // preset for a client's destination.
  bool m_nonProxyFromService = false;

 protected:
  friend class CWWWFTPClient;

  // A request the client sent to the proxy itself (no absolute URL).
  void ServeNonProxy(CHTTPRequest::Outcome outcome);
  void DispatchRequest();
  void ReadServer();
  // Moves what the server sent of the body to the client (and to the cache
  // file when the response is being stored); the count, 0 when nothing came.
  int RelayResponseData();
  // The client's end of input came after its complete request: the session
  // goes on.
  void ClientEndedInput();
  void ServerClosed();
  void CloseBoth();
  // Takes what the client sent unasked (bounded), then closes its
  // connection, so that the close does not reset what was sent to it.
  void CloseClientGracefully();
  // Answers "304 Use cached copy" and closes the client connection.
  void SendNotModified();
  // Whether the response being stored is whole: exactly its Content-Length,
  // or, without one, everything up to the server's close.
  bool CacheFileComplete(bool serverClosed) const;
  bool Ended() const { return m_endCount.load() != 0; }
  // Writes a debug line ending "in thread %x".
  void DebugLog(const std::string& text);

  CHTTPRequest m_request;
  CHTTPResponseHeader m_response;
  int32_t m_cacheAction = kCacheFetch;
  bool m_storeFlag = false;
  // Left uninitialised: every read fills what is then used, and clearing
  // 64 KiB per session was a measurable part of a short request's cost.
  std::unique_ptr<char[]> m_receiveBuffer = std::make_unique_for_overwrite<char[]>(kRelayReadSize + 1);
  int32_t m_receivedCount = 0;
  std::string m_referredUser;
  std::shared_ptr<CCacheEntry> m_cacheEntry;  // the copy the cache action refers to
  std::unique_ptr<CCacheFile> m_cacheFile;     // a response being stored
  std::unique_ptr<CWWWFTPClient> m_ftp;  // for an "ftp" URL spoken to the server
  X1SocketRelay m_relay;
};
