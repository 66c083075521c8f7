# Sourced by scripts/sanitize.sh and scripts/fuzz.sh: installs Debian's
# clang and, when they are missing, its sanitizer and libFuzzer runtimes
# (a package of their own from clang 14 on), then exports CC and CXX for
# CMake.
scripts/setup.sh clang
if [ ! -f "$(clang -print-file-name=libclang_rt.fuzzer-x86_64.a)" ]; then
  scripts/setup.sh "libclang-rt-$(clang -dumpversion | cut -d. -f1)-dev"
fi
export CC=clang CXX=clang++
