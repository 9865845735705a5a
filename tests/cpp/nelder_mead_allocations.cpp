// Counts heap allocations during Nelder-Mead fits: a run may allocate
// nothing once its problem is built, however many iterations it takes.
// Prints "iterations I allocations A" per fit.
#include <cstdio>
#include <cstdlib>
#include <new>
#include <variant>
#include <vector>

#include "circle_fit.hpp"

namespace {
long g_allocations = 0;
}  // namespace

void* operator new(std::size_t size) {
    ++g_allocations;
    if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

int main() {
    const std::vector<std::vector<double>> cases[] = {
        {{1.0, 0.0, -1.0, 0.0}, {0.0, 1.0, 0.0, -1.0}},
        {{0.0, 1.0, 2.0, 3.5, 4.0, 7.0}, {0.0, 1.2, 1.9, 3.0, 2.0, 0.5}},
        {{0.0, 1.0, 2.0}, {0.0, 0.0, 0.0}},
    };
    for (const auto& points : cases) {
        quirvel::Circle circle(points[0], points[1]);
        const long before = g_allocations;
        const auto outcome = quirvel::fit_nelder_mead(std::move(circle));
        const long allocations = g_allocations - before;
        const auto& result = std::get<quirvel::optim::RunResult>(outcome);
        std::printf("iterations %llu allocations %ld\n",
                    static_cast<unsigned long long>(result.iterations), allocations);
    }
}
