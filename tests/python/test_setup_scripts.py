"""tools/root.sh: the Debian mirror the build root would be made from, read from made-up
apt configurations, and the making of the root with a stand-in debootstrap."""
import os
import pathlib
import shutil
import signal
import subprocess
import time

import pytest

ROOT_SH = pathlib.Path(__file__).resolve().parents[2] / "tools" / "root.sh"

DEBIAN_MIRROR_LIST = """\
# one mirror per line
mirror+https://lists.example/debian.list
http://mirror.example/debian\tpriority:1\ttype:index
https://second.example/debian
"""

CLOUD_IMAGE = {
    "sources.list.d/debian.sources": """\
Types: deb deb-src
URIs: mirror+file://{etc}/mirrors/debian.list
Suites: bookworm bookworm-updates bookworm-backports
Components: main

Types: deb deb-src
URIs: mirror+file://{etc}/mirrors/debian-security.list
Suites: bookworm-security
Components: main
""",
    "mirrors/debian.list": DEBIAN_MIRROR_LIST,
    "mirrors/debian-security.list": "http://security.example/debian-security\n",
}

# Everything that sorts or stands before the Debian stanza serves something else.
THIRD_PARTY_FIRST = {
    "sources.list.d/a-vendor.sources": """\
Types: deb
URIs: https://vendor.example/node_20.x
Suites: nodistro
Components: main
""",
    "sources.list.d/b-cloud.list": "deb [signed-by=/k.gpg] https://cloud.example/apt cloud-sdk-bookworm main\n",
    "sources.list.d/debian.sources": """\
# a disabled stanza and a source-only one come first
types: deb
uris: http://disabled.example/debian
suites: bookworm
enabled: No

Types: deb-src
URIs: http://sources-only.example/debian
Suites: bookworm

Types: deb
URIs:
 http://mirror.example/debian
 http://second.example/debian
Suites: trixie
Components: main
""",
}

ONE_LINE = {
    "sources.list": """\
# deb http://commented.example/debian bookworm main
deb http://security.example/debian-security bookworm-security main
deb-src http://sources-only.example/debian bookworm main
deb [ arch=amd64 signed-by=/usr/share/keyrings/debian-archive-keyring.gpg ] http://mirror.example/debian stable main  # the archive
deb http://second.example/debian bookworm main
""",
}

SECURITY_ONLY = {
    "sources.list.d/debian.sources": """\
Types: deb
URIs: http://mirror.example/debian-security
Suites: bookworm-security
Components: main
""",
    "sources.list": "deb http://mirror.example/debian bookworm/updates main\n",
}


# Vendors' sources that borrow a Debian suite name, each sorting before debian.sources.
VENDORS = {
    "azure-cli": {
        "sources.list.d/azure-cli.list": "deb [arch=amd64 signed-by=/usr/share/keyrings/microsoft.gpg]"
        " https://vendor.example/repos/azure-cli/ bookworm main\n",
    },
    "brave": {
        "sources.list.d/brave-browser-release.list": "deb [signed-by=/usr/share/keyrings/brave-browser-archive-keyring.gpg]"
        " https://vendor.example/ stable main\n",
    },
    "deb822": {
        "sources.list.d/a-vendor.sources": """\
Types: deb
URIs: https://vendor.example/linux/debian
Suites: bookworm
Components: stable
Signed-By: /etc/apt/keyrings/docker.asc
""",
    },
    # As add-apt-repository writes it: no keyring named, but no Debian component either.
    "add-apt-repository": {
        "sources.list.d/archive_uri-https_download_docker_com_linux_debian-bookworm.list": (
            "deb [arch=amd64] https://vendor.example/linux/debian bookworm stable\n"
        ),
    },
}

