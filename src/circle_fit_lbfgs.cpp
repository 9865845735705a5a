#include "circle_fit.hpp"

namespace quirvel {

optim::RunOutcome fit_lbfgs(Circle) { fail("not yet implemented"); }

}  // namespace quirvel
