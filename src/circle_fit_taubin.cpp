#include "circle_fit.hpp"

namespace quirvel {

Point taubin_svd(std::span<const double>, std::span<const double>) { fail("not yet implemented"); }

}  // namespace quirvel
