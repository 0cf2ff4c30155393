import ctypes
import dataclasses
import os
import pathlib
import shutil
import struct
import subprocess
import sys
import tempfile
import threading

import pytest

import vexlo
import vexlo._format
from conftest import built, needs_root, unavailable

BINDING_DIR = pathlib.Path(vexlo.__file__).resolve().parents[1]
HEADER = pathlib.Path(__file__).resolve().parents[3] / "include" / "vexlo.h"


def test_records_match_the_c_header(tmp_path):
    compiler = shutil.which("cc")
    if compiler is None or not HEADER.exists():
        unavailable("needs cc and include/vexlo.h")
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
    result = vexlo.request("feature.alpha", "user", check=True)
    assert result.granted and result.status is vexlo.Status.GRANTED
    result.raise_for_status()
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


def test_unknown_capability_is_status_100_and_raises_when_checked(grants):
    grants("feature.alpha 1 0 0")
    result = vexlo.request(b"feature.unknown", "user")
    assert result.status is vexlo.Status.NO_ANSWER and not result.granted
    assert result.message == "vexlo-ipc: no grant for feature.unknown"
    assert result.text1 is None and result.help_url is None

    with pytest.raises(vexlo.RequestError) as raised:
        result.raise_for_status()
    assert raised.value.result is result
    with pytest.raises(vexlo.RequestError) as raised:
        vexlo.request(b"feature.unknown", "user", check=True)
    assert raised.value.result == result
    assert str(raised.value) == (
        "capability request not answered: status 100 (NO_ANSWER): "
        "'vexlo-ipc: no grant for feature.unknown'"
    )


def test_second_request_is_answered_from_the_cache(root, grants):
    grants("feature.cached 3 2 1 from-grants")
    first = vexlo.request("feature.cached", "user")
    assert first.status == 0
    assert len(os.listdir(root / "cache")) == 1
    (root / "grants").unlink()

    assert vexlo.request("feature.cached", "user") == first
    assert os.listdir(root / "locks") == []


def test_none_is_a_request_without_data(root, grants):
    grants("feature.none 4 0 0 without-data")
    assert vexlo.request("feature.none", "user", data=None).status == 0
    assert vexlo.request("feature.none", "user").status == 0
    (root / "grants").unlink()

    # The entry made for no data answers an empty block too, and only that.
    assert vexlo.request("feature.none", "user", data=b"").text1 == "without-data"
    assert vexlo.request("feature.none", "user", data=b"x").status == vexlo.Status.UNAVAILABLE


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
    assert result.status is vexlo.Status.LIBRARY_FAILURE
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
        (("a", "b", 0, b"", True), {}, TypeError),  # check is keyword-only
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
        unavailable("VEXLO_TEST_PROJECT_VERSION not given")
    assert vexlo.__version__ == expected


def test_star_import_brings_the_interface_and_nothing_it_uses():
    names = {}
    exec("from vexlo import *", names)
    del names["__builtins__"]
    assert {"request", "Result", "Status", "RequestError", "LibraryNotFoundError"} <= set(names)
    brought_along = [name for name, value in names.items()
                     if isinstance(value, type(os)) or name in ("Optional", "Union")]
    assert brought_along == []


def _package_source(tmp_path):
    """A copy of the package's source for pip to build, or unavailable."""
    try:
        import pip  # noqa: F401
    except ImportError:
        unavailable("needs pip (python3-pip)")
    source = tmp_path / "source"
    shutil.copytree(BINDING_DIR, source, ignore=shutil.ignore_patterns("__pycache__", "tests"))
    return source


def test_pip_installs_the_package_offline(tmp_path):
    source = _package_source(tmp_path)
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


def test_pip_installs_offline_with_build_isolation_into_a_bare_venv(tmp_path):
    source = _package_source(tmp_path)
    env_dir = tmp_path / "env"
    subprocess.run([sys.executable, "-m", "venv", "--without-pip", str(env_dir)], check=True)
    python = env_dir / "bin" / "python"
    # No --no-build-isolation, no index, no system site packages: the build
    # needs nothing that is not there.
    subprocess.run(
        [sys.executable, "-m", "pip", "--python", str(python), "install", "--quiet",
         "--no-index", str(source)],
        check=True, capture_output=True,
    )
    shown = subprocess.run(
        [str(python), "-c",
         "import importlib.metadata as m, vexlo; d = m.metadata('vexlo');"
         "print(d['License-Expression'], d['Version'], vexlo.__file__)"],
        check=True, capture_output=True, text=True, cwd=tmp_path,
    ).stdout.split()
    assert shown[:2] == ["MIT", vexlo.__version__]
    assert shown[2].startswith(str(env_dir))

    # The hints reach a type checker through py.typed.
    try:
        import mypy  # noqa: F401
    except ImportError:
        unavailable("needs mypy")
    consumer = tmp_path / "consumer.py"
    consumer.write_text("import vexlo\nvexlo.request('a', 'b', value='1')\n")
    checked = subprocess.run(
        [sys.executable, "-m", "mypy", "--no-incremental", "--python-executable", str(python),
         str(consumer)],
        capture_output=True, text=True, cwd=tmp_path,
    )
    assert checked.returncode == 1, checked.stdout
    assert 'Argument "value" to "request" has incompatible type "str"' in checked.stdout


