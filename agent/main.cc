#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--version") == 0) {
      std::puts("qel-agent " QEL_VERSION);
      return 0;
    }
  }
  std::fputs("usage: qel-agent --server <URL> [OPTIONS]\n", stderr);
  return 2;
}
