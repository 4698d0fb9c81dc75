#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Shell functions that fetch one pinned third-party file with its package
# tool and verify it by SHA-256, for the scripts that source this file
# (bootstrap.sh, prepare_model.sh, fetch_photos.sh, fetch_quality_data.sh,
# differential_decode.sh). A file already in the download directory with the
# right SHA-256 is not fetched again; nothing fetched is installed or run.
#
#   pinned_deb DIR PACKAGE VERSION SHA256         an architecture-independent Debian package, apt-get download
#   pinned_wheel DIR NAME VERSION PYTHON SHA256   a Python wheel, pip download (PYTHON: the
#                                                 Python version the wheel declares, e.g. 3.9)
#   pinned_sdist DIR NAME VERSION ARCHIVE SHA256  a Python source distribution, pip download
#   pinned_npm DIR NAME VERSION TARBALL SHA256    an npm package tarball, npm pack
# Each prints the path of the verified file on standard output. For the files
# taken out of such a package (each given as PATH=SHA256):
#   pinned_files_present DIR ENTRY...             whether all are in DIR, verified
#   extract_from_deb DEB INTO DIR-IN-PACKAGE ENTRY...
#   copy_pinned_files FROM TO WHAT ENTRY...       verifies each, copies it into TO

if [[ ${BASH_SOURCE[0]} == "$0" ]]; then
    case ${1:-} in
        -h|--help) sed -n '2,19s/^# \{0,1\}//p' "$0"; exit 0 ;;
        *) echo "download_pinned.sh is sourced by other scripts (see --help)" >&2; exit 2 ;;
    esac
fi

sha256_of() { sha256sum "$1" | cut -d' ' -f1; }

# file sha256: whether the file exists with that SHA-256
file_matches() { [[ -f $1 && $(sha256_of "$1") == "$2" ]]; }

# file sha256 what: fails with a message when the file does not match
verify_pinned() {
    local got
    got=$(sha256_of "$1")
    if [[ $got != "$2" ]]; then
        echo "download_pinned: $3 has SHA-256 $got, expected $2" >&2
        return 1
    fi
}

# file sha256 tool fetch-command...: runs the fetch command unless the file is
# already there with that SHA-256, then checks what it left; prints the path.
# A file that fails the check is removed first: some tools keep a file they
# find in place. What the fetch command prints goes to standard error.
fetch_pinned() {
    local file=$1 sha=$2 tool=$3
    shift 3
    if ! file_matches "$file" "$sha"; then
        mkdir -p "$(dirname "$file")"
        rm -f "$file"
        "$@" >&2 || return 1
        [[ -f $file ]] || { echo "download_pinned: $tool left no $file" >&2; return 1; }
        verify_pinned "$file" "$sha" "$(basename "$file")" || return 1
    fi
    echo "$file"
}

# dir name version sha256 pip-options...: pip checks the hash itself before
# it keeps the file
pip_download_hashed() {
    local dir=$1 name=$2 version=$3 sha=$4
    shift 4
    local requirements status=0
    requirements=$(mktemp)
    echo "$name==$version --hash=sha256:$sha" >"$requirements"
    /usr/bin/python3 -m pip download -q --no-deps --require-hashes "$@" -d "$dir" -r "$requirements" >&2 ||
        status=$?
    rm -f "$requirements"
    return "$status"
}

apt_download() { # dir package version
    local get=(apt-get download -q -o APT::Sandbox::User=root "$2=$3")
    echo "download_pinned: downloading $2 $3 with apt-get" >&2
    if ! (cd "$1" && "${get[@]}") >&2; then
        echo "download_pinned: download failed; refreshing the package lists and trying once more" >&2
        apt-get update -qq >&2
        (cd "$1" && "${get[@]}") >&2
    fi
}

wheel_download() { # dir name version python sha256
    echo "download_pinned: downloading $2 $3 with pip" >&2
    pip_download_hashed "$1" "$2" "$3" "$5" --only-binary=:all: --python-version "$4" --no-cache-dir
}

# Reading a source distribution's metadata runs its build code: pip checks
# the archive's hash before that, and without build isolation it uses
# Debian's setuptools instead of build tools fetched for the occasion.
sdist_download() { # dir name version sha256
    echo "download_pinned: downloading $2 $3 (source distribution) with pip" >&2
    pip_download_hashed "$1" "$2" "$3" "$4" --no-binary :all: --no-build-isolation
}

npm_download() { # dir name version
    echo "download_pinned: downloading $2@$3 with npm pack" >&2
    (cd "$1" && npm pack --silent "$2@$3" >/dev/null)
}

pinned_deb() {
    local dir=$1 pkg=$2 version=$3 sha=$4
    fetch_pinned "$dir/${pkg}_${version}_all.deb" "$sha" apt-get apt_download "$dir" "$pkg" "$version"
}

pinned_wheel() {
    local dir=$1 name=$2 version=$3 python=$4 sha=$5
    fetch_pinned "$dir/${name//-/_}-$version-py3-none-any.whl" "$sha" pip \
        wheel_download "$dir" "$name" "$version" "$python" "$sha"
}

pinned_sdist() {
    local dir=$1 name=$2 version=$3 archive=$4 sha=$5
    fetch_pinned "$dir/$archive" "$sha" pip sdist_download "$dir" "$name" "$version" "$sha"
}

pinned_npm() {
    local dir=$1 name=$2 version=$3 tarball=$4 sha=$5
    fetch_pinned "$dir/$tarball" "$sha" "npm pack" npm_download "$dir" "$name" "$version"
}

pinned_files_present() { # dir path=sha256...
    local dir=$1 entry
    for entry in "${@:2}"; do
        file_matches "$dir/${entry%%=*}" "${entry#*=}" || return 1
    done
}

extract_from_deb() { # deb into dir-in-package path=sha256...
    local deb=$1 into=$2 dir=$3 entry members=()
    for entry in "${@:4}"; do members+=("./$dir/${entry%%=*}"); done
    dpkg-deb --fsys-tarfile "$deb" | tar -x -C "$into" "${members[@]}"
}

# Each copy is renamed into place, so an interrupted run leaves no half file
# that the next run's check could take for the real one.
copy_pinned_files() { # from to what path=sha256...
    local from=$1 to=$2 what=$3 entry path target
    for entry in "${@:4}"; do
        path=${entry%%=*}
        target=$to/$path
        verify_pinned "$from/$path" "${entry#*=}" "$path in $what" || return 1
        mkdir -p "$(dirname "$target")"
        cp "$from/$path" "$(dirname "$target")/.$(basename "$path").tmp"
        mv -f "$(dirname "$target")/.$(basename "$path").tmp" "$target"
    done
}
