// Configure-time check (CMakeLists.txt): GCC 12.2 at -O3 distributes this loop into three
// loops run in the wrong order, so every y[c] after the first reads m[c-1] and x[c-1]
// already overwritten (seen on x86-64 and AArch64; an ASan build hides it). Exits 0 when
// the compiled loop gives the sequential result, 1 when it does not.
#include <cstdio>
#include <vector>

template <class T>
__attribute__((noinline)) void row(T* m, T* x, T* y, int n) {
  for (int c = 1; c <= n; ++c) {
    y[c] = m[c - 1] + x[c - 1] + y[c - 1];
    m[c] = -1;
    x[c] = -1;
  }
}

template <class T>
int check(int n) {
  std::vector<T> m(n + 1), x(n + 1), y(n + 1);
  for (int c = 0; c <= n; ++c) m[c] = T(2 * c + 1), x[c] = T(3 * c + 2), y[c] = T(0);
  row(m.data(), x.data(), y.data(), n);
  // m[0] + x[0] = 3 enters at column 1; every later column adds m + x = -2.
  for (int c = 1; c <= n; ++c)
    if (y[c] != T(3 - 2 * (c - 1))) {
      std::printf("column %d: %g\n", c, double(y[c]));
      return 1;
    }
  return 0;
}

int main() { return check<double>(64) | check<float>(64); }
