// `Ui`: what every control page request may read, built once by the run loop before the server
// starts and never changed afterwards (connections share it through a counted reference). All
// changing state lives in the config file, re-read by each handler, and on the status board.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "metrics.h"
#include "profile.h"
#include "shutdown.h"
#include "status.h"

namespace kavor::web {

struct Ui {
  profile::Profile profile;               // the machine as detected at start
  std::string ns;                         // browser-storage namespace: the endpoint id, or "unidentified"
  std::filesystem::path config_path;      // loaded afresh by every handler
  std::shared_ptr<metrics::Sampler> sampler;
  status::Handle status;

  // Raises the node's stop request.
  std::function<void()> stop = shutdown::request;
  // How long a browser may take to send one whole request before its connection is dropped.
  std::chrono::milliseconds idle_limit{60000};
  // How long the stop waits so that its answer reaches the browser first.
  std::chrono::milliseconds stop_delay{250};
};

}  // namespace kavor::web
