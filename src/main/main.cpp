#include <cstdio>

int main() {
  std::fputs("orsel: not built yet\n", stderr);
  return 101;
}
