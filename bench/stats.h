// Order statistics of a bench's samples.
#pragma once

#include <algorithm>
#include <cstddef>
#include <vector>

namespace kavor::bench {

// The sample at fraction `p` of the sorted samples (0 the smallest, 1 the largest).
inline double percentile(std::vector<double> samples, double p) {
  std::sort(samples.begin(), samples.end());
  return samples[static_cast<std::size_t>(p * static_cast<double>(samples.size() - 1))];
}

// The middle sample (the upper one of an even count).
inline double median(std::vector<double> samples) {
  std::sort(samples.begin(), samples.end());
  return samples[samples.size() / 2];
}

}  // namespace kavor::bench
