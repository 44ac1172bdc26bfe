/*
 * Redirects descriptors 1 and 2 into temporary files, so output from any thread, through stdio or
 * straight to the descriptor, can be read back while the process runs. The constructor saves the
 * real streams before replacing them; the readers and waits reread the files from the start. The
 * destructor restores the streams first and then replays the files into them.
 */
#include "output_capture.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace kelvane::testing {

namespace {

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string make_temp(const char* stream) {
  std::string pattern = std::string("/tmp/kelvane-capture-") + stream + "-XXXXXX";
  // mkstemp creates the file and overwrites the X characters in place, so the pattern becomes the
  // real path that is returned.
  int fd = ::mkstemp(pattern.data());
  if (fd < 0) throw std::runtime_error("mkstemp failed");
  ::close(fd);
  return pattern;
}

bool wait_for(const std::string& path, const std::string& needle, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // Standard output going to a file is block buffered, so without this flush a printed line
    // could stay out of the file.
    std::fflush(stdout);
    if (read_file(path).find(needle) != std::string::npos) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

void redirect(int fd, const std::string& path) {
  int file = ::open(path.c_str(), O_WRONLY | O_APPEND);
  ::dup2(file, fd);
  ::close(file);
}

void replay(const std::string& path, int fd) {
  const std::string text = read_file(path);
  std::size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
}

}  // namespace

OutputCapture::OutputCapture() : out_path_(make_temp("out")), err_path_(make_temp("err")) {
  std::fflush(stdout);
  std::fflush(stderr);
  saved_out_ = ::dup(1);
  saved_err_ = ::dup(2);
  redirect(1, out_path_);
  redirect(2, err_path_);
}

OutputCapture::~OutputCapture() {
  // Flushing must come before the streams are restored, or buffered text would bypass the file and
  // miss its place in the replay.
  std::fflush(stdout);
  std::fflush(stderr);
  ::dup2(saved_out_, 1);
  ::dup2(saved_err_, 2);
  ::close(saved_out_);
  ::close(saved_err_);
  replay(out_path_, 1);
  replay(err_path_, 2);
  ::unlink(out_path_.c_str());
  ::unlink(err_path_.c_str());
}

std::string OutputCapture::out() const {
  std::fflush(stdout);
  return read_file(out_path_);
}

std::string OutputCapture::err() const { return read_file(err_path_); }

bool OutputCapture::wait_for_out(const std::string& needle, std::chrono::milliseconds timeout) const {
  return wait_for(out_path_, needle, timeout);
}

bool OutputCapture::wait_for_err(const std::string& needle, std::chrono::milliseconds timeout) const {
  return wait_for(err_path_, needle, timeout);
}

int count_of(const std::string& text, const std::string& needle) {
  int count = 0;
  // Matches do not overlap: "aa" in "aaaa" is found at 0 and 2, which gives 2.
  for (std::size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size()))
    ++count;
  return count;
}

}  // namespace kelvane::testing
