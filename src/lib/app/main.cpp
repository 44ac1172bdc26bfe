// Kelvane: the process entry does nothing but start the application.
#include "app/start_application.hpp"

int main() {
  kelvane::start_application();
  return 0;
}
