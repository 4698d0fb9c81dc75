#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The clean-system test of the packages in dist/ (scripts/package.sh makes
# them): a minimal Debian 12 root made with debootstrap from the Debian mirror
# this machine's apt uses, and in it, as a new user would:
#   1. apt install ./tavrimel-bgrm_*.deb; bgrm without a model must say in one
#      line the ways to get one; with no Python or npm in the root, bgrm -m of a
#      text model on the model hub fetches it with a progress bar (on a
#      pseudo-terminal) and refuses it with the reason; a models folder works
#      with the network off (a network namespace of its own); BGRM_MODEL's
#      mistakes are reported;
#   2. the default model: apt install ./tavrimel-bgrm-model-isnet_*.deb;
#   3. bgrm removes the background of a photo, and `bgrm models adapt`
#      checks the installed model by a recipe (the ONNX libraries the package
#      depends on, and the self-check on the runtime it carries);
#   4. the C example of docs/c.md, built as the page says, on the same photo;
#   5. the wheel in a fresh virtual environment (pip show must state its
#      licence), and the Python example of docs/python.md on the same photo;
#      then from Python with the wheel's own library, as in 1: the hub's text
#      model fetched with a bar and refused, the models folder offline, the
#      BGRM_MODEL mistakes.
# The three cut-outs must be the same bytes. Fails on any step; the root and
# its mounts are removed on every path. Opt-in (it downloads a system), not
# part of scripts/test.sh. Needs root.
set -euo pipefail

usage() {
    cat <<'USAGE'
usage: scripts/test_packages.sh [--keep] [DIST_DIR]

Tests the Debian packages and the wheel in DIST_DIR (default: dist/) on a
fresh minimal Debian 12 root. Needs root; installs debootstrap if missing.
Downloads are cached in ${XDG_CACHE_HOME:-~/.cache}/tavrimel-bgrm/debootstrap
(the base system) and .../apt-archives (the packages installed in the root).
  --keep   leave the root in place (its path is printed) instead of removing it
USAGE
}

KEEP=0
DIST=
for arg in "$@"; do
    case $arg in
        -h|--help) usage; exit 0 ;;
        --keep) KEEP=1 ;;
        -*) echo "test_packages: unknown option: $arg" >&2; usage >&2; exit 2 ;;
        *) [[ -z $DIST ]] || { usage >&2; exit 2; }; DIST=$arg ;;
    esac
done

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
DIST=$(cd "${DIST:-$ROOT/dist}" && pwd)
CACHE=${XDG_CACHE_HOME:-$HOME/.cache}/tavrimel-bgrm
SUITE=bookworm
started=$SECONDS
say() { echo "test_packages: [$((SECONDS - started)) s] $*"; }
die() { echo "test_packages: FAILED: $*" >&2; exit 1; }

((EUID == 0)) || die "needs root (debootstrap, chroot, mount)"
shopt -s nullglob
debs=("$DIST"/tavrimel-bgrm_*_amd64.deb)
model_debs=("$DIST"/tavrimel-bgrm-model-isnet_*_all.deb)
wheels=("$DIST"/tavrimel_bgrm-*-manylinux*_x86_64.whl)
shopt -u nullglob
((${#debs[@]} == 1 && ${#model_debs[@]} == 1 && ${#wheels[@]} == 1)) ||
    die "$DIST must hold one each of tavrimel-bgrm_*_amd64.deb, tavrimel-bgrm-model-isnet_*_all.deb and a manylinux wheel: run scripts/package.sh"

if ! command -v debootstrap >/dev/null; then
    say "installing debootstrap"
    apt-get update -qq
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends debootstrap >/dev/null
fi

# The first Debian archive of this machine's apt sources that serves the
# suite itself (not its security or updates suites, not third parties).
debian_mirror() {
    local f
    shopt -s nullglob
    for f in /etc/apt/sources.list.d/*.sources; do
        awk -v suite="$SUITE" 'BEGIN { RS = ""; FS = "\n" }
            { uris = ""; ok = 0
              for (i = 1; i <= NF; i++) {
                  if ($i ~ /^URIs:/) { uris = $i; sub(/^URIs:[ \t]*/, "", uris) }
                  if ($i ~ /^Suites:/) { n = split($i, s, /[ \t]+/); for (j = 2; j <= n; j++) if (s[j] == suite) ok = 1 }
              }
              if (ok && uris != "") { split(uris, u, /[ \t]+/); print u[1] } }' "$f"
    done
    for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
        [[ -f $f ]] || continue
        awk -v suite="$SUITE" '$1 == "deb" {
                for (i = 2; i < NF; i++) if ($i ~ /:\/\//) { if ($(i + 1) == suite) print $i; break } }' "$f"
    done
    shopt -u nullglob
}
MIRROR=$(debian_mirror | head -n 1)
[[ -n $MIRROR ]] || die "found no Debian archive for $SUITE in this machine's apt sources"

