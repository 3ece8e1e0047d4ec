#!/usr/bin/env bash
# Steps of the install test; each is one ctest.
#   install_check.sh stage BUILD STAGE PROGRAMS...   install BUILD into STAGE, check the layout
#   install_check.sh pkgconfig STAGE WORK CC          build the consumer with pkg-config
#   install_check.sh cmake STAGE WORK CC              build the consumer with find_package(adq32)
#   install_check.sh python STAGE                     the installed Python package finds its library
#   install_check.sh python-dirs FILE                 the package's folders are where python3 looks
#   install_check.sh programs STAGE PROGRAMS...       each installed program starts with no environment
#   install_check.sh service STAGE                    z90log's unit in STAGE passes systemd-analyze
#   install_check.sh run SIM PROGRAM [ARGS...]        run a program on the simulated unit
#   install_check.sh debian BUILD WORK PROGRAMS...    make the .deb with cpack and check its contents
# Exit 77 means skipped.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
step=$1
shift

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

# The library directory below STAGE (lib, or lib/<multiarch> for a /usr build).
libdir_of() {
  local so
  so=$(find "$1" -name 'libadq32.so' -print -quit)
  [ -n "$so" ] || fail "no libadq32.so below $1"
  dirname "$so"
}

# The program must load the installed copy, not the one in the build tree.
uses_staged_library() {
  local found
  found=$(ldd "$1" | awk '/libadq32\.so/ {print $3}')
  case $found in
  "$2"/*) ;;
  *) fail "$1 loads libadq32 from '${found:-nowhere}', not from $2" ;;
  esac
}

case $step in
stage)
  build=$1 stage=$2
  shift 2
  rm -rf "$stage"
  cmake --install "$build" --prefix "$stage" >/dev/null
  lib=$(libdir_of "$stage")
  # The chain libadq32.so -> libadq32.so.1 -> libadq32.so.1.x.y, the middle one the SONAME.
  [ -L "$lib/libadq32.so" ] || fail "libadq32.so is not a symbolic link"
  [ "$(readlink "$lib/libadq32.so")" = libadq32.so.1 ] || fail "libadq32.so points to $(readlink "$lib/libadq32.so")"
  [ -L "$lib/libadq32.so.1" ] || fail "libadq32.so.1 is not a symbolic link"
  real=$(readlink -f "$lib/libadq32.so")
  [ -f "$real" ] || fail "libadq32.so leads nowhere"
  if command -v readelf >/dev/null; then
    readelf -d "$real" | grep -q 'SONAME.*\[libadq32\.so\.1\]' || fail "SONAME of $real is not libadq32.so.1"
  fi
  [ -f "$stage/include/adq32.h" ] || fail "adq32.h not installed"
  cmp -s "$stage/include/adq32.h" "$here/../../lib/include/adq32.h" || fail "installed adq32.h differs"
  pc="$lib/pkgconfig/adq32.pc"
  [ -f "$pc" ] || fail "adq32.pc not installed"
  grep -qx "prefix=$stage" "$pc" || fail "adq32.pc does not point into the staging prefix: $(grep ^prefix= "$pc")"
  for f in adq32Config.cmake adq32ConfigVersion.cmake adq32Targets.cmake; do
    [ -f "$lib/cmake/adq32/$f" ] || fail "$f not installed"
  done
  for page in z90term.1 z90sim.1 z90ports.1; do
    ls "$stage/share/man/man1/$page"* >/dev/null 2>&1 || fail "manual page $page not installed"
  done
  # Every installed program carries the run path to its prefix's library
  # folder, and finds the library there with no LD_LIBRARY_PATH.
  origin="\$ORIGIN/$(realpath -m --relative-to="$stage/bin" "$lib")"
  for program in "$@"; do
    [ -x "$stage/bin/$program" ] || fail "$program not installed"
    command -v readelf >/dev/null || continue
    runpath=$(readelf -d "$stage/bin/$program" | sed -n 's/.*R\(UN\)\{0,1\}PATH.*\[\(.*\)\]/\2/p')
    [ "$runpath" = "$origin" ] || fail "$program has the run path '$runpath', not '$origin'"
    if ldd "$stage/bin/$program" | grep -q libadq32; then
      LD_LIBRARY_PATH='' uses_staged_library "$stage/bin/$program" "$stage"
    fi
  done
  # The Python package, with the library folder of its prefix written beside it.
  [ -n "$(find "$stage" -path '*/adq32/_prefix.py' -print -quit)" ] ||
    fail "the Python package (adq32/_prefix.py) is not installed"
  echo "installed into $stage"
  ;;
pkgconfig)
  stage=$1 work=$2 cc=$3
  pkg=$(command -v pkg-config || command -v pkgconf || true)
  if [ -z "$pkg" ]; then
    echo "SKIP: pkg-config is not installed"
    exit 77
  fi
  lib=$(libdir_of "$stage")
  export PKG_CONFIG_PATH="$lib/pkgconfig"
  "$pkg" --exists --print-errors adq32 || fail "pkg-config does not find adq32 in $PKG_CONFIG_PATH"
  rm -rf "$work" && mkdir -p "$work"
  # shellcheck disable=SC2046
  "$cc" -std=c11 -Wall -Werror $("$pkg" --cflags adq32) "$here/consumer/consumer.c" -o "$work/consumer" \
    $("$pkg" --libs adq32) -lm -Wl,-rpath,"$("$pkg" --variable=libdir adq32)"
  uses_staged_library "$work/consumer" "$stage"
  "$work/consumer"
  ;;
