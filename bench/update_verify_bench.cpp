// Update verification speed: the minisign check the updater runs on a downloaded archive, over a file in
// memory, repeated. Prints MB/s (1 MB = 10^6 bytes).
//   update_verify_bench <public key file> <signature file> <archive> [rounds]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "shell/update_verify.hpp"

namespace {

// Binary mode keeps the bytes exactly as signed. A file that cannot be opened gives an empty
// string.
std::string read_file(const char* path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: %s <public key file> <signature file> <archive> [rounds]\n", argv[0]);
    return 2;
  }
  const int rounds = argc > 4 ? std::atoi(argv[4]) : 5;
  auto key = kelvane::shell::parse_minisign_public_key(read_file(argv[1]));
  auto signature = kelvane::shell::parse_minisign_signature(read_file(argv[2]));
  if (!key || !signature) {
    std::fprintf(stderr, "cannot read the key or the signature\n");
    return 1;
  }
  // Read once, ahead of the loop, so disk time stays out of the measured rate.
  const std::string data = read_file(argv[3]);
  double best = 0;
  double total_seconds = 0;
  for (int round = 0; round < rounds; ++round) {
    const auto start = std::chrono::steady_clock::now();
    const kelvane::Status verified = kelvane::shell::verify_minisign(*key, *signature, data);
    // Only the verify call lies between the two clock readings.
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // One failed check ends the run without a speed, as a rejected archive may not have taken the
    // full work.
    if (!verified) {
      std::fprintf(stderr, "verification failed: %s\n", verified.error().c_str());
      return 1;
    }
    total_seconds += seconds;
    const double rate = static_cast<double>(data.size()) / 1e6 / seconds;
    if (rate > best) best = rate;
  }
  // The mean is all bytes over all time, not an average of the rounds' rates: 100 MB in 5 rounds
  // taking 0.5 s together is 1000 MB/s.
  std::printf("%s signature, %.1f MB: mean %.0f MB/s, best %.0f MB/s over %d rounds\n",
              signature->prehashed ? "prehashed" : "legacy", static_cast<double>(data.size()) / 1e6,
              static_cast<double>(data.size()) * rounds / 1e6 / total_seconds, best, rounds);
  return 0;
}
