#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Installs everything the build needs, idempotently:
#   - Debian 12 tools and libraries, with apt-get (as root; otherwise it names them and stops);
#   - ONNX Runtime 1.17.1 (shared library and C API header) and the stb headers into
#     the project's prefix .deps/, pinned to exact versions and verified by SHA-256;
#   - libmicrohttpd 1.0.1, built there from Debian's source package (pinned the same way);
#   - puppeteer-core for the web page test into .deps/page-test, pinned by its
#     package-lock.json (SHA-512 per package).
# Downloads are cached in ${XDG_CACHE_HOME:-~/.cache}/tavrimel-bgrm/downloads.
set -euo pipefail

usage() {
    cat <<'USAGE'
usage: scripts/bootstrap.sh [--no-apt]

Installs the build dependencies of tavrimel-bgrm.
  --no-apt   skip the Debian package check (the tools are known to be present)

Environment:
  ONNXRUNTIME_ROOT   an existing ONNX Runtime 1.17.x install (include/, lib/) to use as is
  STB_INCLUDE_DIR    a directory that already holds the three stb headers
  MICROHTTPD_ROOT    an existing libmicrohttpd 1.0.x install (include/, lib/) to use as is
  BGRM_DEPS_DIR      the prefix to install into (default: <repo>/.deps)
USAGE
}

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
DEPS=${BGRM_DEPS_DIR:-$ROOT/.deps}
CACHE=${XDG_CACHE_HOME:-$HOME/.cache}/tavrimel-bgrm/downloads
WITH_APT=1

for arg in "$@"; do
    case $arg in
        -h|--help) usage; exit 0 ;;
        --no-apt) WITH_APT=0 ;;
        *) echo "bootstrap: unknown option: $arg" >&2; usage >&2; exit 2 ;;
    esac
done

say() { echo "bootstrap: $*"; }

# ---- pinned third-party artefacts ---------------------------------------------
ORT_VERSION=1.17.1
ORT_SONAME=libonnxruntime.so.1.17.1
ORT_JAR=onnxruntime-$ORT_VERSION.jar
ORT_JAR_SHA256=a4e57e18a04b6c1b5b0e2885af1d8557873d4ca04bfcebf79743966c4c8eb20f
ORT_LIB_SHA256=a34d8c226994dd4af2b2250442fc236ebba97aefc7ec451c35a86216588d2f69
# The Maven runtime archive carries no C header; Debian's development package
# does. Its header is newer (1.21) but the API table only ever grows, and the
# library asks for table version 17.
ORT_HDR_DEB=libonnxruntime-dev_1.21.0+dfsg-1_amd64.deb
ORT_HDR_DEB_VERSION=1.21.0+dfsg-1
ORT_HDR_DEB_SHA256=14f7d959d5deacbcf1504830d4189f91fc67382b399ed9ae9d3aa9c4050ced08
STB_DEB=libstb-dev_0.0~git20241109.5c20573+ds-1_amd64.deb
STB_DEB_VERSION=0.0~git20241109.5c20573+ds-1
STB_DEB_SHA256=36fbe0c268c76daa655180ea3c9933afc41c6449ec5e53ef3d4907b516147650
# The server's HTTP layer. Debian 12's 0.9.75 answers a malformed Content-Length
# (and, when strict, a missing Host) with its head written twice, falls silent
# when a query's arguments fill a connection's memory, and takes a bare LF for
# a line's end and a NUL for a value's; 1.0 parses heads strictly and answers
# each fault once. Built from Debian trixie's source package, without HTTPS.
MHD_VERSION=1.0.1
MHD_SRC_VERSION=1.0.1-4
MHD_ORIG=libmicrohttpd_$MHD_VERSION.orig.tar.gz
MHD_ORIG_SHA256=a89e09fc9b4de34dde19f4fcb4faaa1ce10299b9908db1132bbfa1de47882b94
MHD_CONFIGURE=(--disable-static --disable-https --disable-doc --disable-examples --disable-tools
               --disable-curl --disable-nls --disable-dauth --disable-bauth --disable-httpupgrade)

APT_PACKAGES=(
    g++ cmake ninja-build pkg-config binutils unzip maven
    libgtest-dev python3 python3-onnx python3-numpy python3-pil python3-pip
    clang libclang-rt-14-dev valgrind
    zlib1g-dev libdeflate-dev
    libjpeg62-turbo-dev libwebp-dev libtiff-dev libheif-dev
    chromium python3-venv iproute2
    libeigen3-dev man-db groff-base dpkg-dev debootstrap time make
    libcurl4-openssl-dev libonnx-dev libprotobuf-dev nlohmann-json3-dev libssl-dev
)

