#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The pkg-config file as the install writes it, for a prefix the dynamic
# linker searches and for one it does not (staged with DESTDIR, so nothing
# outside a temporary directory is touched).
set -euo pipefail
source_dir=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "check_pkgconfig_prefixes: $*" >&2; exit 1; }

write_pc() { # prefix libdir
    DESTDIR=$work/stage cmake -DCMAKE_INSTALL_PREFIX="$1" -DBGRM_PC_TEMPLATE="$source_dir/cmake/tavrimel-bgrm.pc.in" \
        -DBGRM_PC_NAME=tavrimel-bgrm -DBGRM_PC_LIBDIR="$2" -DBGRM_PC_INCLUDEDIR=include -DBGRM_PC_VERSION=9.9.9 \
        -P "$source_dir/cmake/install_pkgconfig.cmake" >/dev/null
    cat "$work/stage$1/$2/pkgconfig/tavrimel-bgrm.pc"
}

# Each row: prefix, libdir, the prefix line, the Libs line.
while IFS='|' read -r prefix libdir prefix_line libs_line; do
    pc=$(write_pc "$prefix" "$libdir")
    grep -qxF "$prefix_line" <<<"$pc" || fail "$prefix: expected '$prefix_line' in: $pc"
    grep -qxF "$libs_line" <<<"$pc" || fail "$prefix: expected '$libs_line' in: $pc"
done <<'ROWS'
/usr|lib/x86_64-linux-gnu|prefix=/usr|Libs: -L${libdir} -ltavrimel-bgrm
/usr/local|lib|prefix=/usr/local|Libs: -L${libdir} -ltavrimel-bgrm
/opt/bgrm-test-prefix|lib|prefix=${pcfiledir}/../..|Libs: -L${libdir} -ltavrimel-bgrm -Wl,-rpath,${libdir}
/opt/bgrm-test-prefix|lib/x86_64-linux-gnu|prefix=${pcfiledir}/../../..|Libs: -L${libdir} -ltavrimel-bgrm -Wl,-rpath,${libdir}
ROWS
# Nothing is left beside the file.
[[ -z $(find "$work/stage" -name '.*.pc.new') ]] || fail "a temporary .pc file was left behind"

# A staged install never runs ldconfig, whatever its prefix.
out=$(DESTDIR=$work/stage cmake -DCMAKE_INSTALL_PREFIX=/usr -DBGRM_LIBDIR=lib -P "$source_dir/cmake/install_ldconfig.cmake" 2>&1)
[[ $out != *ldconfig* ]] || fail "a staged install ran ldconfig: $out"
echo "pkg-config prefixes ok"
