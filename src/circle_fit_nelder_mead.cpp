#include "circle_fit.hpp"

namespace quirvel {

optim::RunOutcome fit_nelder_mead(Circle) { fail("not yet implemented"); }

}  // namespace quirvel
