#include <cstdio>

int main() {
  std::printf("Vexo Portava Engine Version 1.0\n");
  return 0;
}
