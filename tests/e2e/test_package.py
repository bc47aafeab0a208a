"""scripts/package: the Debian package's contents, its systemd unit, and install, upgrade, removal
and purge into a throw-away root (dpkg --root with chrootless maintainer scripts), then the
installed adapter running as the service user against the lab's broker."""

import os
import re
import shutil
import signal
import stat
import subprocess
import tempfile
from pathlib import Path

import pytest

from helpers import wait_log
from lab import ADAPTER, BROKER_PASSWORD, BROKER_USER, ROOT

PACKAGE = ROOT / "scripts" / "package"
VERSION = "1.0"
FILES = {
    "./usr/bin/vexo-adapter": 0o755,
    "./opt/vexo-adapter/defaults/config.json": 0o644,
    "./opt/vexo-adapter/defaults/state.xml": 0o644,
    "./opt/vexo-adapter/defaults/app-manifest.json": 0o644,
    "./lib/systemd/system/vexo-adapter.service": 0o644,
    "./usr/share/doc/vexo-adapter/README.md": 0o644,
}


def build_deb(out, version):
    if not ADAPTER.exists():
        pytest.fail(f"build first: {ADAPTER} is needed")
    subprocess.run([str(PACKAGE), "amd64", "--binary", str(ADAPTER), "-o", str(out)], check=True,
                   capture_output=True, env=dict(os.environ, VEXO_VERSION=version))
    deb = out / f"vexo-adapter_{version}_amd64.deb"
    assert deb.exists()
    return deb


@pytest.fixture(scope="module")
def debs(tmp_path_factory):
    if os.geteuid() != 0:
        pytest.fail("installing into a throw-away root needs root")
    out = tmp_path_factory.mktemp("dist")
    return build_deb(out, VERSION), build_deb(out, VERSION + ".1")


def run(*args):
    return subprocess.run([str(a) for a in args], check=True, capture_output=True, text=True)


def control_fields(deb):
    fields = {}
    for line in run("dpkg-deb", "-f", deb).stdout.splitlines():
        key, _, value = line.partition(": ")
        if not line.startswith(" "):
            fields[key] = value
    return fields


def unit_settings(path):
    settings = {}
    for line in path.read_text().splitlines():
        if "=" in line and not line.startswith("#"):
            key, _, value = line.partition("=")
            settings.setdefault(key, []).append(value)
    return settings


def test_package_holds_binary_defaults_unit_and_scripts(debs, tmp_path):
    deb = debs[0]
    listing = {}
    for line in run("dpkg-deb", "-c", deb).stdout.splitlines():
        perms, owner, _size, _date, _time, name = line.split(None, 5)
        listing[name] = (perms, owner)
    files = {n: p for n, p in listing.items() if not p[0].startswith("d")}
    assert sorted(files) == sorted(FILES)
    for name, mode in FILES.items():
        assert files[name][0] == stat.filemode(stat.S_IFREG | mode), name
    assert {owner for _, owner in listing.values()} == {"root/root"}
    assert listing["./"][0] == "drwxr-xr-x"

    fields = control_fields(deb)
    assert fields["Package"] == "vexo-adapter" and fields["Version"] == VERSION
    assert fields["Architecture"] == "amd64"
    depends = {d.split()[0] for d in fields["Depends"].split(", ")}
    # Every library the binary links is owned by a package the package depends on.
    extracted = tmp_path / "x"
    run("dpkg-deb", "-x", deb, extracted)
    binary = extracted / "usr/bin/vexo-adapter"
    assert ".symtab" not in run("readelf", "-S", binary).stdout  # stripped
    needed = re.findall(r"\(NEEDED\).*\[(.+)\]", run("readelf", "-d", binary).stdout)
    assert needed
    # One look-up for all: each dpkg -S reads the whole package database.
    owners = {}
    found = run("dpkg", "-S", *[f"*/x86_64-linux-gnu/{lib}" for lib in needed]).stdout
    for line in found.splitlines():
        package, _, path = line.partition(": ")
        owners[path.rsplit("/", 1)[1]] = package.split(":")[0]
    for lib in needed:
        assert owners.get(lib) in depends, (lib, owners.get(lib), depends)
    for name in ("config.json", "state.xml", "app-manifest.json"):
        assert (extracted / "opt/vexo-adapter/defaults" / name).read_bytes() == \
            (ROOT / "defaults" / name).read_bytes()

    control = tmp_path / "control"
    run("dpkg-deb", "-e", deb, control)
    for script in ("postinst", "prerm", "postrm"):
        path = control / script
        assert path.stat().st_mode & 0o111 and path.read_text().startswith("#!/bin/sh")
        run("sh", "-n", path)

    unit = unit_settings(extracted / "lib/systemd/system/vexo-adapter.service")
    expected = {"User": "vexo", "ExecStart": "/usr/bin/vexo-adapter -c /opt/vexo-adapter",
                "Restart": "on-failure", "NoNewPrivileges": "yes", "ProtectSystem": "strict",
                "ReadWritePaths": "/opt/vexo-adapter/data", "ProtectHome": "yes",
                "PrivateTmp": "yes", "WantedBy": "multi-user.target",
                "Environment": "GLIBC_TUNABLES=glibc.malloc.tcache_count=0"}
    for key, value in expected.items():
        assert unit.get(key) == [value], key


