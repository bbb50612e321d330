# Sourced by the scripts that build or test: how many cores they may use. QNBT_JOBS caps both
# the build and the tests; without it CMAKE_BUILD_PARALLEL_LEVEL sets the build's and
# CTEST_PARALLEL_LEVEL the tests' (the variables cmake and ctest read themselves); else every
# core. Sets BUILD_JOBS and TEST_JOBS.
qnbt_jobs_check() {
  case "$2" in
    ''|*[!0-9]*|0) echo "$1=$2 is not a number of cores (a whole number from 1, e.g. $1=4)" >&2; exit 2 ;;
  esac
}
[ -z "${QNBT_JOBS:-}" ] || qnbt_jobs_check QNBT_JOBS "$QNBT_JOBS"
[ -z "${CMAKE_BUILD_PARALLEL_LEVEL:-}" ] || qnbt_jobs_check CMAKE_BUILD_PARALLEL_LEVEL "$CMAKE_BUILD_PARALLEL_LEVEL"
[ -z "${CTEST_PARALLEL_LEVEL:-}" ] || qnbt_jobs_check CTEST_PARALLEL_LEVEL "$CTEST_PARALLEL_LEVEL"
BUILD_JOBS="${QNBT_JOBS:-${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}}"
TEST_JOBS="${QNBT_JOBS:-${CTEST_PARALLEL_LEVEL:-$(nproc)}}"