DEBIAN_STANZA = """\
Types: deb
URIs: http://mirror.example/debian
Suites: bookworm bookworm-updates
Components: main
"""
DEBIAN_KEYRINGS = {
    "gpg": "Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg\n",
    "pgp": "Signed-By: /usr/share/keyrings/debian-archive-keyring.pgp\n",
    "unsigned": "",
}


OTHER_DEBIAN = {"sources.list": "deb http://other.example/debian bookworm main\n"}
OVERRIDE = {"KESTORAL_APT_MIRROR": "http://mirror.example/debian"}


def mirror(etc, files, **env):
    for name, text in files.items():
        path = etc / name
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(text.replace("{etc}", str(etc)))
    return subprocess.run(
        ["bash", str(ROOT_SH), "mirror"],
        env={"PATH": os.environ["PATH"], "KESTORAL_APT_ETC": str(etc), **env},
        capture_output=True,
        text=True,
    )


@pytest.mark.parametrize(
    "files, env",
    [
        (CLOUD_IMAGE, {}),
        (THIRD_PARTY_FIRST, {}),
        (ONE_LINE, {}),
        ({}, OVERRIDE),
        (OTHER_DEBIAN, OVERRIDE),
    ],
    ids=["mirror-list", "third-party-first", "one-line", "override-alone", "override-wins"],
)
def test_mirror_is_the_first_debian_archive(tmp_path, files, env):
    found = mirror(tmp_path, files, **env)
    assert (found.returncode, found.stdout, found.stderr) == (0, "http://mirror.example/debian\n", "")


@pytest.mark.parametrize("keyring", DEBIAN_KEYRINGS)
@pytest.mark.parametrize("vendor", VENDORS)
def test_vendor_sources_are_not_the_debian_mirror(tmp_path, vendor, keyring):
    files = {**VENDORS[vendor], "sources.list.d/debian.sources": DEBIAN_STANZA + DEBIAN_KEYRINGS[keyring]}
    found = mirror(tmp_path, files)
    assert (found.returncode, found.stdout, found.stderr) == (0, "http://mirror.example/debian\n", "")


@pytest.mark.parametrize(
    "files",
    [SECURITY_ONLY, {}, {**CLOUD_IMAGE, "mirrors/debian.list": "# no usable entry\nftp://old.example/debian\n"}],
    ids=["security-only", "nothing", "unusable-mirror-list"],
)
def test_no_debian_archive_names_the_override(tmp_path, files):
    found = mirror(tmp_path, files)
    assert found.returncode != 0
    assert found.stdout == ""
    assert "no Debian mirror found" in found.stderr and "KESTORAL_APT_MIRROR" in found.stderr


# Stands in for debootstrap, chosen by FAKE_DEBOOTSTRAP: "ok" makes a root at once,
# "fail" fails at once, "slow" mounts a tmpfs in its target, writes there now and then
# for ten minutes, and takes a moment to stop on SIGTERM. Its processes go to FAKE_STATE.
FAKE_DEBOOTSTRAP = r"""#!/bin/bash
target=${@: -2:1}
echo $$ >>"$FAKE_STATE/pids"
case $FAKE_DEBOOTSTRAP in
  ok) mkdir -p "$target/usr/bin" && printf '#!/bin/sh\n' >"$target/usr/bin/python3" && chmod +x "$target/usr/bin/python3" ;;
  fail) echo "E: Failed getting release file ${@: -1}/dists/trixie/Release"; exit 1 ;;
  slow)
    mkdir -p "$target/proc" && mount -t tmpfs stand-in "$target/proc"
    trap 'sleep 1; exit 143' TERM
    sleep 600 &
    echo $! >>"$FAKE_STATE/pids"
    for _ in $(seq 3000); do date >"$target/proc/stamp"; sleep 0.2 & wait $!; done ;;
esac
"""

