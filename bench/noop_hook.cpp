// The floor of the hook benchmarks: a program that reads its standard input
// to the end and exits 0, as the cheapest possible hook would. It is built
// and linked like pelk, so a ratio to it shows what pelk's own work costs.

#include <unistd.h>

#include <cerrno>

int main() {
  char buffer[4096];
  for (;;) {
    const ssize_t got = ::read(STDIN_FILENO, buffer, sizeof buffer);
    if (got == 0) return 0;
    if (got < 0 && errno != EINTR) return 1;
  }
}
