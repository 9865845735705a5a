// A counter-based random generator: Philox4x64-10 (Salmon, Moraes, Dror and
// Shaw, "Parallel random numbers: as easy as 1, 2, 3", SC 2011). The output
// is a pure function of (counter, key), so a sample drawn for trial t of
// stream s under key k is the same whatever ran before it, on any thread.
// NumPy's numpy.random.Philox computes the same function; the tests compare
// the two.
#pragma once

#include <array>
#include <cstdint>

namespace quirvel::circles {

class Philox4x64 {
public:
    using Block = std::array<std::uint64_t, 4>;
    using Key = std::array<std::uint64_t, 2>;

    static constexpr int rounds = 10;

    // The four words for one counter under one key.
    static constexpr Block generate(Block counter, Key key) noexcept {
        counter = round(counter, key);
        for (int r = 1; r < rounds; ++r) {
            key[0] += weyl0;  // wraps modulo 2^64 by design
            key[1] += weyl1;
            counter = round(counter, key);
        }
        return counter;
    }

    // An integer in [0, m) from a uniform 64-bit word by the multiply-shift
    // map (Lemire 2019): floor(u * m / 2^64). Its bias is below m / 2^64,
    // far below anything a consensus fit can see; no draw is ever rejected,
    // so one trial always takes the same words.
    static constexpr std::uint64_t below(std::uint64_t u, std::uint64_t m) noexcept {
        return static_cast<std::uint64_t>((static_cast<unsigned __int128>(u) * m) >> 64);
    }

private:
    // The round multipliers and the Weyl key increments of the paper.
    static constexpr std::uint64_t mult0 = 0xD2E7470EE14C6C93ULL;
    static constexpr std::uint64_t mult1 = 0xCA5A826395121157ULL;
    static constexpr std::uint64_t weyl0 = 0x9E3779B97F4A7C15ULL;  // golden ratio
    static constexpr std::uint64_t weyl1 = 0xBB67AE8584CAA73BULL;  // sqrt(3) - 1

    static constexpr Block round(const Block& c, const Key& k) noexcept {
        const unsigned __int128 p0 = static_cast<unsigned __int128>(mult0) * c[0];
        const unsigned __int128 p1 = static_cast<unsigned __int128>(mult1) * c[2];
        const auto hi0 = static_cast<std::uint64_t>(p0 >> 64);
        const auto lo0 = static_cast<std::uint64_t>(p0);
        const auto hi1 = static_cast<std::uint64_t>(p1 >> 64);
        const auto lo1 = static_cast<std::uint64_t>(p1);
        return {hi1 ^ c[1] ^ k[0], lo1, hi0 ^ c[3] ^ k[1], lo0};
    }
};

// The known answer of the reference implementation for a zero counter and key.
static_assert(Philox4x64::generate({0, 0, 0, 0}, {0, 0})[0] == 0x16554d9eca36314cULL);

}  // namespace quirvel::circles
