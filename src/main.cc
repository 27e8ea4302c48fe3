#include <curl/curl.h>

#include <string>
#include <vector>

#include "cli.h"

int main(int argc, char** argv) {
  // libcurl's global set-up is not thread-safe; do it once before any thread exists.
  curl_global_init(CURL_GLOBAL_DEFAULT);
  std::vector<std::string> args(argv + 1, argv + argc);
  int status = kavor::cli::main(args);
  curl_global_cleanup();
  return status;
}