# ---- the root, its mounts, and their removal on every path ----------------------
TARGET=$(mktemp -d /var/tmp/bgrm-clean-root.XXXXXX)
MOUNTS=()
cleanup() {
    local status=$? i
    for ((i = ${#MOUNTS[@]} - 1; i >= 0; i--)); do
        umount "${MOUNTS[i]}" 2>/dev/null || umount -l "${MOUNTS[i]}" || true
    done
    if ((KEEP)); then
        echo "test_packages: the root is kept in $TARGET"
    elif findmnt -rn -o TARGET | grep -q "^$TARGET"; then
        echo "test_packages: something is still mounted under $TARGET; it is left in place" >&2
    else
        rm -rf --one-file-system "$TARGET"
    fi
    exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

mount_in_root() { # type-or-bind source dir
    mkdir -p "$TARGET/$3"
    if [[ $1 == bind ]]; then
        mount --bind "$2" "$TARGET/$3"
    else
        mount -t "$1" "$2" "$TARGET/$3"
    fi
    MOUNTS+=("$TARGET/$3")
}

in_root() { # command... (a login-like environment, no host variables)
    chroot "$TARGET" /usr/bin/env -i HOME=/root PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
        LANG=C.UTF-8 DEBIAN_FRONTEND=noninteractive "$@"
}

# The model hub as this machine reaches it: its HF_HUB_* and HF_ENDPOINT
# variables, and its certificate bundle when it names one (copied into the
# root, as apt's Acquire settings are); no token is passed.
HUB_ENV=()
while IFS='=' read -r name value; do
    [[ $name == HF_HUB_* || $name == HF_ENDPOINT ]] && HUB_ENV+=("$name=$value")
done < <(env)
in_root_hub() { # command... (in_root, with the hub's variables)
    in_root "${HUB_ENV[@]}" "$@"
}

say "making a minimal Debian 12 root in $TARGET from $MIRROR"
mkdir -p "$CACHE/debootstrap" "$CACHE/apt-archives/partial"
debootstrap --variant=minbase --cache-dir="$CACHE/debootstrap" "$SUITE" "$TARGET" "$MIRROR" \
    >"$TARGET.debootstrap.log" 2>&1 || { tail -n 20 "$TARGET.debootstrap.log" >&2; rm -f "$TARGET.debootstrap.log"; die "debootstrap"; }
rm -f "$TARGET.debootstrap.log"
echo "deb $MIRROR $SUITE main" >"$TARGET/etc/apt/sources.list"
# apt in the root fetches as this machine's apt does (its Acquire settings).
for conf in /etc/apt/apt.conf.d/*; do
    grep -q '^[[:space:]]*Acquire' "$conf" 2>/dev/null && cp "$conf" "$TARGET/etc/apt/apt.conf.d/"
done
cp /etc/resolv.conf "$TARGET/etc/resolv.conf" 2>/dev/null || true
HOST_CA=${CURL_CA_BUNDLE:-${SSL_CERT_FILE:-}}
if [[ -n $HOST_CA && -f $HOST_CA ]]; then
    cp "$HOST_CA" "$TARGET/etc/host-ca-bundle.crt"
    HUB_ENV+=(CURL_CA_BUNDLE=/etc/host-ca-bundle.crt)
fi
mount_in_root proc proc proc
mount_in_root sysfs sysfs sys
mount_in_root bind "$CACHE/apt-archives" var/cache/apt/archives
# Pseudo-terminals of the root's own, for the progress bar's checks (script).
mkdir -p "$TARGET/dev/pts"
mount -t devpts -o newinstance,ptmxmode=0666,mode=620 devpts "$TARGET/dev/pts"
MOUNTS+=("$TARGET/dev/pts")
rm -f "$TARGET/dev/ptmx"
ln -s pts/ptmx "$TARGET/dev/ptmx"

apt_in_root() { # apt-get arguments...
    in_root apt-get -q -y -o APT::Keep-Downloaded-Packages=true -o Dpkg::Use-Pty=0 "$@" >"$TARGET/tmp/apt.log" 2>&1 ||
        { tail -n 30 "$TARGET/tmp/apt.log" >&2; die "apt-get $*"; }
}

WORK=/root/try
mkdir -p "$TARGET$WORK" "$TARGET/tmp/packages"
cp "${debs[0]}" "${model_debs[0]}" "${wheels[0]}" "$TARGET/tmp/packages/"
PHOTOS=$(bash "$ROOT/scripts/fetch_photos.sh" | tail -n 1)
cp "$PHOTOS/messi5.jpg" "$TARGET$WORK/in.jpg"
DEB=/tmp/packages/$(basename "${debs[0]}")
MODEL_DEB=/tmp/packages/$(basename "${model_debs[0]}")
WHEEL=/tmp/packages/$(basename "${wheels[0]}")

png_fields() { # file: width, height, bit depth and colour type from the PNG header
    od -An -tu1 -j16 -N10 "$1" | tr -s ' ' | sed 's/^ //'
}
check_cutout() { # file in the root, what made it
    [[ -f $TARGET$1 ]] || die "$2 wrote no $1"
    local fields
    read -r -a fields <<<"$(png_fields "$TARGET$1")"
    [[ ${fields[8]} == 8 && ${fields[9]} == 6 ]] || die "$2: $1 is not an 8-bit RGBA PNG"
    say "$2 wrote $1 ($(stat -c %s "$TARGET$1") bytes, an RGBA PNG)"
}

# ---- 1. the package --------------------------------------------------------------
say "apt-get update in the root"
apt_in_root update
say "apt install ./$(basename "$DEB")"
apt_in_root install --no-install-recommends "$DEB"
[[ -f $TARGET/usr/share/man/man1/bgrm.1.gz ]] || die "no manual page installed"
[[ -f $TARGET/usr/share/doc/tavrimel-bgrm/docs/cli.md ]] || die "the docs the manual page names are not installed"
grep -qx 'License: MIT' "$TARGET/usr/share/doc/tavrimel-bgrm/copyright" || die "the copyright states no MIT licence"
grep -q 'libtavrimel-bgrm.so ' <<<"$(in_root ldconfig -p)" || die "the dynamic linker's cache does not know the library"
in_root bgrm --version | sed 's/^/test_packages:   /'

status=0
in_root sh -c "cd $WORK && bgrm in.jpg" >/dev/null 2>"$TARGET/tmp/no-model.err" || status=$?
expected="bgrm: the default model isnet is not installed: install the package tavrimel-bgrm-model-isnet, "
expected+="prepare it with /usr/share/tavrimel-bgrm/prepare_model.sh isnet, use a model from the model hub by name "
expected+="(birefnet-lite, or any that bgrm models list shows), or put isnet.onnx in a models folder (--models DIR)"
((status == 3)) || die "bgrm without a model exited with $status, not 3"
[[ $(cat "$TARGET/tmp/no-model.err") == "$expected" ]] ||
    die "bgrm without a model said: $(cat "$TARGET/tmp/no-model.err")"
say "bgrm without a model says: $expected"

# ---- 1b. models by reference, with the .deb alone -------------------------------------
! in_root sh -c 'command -v python3 || command -v npm' >/dev/null || die "the root has Python or npm already"
TEXT_MODEL=hf:Xenova/all-MiniLM-L6-v2/onnx/model_quantized.onnx
REFUSAL="cannot adapt $TEXT_MODEL: its first input 'input_ids' is int64 [batch_size, sequence_length], not a float image N x 3 x H x W: it is not an image model"
check_hub_fetch() { # what ran it, its captured terminal output in the root
    local said=$TARGET$2
    grep -q $'\r' "$said" && grep -q '100% \[####################\]' "$said" ||
        die "$1 drew no progress bar for the download: $(tr '\r' '\n' <"$said" | tail -n 5)"
    grep -qF "$REFUSAL" "$said" || die "$1 did not refuse the text model with its reason: $(tr '\r' '\n' <"$said" | tail -n 3)"
    say "$1 fetched $TEXT_MODEL with a progress bar and refused it: ...${REFUSAL#*: }"
}
say "bgrm -m $TEXT_MODEL in.jpg, on a pseudo-terminal (script -qec), into an empty cache"
status=0
in_root_hub script -qec "cd $WORK && bgrm -m $TEXT_MODEL in.jpg" /dev/null >"$TARGET/tmp/hub.out" 2>&1 || status=$?
((status == 3)) || die "bgrm -m $TEXT_MODEL exited with $status, not 3: $(tr '\r' '\n' <"$TARGET/tmp/hub.out" | tail -n 3)"
check_hub_fetch bgrm /tmp/hub.out
[[ -L $TARGET/root/.cache/huggingface/hub/models--Xenova--all-MiniLM-L6-v2/snapshots/$(cat "$TARGET/root/.cache/huggingface/hub/models--Xenova--all-MiniLM-L6-v2/refs/main")/onnx/model_quantized.onnx ]] ||
    die "the text model is not in the hub's standard layout"

# A folder of models, with the network off: u2netp as the set-up prepared it.
mkdir -p "$TARGET/root/models"
cp "$(dirname "$(bash "$ROOT/scripts/prepare_model.sh" --print-path)")/u2netp.onnx" "$TARGET/root/models/u2netp.onnx"
say "unshare -n bgrm --models /root/models -m u2netp -o folder.png in.jpg (no network)"
in_root unshare -n sh -c "cd $WORK && bgrm -q --models /root/models -m u2netp -o folder.png in.jpg" ||
    die "bgrm with a models folder failed without a network"
check_cutout "$WORK/folder.png" "bgrm with a models folder, offline"

expect_refusal() { # what, expected line, command in the root...
    local what=$1 line=$2 status=0
    shift 2
    "$@" >/dev/null 2>"$TARGET/tmp/refusal.err" || status=$?
    ((status != 0)) || die "$what was accepted"
    grep -qxF "$line" "$TARGET/tmp/refusal.err" || die "$what said: $(cat "$TARGET/tmp/refusal.err")"
    say "$what: $line"
}
expect_refusal "BGRM_MODEL with a typo" "bgrm: BGRM_MODEL=/root/models/u2netp.onx names no file (unset it for the default model)" \
    in_root BGRM_MODEL=/root/models/u2netp.onx sh -c "cd $WORK && bgrm in.jpg"
expect_refusal "BGRM_MODEL naming a folder" \
    "bgrm: BGRM_MODEL=/root/models names a folder, not a model file: name an .onnx file in it, or set BGRM_MODELS=/root/models to find models by name there" \
    in_root BGRM_MODEL=/root/models sh -c "cd $WORK && bgrm in.jpg"
expect_refusal "-m of a folder" \
    "bgrm: /root/models is a folder, not a model file: name an .onnx file in it, or search it for models by name with --models /root/models" \
    in_root sh -c "cd $WORK && bgrm -m /root/models in.jpg"

# ---- 2. the default model -----------------------------------------------------------
say "apt install ./$(basename "$MODEL_DEB")"
apt_in_root install --no-install-recommends "$MODEL_DEB"
in_root bgrm --list-models | grep -E '^ *isnet ' | sed 's/^/test_packages:   /' || true

# ---- 3. bgrm --------------------------------------------------------------------
say "bgrm -o bgrm.png in.jpg"
in_root sh -c "cd $WORK && bgrm -q -o bgrm.png in.jpg" || die "bgrm failed on the photo"
check_cutout "$WORK/bgrm.png" bgrm
echo '{"name": "installed-isnet", "side": 320, "normalisation": "imagenet"}' >"$TARGET$WORK/recipe.json"
say "bgrm models adapt /usr/share/tavrimel-bgrm/models/isnet.onnx isnet-copy.onnx --recipe recipe.json"
in_root sh -c "cd $WORK && bgrm models adapt /usr/share/tavrimel-bgrm/models/isnet.onnx isnet-copy.onnx --recipe recipe.json" ||
    die "bgrm models adapt refused the installed model"
cmp -s "$TARGET/usr/share/tavrimel-bgrm/models/isnet.onnx" "$TARGET$WORK/isnet-copy.onnx" ||
    die "bgrm models adapt changed a model that meets the contract"

# ---- 4. the C example of docs/c.md ----------------------------------------------------
# The first C block and the first cc command of the page's section.
doc_section() { # page heading
    awk -v h="$2" '$0 == h { on = 1; next } on && /^## / { exit } on { print }' "$ROOT/$1"
}
doc_block() { # page heading language
    doc_section "$1" "$2" | awk -v lang="$3" '!on && $0 == "```" lang { on = 1; next } on && $0 == "```" { exit } on { print }'
}
doc_block docs/c.md "## The core library" c >"$TARGET$WORK/host.c"
[[ -s $TARGET$WORK/host.c ]] || die "no C example in docs/c.md"
CC_LINE=$(doc_block docs/c.md "## The core library" sh | grep -m 1 '^cc ')
[[ -n $CC_LINE ]] || die "no cc command in docs/c.md"
say "apt install gcc libc6-dev pkgconf (to build the C example)"
apt_in_root install --no-install-recommends gcc libc6-dev pkgconf
say "$CC_LINE"
in_root sh -c "cd $WORK && $CC_LINE" || die "the C example of docs/c.md does not build"
say "./host /usr/share/tavrimel-bgrm/models/isnet.onnx in.jpg host.png"
in_root sh -c "cd $WORK && ./host /usr/share/tavrimel-bgrm/models/isnet.onnx in.jpg host.png 2>/dev/null" ||
    die "the C example of docs/c.md failed"
check_cutout "$WORK/host.png" "the C example"

# ---- 5. the wheel and the Python example of docs/python.md ------------------------------------
say "apt install python3-venv; python3 -m venv; pip install --no-index ./$(basename "$WHEEL")"
apt_in_root install --no-install-recommends python3-venv
in_root python3 -m venv /root/venv
in_root /root/venv/bin/pip install -q --no-index --disable-pip-version-check "$WHEEL" ||
    die "the wheel does not install"
in_root /root/venv/bin/pip show tavrimel-bgrm | grep -qx 'License: MIT' || die "pip show prints no MIT licence"
doc_block docs/python.md "# The library from Python" python >"$TARGET$WORK/example.py"
[[ -s $TARGET$WORK/example.py ]] || die "no Python example in docs/python.md"
say "the Python example of docs/python.md (example.py) in the virtual environment"
in_root sh -c "cd $WORK && /root/venv/bin/python example.py 2>/dev/null && mv out.png python.png" ||
    die "the Python example of docs/python.md failed"
check_cutout "$WORK/python.png" "the Python example"

# From Python, the wheel's own library, as bgrm did above.
cat >"$TARGET$WORK/fetch.py" <<'PY'
import sys
import tavrimel_bgrm
try:
    tavrimel_bgrm.Remover(sys.argv[1])
except tavrimel_bgrm.ModelError as refused:
    print(refused, file=sys.stderr)
    sys.exit(3)
PY
say "python fetch.py $TEXT_MODEL, on a pseudo-terminal, into an empty cache"
status=0
in_root_hub HF_HUB_CACHE=/root/python-hub script -qec "cd $WORK && /root/venv/bin/python fetch.py $TEXT_MODEL" /dev/null \
    >"$TARGET/tmp/python-hub.out" 2>&1 || status=$?
((status == 3)) || die "Python with $TEXT_MODEL exited with $status, not 3: $(tr '\r' '\n' <"$TARGET/tmp/python-hub.out" | tail -n 3)"
check_hub_fetch "the wheel" /tmp/python-hub.out
cat >"$TARGET$WORK/folder.py" <<'PY'
import tavrimel_bgrm
with tavrimel_bgrm.Remover("u2netp", models="/root/models") as remover:
    remover.remove("in.jpg", "python-folder.png")
PY
say "unshare -n python folder.py (Remover(\"u2netp\", models=\"/root/models\"), no network)"
in_root unshare -n sh -c "cd $WORK && /root/venv/bin/python folder.py" || die "Python with a models folder failed without a network"
cmp "$TARGET$WORK/folder.png" "$TARGET$WORK/python-folder.png" || die "Python's cut-out with the models folder differs from bgrm's"
expect_refusal "BGRM_MODEL with a typo, from Python" "BGRM_MODEL=/root/models/u2netp.onx names no file (unset it for the default model)" \
    in_root BGRM_MODEL=/root/models/u2netp.onx sh -c "cd $WORK && /root/venv/bin/python fetch.py ''"
expect_refusal "BGRM_MODEL naming a folder, from Python" \
    "BGRM_MODEL=/root/models names a folder, not a model file: name an .onnx file in it, or set BGRM_MODELS=/root/models to find models by name there" \
    in_root BGRM_MODEL=/root/models sh -c "cd $WORK && /root/venv/bin/python fetch.py ''"

cmp "$TARGET$WORK/bgrm.png" "$TARGET$WORK/host.png" || die "the C example's cut-out differs from bgrm's"
cmp "$TARGET$WORK/bgrm.png" "$TARGET$WORK/python.png" || die "the Python example's cut-out differs from bgrm's"
say "the cut-outs of bgrm, the C example and the Python example are the same bytes"
say "all steps passed in $((SECONDS - started)) s"
