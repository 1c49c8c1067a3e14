"""The Debian package of the device programs, as a device gets it.

The package is made by CPack from the build directory (conftest.py) and checked: its files and
control fields, lintian, and systemd-analyze verify of its units. For the device's architecture
it is then installed with apt into a minimal Debian root (debian_root.py), and each installed
program runs once from that root in the end-to-end sandbox, against local servers, with the
package's reference settings file as its settings. There the root's library directory is
bound over this machine's, so the programs load the root's loader and libraries and nothing
else: a library missing from the package's dependencies makes its program fail to start.
"""

from __future__ import annotations

import hashlib
import json
import os
import re
import shutil
import subprocess
import time
from pathlib import Path
from urllib.parse import urlsplit

import pytest

from tests.harness import debian_root
from tests.harness import device_files
from tests.harness import forwarder_fixtures as ff
from tests.harness import sandbox as sandboxing
from tests.harness import update_fixtures as fx
from tests.harness.sandbox import Sandbox, probe_web_server

PROGRAMS = ("veltoup", "dako", "fenu", "wisk")
UNITS = ("dako.service", "fenu.service", "wisk.service", "veltoup.service", "veltoup.timer")
DOC = "/usr/share/doc/velto"
EXAMPLE_SETTINGS = f"{DOC}/examples/velto.ini.example"
PROGRAM_DIR = "/fsapp/ctrl"
# The architectures of the device, whose package is also installed into a Debian root.
DEVICE_ARCHITECTURES = {"armhf": "arm-linux-gnueabihf"}
# Units the package enables, by the target that wants them.
ENABLED = {"multi-user.target.wants": {"dako.service", "fenu.service", "wisk.service"},
           "timers.target.wants": {"veltoup.timer"}}
SYSTEM_PATH = "/usr/sbin:/usr/bin:/sbin:/bin"
# How much longer the programs take under qemu-user (the end-to-end suite's factor).
EMULATOR_SLOWDOWN = 6.0


def run(argv, **options) -> subprocess.CompletedProcess:
    return subprocess.run([str(a) for a in argv], capture_output=True, text=True,
                          stdin=subprocess.DEVNULL, **options)


# --- the package itself ----------------------------------------------------------

def expected_files(unit_dir: str) -> dict[str, int]:
    files = {f"{PROGRAM_DIR}/{p}": 0o755 for p in PROGRAMS}
    files.update({f"{unit_dir}/{u}": 0o644 for u in UNITS})
    files.update({f"/usr/share/man/man8/{p}.8.gz": 0o644 for p in PROGRAMS})
    files.update({f"{DOC}/changelog.gz": 0o644, f"{DOC}/copyright": 0o644,
                  EXAMPLE_SETTINGS: 0o644, "/usr/share/lintian/overrides/velto": 0o644})
    return files


def test_files_and_control_fields(package, unpacked, build):
    assert {path: mode for path, (mode, _) in package.files.items()} == \
        expected_files(build.unit_dir)
    assert {owner for _, owner in package.files.values()} == {"root/root"}
    fields = package.fields
    assert (fields["Package"], fields["Version"]) == ("velto", build.version)
    # The programs are built for the architecture the package names.
    header = run(["readelf", "--file-header", unpacked / "fsapp/ctrl/fenu"]).stdout
    machine = re.search(r"Machine:\s+(.*)", header)[1]
    arch = {"Advanced Micro Devices X86-64": "amd64",
            "ARM": "armhf" if "hard-float ABI" in header else "armel"}.get(machine, machine)
    assert fields["Architecture"] == arch
    # What the programs run besides their libraries, and the C library from dpkg-shlibdeps.
    assert {"sudo", "mount", "ca-certificates", "libc6"} <= set(package.depends), fields["Depends"]
    scripts = run(["dpkg-deb", "-I", package.path]).stdout
    for script in ("postinst", "prerm", "postrm"):
        assert re.search(rf"\*\s+{script}\s", scripts), f"{script} missing or not executable"


def test_lintian_finds_nothing_beyond_the_overrides(package, build):
    # A build for another Debian release is judged by that release's lintian.
    checked = debian_root.lintian(build.suite, package.path) if build.sysroot else \
        run(["lintian", "--fail-on", "error,warning", package.path], timeout=600)
    findings = [line for line in checked.stdout.splitlines() if re.match(r"[EW]: ", line)]
    assert checked.returncode == 0 and findings == [], checked.stdout + checked.stderr