cmake)
  stage=$1 work=$2 cc=$3
  rm -rf "$work"
  cmake -S "$here/consumer" -B "$work" -DCMAKE_PREFIX_PATH="$stage" -DCMAKE_C_COMPILER="$cc" \
    -DCMAKE_C_FLAGS="-Wall -Werror" >/dev/null
  cmake --build "$work" >/dev/null
  uses_staged_library "$work/consumer" "$stage"
  "$work/consumer"
  ;;
python)
  # The installed package loads the library of its own prefix, with no
  # environment variable, under each interpreter there is.
  stage=$1
  prefix_py=$(find "$stage" -path '*/adq32/_prefix.py' -print -quit)
  [ -n "$prefix_py" ] || fail "no installed Python package below $stage"
  package=$(dirname "$(dirname "$prefix_py")")
  for python in /usr/bin/python3 "$(command -v python3 || true)"; do
    [ -x "$python" ] || continue
    loaded=$(cd / && env -u ADQ32_LIBRARY PYTHONPATH="$package" PYTHONDONTWRITEBYTECODE=1 "$python" -c \
      'import adq32; print(adq32.library_path())') || fail "$python cannot import the installed package"
    case $loaded in
    "$stage"/*) echo "$python: the package in $package loads $loaded" ;;
    *) fail "$python: the installed package loads '$loaded', not the library below $stage" ;;
    esac
    # list_ports() runs the z90ports of the same prefix.
    ports=$(cd / && env -u ADQ32_LIBRARY -u ADQ32_Z90PORTS PATH=/usr/bin:/bin PYTHONPATH="$package" \
      PYTHONDONTWRITEBYTECODE=1 "$python" -c 'import adq32; print(adq32.ports.z90ports_path())') ||
      fail "$python: the installed package finds no z90ports"
    [ "$ports" = "$stage/bin/z90ports" ] || fail "$python: list_ports() runs '$ports', not $stage/bin/z90ports"
  done
  ;;
python-dirs)
  # For /usr/local and /usr the package goes where Debian's interpreter looks
  # by itself; another prefix needs PYTHONPATH.
  dirs=$1
  [ -f "$dirs" ] || fail "$dirs is missing"
  if [ ! -x /usr/bin/python3 ]; then
    echo "SKIP: no /usr/bin/python3"
    exit 77
  fi
  searched=$(/usr/bin/python3 -c 'import sys; print("\n".join(sys.path))')
  while read -r prefix dir; do
    case $prefix in
    /usr | /usr/local)
      grep -qx "$prefix/$dir" <<<"$searched" || fail "$prefix/$dir is not searched by /usr/bin/python3"
      echo "$prefix/$dir is searched by /usr/bin/python3"
      ;;
    esac
  done <"$dirs"
  ;;
programs)
  stage=$1
  shift
  version=$(sed -n 's/^Version: //p' "$(find "$stage" -name adq32.pc -print -quit)")
  for program in "$@"; do
    flag=--version
    [ "$program" = z90sim ] && flag=--program-version
    out=$(cd / && env -i "$stage/bin/$program" "$flag" 2>&1) ||
      fail "$program $flag from $stage with no environment: $out"
    [ "$out" = "$program $version" ] || fail "$program $flag printed '$out', not '$program $version'"
    echo "$out"
  done
  ;;
service)
  stage=$1
  if ! command -v systemd-analyze >/dev/null; then
    echo "SKIP: systemd-analyze is not installed"
    exit 77
  fi
  unit="$stage/lib/systemd/system/z90log@.service"
  [ -f "$unit" ] || fail "z90log@.service is not installed in $stage"
  grep -qx "ExecStart=$stage/bin/z90log .*" "$unit" || fail "the unit does not start $stage/bin/z90log: $(grep ^ExecStart= "$unit")"
  work=$(mktemp -d)
  trap 'rm -rf "$work"' EXIT
  cp "$unit" "$work/"
  (cd "$work" && systemd-analyze verify --man=no ./z90log@1.service) || fail "systemd-analyze verify refuses the unit"
  score=$(cd "$work" && systemd-analyze security --offline=yes ./z90log@1.service 2>&1 |
    sed -n 's/.*Overall exposure level for z90log@1.service: \([0-9.]*\).*/\1/p')
  [ -n "$score" ] || fail "no exposure level from systemd-analyze security"
  awk -v s="$score" 'BEGIN { exit !(s < 3.0) }' || fail "exposure level $score, not below 3.0"
  echo "the unit in $stage passes systemd-analyze verify; exposure level $score"
  ;;
