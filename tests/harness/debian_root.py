"""Minimal Debian roots of another architecture, made by Debian's own mmdebstrap and kept.

A root holds Debian's essential packages, apt, and the packages asked for (a package's
dependencies), fetched from the mirrors this machine's apt already uses. Building one
runs the root's own dpkg and maintainer scripts under qemu-user, which takes minutes,
so each root is built once and kept under CACHE, named by suite, architecture and a
digest of what it was built from; a test works on a copy.

Needs root, mmdebstrap, and armhf programs runnable inside a chroot (qemu-user-static
registered with binfmt_misc; `./dev setup` sees to that).

The same roots serve as the sysroot of a device build against another Debian release
(`sysroot_recipe`): run as a script, `debian_root.py sysroot SUITE ARCH` builds or finds
it and prints its path. A root of this machine's architecture with that release's lintian
(`tools_recipe`) judges a package as that release does: `debian_root.py lintian SUITE DEB`;
`debian_root.py with-libraries ROOT cpack ...` packages a build against a root with the
root's library packages as its Depends.
"""

from __future__ import annotations

import fcntl
import hashlib
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time
from dataclasses import dataclass
from pathlib import Path

# Roots that stand for a device (the package test installs into them); a directory of their own.
CACHE = Path("/var/cache/velto/device-roots")
VARIANT = "apt"
# mmdebstrap's own hook makes /usr merged directly, where the usrmerge package would pull in
# perl and convert the root under emulation: a third fewer packages, half the size.
HOOK_DIR = "/usr/share/mmdebstrap/hooks/merged-usr"
SYSTEM_PATH = "/usr/sbin:/usr/bin:/sbin:/bin"
BUILD_TIMEOUT = 3600
# What a device build compiles and links against, and its tests run with.
SYSROOT_PACKAGES = ("libcurl4-openssl-dev", "libfmt-dev", "nlohmann-json3-dev", "libgtest-dev",
                    "libgmock-dev", "libhiredis-dev", "libarchive-dev", "libssl-dev")


class RootError(Exception):
    """A root could not be built or used; the message says why and where the log is."""


def host_codename(root: Path = Path("/")) -> str:
    """The codename of the Debian release installed in `root` (this machine by default)."""
    os_release = root / "etc/os-release"
    for line in os_release.read_text().splitlines():
        key, _, value = line.partition("=")
        if key == "VERSION_CODENAME":
            return value.strip('"')
    raise RootError(f"{os_release} names no VERSION_CODENAME")


def apt_sources(suite: str) -> list[str]:
    """One-line apt sources for `suite`, main component, from the mirrors this machine's apt
    uses: each of its binary archives (the release, -updates, -security) with the machine's
    codename swapped for `suite`."""
    codename = host_codename()
    listed = subprocess.run(
        ["apt-get", "indextargets", "--format", "$(TARGET_OF)\t$(REPO_URI)\t$(RELEASE)"],
        capture_output=True, text=True, check=True).stdout
    sources = []
    for line in listed.splitlines():
        kind, uri, release = line.split("\t")
        if kind != "deb" or not release.startswith(codename):
            continue
        entry = f"deb {uri} {suite}{release[len(codename):]} main"
        if entry not in sources:
            sources.append(entry)
    if not sources:
        raise RootError(f"this machine's apt has no archive for {codename} "
                        "(see apt-get indextargets)")
    return sources


def chroot_runs(arch: str) -> bool:
    """Whether programs of `arch` start inside a chroot (arch-test runs a static test program)."""
    if shutil.which("arch-test", path=SYSTEM_PATH) is None:
        return False
    return subprocess.run(["arch-test", arch], capture_output=True).returncode == 0


@dataclass(frozen=True)
class RootRecipe:
    suite: str
    arch: str
    packages: tuple[str, ...]
    # Shell commands mmdebstrap runs once the essential packages are in and before the others
    # (each an --essential-hook; "$1" is the root).
    essential_hooks: tuple[str, ...] = ()

    @property
    def name(self) -> str:
        fields = {"suite": self.suite, "arch": self.arch, "variant": VARIANT,
                  "hooks": HOOK_DIR, "packages": sorted(self.packages)}
        if self.essential_hooks:
            fields["essential_hooks"] = list(self.essential_hooks)
        recipe = json.dumps(fields, sort_keys=True)
        return f"{self.suite}-{self.arch}-{hashlib.sha256(recipe.encode()).hexdigest()[:16]}"