# shellcheck source=download_pinned.sh
source "$ROOT/scripts/download_pinned.sh"

# ---- Debian packages ----------------------------------------------------------
install_apt_packages() {
    local missing=()
    for p in "${APT_PACKAGES[@]}"; do
        if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
            missing+=("$p")
        fi
    done
    command -v npm >/dev/null || missing+=(npm)
    if ((${#missing[@]} == 0)); then
        say "Debian packages present"
        return
    fi
    if [[ $(id -u) -ne 0 ]]; then
        echo "bootstrap: missing Debian packages: ${missing[*]}" >&2
        echo "bootstrap: run as root, or: sudo apt-get install -y ${missing[*]}" >&2
        exit 1
    fi
    say "installing Debian packages: ${missing[*]}"
    apt-get update -qq
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends -o DPkg::Lock::Timeout=600 "${missing[@]}"
}

# ---- packages of Debian's trixie suite, fetched without installing them -------
# apt runs with its own sources list (this machine's Debian sources with the suite
# set to trixie), state and cache, so the system's package state is not touched.
TRIXIE=$CACHE/apt-trixie
trixie_apt() {
    apt-get -q \
        -o Dir::Etc::sourcelist="$TRIXIE/trixie.sources" -o Dir::Etc::sourceparts=- \
        -o Dir::State="$TRIXIE/state" -o Dir::State::status=/dev/null \
        -o Dir::Cache="$TRIXIE/cache" -o APT::Sandbox::User=root "$@"
}

write_trixie_sources() {
    mkdir -p "$TRIXIE/state/lists/partial" "$TRIXIE/cache/archives/partial"
    local out=$TRIXIE/trixie.sources
    : >"$out"
    shopt -s nullglob
    for f in /etc/apt/sources.list.d/*.sources; do
        # deb822 stanzas of the main archive (not security, not third parties)
        awk 'BEGIN { RS = ""; ORS = "\n\n" }
             /URIs:/ && /Suites:[ \t]*[a-z]+( |\n|$)/ && !/security/ {
                 gsub(/Suites:[^\n]*/, "Suites: trixie"); print }' "$f" >>"$out"
    done
    for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
        [[ -f $f ]] || continue
        awk '$1 == "deb" && $0 !~ /security/ && $0 !~ /^#/ {
                 uri = ""; for (i = 2; i <= NF; i++) if ($i ~ /:\/\//) { uri = $i; break }
                 if (uri != "") print "Types: deb\nURIs: " uri "\nSuites: trixie\nComponents: main\nSigned-By: /usr/share/keyrings/debian-archive-keyring.gpg\n" }' "$f" >>"$out"
    done
    shopt -u nullglob
    if ! grep -q '^URIs:' "$out"; then
        echo "bootstrap: found no Debian archive in this machine's apt sources" >&2
        exit 1
    fi
}

trixie_download() { # package version
    say "downloading $1 $2 from Debian trixie"
    write_trixie_sources
    trixie_apt update -qq
    (cd "$CACHE" && trixie_apt download "$1=$2")
}

# The same for a source package; only its files are fetched, nothing is unpacked.
trixie_source_download() { # package version
    say "downloading the source of $1 $2 from Debian trixie"
    write_trixie_sources
    sed -i 's/^Types: deb$/Types: deb deb-src/' "$TRIXIE/trixie.sources"
    trixie_apt update -qq
    (cd "$CACHE" && trixie_apt source --download-only -qq "$1=$2")
}

fetch_trixie_deb() { # package version file sha256
    fetch_pinned "$CACHE/$3" "$4" apt-get trixie_download "$1" "$2" >/dev/null
}

# ---- ONNX Runtime ---------------------------------------------------------------
ort_is_117() { # dir
    compgen -G "$1/lib/libonnxruntime.so.1.17.*" >/dev/null && [[ -f $1/include/onnxruntime_c_api.h ]]
}

maven_download() {
    say "downloading com.microsoft.onnxruntime:onnxruntime:$ORT_VERSION with Maven"
    mvn -q -B -U dependency:copy \
        -Dartifact=com.microsoft.onnxruntime:onnxruntime:$ORT_VERSION \
        -DoutputDirectory="$CACHE"
}

# The licences of what ONNX Runtime bundles, from the same archive as the
# library, for the packages' copyright. Added beside an install of an earlier
# set-up without touching the library.
install_onnxruntime_notices() { # prefix
    local notices=$1/ThirdPartyNotices.txt
    [[ -f $notices ]] && return
    fetch_pinned "$CACHE/$ORT_JAR" "$ORT_JAR_SHA256" Maven maven_download >/dev/null
    unzip -q -p "$CACHE/$ORT_JAR" ThirdPartyNotices.txt >"$notices.part"
    mv "$notices.part" "$notices"
    say "added ONNX Runtime's ThirdPartyNotices.txt to $1"
}

install_onnxruntime() {
    local prefix=$DEPS/onnxruntime
    if [[ -n ${ONNXRUNTIME_ROOT:-} ]]; then
        ort_is_117 "$ONNXRUNTIME_ROOT" || { echo "bootstrap: ONNXRUNTIME_ROOT=$ONNXRUNTIME_ROOT holds no ONNX Runtime 1.17.x" >&2; exit 1; }
        say "using ONNX Runtime at $ONNXRUNTIME_ROOT"
        return
    fi
    if ort_is_117 /opt/onnxruntime; then
        say "using ONNX Runtime at /opt/onnxruntime"
        return
    fi
    local stamp=$prefix/.stamp want="$ORT_LIB_SHA256 $ORT_HDR_DEB_SHA256"
    if [[ -f $stamp && $(cat "$stamp") == "$want" ]]; then
        say "ONNX Runtime $ORT_VERSION present in $prefix"
        install_onnxruntime_notices "$prefix"
        return
    fi
    mkdir -p "$CACHE"
    fetch_pinned "$CACHE/$ORT_JAR" "$ORT_JAR_SHA256" Maven maven_download >/dev/null
    fetch_trixie_deb libonnxruntime-dev "$ORT_HDR_DEB_VERSION" "$ORT_HDR_DEB" "$ORT_HDR_DEB_SHA256"

    local tmp
    tmp=$(mktemp -d)
    trap 'rm -rf "$tmp"' RETURN
    unzip -q -o "$CACHE/$ORT_JAR" 'ai/onnxruntime/native/linux-x64/libonnxruntime.so' -d "$tmp/jar"
    local so=$tmp/jar/ai/onnxruntime/native/linux-x64/libonnxruntime.so
    verify_pinned "$so" "$ORT_LIB_SHA256" "libonnxruntime.so of $ORT_JAR"
    local soname
    soname=$(readelf -d "$so" | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p')
    [[ $soname == "$ORT_SONAME" ]] || { echo "bootstrap: unexpected runtime SONAME '$soname'" >&2; exit 1; }
    dpkg-deb -x "$CACHE/$ORT_HDR_DEB" "$tmp/hdr"

    rm -rf "$prefix"
    mkdir -p "$prefix/lib" "$prefix/include"
    install -m 0755 "$so" "$prefix/lib/$ORT_SONAME"
    ln -sf "$ORT_SONAME" "$prefix/lib/libonnxruntime.so"
    install -m 0644 "$tmp/hdr/usr/include/onnxruntime/onnxruntime_c_api.h" "$prefix/include/"
    install_onnxruntime_notices "$prefix"
    echo "$want" >"$stamp"
    say "installed ONNX Runtime $ORT_VERSION ($ORT_SONAME) into $prefix"
}

# ---- stb -----------------------------------------------------------------------
# The three headers come from Debian's libstb-dev; the project's own patches in
# patches/stb/ are applied on top, and the build refuses headers that do not
# carry them (see the stamp below).
install_stb() {
    if [[ -n ${STB_INCLUDE_DIR:-} ]]; then
        say "using stb headers at $STB_INCLUDE_DIR (the project's patches are not applied there)"
        return
    fi
    local prefix=$DEPS/stb patches=() want
    shopt -s nullglob
    patches=("$ROOT"/patches/stb/*.patch)
    shopt -u nullglob
    want="$STB_DEB_SHA256 $(cat /dev/null "${patches[@]}" | sha256sum | cut -d' ' -f1)"
    if [[ -f $prefix/.stamp && $(cat "$prefix/.stamp") == "$want" ]]; then
        say "stb headers present in $prefix"
        return
    fi
    mkdir -p "$CACHE"
    fetch_trixie_deb libstb-dev "$STB_DEB_VERSION" "$STB_DEB" "$STB_DEB_SHA256"
    local tmp
    tmp=$(mktemp -d)
    trap 'rm -rf "$tmp"' RETURN
    dpkg-deb -x "$CACHE/$STB_DEB" "$tmp/deb"
    mkdir -p "$tmp/include"
    for h in stb_image.h stb_image_resize2.h stb_image_write.h; do
        cp "$tmp/deb/usr/include/stb/$h" "$tmp/include/"
    done
    for p in "${patches[@]}"; do
        if ! patch -s -p1 -d "$tmp/include" --no-backup-if-mismatch <"$p"; then
            echo "bootstrap: patch $(basename "$p") no longer applies to the stb headers" >&2
            exit 1
        fi
        say "applied $(basename "$p")"
    done
    rm -rf "$prefix"
    mkdir -p "$prefix"
    cp -r "$tmp/include" "$prefix/include"
    echo "$want" >"$prefix/.stamp"
    say "installed stb headers (stb_image 2.30, stb_image_resize2 2.12, stb_image_write 1.16) into $prefix"
}

# ---- libmicrohttpd ----------------------------------------------------------------
mhd_is_10() { # dir
    compgen -G "$1/lib/libmicrohttpd.so.12.*" >/dev/null && grep -qs 'define MHD_VERSION 0x0100' "$1/include/microhttpd.h"
}

install_microhttpd() {
    if [[ -n ${MICROHTTPD_ROOT:-} ]]; then
        mhd_is_10 "$MICROHTTPD_ROOT" || { echo "bootstrap: MICROHTTPD_ROOT=$MICROHTTPD_ROOT holds no libmicrohttpd 1.0.x" >&2; exit 1; }
        say "using libmicrohttpd at $MICROHTTPD_ROOT"
        return
    fi
    local prefix=$DEPS/libmicrohttpd want
    want="$MHD_ORIG_SHA256 ${MHD_CONFIGURE[*]} $(dpkg-buildflags --get CFLAGS) $(dpkg-buildflags --get LDFLAGS)"
    if [[ -f $prefix/.stamp && $(cat "$prefix/.stamp") == "$want" ]]; then
        say "libmicrohttpd $MHD_VERSION present in $prefix"
        return
    fi
    mkdir -p "$CACHE"
    fetch_pinned "$CACHE/$MHD_ORIG" "$MHD_ORIG_SHA256" apt-get \
        trixie_source_download libmicrohttpd "$MHD_SRC_VERSION" >/dev/null
    local tmp
    tmp=$(mktemp -d)
    trap 'rm -rf "$tmp"' RETURN
    tar -xzf "$CACHE/$MHD_ORIG" -C "$tmp"
    say "building libmicrohttpd $MHD_VERSION"
    rm -rf "$prefix"
    (cd "$tmp/libmicrohttpd-$MHD_VERSION" &&
        CFLAGS=$(dpkg-buildflags --get CFLAGS) LDFLAGS=$(dpkg-buildflags --get LDFLAGS) \
            ./configure -q --prefix="$prefix" "${MHD_CONFIGURE[@]}" >"$tmp/configure.log" 2>&1 &&
        make -s -j"$(nproc)" -C src/microhttpd >"$tmp/make.log" 2>&1 &&
        make -s -C src/microhttpd install >/dev/null &&
        make -s -C src/include install >/dev/null &&
        make -s install-pkgconfigDATA >/dev/null) ||
        { cat "$tmp/configure.log" "$tmp/make.log" >&2 2>/dev/null; echo "bootstrap: libmicrohttpd did not build" >&2; exit 1; }
    rm -f "$prefix"/lib/*.la
    strip --strip-unneeded "$prefix"/lib/libmicrohttpd.so.12.*  # as a package ships it
    echo "$want" >"$prefix/.stamp"
    say "installed libmicrohttpd $MHD_VERSION into $prefix"
}

# ---- the web page test's driver: puppeteer-core from npm ------------------------
# Pinned with every dependency in tests/page/package-lock.json, whose SHA-512
# integrity npm ci checks for each package. No browser is fetched: the test
# drives Debian's chromium.
PAGE_TEST_DRIVER="puppeteer-core 24.43.1"
install_page_test_driver() {
    local prefix=$DEPS/page-test want
    want=$(cat "$ROOT/tests/page/package.json" "$ROOT/tests/page/package-lock.json" | sha256sum | cut -d' ' -f1)
    if [[ -f $prefix/.stamp && $(cat "$prefix/.stamp") == "$want" ]]; then
        say "$PAGE_TEST_DRIVER present"
        return
    fi
    rm -rf "$prefix"
    mkdir -p "$prefix"
    cp "$ROOT/tests/page/package.json" "$ROOT/tests/page/package-lock.json" "$prefix/"
    (cd "$prefix" && PUPPETEER_SKIP_DOWNLOAD=1 npm ci --ignore-scripts --no-audit --no-fund \
        --cache "$CACHE/npm" >/dev/null)
    echo "$want" >"$prefix/.stamp"
    say "installed $PAGE_TEST_DRIVER into $prefix"
}

((WITH_APT)) && install_apt_packages
install_onnxruntime
install_stb
install_microhttpd
install_page_test_driver
say "done"