# Stands in for apt-get on a host without debootstrap: the first update finds the lists
# locked, the next fails on a vendor's source, and the install brings debootstrap.
FAKE_APT_GET = r"""#!/bin/bash
echo "$*" >>"$FAKE_STATE/apt-get"
case " $* " in
  *" update "*)
    if [ "$(grep -c update "$FAKE_STATE/apt-get")" = 1 ]; then
      echo "E: Could not get lock /var/lib/apt/lists/lock. It is held by process 4242 (apt-get)" >&2
    else
      echo "E: The repository 'https://vendor.example/apt bookworm Release' does not have a Release file." >&2
    fi
    exit 100 ;;
  *" install "*) cp "$FAKE_STATE/debootstrap" "$(dirname "$0")/debootstrap" ;;
esac
"""


@pytest.fixture
def namespace(tmp_path):
    """A mount namespace of its own, held open by a sleeping process, that the runs enter.
    Mounts below tmp_path stay in it."""
    if os.geteuid() != 0:
        pytest.skip("making a root needs root")
    holder = subprocess.Popen(
        ["unshare", "--mount", "--propagation", "unchanged", "sh", "-c",
         'mount --make-rprivate "$(stat -c %m "$0")" && exec sleep infinity', str(tmp_path)]
    )
    try:
        for _ in range(100):
            if holder.poll() is not None:
                pytest.skip("no private mount namespace here")
            if os.readlink(f"/proc/{holder.pid}/exe").endswith("/sleep"):
                break
            time.sleep(0.05)
        yield holder.pid
    finally:
        holder.kill()
        holder.wait()


class Setup:
    def __init__(self, tmp_path, namespace):
        self.namespace = namespace
        self.cache = tmp_path / "cache"
        self.state = tmp_path / "state"
        self.bin = tmp_path / "bin"
        self.state.mkdir()
        self.bin.mkdir()
        (self.state / "debootstrap").write_text(FAKE_DEBOOTSTRAP)
        (self.state / "debootstrap").chmod(0o755)
        self.runs = 0

    def start(self, mode, path=None, with_debootstrap=True):
        """tools/root.sh ensure in a group of its own, with SIGINT as a terminal would deliver it."""
        if with_debootstrap:
            shutil.copy(self.state / "debootstrap", self.bin)
        self.runs += 1
        env = {
            "PATH": f"{self.bin}:{path or os.environ['PATH']}",
            "KESTORAL_ROOT_CACHE": str(self.cache),
            "KESTORAL_APT_MIRROR": "http://mirror.example/debian",
            "FAKE_STATE": str(self.state),
            "FAKE_DEBOOTSTRAP": mode,
        }
        stderr_path = self.state / f"stderr-{self.runs}"
        with open(stderr_path, "w") as err:
            run = subprocess.Popen(
                ["nsenter", f"--target={self.namespace}", "--mount", "--root", "--wd", "--", "bash", str(ROOT_SH), "ensure"],
                env=env,
                stdout=subprocess.PIPE,
                stderr=err,
                text=True,
                start_new_session=True,
                preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_DFL),
            )
        run.stderr_path = stderr_path
        return run

    def finish(self, run, timeout=60):
        out, _ = run.communicate(timeout=timeout)
        return run.returncode, out, pathlib.Path(run.stderr_path).read_text()

    def mounts(self):
        with open(f"/proc/{self.namespace}/mounts") as mounts:
            return [line for line in mounts if str(self.cache) in line]

    def live_processes(self):
        pids = (self.state / "pids").read_text().split() if (self.state / "pids").exists() else []
        live = []
        for pid in pids:
            try:
                with open(f"/proc/{pid}/stat") as stat:
                    if stat.read().rsplit(")", 1)[1].split()[0] != "Z":
                        live.append(pid)
            except FileNotFoundError:
                pass
        return live

    def wait_for(self, condition, what, timeout=20):
        deadline = time.monotonic() + timeout
        while not condition():
            assert time.monotonic() < deadline, f"no {what} within {timeout} s"
            time.sleep(0.05)

    def wait_building(self):
        self.wait_for(lambda: self.mounts() and len(self.live_processes()) >= 2, "stand-in debootstrap at work")

    def leftovers(self):
        # Every process of a cut-short run gets a moment to end.
        self.wait_for(lambda: not self.live_processes(), "end of the stand-in's processes", timeout=10)
        return sorted(p.name for p in self.cache.glob("tmp-*")), self.mounts()