def sysroot_recipe(suite: str, arch: str) -> RootRecipe:
    """The root a device build for `suite` compiles against: the libraries' -dev packages."""
    return RootRecipe(suite, arch, SYSROOT_PACKAGES)


def host_arch() -> str:
    return subprocess.run(["dpkg", "--print-architecture"], capture_output=True, text=True,
                          check=True).stdout.strip()


def tools_recipe(suite: str) -> RootRecipe:
    """A root of this machine's architecture (no emulation) with `suite`'s lintian, whose
    checks follow that release's rules (the /usr merge, for one), not this machine's."""
    return RootRecipe(suite, host_arch(), ("lintian",))


def cached_root(recipe: RootRecipe, cache: Path = CACHE) -> tuple[Path, float | None]:
    """The root for the recipe, built first if it is not in the cache. Returns its path and
    the seconds the build took (None when it came from the cache)."""
    cache.mkdir(parents=True, exist_ok=True)
    final = cache / recipe.name
    # One lock per suite and architecture: building one root does not hold up the others.
    with open(cache / f".{recipe.suite}-{recipe.arch}.lock", "w") as lock:
        # One build at a time; a second caller waits and then finds the root built.
        fcntl.flock(lock, fcntl.LOCK_EX)
        if (final / "etc" / "debian_version").exists():
            return final, None
        if not chroot_runs(recipe.arch):
            raise RootError(f"{recipe.arch} programs cannot run in a chroot on this machine: "
                            "qemu-user-static must be registered with binfmt_misc (`./dev setup`)")
        started = time.monotonic()
        _build(recipe, cache, final)
        return final, time.monotonic() - started


def _build(recipe: RootRecipe, cache: Path, final: Path) -> None:
    partial = cache / f"{recipe.name}.partial"
    shutil.rmtree(partial, ignore_errors=True)
    sources = cache / f"{recipe.name}.sources.list"
    sources.write_text("".join(line + "\n" for line in apt_sources(recipe.suite)))
    log = cache / f"{recipe.name}.log"
    argv = ["mmdebstrap", f"--variant={VARIANT}", f"--arch={recipe.arch}", "--mode=root",
            f"--hook-dir={HOOK_DIR}", f"--include={','.join(sorted(recipe.packages))}",
            *(f"--essential-hook={hook}" for hook in recipe.essential_hooks),
            recipe.suite, str(partial), str(sources)]
    with open(log, "w") as out:
        out.write(" ".join(argv) + "\n")
        out.flush()
        try:
            done = subprocess.run(argv, stdin=subprocess.DEVNULL, stdout=out,
                                  stderr=subprocess.STDOUT, timeout=BUILD_TIMEOUT,
                                  env={"PATH": SYSTEM_PATH, "LC_ALL": "C.UTF-8"})
        except subprocess.TimeoutExpired:
            done = None
    if done is None or done.returncode != 0:
        shutil.rmtree(partial, ignore_errors=True)
        tail = "\n".join(log.read_text(errors="replace").splitlines()[-15:])
        raise RootError(f"mmdebstrap failed (log {log}):\n{tail}")
    # Roots of earlier recipes of the same kind (package test, sysroot or bootable device) for
    # the same suite and architecture are not needed again.
    kind = _kind(partial)
    for old in cache.glob(f"{recipe.suite}-{recipe.arch}-*"):
        if old.is_dir() and old != partial and _kind(old) == kind:
            shutil.rmtree(old, ignore_errors=True)
    partial.rename(final)


def _kind(root: Path) -> str:
    # Debian 13 keeps curl's headers in the multiarch include directory.
    if any(root.glob("usr/include/curl/curl.h")) or any(root.glob("usr/include/*/curl/curl.h")):
        return "sysroot"
    if any(root.glob("boot/vmlinuz-*")):
        return "bootable"
    if (root / "usr/bin/lintian").exists():
        return "tools"
    return "package"


