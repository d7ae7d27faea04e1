#!/usr/bin/env bash
# c_consumer.sh STEP BINARY_DIR SOURCE_DIR VERSION - what a C user does with tessark, one step each:
#   install          cmake --install into BINARY_DIR/package-test/prefix
#   pkg-config       compile and run tests/package/consumer against that prefix with pkg-config
#   find-package     the same with CMake's find_package(tessark)
#   add-subdirectory configure a project that takes the source tree in with add_subdirectory
set -euo pipefail
step=$1 bin=$2 src=$3 version=$4
work="$bin/package-test"
prefix="$work/prefix"
consumer="$src/tests/package/consumer"
fail() { echo "FAIL: $*" >&2; exit 1; }

case "$step" in
  install)
    rm -rf "$prefix"; mkdir -p "$work"
    cmake --install "$bin" --prefix "$prefix" >"$work-install.log" 2>&1 || { mkdir -p "$work"; cat "$work-install.log"; exit 1; }
    lib=$(find "$prefix" -name "libtessark.so.$version" -type f)
    [ -n "$lib" ] || fail "no libtessark.so.$version under $prefix"
    soname=$(readelf -d "$lib" | sed -nE 's/.*Library soname: \[(.*)\].*/\1/p')
    major=${version%%.*} rest=${version#*.}; minor=${rest%%.*}
    if [ "$major" = 0 ]; then want="libtessark.so.0.$minor"; else want="libtessark.so.$major"; fi
    [ "$soname" = "$want" ] || fail "SONAME $soname, expected $want"
    [ -L "$(dirname "$lib")/$want" ] && [ -L "$(dirname "$lib")/libtessark.so" ] || fail "missing symlinks beside $lib"
    if readelf -S "$lib" | grep -q '\.debug_info'; then fail "$lib is installed with its debug info"; fi
    # The exports are the C interface and the module entry, nothing else.
    others=$(nm -D --defined-only "$lib" | awk '{print $3}' | grep -vE '^(tessark_|napi_register_module_v1$)' | grep -v '^$' || true)
    [ -z "$others" ] || fail "unexpected exports: $others"
    for f in include/tessark.h; do [ -f "$prefix/$f" ] || fail "$f not installed"; done
    find "$prefix" -name tessark.pc | grep -q . || fail "no tessark.pc"
    find "$prefix" -name tessarkConfig.cmake | grep -q . || fail "no tessarkConfig.cmake"
    ;;
  pkg-config)
    pc_dir=$(dirname "$(find "$prefix" -name tessark.pc)")
    export PKG_CONFIG_PATH="$pc_dir"
    [ "$(pkg-config --modversion tessark)" = "$version" ] || fail "pkg-config --modversion: $(pkg-config --modversion tessark)"
    mkdir -p "$work/pkg-config"
    # shellcheck disable=SC2046
    cc -std=c11 -Wall -Werror -o "$work/pkg-config/consumer" "$consumer/consumer.c" $(pkg-config --cflags --libs tessark)
    needed=$(readelf -d "$work/pkg-config/consumer" | sed -nE 's/.*Shared library: \[(libtessark[^]]*)\].*/\1/p')
    [[ "$needed" == libtessark.so.* ]] || fail "the program needs '$needed', not the versioned library"
    LD_LIBRARY_PATH="$(pkg-config --variable=libdir tessark)" "$work/pkg-config/consumer"
    ;;
  find-package)
    rm -rf "$work/find-package"
    cmake -S "$consumer" -B "$work/find-package" -DCMAKE_PREFIX_PATH="$prefix" \
      -DTESSARK_EXPECTED_VERSION="$version" >"$work/find-package.log" 2>&1 || { cat "$work/find-package.log"; exit 1; }
    cmake --build "$work/find-package" >>"$work/find-package.log" 2>&1 || { cat "$work/find-package.log"; exit 1; }
    # The imported target carries the installed library's path as RUNPATH: no LD_LIBRARY_PATH needed.
    "$work/find-package/consumer"
    ;;
  add-subdirectory)
    rm -rf "$work/add-subdirectory"
    cmake -S "$consumer" -B "$work/add-subdirectory" -DTESSARK_SOURCE_DIR="$src" \
      >"$work/add-subdirectory.log" 2>&1 || { cat "$work/add-subdirectory.log"; exit 1; }
    # Only the library comes in: no tests, no examples.
    help=$(cmake --build "$work/add-subdirectory" --target help)
    targets=$(grep -E '^\.\.\. (unit_|test_support|c_demo)' <<<"$help" || true)
    [ -z "$targets" ] || fail "add_subdirectory brought in: $targets"
    grep -qE '^\.\.\. consumer$' <<<"$help" || fail "no consumer target: $help"
    ;;
  *) fail "unknown step $step" ;;
esac
echo "ok: $step"
