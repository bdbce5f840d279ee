#!/usr/bin/env bash
# install_test.sh BUILD_DIR SOURCE_DIR C_COMPILER [SANITIZERS]
# Installs BUILD_DIR into a DESTDIR staging tree and checks, with no
# LD_LIBRARY_PATH or other variable set, that the installed tools run from
# there, that the README's example and a CMake package / pkg-config imported
# target consumer build against it and run (the consumer also once
# installed), that the manual pages and the service are in place, and that
# uninstall removes every file again.
set -euo pipefail
build=$(readlink -f "$1")
src=$(readlink -f "$2")
cc=$3
san=${4:-}
work=$build/tests/install/work
rm -rf "$work"
mkdir -p "$work"
stage=$work/stage

fail() { echo "FAIL: $*" >&2; exit 1; }
cache() { sed -n "s/^$1:[A-Z]*=//p" "$build/CMakeCache.txt"; }
# Runs a program with nothing but PATH (and HOME for man) in its environment.
bare() { env -i PATH=/usr/bin:/bin HOME="$work" "$@"; }

prefix=$(cache CMAKE_INSTALL_PREFIX)
libdir=$(cache CMAKE_INSTALL_LIBDIR)
root=$stage$prefix
flags=()
[ -n "$san" ] && flags=("-fsanitize=$san")

# The build directory's install_manifest.txt and install_dirs.txt belong to
# a real install (its uninstall reads them): keep them.
for f in install_manifest.txt install_dirs.txt; do
  [ -f "$build/$f" ] && cp -p "$build/$f" "$work/saved-$f"
done
DESTDIR=$stage cmake --install "$build" >"$work/install.log"
for f in install_manifest.txt install_dirs.txt; do
  cp "$build/$f" "$work/$f"
  if [ -f "$work/saved-$f" ]; then cp -p "$work/saved-$f" "$build/$f"; else rm -f "$build/$f"; fi
done

# --- every project library a binary loads comes from the staging tree
check_resolved() {
  local bin=$1 out
  out=$(bare ldd "$bin") || fail "ldd $bin"
  if grep -E 'viradode|krotest|vnvpair|fmd_log' <<<"$out" | grep -v "=> $stage/" | grep .; then
    fail "$bin loads a project library from outside the staging tree"
  fi
  if grep -q "not found" <<<"$out"; then echo "$out" >&2; fail "$bin: library not found"; fi
}

# --- the tools
for t in errmon fmdlog; do
  check_resolved "$root/bin/$t"
  # Loads and runs (the loader's failure is status 127).
  rc=0
  bare "$root/bin/$t" --help >"$work/$t.help" 2>&1 || rc=$?
  if [ $rc -eq 127 ] || ! grep -qi usage "$work/$t.help"; then cat "$work/$t.help"; fail "$t --help"; fi
done
check_resolved "$root/$libdir/viradode.so.1"
check_resolved "$root/$libdir/fm/libfmd_log.so"
log=$work/fm.log
bare "$root/bin/fmdlog" append "$log" ereport.cpu.test detector=install >/dev/null ||
  fail "fmdlog append"
bare "$root/bin/fmdlog" list "$log" | grep -q "ereport.cpu.test" || fail "fmdlog list"
printf 'kern.err: EDAC MC0: 1 CE memory read error on DIMM_A1\n' >"$work/line"
bare "$root/bin/errmon" match --conf "$root/lib/conf/edac.conf" <"$work/line" |
  grep -q "EDAC MC0" || fail "errmon match with the installed edac.conf"
[ "$(readlink "$root/$libdir/libviradode.so.1")" = viradode.so.1 ] || fail "libviradode.so.1 link"

# --- the catalog is installed where the library looks for it
for bin in "$root/$libdir/viradode.so.1" "$root/bin/errmon"; do
  cat_path=$(grep -a -o '/[^[:cntrl:]]*/viradode\.msg' "$bin" | head -1)
  [ -n "$cat_path" ] && [ -f "$stage$cat_path" ] ||
    fail "$bin opens the catalog at '$cat_path', not installed there"
done

# --- pkg-config: plain paths of the prefix (a staged tree through the
# sysroot), and a run path only outside the loader's own directories.
export PKG_CONFIG_PATH=$root/$libdir/pkgconfig
export PKG_CONFIG_SYSROOT_DIR=$stage
pc=$(pkg-config --cflags --libs viradode) || fail "pkg-config viradode"
case " $pc " in
  *"/../"* | *"/./"* | *"//"*) fail "pkg-config gives paths that are not plain: $pc" ;;
