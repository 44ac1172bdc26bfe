// Answers shown as what the page would receive when a comparison fails.
#pragma once

#include <ostream>

#include "support/call_harness.hpp"

namespace kelvane::testing {

inline void PrintTo(const Answer& answer, std::ostream* os) {
  *os << (answer.ok ? "ok " : "err ") << answer.value.dump();
}

}  // namespace kelvane::testing
