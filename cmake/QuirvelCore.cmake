# What every build of our C++ shares: the compile options, written once, and
# the two numerical cores as static libraries, free of Python.h. The
# top-level build links them into the extensions; tests/cpp/CMakeLists.txt
# links the test probes against the same libraries with the same options.

get_filename_component(quirvel_root "${CMAKE_CURRENT_LIST_DIR}/.." ABSOLUTE)

option(QUIRVEL_SANITIZE "Build with AddressSanitizer and UndefinedBehaviorSanitizer" OFF)

add_library(quirvel_options INTERFACE)
target_include_directories(quirvel_options INTERFACE "${quirvel_root}/src")
target_compile_options(quirvel_options INTERFACE
  -Wall -Wextra -Wpedantic -Wshadow
  # Results are fixed to the last bit, and the same for any thread count: no
  # fused multiply-add may replace a rounded product and sum, and no
  # fast-math option may reorder sums.
  -ffp-contract=off
  # errno from sqrt is never read; this lets the distance loops vectorise
  # without changing a single result.
  -fno-math-errno
  # Failure reports name files relative to the repository.
  "-fmacro-prefix-map=${quirvel_root}/=")
if(CMAKE_BUILD_TYPE STREQUAL "Release")
  target_compile_options(quirvel_options INTERFACE -O2)
endif()
if(QUIRVEL_SANITIZE)
  target_compile_options(quirvel_options INTERFACE -fsanitize=address,undefined -fno-sanitize-recover=all
                                                   -fno-omit-frame-pointer -g)
  target_link_options(quirvel_options INTERFACE -fsanitize=address,undefined)
endif()

# The quirvel module's core, without LAPACK (Taubin's fit, which calls it, is
# built by each target with the symbol prefix its LAPACK has).
add_library(quirvel_contract_core STATIC
  "${quirvel_root}/src/errors.cpp"
  "${quirvel_root}/src/aux_funcs.cpp"
  "${quirvel_root}/src/circle_fit.cpp"
  "${quirvel_root}/src/circle_fit_lbfgs.cpp"
  "${quirvel_root}/src/circle_fit_nelder_mead.cpp")
target_link_libraries(quirvel_contract_core PUBLIC quirvel_options)

# The quirvel.circles core: every source of src/circles but its bindings.
file(GLOB quirvel_circles_core_sources CONFIGURE_DEPENDS "${quirvel_root}/src/circles/*.cpp")
list(FILTER quirvel_circles_core_sources EXCLUDE REGEX "/binding[^/]*\\.cpp$")
find_package(Threads REQUIRED)
add_library(quirvel_circles_core STATIC ${quirvel_circles_core_sources})
target_link_libraries(quirvel_circles_core PUBLIC quirvel_options Threads::Threads)

# Linked into shared extensions.
set_target_properties(quirvel_contract_core quirvel_circles_core PROPERTIES POSITION_INDEPENDENT_CODE ON)
