// The memory a benchmark's child process holds, read from /proc.
#pragma once

#include <fstream>
#include <string>
#include <utility>

namespace kavor::bench {

// VmRSS and VmHWM (the peak) of process `pid`, in MiB.
inline std::pair<double, double> rss_mib(int pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string key;
  double rss = 0, hwm = 0;
  while (status >> key) {
    if (key == "VmRSS:") status >> rss;
    if (key == "VmHWM:") status >> hwm;
  }
  return {rss / 1024, hwm / 1024};
}

}  // namespace kavor::bench
