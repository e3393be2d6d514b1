#include <cstdlib>

#include "internal/start.h"

int main() {
  // Nothing reads the MongoDB driver's shared-memory counters; a counters file
  // left by a killed process under a reused pid would only make it warn.
  setenv("MONGOC_DISABLE_SHM", "1", 0);
  tillwork::internal::Start();
  return 0;
}