# --- the units -------------------------------------------------------------------

def verify_units(unit_files: list[Path], program_dir: Path, man_dir: Path) -> str:
    """What systemd-analyze verify says about the unit files (rc and all output), with the
    programs bound at /fsapp/ctrl in a mount namespace of its own and the manual pages
    looked up in man_dir. Nothing but an empty answer means the units are clean: verify
    ends with 0 after most complaints."""
    script = 'mount --bind "$1" /fsapp/ctrl && shift && exec systemd-analyze verify "$@"'
    fsapp = program_dir.parent
    done = run(["unshare", "--mount", "sh", "-c",
                f'mount --bind "{fsapp}" /fsapp && {script}', "sh", program_dir,
                *unit_files], env={"PATH": SYSTEM_PATH, "MANPATH": str(man_dir)}, timeout=120)
    return (f"status {done.returncode}\n" if done.returncode else "") + done.stdout + done.stderr


@pytest.fixture(scope="module")
def fsapp_mount_point():
    if not Path("/fsapp").is_dir():
        pytest.fail("/fsapp is missing: `./dev setup` makes the mount point")


def unit_path(unpacked: Path, build, unit: str) -> Path:
    return unpacked / build.unit_dir.lstrip("/") / unit


def test_units_pass_systemd_analyze_verify(unpacked, build, fsapp_mount_point):
    units = [unit_path(unpacked, build, unit) for unit in UNITS]
    assert verify_units(units, unpacked / "fsapp/ctrl", unpacked / "usr/share/man") == ""


@pytest.mark.parametrize("change, complaint", [
    pytest.param(("Restart=always", "Restart=sometimes"), "restart specifier", id="bad-value"),
    pytest.param(("ProtectHome=", "ProtectHom="), "Unknown key", id="unknown-key"),
    pytest.param(("/fsapp/ctrl/fenu", "/fsapp/ctrl/fenux"), "not executable", id="no-program"),
    pytest.param(("man:fenu(8)", "man:fenux(8)"), "man fenux(8)", id="no-manual-page"),
])
def test_verify_check_sees_a_broken_unit(unpacked, build, fsapp_mount_point, tmp_path, change,
                                         complaint):
    text = unit_path(unpacked, build, "fenu.service").read_text()
    assert change[0] in text
    broken = tmp_path / "fenu.service"
    broken.write_text(text.replace(change[0], change[1], 1))
    said = verify_units([broken], unpacked / "fsapp/ctrl", unpacked / "usr/share/man")
    assert complaint in said, said


def service_settings(path: Path) -> dict[str, str]:
    """The [Service] section's assignments of a unit file (the last of a key wins)."""
    section, found = "", {}
    for line in path.read_text().splitlines():
        line = line.strip()
        if line.startswith("["):
            section = line
        elif section == "[Service]" and "=" in line and not line.startswith("#"):
            key, value = line.split("=", 1)
            found[key] = value
    return found


# How systemd supervises each long-running program: ready and watchdog messages from the main
# process alone (the programs send them: src/service/), a minute's silence ends a hang, and
# the restart rules the units' comments give.
SUPERVISION = {
    "fenu.service": {"Type": "notify", "NotifyAccess": "main", "WatchdogSec": "60s",
                     "Restart": "always", "RestartSec": "10s", "RestartPreventExitStatus": "1"},
    "wisk.service": {"Type": "notify", "NotifyAccess": "main", "WatchdogSec": "60s",
                     "Restart": "always", "RestartSec": "10s", "RestartPreventExitStatus": "1"},
    "dako.service": {"Type": "notify", "NotifyAccess": "main", "WatchdogSec": "60s",
                     "Restart": "on-abnormal", "RestartSec": "30s", "TimeoutStartSec": "3min"},
}


@pytest.mark.parametrize("unit", sorted(SUPERVISION))
def test_units_supervise_with_readiness_and_a_watchdog(unpacked, build, unit):
    settings = service_settings(unit_path(unpacked, build, unit))
    assert {key: settings.get(key) for key in SUPERVISION[unit]} == SUPERVISION[unit]


