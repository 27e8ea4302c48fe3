// A stand-in node for the engine tests, run as its own process:
//   engine_helper dirs <configured>                  prints bundled_dir() and resolve_bin_dir()
//   engine_helper serve <bin_dir> <model> <port>     starts a whole engine and waits to be killed;
//                                                    its cache is "cache" beside the model
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "engine/engine.h"

int main(int argc, char** argv) {
  using namespace kavor::engine;
  std::string command = argc > 1 ? argv[1] : "";
  if (command == "dirs" && argc == 3) {
    auto bundled = bundled_dir();
    std::printf("bundled %s\nresolved %s\n", bundled ? bundled->c_str() : "none", resolve_bin_dir(argv[2]).c_str());
    return 0;
  }
  if (command == "serve" && argc == 5) {
    auto engine = for_paths(argv[2], std::filesystem::path(argv[3]).parent_path() / "cache");
    StartSpec spec;
    spec.role = kavor::proto::Role::Whole;
    spec.entry_hash = "helper";
    spec.model = argv[3];
    spec.port = static_cast<std::uint16_t>(std::stoi(argv[4]));
    if (auto started = engine->start(spec); !started) {
      std::fprintf(stderr, "%s\n", started.error().message().c_str());
      return 1;
    }
    for (;;) ::pause();
  }
  std::fprintf(stderr, "usage: engine_helper dirs <configured> | serve <bin_dir> <model> <port>\n");
  return 2;
}
