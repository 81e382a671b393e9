"""tools/root.sh mirror: the Debian mirror the build root would be made from, read from made-up apt configurations."""
import os
import pathlib
import subprocess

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
deb [ arch=amd64 signed-by=/k.gpg ] http://mirror.example/debian stable main  # the archive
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