esac
grep -qF -- "-I$root/include " <<<"$pc " || fail "pkg-config --cflags: $pc"
grep -qF -- "-L$root/$libdir " <<<"$pc " || fail "pkg-config --libs: $pc"
loader_dirs=" /lib /usr/lib /usr/local/lib "
multiarch=$(cache CMAKE_LIBRARY_ARCHITECTURE)
[ -n "$multiarch" ] && loader_dirs="$loader_dirs/lib/$multiarch /usr/lib/$multiarch /usr/local/lib/$multiarch "
if [[ $loader_dirs == *" $prefix/$libdir "* ]]; then in_loader=1; else in_loader=0; fi
# run_path BINARY: its RUNPATH (or RPATH), "" when it has none.
run_path() { readelf -d "$1" | sed -n 's/.*(\(RUNPATH\|RPATH\)).*\[\(.*\)\]/\2/p'; }
# expect_run_path BINARY DIR...: one of the DIRs is the run path, or none
# in a loader directory; the binary then runs as an installed one would,
# the library found where the loader finds it (here: the staged directory).
consumer_env=()
[ $in_loader = 1 ] && consumer_env=("LD_LIBRARY_PATH=$root/$libdir")
expect_run_path() {
  local rp
  rp=$(run_path "$1")
  if [ $in_loader = 1 ]; then
    [ -z "$rp" ] || fail "$1 has run path '$rp' although $prefix/$libdir is a loader directory"
    return 0
  fi
  local bin=$1 d
  shift
  for d in "$@"; do [ "$rp" = "$d" ] && return 0; done
  fail "$bin has run path '$rp', one of '$*' expected"
}

# --- the README's example, compiled as the README says
awk '/^```c$/{on=1; next} /^```$/{on=0} on' "$src/README.md" >"$work/example.c"
[ -s "$work/example.c" ] || fail "no C example in README.md"
# shellcheck disable=SC2086
"$cc" "${flags[@]}" "$work/example.c" $pc -o "$work/example" ||
  fail "README example does not build"
# (pkg-config implementations differ in whether the sysroot applies to the
# run path's variable.)
expect_run_path "$work/example" "$prefix/$libdir" "$root/$libdir"
# (Outside a loader directory the run path names the real install: the
# staged copy stands in for it.)
[ $in_loader = 1 ] || consumer_env=("LD_LIBRARY_PATH=$root/$libdir")
check_resolved_as_consumer() {
  local out
  out=$(env -i PATH=/usr/bin:/bin "${consumer_env[@]}" ldd "$1") || fail "ldd $1"
  if grep -E 'viradode|krotest|vnvpair' <<<"$out" | grep -v "=> $stage/" | grep .; then
    fail "$1 loads a project library from outside the staging tree"
  fi
}
check_resolved_as_consumer "$work/example"

# --- consumers: CMake package, and pkg-config's imported target
for mode in cmake pkgconfig; do
  b=$work/consumer-$mode
  opt=OFF
  [ $mode = pkgconfig ] && opt=ON
  cmake -S "$src/tests/install/consumer" -B "$b" -DCMAKE_C_COMPILER="$cc" \
        -DCMAKE_PREFIX_PATH="$root" -DUSE_PKGCONFIG=$opt -DCMAKE_INSTALL_PREFIX="$b/inst" \
        -DCMAKE_C_FLAGS="${flags[*]}" >"$b.log" 2>&1 || { cat "$b.log"; fail "$mode consumer: configure"; }
  cmake --build "$b" >>"$b.log" 2>&1 || { cat "$b.log"; fail "$mode consumer: build"; }
  cmake --install "$b" >>"$b.log" 2>&1 || { cat "$b.log"; fail "$mode consumer: install"; }
  # The installed program: the run path the package gives (CMake: the
  # staged library directory it was found in; pkg-config: the prefix's).
  expect_run_path "$b/inst/bin/app" "$root/$libdir" "$prefix/$libdir"
  for app in "$b/app" "$b/inst/bin/app"; do
    check_resolved_as_consumer "$app"
    out=$(env -i PATH=/usr/bin:/bin HOME="$work" "${consumer_env[@]}" "$app" 2>&1) ||
      { echo "$out"; fail "$mode consumer: $app"; }
    grep -q "^viradode 2 ok$" <<<"$out" || { echo "$out"; fail "$mode consumer: output"; }
  done
done