def test_unit_passes_systemd_analyze(debs, tmp_path):
    if not shutil.which("systemd-analyze"):
        pytest.skip("systemd-analyze is not installed")
    root = tmp_path / "root"
    run("dpkg-deb", "-x", debs[0], root)
    # The unit's default dependencies (sysinit.target and friends) come from this machine.
    for target in Path("/lib/systemd/system").glob("*.target"):
        shutil.copy(target, root / "lib/systemd/system")
    verify = subprocess.run(["systemd-analyze", "verify", f"--root={root}", "--man=no",
                             "vexo-adapter.service"], capture_output=True, text=True)
    assert verify.returncode == 0 and verify.stderr == "" and verify.stdout == "", verify
    security = subprocess.run(["systemd-analyze", "security", "--offline=yes", f"--root={root}",
                               "--no-pager", "vexo-adapter.service"],
                              capture_output=True, text=True)
    m = re.search(r"Overall exposure level for vexo-adapter.service: ([\d.]+)", security.stdout)
    assert m and float(m.group(1)) <= 2.5, security.stdout[-2000:]


def new_root():
    # Under /tmp with open parents: the service user must reach its data folder in the root.
    root = Path(tempfile.mkdtemp(prefix="vexo-root-"))
    root.chmod(0o755)
    for d in ("var/lib/dpkg/info", "var/lib/dpkg/updates", "var/lib/dpkg/triggers", "etc"):
        (root / d).mkdir(parents=True)
    (root / "var/lib/dpkg/status").touch()
    (root / "var/lib/dpkg/available").touch()
    (root / "etc/passwd").write_text("root:x:0:0:root:/root:/bin/bash\n")
    (root / "etc/group").write_text("root:x:0:\n")
    (root / "etc/shadow").write_text("root:*:19000:0:99999:7:::\n")
    (root / "etc/gshadow").write_text("root:*::\n")
    return root


def dpkg(root, *args):
    return run("dpkg", f"--root={root}", "--force-script-chrootless", "--force-depends", *args)


def service_user(root):
    for line in (root / "etc/passwd").read_text().splitlines():
        name, _, uid, gid, _, home, shell = line.split(":")
        if name == "vexo":
            return int(uid), int(gid), home, shell
    return None


def test_install_upgrade_remove_and_purge_keep_data_until_purge(debs, lab):
    v1, v2 = debs
    root = new_root()
    try:
        dpkg(root, "-i", v1)
        uid, gid, home, shell = service_user(root)
        assert uid < 1000 and home == "/opt/vexo-adapter/data" and shell == "/usr/sbin/nologin"
        data = root / "opt/vexo-adapter/data"
        st = data.stat()
        assert (st.st_uid, st.st_gid, stat.S_IMODE(st.st_mode)) == (uid, gid, 0o750)
        assert os.access(root / "usr/bin/vexo-adapter", os.X_OK)

        # The installed adapter, as the service user, against the lab's broker: it makes its
        # data files from the defaults and connects.
        lab.start_broker()
        config = (root / "opt/vexo-adapter/defaults/config.json").read_text()
        config = config.replace('"vexo-pass"', f'"{BROKER_PASSWORD}"')
        config = config.replace('"mqtt_server_username": "vexo"',
                                f'"mqtt_server_username": "{BROKER_USER}"')
        config = config.replace("127.0.0.1:1883", f"127.0.0.1:{lab.broker_port}")
        (data / "config.json").write_text(config)
        os.chown(data / "config.json", uid, gid)
        adapter = lab.spawn(lab.hub, ["setpriv", f"--reuid={uid}", f"--regid={gid}",
                                      "--clear-groups", root / "usr/bin/vexo-adapter",
                                      "-c", root / "opt/vexo-adapter"], "adapter.log")
        wait_log(lab, "Connection established with MQTT broker", 15)
        adapter.send_signal(signal.SIGTERM)
        adapter.wait(10)
        assert (data / "state.xml").stat().st_uid == uid
        assert (data / "config.json").stat().st_uid == uid

        # Upgrade: the data folder and its files stay as they were.
        (data / "keep-me").write_text("x")
        dpkg(root, "-i", v2)
        assert "Version: 1.0.1" in dpkg(root, "-s", "vexo-adapter").stdout
        assert (data / "keep-me").exists() and (data / "config.json").read_text() == config
        assert service_user(root)[0] == uid

        # Removal keeps the data; purge deletes it and the folder of the package.
        dpkg(root, "-r", "vexo-adapter")
        assert not (root / "usr/bin/vexo-adapter").exists()
        assert not (root / "lib/systemd/system/vexo-adapter.service").exists()
        assert (data / "keep-me").exists() and (data / "config.json").exists()
        dpkg(root, "-P", "vexo-adapter")
        assert not (root / "opt/vexo-adapter").exists()
        assert "vexo-adapter" not in (root / "var/lib/dpkg/status").read_text()
    finally:
        shutil.rmtree(root, ignore_errors=True)
