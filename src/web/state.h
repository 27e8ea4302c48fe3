// `Ui`: what every control page request may read, built once by the run loop before the server
// starts and never changed afterwards (connections share it through a counted reference). All
// changing state lives in the config file, re-read by each handler, and on the status board.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "metrics.h"
#include "profile.h"
#include "shutdown.h"
#include "status.h"

namespace kavor::web {

// What the page lets its visitors use at once. The defaults suit one operator's browser with room
// to spare, while keeping a hostile local program from taking the node's descriptors or memory.
struct Limits {
  // Connections open at once. At the cap a new one takes the place of the connection that has
  // gone longest without sending a byte of its request; with none waiting it is refused (503).
  std::size_t connections = 64;
  // Bytes of request heads and bodies held across all connections (a body counts in full, as
  // declared, once its head has arrived); a request that would go over takes the room of the
  // unfinished requests that have gone longest without sending anything, or is refused (503).
  std::size_t buffered_bytes = 16u << 20;
  // How long a browser may take to send one whole request before its connection is dropped.
  std::chrono::milliseconds request_time{60000};
  // How long one write of an answer may wait for the browser to read.
  std::chrono::milliseconds write_time{30000};
  // The pause before accepting again after the system ran out of descriptors or memory.
  std::chrono::milliseconds accept_pause{250};
};

struct Ui {
  profile::Profile profile;           // the machine as detected at start
  std::string ns;                     // browser-storage namespace: the endpoint id, or "unidentified"
  std::filesystem::path config_path;  // loaded afresh by every handler
  std::shared_ptr<metrics::Sampler> sampler;
  status::Handle status;

  // Raises the node's stop request.
  std::function<void()> stop = shutdown::request;
  Limits limits;
  // How long the stop waits so that its answer reaches the browser first.
  std::chrono::milliseconds stop_delay{250};
};

}  // namespace kavor::web