def copy_root(root: Path, target: Path) -> Path:
    """A working copy of a cached root (owners, modes and device nodes kept)."""
    subprocess.run(["cp", "-a", "--reflink=auto", str(root), str(target)], check=True)
    return target


def in_root(root: Path, argv: list[str], timeout: float = 600,
            bind: tuple[Path, str] | None = None) -> subprocess.CompletedProcess:
    """Runs a command chrooted into the root, with the root's own /proc, in fresh mount and
    PID namespaces, so nothing of it outlives the call or shows on this machine. `bind`
    (directory, mount point in the root) shows a directory of this machine inside, for this
    call only: the cached root is not changed."""
    chrooted = ["chroot", str(root), "env", "-i", f"PATH={SYSTEM_PATH}", "LC_ALL=C.UTF-8",
                "DEBIAN_FRONTEND=noninteractive", *argv]
    if bind is not None:
        chrooted = ["sh", "-c", 'mount --bind "$1" "$2" && shift 2 && exec "$@"', "sh",
                    str(bind[0]), str(root / bind[1].lstrip("/")), *chrooted]
    command = ["unshare", "--mount", "--pid", "--fork", "--kill-child",
               f"--mount-proc={root / 'proc'}", *chrooted]
    return subprocess.run(command, stdin=subprocess.DEVNULL, capture_output=True, text=True,
                          timeout=timeout)


def lintian(suite: str, deb: Path, log=print) -> subprocess.CompletedProcess:
    """`suite`'s lintian on the package, failing on warnings and errors as `./dev package`
    does (the root is built first when it is not in the cache)."""
    root, seconds = cached_root(tools_recipe(suite))
    if seconds is not None:
        log(f"built the {suite} lintian root in {seconds:.0f}s")
    # As an unprivileged user, as lintian asks to be run, from a copy that user can read.
    with tempfile.TemporaryDirectory() as directory:
        os.chmod(directory, 0o755)
        shutil.copy(deb, directory)
        return in_root(root, ["setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups",
                              "env", "HOME=/tmp", "lintian", "--fail-on", "error,warning",
                              f"/mnt/{deb.name}"], bind=(Path(directory), "/mnt"))


def with_libraries(root: Path, argv: list[str]) -> list[str]:
    """`argv` run in a mount namespace of its own where the root's armhf libraries stand in
    this machine's armhf library directory and the root's package database is dpkg's: there
    dpkg-shlibdeps (run by cpack) names the root's library packages, Debian 13's t64 names
    for a Debian 13 root, where on this machine it would name Debian 12's."""
    libraries = "/usr/lib/arm-linux-gnueabihf"
    return ["unshare", "--mount", "sh", "-c",
            'mount --bind "$1" "$2" && DPKG_ADMINDIR="$3" && export DPKG_ADMINDIR && shift 3 '
            '&& exec "$@"', "sh", str(root) + libraries, libraries,
            str(root / "var/lib/dpkg"), *map(str, argv)]


USAGE = ("usage: debian_root.py sysroot SUITE ARCH | lintian SUITE DEB"
         " | with-libraries ROOT COMMAND...")


def main(argv: list[str]) -> int:
    def log(text: str) -> None:
        print(text, file=sys.stderr)

    command = argv[1] if len(argv) > 1 else ""
    try:
        if command == "sysroot" and len(argv) == 4:
            root, seconds = cached_root(sysroot_recipe(argv[2], argv[3]))
            if seconds is not None:
                log(f"built the {argv[2]} {argv[3]} root in {seconds:.0f}s")
            print(root)
            return 0
        if command == "lintian" and len(argv) == 4:
            done = lintian(argv[2], Path(argv[3]), log)
            sys.stdout.write(done.stdout + done.stderr)
            return done.returncode
        if command == "with-libraries" and len(argv) > 3:
            return subprocess.run(with_libraries(Path(argv[2]), argv[3:])).returncode
    except RootError as error:
        log(str(error))
        return 1
    log(USAGE)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
