/* The floor: one compiled read of the points that sums x, y and x^2 + y^2,
 * reassociated and vectorised (built by bench/floor.py with -O3 -march=native
 * -ffast-math). No fit can read its points in less; each fit's time in the
 * bench is shown as a multiple of this one. */
#include <stddef.h>

void floor_sums(const double *xy, ptrdiff_t n, double *out) {
    double sx = 0.0, sy = 0.0, sz = 0.0;
    for (ptrdiff_t i = 0; i < n; ++i) {
        const double x = xy[2 * i], y = xy[2 * i + 1];
        sx += x;
        sy += y;
        sz += x * x + y * y;
    }
    out[0] = sx;
    out[1] = sy;
    out[2] = sz;
}