run)
  sim=$1 program=$2
  shift 2
  if [ -z "$sim" ] || [ ! -x "$sim" ]; then
    echo "SKIP: z90sim is not built"
    exit 77
  fi
  [ -x "$program" ] || fail "$program was not built (its build test failed)"
  if [ $# -eq 0 ]; then set -- --sign-on; fi
  LD_LIBRARY_PATH='' "$sim" -- "$program" "$@"
  ;;
debian)
  build=$1 work=$2
  shift 2
  if ! command -v dpkg-deb >/dev/null || ! command -v dpkg-shlibdeps >/dev/null; then
    echo "SKIP: dpkg-deb and dpkg-shlibdeps are needed"
    exit 77
  fi
  rm -rf "$work" && mkdir -p "$work"
  cpack --config "$build/CPackConfig.cmake" -G DEB -B "$work" >"$work/cpack.log" 2>&1 || {
    cat "$work/cpack.log" >&2
    fail "cpack -G DEB failed"
  }
  deb=$(ls "$work"/adq32_*.deb)
  [ "$(dpkg-deb -f "$deb" Package)" = adq32 ] || fail "package name"
  dpkg-deb -f "$deb" Depends | grep -q 'libc6' || fail "no dependencies from dpkg-shlibdeps"
  contents=$(dpkg-deb -c "$deb" | awk '{print $6}')
  for f in ./usr/lib/libadq32.so ./usr/lib/libadq32.so.1 ./usr/include/adq32.h ./usr/lib/pkgconfig/adq32.pc \
    ./usr/lib/cmake/adq32/adq32Config.cmake ./usr/share/man/man1/z90term.1.gz \
    ./usr/lib/python3/dist-packages/adq32/__init__.py ./usr/lib/python3/dist-packages/adq32/_prefix.py \
    ./usr/share/doc/adq32/copyright; do
    grep -qx "$f" <<<"$contents" || fail "$f is not in the package"
  done
  for program in "$@"; do
    grep -qx "./usr/bin/$program" <<<"$contents" || fail "$program is not in the package"
  done
  grep -qx 'prefix=/usr' <(dpkg-deb --fsys-tarfile "$deb" | tar -xO ./usr/lib/pkgconfig/adq32.pc) ||
    fail "the packaged adq32.pc does not point into /usr"
  control="$work/control"
  dpkg-deb -e "$deb" "$control"
  grep -q ldconfig "$control/postinst" || fail "postinst does not refresh the loader cache"
  grep -q ldconfig "$control/postrm" || fail "postrm does not refresh the loader cache"
  grep -q '^libadq32 1 ' "$control/shlibs" || fail "no shlibs entry for libadq32.so.1"
  dpkg-deb --fsys-tarfile "$deb" | tar -xO ./usr/share/doc/adq32/copyright | grep -q '^License: Expat$' ||
    fail "the package's copyright file names no licence"
  # z90log's unit as the package installs it, checked in a root of the
  # package's files and the system's own targets and /bin/kill.
  if command -v systemd-analyze >/dev/null && grep -qx ./usr/bin/z90log <<<"$contents"; then
    root="$work/root"
    rm -rf "$root" && mkdir -p "$root/bin"
    dpkg-deb -x "$deb" "$root"
    cp /bin/kill "$root/bin/kill" 2>/dev/null || cp /bin/true "$root/bin/kill"
    cp -a /usr/lib/systemd/system/*.target /usr/lib/systemd/system/*.slice "$root/usr/lib/systemd/system/"
    grep -qx 'ExecStart=/usr/bin/z90log .*' "$root/usr/lib/systemd/system/z90log@.service" ||
      fail "the packaged unit does not start /usr/bin/z90log"
    systemd-analyze verify --man=no --root="$root" z90log@1.service ||
      fail "systemd-analyze verify refuses the packaged unit"
  fi
  echo "built $deb"
  ;;
*)
  fail "unknown step $step"
  ;;
esac
