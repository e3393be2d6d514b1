/*
 * Hands control to Start and exits with status 0 once it returns.
 */
#include "internal/start.h"

int main() {
  tillwork::internal::Start();
  return 0;
}
