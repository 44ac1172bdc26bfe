// Captures what this process writes to standard output and standard error (all threads), so a test can wait
// for a diagnostic line. What was captured is replayed to the real streams at the end, for the test log.
#pragma once

#include <chrono>
#include <string>

namespace kelvane::testing {

class OutputCapture {
 public:
  OutputCapture();
  ~OutputCapture();
  OutputCapture(const OutputCapture&) = delete;

  std::string out() const;
  std::string err() const;

  // Waits until the stream's text contains `needle` (counting from the start of the capture).
  bool wait_for_out(const std::string& needle, std::chrono::milliseconds timeout) const;
  bool wait_for_err(const std::string& needle, std::chrono::milliseconds timeout) const;

 private:
  std::string out_path_;
  std::string err_path_;
  int saved_out_ = -1;
  int saved_err_ = -1;
};

// How many times `needle` occurs in `text`.
int count_of(const std::string& text, const std::string& needle);

}  // namespace kelvane::testing