# --- installed into a Debian root of the device's architecture -----------------

@pytest.fixture(scope="module")
def installed_root(package, build, pytestconfig, tmp_path_factory):
    """A copy of the cached root with the package installed by apt; its path."""
    arch = package.fields["Architecture"]
    if arch not in DEVICE_ARCHITECTURES:
        pytest.skip(f"the device is {'/'.join(DEVICE_ARCHITECTURES)}; this package is {arch}")
    suite = pytestconfig.getoption("root_suite") or build.suite
    recipe = debian_root.RootRecipe(suite, arch, tuple(package.depends))
    try:
        cached, build_seconds = debian_root.cached_root(recipe)
    except debian_root.RootError as error:
        pytest.fail(str(error))
    started = time.monotonic()
    root = debian_root.copy_root(cached, tmp_path_factory.mktemp("root") / "root")
    shutil.copy(package.path, root / "tmp" / package.path.name)
    # No package lists in the root: apt can only use what is installed there.
    installed = debian_root.in_root(root, ["apt-get", "install", "--yes",
                                           "--no-install-recommends", "-o", "Dpkg::Use-Pty=0",
                                           f"/tmp/{package.path.name}"])
    assert installed.returncode == 0, installed.stdout + installed.stderr
    built = f"built in {build_seconds:.0f}s" if build_seconds else "from the cache"
    print(f"\nroot {cached.name} {built}; copied and installed in "
          f"{time.monotonic() - started:.0f}s")
    yield root
    # A copy is a few hundred megabytes; the sandbox runs keep what a failure needs.
    shutil.rmtree(root, ignore_errors=True)


def test_package_installs_with_its_dependencies_from_the_root(installed_root, package, build):
    root = installed_root
    status = debian_root.in_root(root, ["dpkg-query", "-W", "-f=${Status} ${Version}", "velto"])
    assert status.stdout == f"install ok installed {build.version}", status.stderr
    # Every installed file is as packaged, nothing is left half-configured, no dependency broken.
    for check in (["dpkg", "--verify", "velto"], ["dpkg", "--audit"]):
        done = debian_root.in_root(root, check)
        assert done.returncode == 0 and done.stdout == "", f"{check}: {done.stdout}{done.stderr}"
    done = debian_root.in_root(root, ["apt-get", "check"])
    assert done.returncode == 0, done.stdout + done.stderr
    listed = debian_root.in_root(root, ["dpkg-query", "-L", "velto"]).stdout.split("\n")
    assert set(package.files) <= set(listed)
    for path, (mode, _) in package.files.items():
        assert (root / path.lstrip("/")).stat().st_mode & 0o7777 == mode, path
    # postinst enabled the units for the next boot, as systemctl enable would.
    for wants, units in ENABLED.items():
        links = root / "etc/systemd/system" / wants
        found = {p.name for p in links.iterdir() if p.name in UNITS}
        assert found == units, wants
        for unit in units:
            # /lib/systemd/system or /usr/lib/systemd/system: one place on a merged /usr.
            target = os.readlink(links / unit)
            assert (root / target.lstrip("/")).resolve() == \
                (root / build.unit_dir.lstrip("/") / unit).resolve(), target


# The installed programs' runs: the reference settings file as installed, with the update
# server's URLs pointing at the scripted one; a Broadcom or a sun8i board.
OFFERED = "1.5.0"
WORKDIR = "/fsapp/download"
UPDATE_CONTENT = {"app/velto.ini": b"[velto]\nFV=1.5.0\n"}


def reference_settings(root: Path) -> str:
    """The installed example settings with the update server replaced by the scripted one."""
    text = (root / EXAMPLE_SETTINGS.lstrip("/")).read_text()
    for key, value in (("URL01", fx.BOARD_URLS[fx.BCM]), ("URL02", fx.BOARD_URLS[fx.SUN8I])):
        text, count = re.subn(rf"^{key} = .*$", f"{key} = {value}", text, flags=re.M)
        assert count == 1, key
    return text


