// A real control page server for tests: `serve` on its own io_context (two threads) and blocking
// pool, listening on 127.0.0.1 at a free port.
#pragma once

#include <atomic>
#include <filesystem>
#include <memory>

#include "web/connections.h"
#include "web/state.h"

namespace kavor::testing {

class RunningPage {
 public:
  // Connections are admitted to `table` when one is given, so a test can look at it.
  explicit RunningPage(std::shared_ptr<const web::Ui> ui, std::shared_ptr<web::Connections> table = nullptr);
  ~RunningPage();
  RunningPage(const RunningPage&) = delete;
  RunningPage& operator=(const RunningPage&) = delete;

  int port() const { return port_; }

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  int port_ = 0;
};

// A Ui over `config_path` for a machine with a 24 GiB accelerator, 64 GiB of memory and 16
// cores; `stops` counts stop requests.
std::shared_ptr<web::Ui> test_ui(const std::filesystem::path& config_path,
                                 std::shared_ptr<std::atomic<int>> stops = nullptr);

}  // namespace kavor::testing
