// Reads lines "c0 c1 c2 c3 k0 k1" (hexadecimal counter and key words) and
// prints the four output words of the circles sampler's generator for each.
#include <cinttypes>
#include <cstdio>

#include "circles/philox.hpp"

int main() {
    using quirvel::circles::Philox4x64;
    std::uint64_t c[4], k[2];
    while (std::scanf("%" SCNx64 " %" SCNx64 " %" SCNx64 " %" SCNx64 " %" SCNx64 " %" SCNx64, &c[0], &c[1], &c[2],
                      &c[3], &k[0], &k[1]) == 6) {
        const auto out = Philox4x64::generate({c[0], c[1], c[2], c[3]}, {k[0], k[1]});
        std::printf("%016" PRIx64 " %016" PRIx64 " %016" PRIx64 " %016" PRIx64 "\n", out[0], out[1], out[2], out[3]);
    }
    return 0;
}
