// The media engine's diagnostics: whole lines to standard output or standard error, flushed at once, so that
// lines written by several threads never interleave and a reader of the streams sees them immediately.
#pragma once

#include <string_view>

namespace kelvane {

void write_stdout_line(std::string_view line);
void write_stderr_line(std::string_view line);

}  // namespace kelvane
