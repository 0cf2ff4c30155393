import ctypes
import dataclasses
import os
import pathlib
import shutil
import subprocess
import sys
import threading

import pytest

import vexlo

BINDING_DIR = pathlib.Path(vexlo.__file__).resolve().parents[1]
HEADER = pathlib.Path(__file__).resolve().parents[3] / "include" / "vexlo.h"


def test_records_match_the_c_header(tmp_path):
    compiler = shutil.which("cc")
    if compiler is None or not HEADER.exists():
        pytest.skip("needs cc and include/vexlo.h")
    fields = {
        "vexlo_request": [name for name, _ in vexlo._Request._fields_],
        "vexlo_result": [name for name, _ in vexlo._Result._fields_],
    }
    lines = []
    for record, names in fields.items():
        lines.append(f'printf("{record} %zu\\n", sizeof({record}));')
        for name in names:
            lines.append(
                f'printf("{record}.{name} %zu %zu\\n", offsetof({record}, {name}),'
                f" sizeof((({record}*)0)->{name}));"
            )
    source = tmp_path / "layout.c"
    source.write_text(
        "#include <stddef.h>\n#include <stdio.h>\n#include <vexlo.h>\n"
        "int main(void) {\n" + "\n".join(lines) + "\nreturn 0;\n}\n"
    )
    subprocess.run(
        [compiler, "-std=c99", f"-I{HEADER.parent}", str(source), "-o", str(tmp_path / "layout")],
        check=True,
    )
    printed = subprocess.run(
        [str(tmp_path / "layout")], check=True, capture_output=True, text=True
    ).stdout.split("\n")

    expected = []
    for record, structure in (("vexlo_request", vexlo._Request), ("vexlo_result", vexlo._Result)):
        expected.append(f"{record} {ctypes.sizeof(structure)}")
        for name, field_type in structure._fields_:
            offset = getattr(structure, name).offset
            expected.append(f"{record}.{name} {offset} {ctypes.sizeof(field_type)}")
    assert printed[:-1] == expected


def test_granted_request_copies_every_field(grants):
    grants("feature.alpha 7 8 4294967295 granted-alpha second granted until the end of the year")
    result = vexlo.request("feature.alpha", "user")
    assert result == vexlo.Result(
        status=0,
        value1=7,
        value2=8,
        value3=4294967295,
        text1="granted-alpha",
        text2="second",
        help_url=None,
        body=b"granted until the end of the year",
        attachment=None,
    )
    with pytest.raises(dataclasses.FrozenInstanceError):
        result.status = 1


def test_unknown_capability_is_status_100(grants):
    grants("feature.alpha 1 0 0")
    result = vexlo.request(b"feature.unknown", "user")
    assert result.status == 100
    assert result.message == "vexlo-ipc: no grant for feature.unknown"
    assert result.text1 is None and result.help_url is None


def test_second_request_is_answered_from_the_cache(root, grants):
    grants("feature.cached 3 2 1 from-grants")
    first = vexlo.request("feature.cached", "user")
    assert first.status == 0
    assert len(os.listdir(root / "cache")) == 1
    (root / "grants").unlink()

    assert vexlo.request("feature.cached", "user") == first
    assert os.listdir(root / "locks") == []


def test_data_with_nul_bytes_reaches_the_provider_whole(root, grants):
    grants("feature.data 5 0 0 with-data")
    data = b"\0first\0\xff\0"
    assert vexlo.request("feature.data", "user", data=bytearray(data)).status == 0
    (root / "grants").unlink()

    # Only a request with exactly the same bytes is answered from the cache;
    # one cut at the first NUL would match any other data too.
    assert vexlo.request("feature.data", "user", data=data).text1 == "with-data"
    other = vexlo.request("feature.data", "user", data=b"\0first\0\xfe\0")
    assert other.status == 503  # vexlo-ipc was asked and has no grants file


