# Sourced by build.sh and test.sh: installs the Debian packages given that are missing.
ensure_packages() {
  local missing=()
  for package in "$@"; do
    dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" ||
      missing+=("$package")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  echo "installing: ${missing[*]}"
  local sudo=""
  [ "$(id -u)" -ne 0 ] && sudo="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $sudo apt-get update -qq
  $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
}

# What building needs; the suite adds the real consumers it drives.
BUILD_PACKAGES=(cmake make g++ gcc libc6-dev binutils pkg-config libgtest-dev libgmock-dev
  libbenchmark-dev)
TEST_PACKAGES=(opensc python3 python3-pykcs11)
# The format check of every C and C++ file (scripts/check-format.sh).
TEST_PACKAGES+=(clang-format)
# libcrypto for the token's keys, the openssl command that checks their signatures, and the
# headers the libcrypto declarations' test and the signing bench compile against.
TEST_PACKAGES+=(libssl3 openssl libssl-dev)
# The package test: dpkg-shlibdeps for the runtime package's Depends, dpkg-architecture, lintian
# on both packages, groff and man for the man pages.
TEST_PACKAGES+=(dpkg-dev lintian groff-base man-db)
# The fuzzer (clang with libFuzzer and the sanitizer runtimes) and valgrind's memcheck.
FUZZ_PACKAGES=(clang libclang-rt-14-dev)
VALGRIND_PACKAGES=(valgrind)
# The consumers that use the run-time settings (scripts/test-consumers.sh). None brings in a
# PKCS#11 loader library; OpenSSL's engine (libengine-pkcs11-openssl) would, and is left out.
CONSUMER_PACKAGES=(libnss3-tools openjdk-17-jre-headless golang-go golang-github-miekg-pkcs11-dev
  nodejs)
# Java's compiler for the key tests' small programs, and OpenSSH's agent and key tools.
CONSUMER_PACKAGES+=(openjdk-17-jdk-headless openssh-client)
# The consumers that list an objects file's objects alone: libp11's headers and library (its C
# program is compiled at test time), Go's crypto11 (with pkg/errors and thales-e-security/pool),
# pkcs11-data (with its own loader, libpkcs11-helper1) and pkcs11-dump. None brings in another
# PKCS#11 loader: libengine-pkcs11-openssl and p11-kit-modules stay out.
CONSUMER_PACKAGES+=(libp11-dev golang-github-thalesignite-crypto11-dev pkcs11-data pkcs11-dump)
# The other compiler, the aarch64 cross build run under qemu-user (GoogleTest from source for
# it), and musl for the C-library checks.
PORT_PACKAGES=(clang g++-aarch64-linux-gnu qemu-user googletest musl-tools musl-dev)
BENCH_PACKAGES=(softhsm2 python3)
