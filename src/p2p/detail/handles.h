// What the public handles of p2p/endpoint.h hold. Each keeps the state it names alive and, when
// dropped, hands the release to the strand (definitions in endpoint.cc). Internal to the p2p
// module.
#pragma once

#include <memory>
#include <string>

#include "p2p/endpoint.h"

namespace kavor::p2p {

struct ConnCore;
struct StreamCore;

struct EndpointOwner {
  std::shared_ptr<EndpointCore> core;
  ~EndpointOwner();  // closes the endpoint
};

struct ConnectionHandle {
  std::shared_ptr<EndpointOwner> owner;
  std::shared_ptr<ConnCore> core;
  // Written on the strand before any `Connection` copy exists; read-only afterwards. The path
  // may change: it is read from `core->live_path`.
  EndpointId remote_id;
  std::string alpn;
  ~ConnectionHandle();  // closes the connection once what its streams queued is delivered
};

struct SendHalf {
  std::shared_ptr<ConnectionHandle> conn;
  std::shared_ptr<StreamCore> stream;
  ~SendHalf();  // finishes the stream
};

struct RecvHalf {
  std::shared_ptr<ConnectionHandle> conn;
  std::shared_ptr<StreamCore> stream;
  ~RecvHalf();  // stops the peer unless the stream has ended
};

// Makes public handles; the one friend they have.
struct Access {
  static BiStream bi(std::shared_ptr<ConnectionHandle> handle, std::shared_ptr<StreamCore> stream);
  static Connection connection(std::shared_ptr<ConnectionHandle> handle);
  static Incoming incoming(std::shared_ptr<ConnectionHandle> handle);
  static Endpoint endpoint(std::shared_ptr<EndpointOwner> owner);
};

}  // namespace kavor::p2p