def test_library_failure_is_status_501_with_message(library_dir, grants):
    grants("feature.alpha 1 0 0")
    ext = library_dir / "vexlo.ext"
    ext.write_text("vexlo-ipc\nNOT_A_PRECEDENCE\n")
    try:
        result = vexlo.request("feature.alpha", "user")
    finally:
        ext.unlink()
    assert result.status == 501
    assert result.help_url.endswith("/501")
    assert result.body.endswith(b"\0")
    assert result.message.startswith("External library loading failed. ")


@pytest.mark.parametrize(
    "args, kwargs, error",
    [
        ((None, "b"), {}, TypeError),
        (("a", 1), {}, TypeError),
        (("a\0b", "b"), {}, ValueError),
        (("a", b"b\0"), {}, ValueError),
        (("a", "b"), {"value": -1}, ValueError),
        (("a", "b"), {"value": 2**32}, ValueError),
        (("a", "b"), {"value": "1"}, TypeError),
        (("a", "b"), {"value": True}, TypeError),
        (("a", "b"), {"data": "text"}, TypeError),
        (("a", "b"), {"data": 5}, TypeError),
    ],
)
def test_bad_arguments_raise_before_the_call(args, kwargs, error):
    with pytest.raises(error):
        vexlo.request(*args, **kwargs)


def test_checks_come_before_loading_and_a_missing_library_is_named(tmp_path):
    script = (
        "import vexlo\n"
        "try:\n"
        "    vexlo.request('a\\0', 'b')\n"
        "except ValueError:\n"
        "    print('ValueError')\n"
        "try:\n"
        "    vexlo.request('a', 'b')\n"
        "except vexlo.LibraryNotFoundError as error:\n"
        "    print(error)\n"
    )
    missing = tmp_path / "nowhere" / "libvexlo.so.1"
    env = dict(os.environ, VEXLO_LIBRARY=str(missing), PYTHONPATH=str(BINDING_DIR))
    out = subprocess.run(
        [sys.executable, "-c", script], env=env, check=True, capture_output=True, text=True
    ).stdout.splitlines()
    assert out[0] == "ValueError"
    assert f"VEXLO_LIBRARY={missing}" in out[1]


def test_eight_threads_at_once(grants):
    grants(*(f"feature.t{n} {n} {n * 2} 0 thread-{n}" for n in range(8)))
    failures = []
    start = threading.Barrier(8)

    def ask(n):
        start.wait()
        for round_number in range(20):
            capability = f"feature.t{n}" if round_number % 2 == 0 else f"feature.none{n}"
            result = vexlo.request(capability, f"user{n}", value=n, data=bytes([n, 0, n]))
            expected = (0, n, 2 * n, f"thread-{n}") if round_number % 2 == 0 else (100, 0, 0, None)
            got = (result.status, result.value1, result.value2, result.text1)
            if got != expected:
                failures.append((n, round_number, got))

    threads = [threading.Thread(target=ask, args=(n,)) for n in range(8)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert failures == []


def test_version_matches_the_project():
    expected = os.environ.get("VEXLO_TEST_PROJECT_VERSION")
    if not expected:
        pytest.skip("VEXLO_TEST_PROJECT_VERSION not given")
    assert vexlo.__version__ == expected


def test_pip_installs_the_package_offline(tmp_path):
    try:
        import pip  # noqa: F401
    except ImportError:
        pytest.skip("needs pip (python3-pip)")
    source = tmp_path / "source"
    shutil.copytree(BINDING_DIR, source, ignore=shutil.ignore_patterns("__pycache__", "tests"))
    target = tmp_path / "site"
    subprocess.run(
        [sys.executable, "-m", "pip", "install", "--quiet", "--no-build-isolation", "--no-index",
         "--no-deps", "--target", str(target), str(source)],
        check=True, capture_output=True,
    )
    env = dict(os.environ, PYTHONPATH=str(target))
    out = subprocess.run(
        [sys.executable, "-c", "import vexlo; print(vexlo.__file__, vexlo.__version__)"],
        env=env, check=True, capture_output=True, text=True, cwd=tmp_path,
    ).stdout.split()
    assert out == [str(target / "vexlo" / "__init__.py"), vexlo.__version__]