def _envelope(status, value1=0, text1=b"", body=b"", attachment=b""):
    fields = [struct.pack("<i", status), struct.pack("<I", value1), struct.pack("<I", 0),
              struct.pack("<I", 0), text1, b"", b"", body, attachment]
    frame = b"".join(struct.pack("<I", len(field)) + field for field in fields)
    return struct.pack("<I", len(frame)) + frame


@pytest.fixture
def answering(tmp_path):
    """A library copy whose vexlo-ipc (a fake) answers with the envelope
    given, and the environment for a process that uses it."""
    lib = tmp_path / "fake-lib"
    lib.mkdir()
    shutil.copyfile(built("VEXLO_TEST_LIBRARY"), lib / vexlo.SONAME)
    shutil.copy2(built("VEXLO_TEST_FAKE_IPC"), lib / "vexlo-ipc")
    answer = tmp_path / "answer"

    def environment(envelope):
        answer.write_bytes(envelope)
        env = {k: v for k, v in os.environ.items() if not k.startswith("VEXLO_")}
        env.update(
            VEXLO_LIBRARY=str(lib / vexlo.SONAME),
            LD_LIBRARY_PATH=str(lib),
            # No cache/ there: every request reaches the fake.
            VEXLO_CACHED_LICENSES_LOCATION=str(tmp_path),
            FAKE_IPC_OUTPUT=str(answer),
            PYTHONPATH=str(BINDING_DIR),
        )
        return env

    return environment


@pytest.mark.parametrize(
    "envelope, exit_status",
    [
        (_envelope(0, 7, b"granted", b"x" * 99 + b"z"), 0),
        # A code no name stands for, C1 controls, stray bytes, binary data.
        (_envelope(299, 1, b"a\xc2\x9b1m\x9bb\xd0\x90\xff", b"line\n\ttab\"q\"\\",
                   b"\0\1\xab"), 1),
        (_envelope(100, body=b"vexlo-ipc: no grant\0"), 1),
    ],
    ids=["granted", "odd", "no-answer"],
)
def test_module_prints_as_vexlo_request_does(answering, envelope, exit_status):
    env = answering(envelope)
    request_program = str(built("VEXLO_TEST_REQUEST"))
    for extra in ([], ["--json"]):
        arguments = ["reader.pro", "alice", "--value", "0x10", "--data", "seat-1", *extra]
        from_python = subprocess.run(
            [sys.executable, "-m", "vexlo", *arguments], env=env, capture_output=True
        )
        from_tool = subprocess.run([request_program, *arguments], env=env, capture_output=True)
        assert from_python.stderr == b""
        assert from_python.stdout == from_tool.stdout
        assert from_python.returncode == from_tool.returncode == exit_status


def test_unknown_status_is_kept_as_a_plain_int(answering):
    script = (
        "import vexlo\n"
        "for data in (b'', None):\n"
        "    r = vexlo.request('a', 'b', data=data)\n"
        "    print(type(r.status).__name__, int(r.status), r.granted)\n"
    )
    shown = subprocess.run(
        [sys.executable, "-c", script], env=answering(_envelope(299)), check=True,
        capture_output=True, text=True,
    ).stdout
    assert shown == "int 299 False\n" * 2


def test_module_usage_errors_exit_2(answering):
    env = answering(_envelope(0))
    for arguments in (["only-one"], ["a", "b", "--value", "-1"], ["a", "b", "--value", "4294967296"],
                      ["a", "b", "--value", "x"]):
        ran = subprocess.run([sys.executable, "-m", "vexlo", *arguments], env=env,
                             capture_output=True, text=True)
        assert (ran.returncode, ran.stdout) == (2, ""), arguments
        assert "usage: python -m vexlo" in ran.stderr


@pytest.fixture
def shared_dir():
    """A directory any user can reach (pytest's own are its user's alone),
    holding a copy of the package."""
    where = pathlib.Path(tempfile.mkdtemp(prefix="vexlo-binding-"))
    try:
        shutil.copytree(BINDING_DIR / "vexlo", where / "vexlo",
                        ignore=shutil.ignore_patterns("__pycache__"))
        for path in [where, *where.rglob("*")]:
            path.chmod(0o755)
        yield where
    finally:
        shutil.rmtree(where)


def test_library_variable_is_ignored_where_the_environment_must_not_steer(shared_dir):
    where = shared_dir
    script = f"import sys; sys.path.insert(0, {str(where)!r}); import vexlo; print(vexlo._library_override())"
    env = dict(os.environ, VEXLO_LIBRARY="/planted/libvexlo.so.1")

    def override(*command, **options):
        return subprocess.run([*command, "-c", script], env=env, check=True, capture_output=True,
                              text=True, **options).stdout.strip()

    assert override(sys.executable) == "/planted/libvexlo.so.1"
    assert override(sys.executable, "-E") == "None"
    assert override(sys.executable, "-I") == "None"

    # An interpreter that runs setuid (AT_SECURE) ignores it without -I.
    needs_root("to make an interpreter setuid to another user")
    interpreter = where / "python-setuid"
    shutil.copy2(os.path.realpath(sys.executable), interpreter)
    os.chown(interpreter, 65534, 65534)
    interpreter.chmod(0o4755)
    invoker = {"user": 65533, "group": 65533, "extra_groups": []}
    probe = subprocess.run([str(interpreter), "-c", "import os; print(os.geteuid())"],
                           capture_output=True, text=True, **invoker).stdout.strip()
    if probe != "65534":
        unavailable("setuid programs do not run here")
    assert override(str(interpreter), **invoker) == "None"

