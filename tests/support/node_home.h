// One node's config directory for tests that run the real node against a scripted coordinator,
// with the test engine standing in for llama.cpp. Needs kavor_config and kavor_test_engine.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "config.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace kavor::testing {

struct NodeHome {
  TempDir dir;
  int serve_port = free_tcp_port();

  void write_config(const std::string& coordinator_url, std::optional<std::string> node_id = std::nullopt) {
    Config config;
    config.coordinator_url = coordinator_url;
    config.serve_url = "http://127.0.0.1:" + std::to_string(serve_port);
    config.node_id = std::move(node_id);
    config.engine.bin_dir = KAVOR_TEST_ENGINE_DIR;
    config.engine.cache_dir = (dir.path() / "cache").string();
    config.allocation.threads = 2;
    config.allocation.ram_gb = 2;
    config.allocation.schedule = "always";
    ASSERT_TRUE(config::save(dir.path() / "kavor.toml", config));
  }

  ProcessOptions options() const { return node_options(dir.path()); }

  std::unique_ptr<RunningProcess> start(ProcessOptions o) const {
    return std::make_unique<RunningProcess>(std::vector<std::string>{node_binary(), "run", "--no-ui"}, o);
  }
  std::unique_ptr<RunningProcess> start() const { return start(options()); }
};

}  // namespace kavor::testing