def arrange_update(box: Sandbox, context) -> dict:
    """veltoup finds 1.5.0 offered and fetches, checks and unpacks its tar.xz package."""
    body = fx.tar_package(UPDATE_CONTENT, "xz")
    fx.serve(box, fx.ok(fx.manifest(
        ver=OFFERED, workdir=WORKDIR, url=f"http://update02.test:{fx.UPDATE_PORT}/pkg/",
        downfile="velto-1.5.0.tar.xz", checksum=hashlib.sha256(body).hexdigest())),
        fx.ok(body))
    (box.host_path(fx.INSTALL_DIR)).mkdir(parents=True)
    return {}


def check_update(box: Sandbox, result, context) -> None:
    marker = box.host_path(fx.INSTALL_DIR) / "touch.json"
    assert marker.exists(), result.describe()
    assert json.loads(marker.read_text()) == {"data": "2024-03-01", "ver": OFFERED,
                                              "update": "yes"}, result.describe()
    for name, data in UPDATE_CONTENT.items():
        assert (box.fsapp / "download/extract" / name).read_bytes() == data


def arrange_launch(box: Sandbox, context) -> dict:
    """dako finds no newer version and starts the daemon."""
    fx.serve(box, fx.ok(fx.manifest(ver=fx.FIRMWARE)))
    fx.install_miner(box, "exit 0")
    return {"stop_when": re.escape(">>> VELTO DAEMON RESTART\n")}


def check_launch(box: Sandbox, result, context) -> None:
    rest = fx.after_report(result)
    assert f"[T] INFO No upgrade required : Current Version {fx.FIRMWARE}" in rest, rest
    assert "### VELTO DAEMON EXECUTED\n>>> VELTO DAEMON RESTART\n" in rest, rest
    assert len(fx.miner_runs(box)) == 1


def arrange_forwarding(box: Sandbox, context) -> dict:
    """One record waits in the program's list; the journal server takes the upload."""
    program, boot_id = context["program"], context["boot_id"]
    # TURN 1 and queue id 1 in the reference settings: fenu drains velto1, wisk velto0.
    queue = {"fenu": "velto1", "wisk": "velto0"}[program]
    record = ff.Journal("installed", ff.message(
        ("mcid", "20417"), ("utc", "installed"), ("Seq", 42), ("bootid", boot_id),
        ("cal_yn", "1"), ("latitude", "37.5665"), ("longitude", "126.9780")),
        {"mcid": "20417", "utc": "installed", "Seq": 42, "cal_yn": "1",
         "latitude": "37.5665", "longitude": "126.9780"})
    box.servers += [ff.redis_server(), ff.journal_server(*context["journal_tls"])]
    context.update(record=record, queue=queue)
    push = ff.redis_commands(ff.rpush(box.directory / "records", queue, [record.message]))
    return {"setup": [push], "stop_when": ff.digest_ended_by("installed")}


def check_forwarding(box: Sandbox, result, context) -> None:
    record = context["record"]
    lines = ff.lines_after_report(result)
    assert f"INFO MQTT QUEUE  : {context['queue']} [1]" in lines, result.describe()
    line = lines[-1]
    head = record.digest_head()
    assert line.startswith(head), result.describe()
    assert ff.LINE_END.fullmatch(line[len(head):])["answer"] == "200 OK", line
    # The reference settings have TEST 0: a compact body.
    assert [post["body"] for post in ff.posts(result)] == [record.upload_body(compact=True)]


RUNS = {
    "veltoup": (fx.SUN8I, arrange_update, check_update),
    "dako": (fx.BCM, arrange_launch, check_launch),
    "fenu": (fx.SUN8I, arrange_forwarding, check_forwarding),
    "wisk": (fx.SUN8I, arrange_forwarding, check_forwarding),
}


