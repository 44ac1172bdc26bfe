/*
 * Joins text and newline in one buffer so that a single fwrite, which locks the stream for its
 * duration, carries the complete line before the flush.
 */
#include "gstreamer/diagnostics.hpp"

#include <cstdio>
#include <string>

namespace kelvane {

namespace {

void write_line(std::FILE* stream, std::string_view line) {
  std::string whole;
  whole.reserve(line.size() + 1);
  whole.append(line);
  whole.push_back('\n');
  std::fwrite(whole.data(), 1, whole.size(), stream);
  std::fflush(stream);
}

}  // namespace

void write_stdout_line(std::string_view line) { write_line(stdout, line); }
void write_stderr_line(std::string_view line) { write_line(stderr, line); }

}  // namespace kelvane
