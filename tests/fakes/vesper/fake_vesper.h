#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace quillmark::fakes {

// A stand-in for the local agent-core service: HTTP on a Unix-domain socket and
// on a loopback TCP port, a temporary folder with a shared RSA key pair, the
// identity provider (client registration checks the signed key proof, client
// credentials grant), status, id, registration and unit answers; every other
// authenticated request goes to a handler the test supplies.
// Thread-safe; the destructor stops the servers and removes the folder.
class FakeVesper {
 public:
  struct Request {
    std::string method;
    std::string target;  // path and query
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;

    std::string Header(const std::string& name) const;
  };
  struct Response {
    int status = 200;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
  };
  using Handler = std::function<Response(const Request&)>;

  FakeVesper();
  ~FakeVesper();
  FakeVesper(const FakeVesper&) = delete;
  FakeVesper& operator=(const FakeVesper&) = delete;

  // The folder that serves as the data home of the service's layout.
  std::string DataHome() const;
  std::string SocketPath() const;
  // http://127.0.0.1:<port>
  std::string Location() const;
  // Writes <data home>/var/run/vesper/vesper.info naming the current location.
  void WriteInfoFile() const;
  // Stops answering on the Unix socket (the lookup then falls back to the file).
  void CloseSocket();

  void SetForwardHandler(Handler handler);
  void SetExpiresIn(std::int64_t seconds);
  // Empty: the host is not registered with the cloud yet.
  void SetTenant(std::string tenant);
  void SetRegistrationFails(bool fails);
  // The next `n` authenticated requests are answered with 401.
  void Answer401(int n);
  // The next `n` requests to the TCP port are dropped without an answer.
  void DropConnections(int n);
  // Every later request to the TCP port that carries a token issued so far is
  // dropped without an answer; tokens issued later pass.
  void DropRequestsWithTokensSoFar();
  // Refuses every token issued so far.
  void RevokeTokens();
  // Forgets every registered client and token, as a restarted service that
  // kept its address would.
  void ForgetClients();
  // Listens on a new port and closes the old one with its connections.
  void MoveLocation();

  int TokensIssued() const;
  int ClientsRegistered() const;
  int ProofsRejected() const;
  // Units announced so far: name -> body.
  std::map<std::string, std::string> Units() const;
  // Every request received, oldest first.
  std::vector<Request> Requests() const;

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

// A forward handler that hands each call to the server at `address`
// ("http://127.0.0.1:<port>", e.g. the fake management service), as the real service
// forwards it to the cloud under the host's own credentials: the agent's
// Authorization and the connection's own headers stay behind; the answer's status,
// body, Content-Type and Retry-After come back; 502 when the server cannot be reached.
FakeVesper::Handler ForwardTo(std::string address);

}  // namespace quillmark::fakes
