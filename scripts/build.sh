#!/usr/bin/env bash
# Configures and builds vum-dak; extra cmake options may follow. Each kind of
# build has a folder of its own, so a sanitizer build never takes the place
# of the plain one that scripts/test.sh and the demo use:
#   bash scripts/build.sh                      -> build/
#   bash scripts/build.sh -DVUMDAK_SANITIZE=ON -> build-asan/ (AddressSanitizer and UBSan)
#   bash scripts/build.sh -DVUMDAK_TSAN=ON     -> build-tsan/ (ThreadSanitizer)
# VUMDAK_BUILD_DIR names another folder. Prints the folder it built, last.
# --service builds only what the service runs (the module host and every
# module, the control-module stand-in among them), not the test programs: a
# later plain build or scripts/test.sh builds the rest in the same folder.
set -euo pipefail
cd "$(dirname "$0")/.."

service_only=no
args=()
for arg in "$@"; do
  if [ "$arg" = --service ]; then service_only=yes; else args+=("$arg"); fi
done
set -- ${args[@]+"${args[@]}"}

on() { [[ "${1^^}" =~ ^(ON|1|TRUE|YES|Y)$ ]]; }
asan=OFF tsan=OFF
for arg in "$@"; do
  case "$arg" in
    -DVUMDAK_SANITIZE=*|-DVUMDAK_SANITIZE:BOOL=*) on "${arg#*=}" && asan=ON || asan=OFF ;;
    -DVUMDAK_TSAN=*|-DVUMDAK_TSAN:BOOL=*) on "${arg#*=}" && tsan=ON || tsan=OFF ;;
  esac
done
if [ $asan = ON ] && [ $tsan = ON ]; then
  echo "build.sh: VUMDAK_SANITIZE and VUMDAK_TSAN cannot be combined" >&2
  exit 2
fi
default=build
[ $asan = ON ] && default=build-asan
[ $tsan = ON ] && default=build-tsan
dir=${VUMDAK_BUILD_DIR:-$default}

echo "build.sh: configuring $dir/ (sanitizers: address+UB $asan, thread $tsan)" >&2
# Both sanitizer options are given every time: a folder's cache keeps what it
# was configured with otherwise.
cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" -DVUMDAK_SANITIZE=$asan -DVUMDAK_TSAN=$tsan \
  > "$dir.cmake.out" 2>&1 || { cat "$dir.cmake.out" >&2; rm -f "$dir.cmake.out"; exit 1; }
rm -f "$dir.cmake.out"
if [ $service_only = yes ]; then
  # The module host and the modules, as the build folder names them.
  mapfile -t targets < <(cmake --build "$dir" --target help | sed -n 's/^\.\.\. \(vum-dak\|pelk\.vum\.dak\.[A-Za-z]*\)$/\1/p')
  [ ${#targets[@]} -gt 1 ] || { echo "build.sh: $dir/ lists no service targets" >&2; exit 1; }
  echo "build.sh: building the service (${#targets[@]} targets) in $dir/ with $(nproc) jobs" >&2
  cmake --build "$dir" -j"$(nproc)" --target "${targets[@]}" >&2
else
  echo "build.sh: building everything in $dir/ with $(nproc) jobs" >&2
  cmake --build "$dir" -j"$(nproc)" >&2
fi
echo "$dir"
