# Builds rovial's Zenoh shim (zenoh-shim/, a cargo workspace) and makes it
# available to the C++ build.
#
# Provides:
#   rovial::zenoh_shim        IMPORTED static library (include dir + system libs)
#   rovial_zenoh_shim_cargo   always-run target that runs cargo; the imported
#                             library and ROVIAL_TEST_PEER depend on it
#   ROVIAL_TEST_PEER          path of the built rovial-test-peer binary
#   ROVIAL_CARGO              the cargo executable used (cache)
#   ROVIAL_CARGO_TARGET_DIR   cargo's target directory (cache); defaults to
#                             cargo-target in the build directory. A directory
#                             shared between checkouts saves compiling zenoh
#                             again, but each build then links the shim of
#                             whichever checkout built it last.
#
# The shim is always built in release without LTO, whatever the C++ build type.

include_guard(GLOBAL)

find_package(Threads REQUIRED)

set(ROVIAL_ZENOH_SHIM_DIR "${CMAKE_CURRENT_LIST_DIR}/../zenoh-shim")
get_filename_component(ROVIAL_ZENOH_SHIM_DIR "${ROVIAL_ZENOH_SHIM_DIR}" ABSOLUTE)

# --- cargo: rustup's first, then PATH ---------------------------------------
# Debian's own cargo is far too old for zenoh, so the rustup one in the
# user's home wins even when the other comes first in PATH.
if(NOT ROVIAL_CARGO)
  find_program(_rovial_cargo NAMES cargo PATHS "$ENV{HOME}/.cargo/bin" NO_DEFAULT_PATH)
  if(NOT _rovial_cargo)
    find_program(_rovial_cargo NAMES cargo)
  endif()
  if(_rovial_cargo)
    set(ROVIAL_CARGO "${_rovial_cargo}" CACHE FILEPATH "cargo used to build the Zenoh shim")
  endif()
  unset(_rovial_cargo CACHE)
endif()
if(NOT ROVIAL_CARGO)
  message(FATAL_ERROR
    "cargo not found (looked in $ENV{HOME}/.cargo/bin and PATH). The Zenoh shim "
    "needs a Rust toolchain from rustup (https://rustup.rs); or set ROVIAL_CARGO.")
endif()

file(STRINGS "${ROVIAL_ZENOH_SHIM_DIR}/Cargo.toml" _rovial_rust_version_line
     REGEX "^rust-version *= *\"[0-9.]+\"")
string(REGEX REPLACE ".*\"([0-9.]+)\".*" "\\1" ROVIAL_RUST_MIN_VERSION "${_rovial_rust_version_line}")
if(NOT ROVIAL_RUST_MIN_VERSION)
  message(FATAL_ERROR "No rust-version found in ${ROVIAL_ZENOH_SHIM_DIR}/Cargo.toml")
endif()

execute_process(
  COMMAND "${ROVIAL_CARGO}" --version
  OUTPUT_VARIABLE _rovial_cargo_version_out
  ERROR_VARIABLE _rovial_cargo_version_err
  RESULT_VARIABLE _rovial_cargo_version_rc
  OUTPUT_STRIP_TRAILING_WHITESPACE)
if(NOT _rovial_cargo_version_rc EQUAL 0
   OR NOT _rovial_cargo_version_out MATCHES "^cargo ([0-9]+\\.[0-9]+(\\.[0-9]+)?)")
  message(FATAL_ERROR
    "${ROVIAL_CARGO} --version failed: ${_rovial_cargo_version_out}${_rovial_cargo_version_err}")
endif()
set(ROVIAL_CARGO_VERSION "${CMAKE_MATCH_1}")
if(ROVIAL_CARGO_VERSION VERSION_LESS ROVIAL_RUST_MIN_VERSION)
  message(FATAL_ERROR
    "${ROVIAL_CARGO} is version ${ROVIAL_CARGO_VERSION}; the Zenoh shim needs Rust "
    "${ROVIAL_RUST_MIN_VERSION} or newer. Install or update it with rustup "
    "(rustup update stable), or point ROVIAL_CARGO at a newer cargo.")
endif()
message(STATUS "Zenoh shim: ${ROVIAL_CARGO} (cargo ${ROVIAL_CARGO_VERSION})")

# --- target directory ---------------------------------------------------------
# The build directory's own by default: nothing outside it is written, and a
# build links the shim of its own checkout.
set(ROVIAL_CARGO_TARGET_DIR "${CMAKE_BINARY_DIR}/cargo-target" CACHE PATH
    "cargo target directory of the Zenoh shim (default: cargo-target in the build directory)")
message(STATUS "Zenoh shim: cargo target directory ${ROVIAL_CARGO_TARGET_DIR}")

set(ROVIAL_ZENOH_SHIM_LIB "${ROVIAL_CARGO_TARGET_DIR}/release/librovial_zenoh.a")
set(ROVIAL_TEST_PEER "${ROVIAL_CARGO_TARGET_DIR}/release/rovial-test-peer")

# --- the cargo build ----------------------------------------------------------
# Always runs; cargo's own fingerprinting makes a no-op build take a fraction
# of a second. BYPRODUCTS tells Ninja which target produces the outputs.
# The working directory matters: it makes cargo read zenoh-shim/.cargo/config.toml.
# The checkout the two crates' fingerprints name (see zenoh-shim/.cargo/config.toml),
# given here in the form cargo gives it, as the tests give it too when they
# read the checkout through another path (tests/relocatable_tests.cmake.in).
set(ROVIAL_ZENOH_SHIM_CHECKOUT "${ROVIAL_ZENOH_SHIM_DIR}/")
add_custom_target(rovial_zenoh_shim_cargo
  COMMAND "${CMAKE_COMMAND}" -E env "ROVIAL_ZENOH_SHIM_CHECKOUT=${ROVIAL_ZENOH_SHIM_CHECKOUT}"
          "${ROVIAL_CARGO}" build --release --locked --workspace
          --manifest-path "${ROVIAL_ZENOH_SHIM_DIR}/Cargo.toml"
          --target-dir "${ROVIAL_CARGO_TARGET_DIR}"
  WORKING_DIRECTORY "${ROVIAL_ZENOH_SHIM_DIR}"
  BYPRODUCTS "${ROVIAL_ZENOH_SHIM_LIB}" "${ROVIAL_TEST_PEER}"
  COMMENT "Building the Zenoh shim and rovial-test-peer with cargo"
  USES_TERMINAL
  VERBATIM)

add_library(rovial::zenoh_shim STATIC IMPORTED GLOBAL)
set_target_properties(rovial::zenoh_shim PROPERTIES
  IMPORTED_LOCATION "${ROVIAL_ZENOH_SHIM_LIB}"
  INTERFACE_INCLUDE_DIRECTORIES "${ROVIAL_ZENOH_SHIM_DIR}/include"
  INTERFACE_LINK_LIBRARIES "Threads::Threads;dl;m;rt;util")
add_dependencies(rovial::zenoh_shim rovial_zenoh_shim_cargo)
