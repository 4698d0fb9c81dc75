"""A batch job on a real two-node Ray cluster: a head and a second node, each
started with `ray start` as its own processes, with all of it on 127.0.0.1.

scripts/test_python.sh runs this in a private network namespace with only the
loopback device (so nothing can leave 127.0.0.1) and a private process
namespace (so `ray stop` reaches only this cluster's processes, and whatever
is left ends with the namespace).
"""

import os
import shutil
import socket
import subprocess
import sys
import time
from pathlib import Path

import pytest
import ray

from conftest import CORPUS, CORPUS_IMAGES, SAMPLE_PHOTOS, bgrm_output, gradient_ppm
from tavrimel_bgrm.ray import remove_backgrounds

CPUS_PER_NODE = 2
RAY_CLI = Path(sys.executable).with_name("ray")


def free_loopback_port() -> int:
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def ray_command(*arguments: str, env: dict) -> None:
    result = subprocess.run([str(RAY_CLI), *arguments], env=env, capture_output=True, text=True, timeout=180)
    assert result.returncode == 0, result.stdout + result.stderr


@pytest.fixture(scope="module")
def cluster():
    """The node ids of a running head and second node; the driver is connected."""
    if [name for _, name in socket.if_nameindex()] != ["lo"]:
        pytest.fail("the Ray tests start and stop a cluster: run them through scripts/test_python.sh, "
                    "which gives them a network namespace of their own")
    private = Path(os.environ["BGRM_TEST_RAY_DIR"])
    token = private / "auth_token"
    # Ray's token authentication: a fresh secret, readable by this user only.
    token.touch(mode=0o600)
    token.write_text(os.urandom(32).hex())
    env = {**os.environ, "RAY_AUTH_TOKEN_PATH": str(token), "RAY_USAGE_STATS_ENABLED": "0"}
    saved_env = {key: os.environ.get(key) for key in ("RAY_AUTH_TOKEN_PATH", "RAY_USAGE_STATS_ENABLED")}
    port = free_loopback_port()
    common = [f"--num-cpus={CPUS_PER_NODE}", f"--temp-dir={private / 'ray'}", "--disable-usage-stats"]
    try:
        ray_command("start", "--head", "--node-ip-address=127.0.0.1", f"--port={port}",
                    "--include-dashboard=false", *common, env=env)
        ray_command("start", f"--address=127.0.0.1:{port}", "--node-ip-address=127.0.0.1", *common, env=env)
        os.environ.update({key: env[key] for key in saved_env})
        ray.init(address=f"127.0.0.1:{port}")
        deadline = time.monotonic() + 60
        while len(nodes := [n for n in ray.nodes() if n["Alive"]]) < 2:
            assert time.monotonic() < deadline, "the second node did not join"
            time.sleep(0.5)
        assert {n["NodeManagerAddress"] for n in nodes} == {"127.0.0.1"}
        yield {n["NodeID"] for n in nodes}
    finally:
        ray.shutdown()
        subprocess.run([str(RAY_CLI), "stop", "--force"], env=env, capture_output=True, timeout=120)
        for key, value in saved_env.items():
            if value is None:
                os.environ.pop(key, None)
            else:
                os.environ[key] = value


def input_tree(root: Path, photos: Path) -> dict:
    """Sample photos, generated images in a subdirectory, a broken image and a
    text file; returns each good image's relative path and its cut-out's."""
    copies = {name: photos / name for name in SAMPLE_PHOTOS}
    copies.update({f"generated/{name}": CORPUS / name for name in CORPUS_IMAGES})
    copies["generated/bmp-24.png"] = CORPUS / "png-rgb8.png"  # the same name as bmp-24.bmp's cut-out
    for relative, source in copies.items():
        (root / relative).parent.mkdir(parents=True, exist_ok=True)
        shutil.copyfile(source, root / relative)
    (root / "generated" / "gradient.ppm").write_bytes(gradient_ppm(640, 480))
    (root / "generated" / "broken.jpg").write_bytes(b"\xff\xd8\xff not really a JPEG")
    (root / "notes.txt").write_text("not an image\n")
    outputs = {relative: str(Path(relative).with_suffix(".png")) for relative in [*copies, "generated/gradient.ppm"]}
    outputs["generated/bmp-24.png"] = "generated/bmp-24-1.png"
    return outputs


def test_a_directory_is_cut_out_on_both_nodes_as_bgrm_does(cluster, bgrm_tool, probe_models, photos, tmp_path):
    model = probe_models / "red_plane.onnx"
    source = tmp_path / "in"
    outputs = input_tree(source, photos)
    target = source / "cutouts"  # inside the input tree, which a later run must not take as input

    summary = remove_backgrounds(source, target, model=model, batch_size=1)

    assert (summary.images, summary.succeeded, summary.failed) == (len(outputs) + 1, len(outputs), 1)
    [failure] = summary.failures
    assert failure.path == "generated/broken.jpg"
    assert failure.reason.startswith("Failed to load image: ") and failure.reason.endswith("/broken.jpg")
    for relative, output in outputs.items():
        reference = tmp_path / "bgrm.png"
        assert bgrm_output(bgrm_tool, model, source / relative, reference).returncode == 0
        assert (target / output).read_bytes() == reference.read_bytes(), relative
    written = sorted(str(p.relative_to(target)) for p in target.rglob("*") if p.is_file())
    assert written == sorted(outputs.values())
    assert set(summary.images_by_node) == cluster, "the work did not run on both nodes"
    assert sum(summary.images_by_node.values()) == summary.images

    again = remove_backgrounds(source, target, model=model)
    assert (again.images, [f.path for f in again.failures]) == (summary.images, [failure.path])


def test_a_model_that_does_not_load_fails_the_job(cluster, tmp_path):
    (tmp_path / "in").mkdir()
    shutil.copyfile(CORPUS / "bmp-24.bmp", tmp_path / "in" / "a.bmp")
    with pytest.raises(Exception, match="ONNX Runtime error: Load model from"):
        remove_backgrounds(tmp_path / "in", tmp_path / "out", model=tmp_path / "missing.onnx")