@pytest.mark.parametrize("program", PROGRAMS)
def test_installed_program_runs_from_the_root(program, installed_root, package, build, local_ca,
                                              journal_tls, tmp_path):
    reason = sandboxing.unavailable_reason()
    if reason:
        pytest.fail(f"the device sandbox cannot run here: {reason}")
    root = installed_root
    multiarch = DEVICE_ARCHITECTURES[package.fields["Architecture"]]
    box = Sandbox(tmp_path / "sandbox", bin_dir=root / PROGRAM_DIR.lstrip("/"), ca=local_ca,
                  emulator=build.emulator, slowdown=EMULATOR_SLOWDOWN)
    # The root's loader and libraries stand in for this machine's of the same architecture.
    box.extra_binds.append((root / "usr/lib" / multiarch, f"/usr/lib/{multiarch}"))
    probe = urlsplit(build.cache["VELTO_PROBE_URL"])
    for host in (build.cache["VELTO_PROBE_HOST"], probe.hostname,
                 build.cache["VELTO_JOURNAL_HOST"], "update01.test", "update02.test"):
        box.hosts[host] = "127.0.0.1"
    box.servers.append(probe_web_server(probe.port or 80))
    board, arrange, check = RUNS[program]
    device_files.install(box)
    box.write(device_files.SETTINGS_PATH, reference_settings(root))
    box.cpuinfo = device_files.cpuinfo(hardware=board)
    context = {"program": program, "journal_tls": journal_tls,
               "boot_id": Path("/proc/sys/kernel/random/boot_id").read_text().strip()}
    options = arrange(box, context)

    result = box.run(program, **options)

    assert result.stderr == "" and not result.timed_out, result.describe()
    assert result.status == 0 or result.stopped, result.describe()
    startup = device_files.parse_startup(result.stdout)
    values = startup.values()
    # The report shows the reference file's values as the board set applies them.
    assert (values["MCID"], values["FIRMWARE VERSION"], values["MQNET"]) == \
        ("20417", "1.4.2", "127.0.0.1:6379"), result.describe()
    assert (values["UPS RETRY COUNT"], values["GPS TUNE DEPTH"], values["CONNECT FLAG"]) == \
        ("3", "7 [7]", "1"), result.describe()
    assert values["BOOTID"] == context["boot_id"], result.describe()
    assert not [line for line in startup.before if line.startswith(("WARN", "ERR!"))], \
        result.describe()
    check(box, result, context)


def test_a_library_missing_from_the_root_is_not_taken_from_the_machine(installed_root, package,
                                                                       build, local_ca, tmp_path):
    """The runs above prove the package's dependencies complete only if the programs cannot
    fall back on this machine's libraries of the same architecture, which it has for building."""
    root = installed_root
    multiarch = DEVICE_ARCHITECTURES[package.fields["Architecture"]]
    program = root / PROGRAM_DIR.lstrip("/") / "fenu"
    needed = re.findall(r"\(NEEDED\)\s+Shared library: \[(.*)\]",
                        run(["readelf", "--dynamic", program]).stdout)
    # One the machine has under the same name (Debian 13's hiredis has another soname than
    # this machine's Debian 12 one).
    on_machine = [name for name in needed if (Path("/usr/lib") / multiarch / name).exists()]
    library = next((name for prefix in ("libhiredis", "libcurl") for name in on_machine
                    if name.startswith(prefix)), None)
    assert library is not None, f"the machine has none of {needed}: no proof"
    in_root = root / "usr/lib" / multiarch / library
    aside = in_root.with_name(library + ".aside")
    in_root.rename(aside)
    try:
        box = Sandbox(tmp_path / "sandbox", bin_dir=program.parent, ca=local_ca,
                      emulator=build.emulator, slowdown=EMULATOR_SLOWDOWN)
        box.extra_binds.append((root / "usr/lib" / multiarch, f"/usr/lib/{multiarch}"))
        result = box.run("fenu")
    finally:
        aside.rename(in_root)
    assert result.status == 127, result.describe()
    assert f"{library}: cannot open shared object file" in result.stderr, result.describe()


def test_purge_takes_the_package_and_its_unit_state_away(installed_root, package):
    """Runs last in this file: the root has no package afterwards."""
    root = installed_root
    for step in (["apt-get", "remove", "--yes", "-o", "Dpkg::Use-Pty=0", "velto"],
                 ["dpkg", "--purge", "velto"]):
        done = debian_root.in_root(root, step)
        assert done.returncode == 0, f"{step}: {done.stdout}{done.stderr}"
    assert [path for path in package.files if (root / path.lstrip("/")).exists()] == []
    # postrm masked the units on removal and forgot them on purge, links and records alike.
    left = [str(p.relative_to(root)) for top in ("etc/systemd/system", "var/lib/systemd")
            for p in (root / top).rglob("*") if p.name.split(".dsh-also")[0] in UNITS]
    assert left == []