# --- manual pages
pages=0
for scd in "$src"/man/*.scd; do
  page=$(basename "$scd" .scd)                  # errmon.1
  bare man -M "$root/share/man" -w "${page##*.}" "${page%.*}" >/dev/null ||
    fail "man -w ${page%.*}: not found in $root/share/man"
  pages=$((pages + 1))
done
[ "$pages" -gt 0 ] || fail "no manual page sources"

# --- the service
unit=$root/lib/systemd/system/viradode-errmon.service
[ -f "$unit" ] || fail "no unit installed"
exec_start=$(sed -n 's/^ExecStart=\([^ ]*\).*/\1/p' "$unit")
[ -x "$stage$exec_start" ] || fail "unit runs $exec_start, not installed"
grep -q '^Restart=on-failure$' "$unit" || fail "unit does not restart on failure"
mkdir -p "$work/etc"
svc=$stage$exec_start
# Metrics into the node exporter's textfile directory where it exists
# (ERRMON_TEXTFILE_DIR stands in for the default here), none otherwise.
cmds=$(bare ERRMON_TEXTFILE_DIR="$work/no-textfile" "$svc" -n "$work/etc")
[ "$cmds" = "$root/bin/errmon --json --level-prefix --type all --conf-dir $work/etc --shipped-conf" ] ||
  { echo "$cmds"; fail "service command line"; }
mkdir -p "$work/textfile"
cmds=$(bare ERRMON_TEXTFILE_DIR="$work/textfile" "$svc" -n "$work/etc")
[ "$cmds" = "$root/bin/errmon --json --level-prefix --type all --conf-dir $work/etc --shipped-conf --metrics $work/textfile/viradode.prom" ] ||
  { echo "$cmds"; fail "service command line with the textfile directory"; }
grep -qx "ReadWritePaths=-$(cache VIRADODE_TEXTFILE_DIR)" "$unit" || fail "unit may not write the textfile directory"
# The documented default directory may be missing; any other is an error
# (status 2, one message, no command), as is an unknown option.
etc=$(cache VIRADODE_ETC_DIR)
want="$root/bin/errmon --json --level-prefix --type all --shipped-conf"
[ -d "$etc" ] && want="$root/bin/errmon --json --level-prefix --type all --conf-dir $etc --shipped-conf"
[ "$(bare ERRMON_TEXTFILE_DIR="$work/no-textfile" "$svc" -n "$etc")" = "$want" ] || fail "service with the default directory $etc"
# service_refuses STATUS-2-MESSAGE ARGS...
service_refuses() {
  local want_err=$1 rc=0
  shift
  timeout 20 env -i PATH=/usr/bin:/bin "$svc" "$@" >"$work/svc.out" 2>"$work/svc.err" || rc=$?
  [ $rc -eq 2 ] || fail "errmon-service $*: status $rc, 2 expected: $(cat "$work/svc.err")"
  grep -qxF -- "$want_err" "$work/svc.err" || fail "errmon-service $*: stderr $(cat "$work/svc.err")"
  [ -s "$work/svc.out" ] && fail "errmon-service $*: wrote $(cat "$work/svc.out")"
  return 0
}
service_refuses "errmon-service: $work/missing: no such directory" -n "$work/etc" "$work/missing"
service_refuses "errmon-service: $work/missing: no such directory" "$work/missing"
service_refuses "errmon-service: $unit: not a directory" -n "$unit"
service_refuses "errmon-service: unknown option '-x'" -x "$work/etc"
# --help prints the usage and exits, watching nothing.
for h in --help -h; do
  rc=0
  timeout 20 env -i PATH=/usr/bin:/bin "$svc" $h "$work/etc" >"$work/svc.out" 2>"$work/svc.err" || rc=$?
  [ $rc -eq 0 ] || fail "errmon-service $h: status $rc"
  head -1 "$work/svc.out" | grep -q "^usage: errmon-service " || fail "errmon-service $h: $(cat "$work/svc.out")"
  [ -s "$work/svc.err" ] && fail "errmon-service $h: stderr $(cat "$work/svc.err")"
done

# --- uninstall removes exactly what install put there, directories too
DESTDIR=$stage cmake -DMANIFEST="$work/install_manifest.txt" -DDIRS="$work/install_dirs.txt" \
  -P "$src/cmake/uninstall.cmake" >/dev/null
left=$(find "$root" -mindepth 1)
[ -z "$left" ] || { echo "$left"; fail "uninstall left files or directories behind"; }
echo "install into a staging tree: $(wc -l <"$work/install_manifest.txt") files, tools, example, consumers, $pages pages, service, uninstall: ok"