@pytest.fixture
def setup(tmp_path, namespace):
    setup = Setup(tmp_path, namespace)
    yield setup
    # A failed test leaves nothing running for the rest of the suite.
    for pid in setup.live_processes():
        os.kill(int(pid), signal.SIGKILL)


def test_ctrl_c_twice_leaves_nothing(setup):
    run = setup.start("slow")
    setup.wait_building()
    os.killpg(run.pid, signal.SIGINT)
    time.sleep(0.3)
    os.killpg(run.pid, signal.SIGINT)
    status, _, err = setup.finish(run)
    assert status == 130
    assert "removed the unfinished build root" in err
    assert setup.leftovers() == ([], [])


def test_a_killed_runs_leftover_is_stopped_by_the_next_run(setup):
    killed = setup.start("slow")
    setup.wait_building()
    os.killpg(killed.pid, signal.SIGKILL)
    killed.wait()
    assert setup.live_processes(), "the stand-in outlives its killed run, as debootstrap does"
    # Without the mend this run waits the leftover's ten minutes for the lock.
    status, out, err = setup.finish(setup.start("ok"), timeout=60)
    assert status == 0, err
    assert "left by an interrupted run" in err
    assert (pathlib.Path(out.strip()) / "usr/bin/python3").is_file()
    assert setup.leftovers() == ([], [])


def test_a_second_run_says_it_waits(setup):
    first = setup.start("slow")
    setup.wait_building()
    second = setup.start("ok")
    setup.wait_for(
        lambda: "waiting for another run" in pathlib.Path(second.stderr_path).read_text(), "word of the wait", timeout=5
    )
    os.killpg(first.pid, signal.SIGINT)
    assert setup.finish(first)[0] == 130
    status, out, err = setup.finish(second)
    assert status == 0, err
    assert (pathlib.Path(out.strip()) / "usr/bin/python3").is_file()
    assert setup.leftovers() == ([], [])


def test_a_failing_debootstrap_names_its_mirror_and_the_override(setup):
    status, out, err = setup.finish(setup.start("fail"))
    assert (status, out) == (1, "")
    assert "E: Failed getting release file http://mirror.example/debian/dists/trixie/Release" in err
    assert "mirror http://mirror.example/debian" in err and "KESTORAL_APT_MIRROR" in err
    assert setup.leftovers() == ([], [])


def test_a_failed_update_still_installs_debootstrap(setup):
    (setup.bin / "apt-get").write_text(FAKE_APT_GET)
    (setup.bin / "apt-get").chmod(0o755)
    # /usr/sbin, where a host keeps its own debootstrap, is left out.
    status, out, err = setup.finish(setup.start("ok", path="/usr/bin:/bin", with_debootstrap=False))
    assert status == 0, err
    assert err.count("waiting up to 10 minutes for another apt to release its lock") == 1
    assert "held by process 4242 (apt-get)" in err and "does not have a Release file" in err
    assert (pathlib.Path(out.strip()) / "usr/bin/python3").is_file()


def test_a_folder_in_the_roots_place_is_replaced(setup):
    status, out, err = setup.finish(setup.start("ok"))
    assert status == 0, err
    root = pathlib.Path(out.strip())
    # A second root folder that is not ready: made again in its place, not inside it.
    (root / "usr/bin/python3").unlink()
    (root / "stale").touch()
    status, out, err = setup.finish(setup.start("ok"))
    assert (status, out.strip()) == (0, str(root)), err
    assert sorted(p.name for p in root.iterdir()) == ["usr"]
