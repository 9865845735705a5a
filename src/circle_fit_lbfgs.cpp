#include "circle_fit.hpp"
#include "optim/lbfgs.hpp"

namespace quirvel {

// The search starts at the origin and follows Circle's gradient, which is the
// centroid function's: the directions lead towards the centroid, while the
// cost decides which iterate is returned.
optim::RunOutcome fit_lbfgs(Circle circle, optim::StopRequest stop) {
    return optim::minimise_lbfgs(circle, Point{0.0, 0.0}, stop);
}

}  // namespace quirvel
