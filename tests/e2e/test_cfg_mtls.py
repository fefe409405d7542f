"""Two computers of one robot talk over mutual TLS with the configuration
`cfg gen` writes; a peer whose certificate comes from another CA hears nothing."""

import os
import subprocess

import pytest

from conftest import ADMIN_PASSWORD, Runner

PEER = os.environ.get("ROVIAL_TEST_PEER", "")
ADMIN = {"ROVIAL_ADMIN_KEY": ADMIN_PASSWORD}
LISTEN_PORT = 17447


def issue(workdir, *names):
    run = Runner(workdir)
    for name in names:
        run("cert", "gen", name, input="n\n", env=ADMIN, check=0)
        run("cert", "pack", f"rovial_output/certs/{name}", "rovial_output/ca", check=0)


def install(workdir, name, home, *port):
    run = Runner(home)
    run("cert", "unpack", workdir / f"rovial_output/packages/{name}_certs.zip", check=0)
    run("cfg", "gen", *port, check=0)
    return home / ".morvane/comm/zenoh" / name / "zenoh_peer_config.json5"


@pytest.mark.skipif(not PEER, reason="the test peer was not built")
def test_peers_of_one_ca_talk_and_a_stranger_hears_nothing(tmp_path):
    robot_ca, other_ca = tmp_path / "robot-ca", tmp_path / "other-ca"
    robot_ca.mkdir(), other_ca.mkdir()
    issue(robot_ca, "main", "soc", "friend")
    issue(other_ca, "stranger")
    homes = {n: tmp_path / n for n in ("main", "soc", "friend", "stranger")}
    for h in homes.values():
        h.mkdir()
    main_cfg = install(robot_ca, "main", homes["main"], LISTEN_PORT)
    soc_cfg = install(robot_ca, "soc", homes["soc"])
    friend_cfg = install(robot_ca, "friend", homes["friend"])
    stranger_cfg = install(other_ca, "stranger", homes["stranger"])

    # A namespace of the test's own: the peers find each other by the
    # multicast scouting written in the files, and nothing else is there.
    out = {n: tmp_path / f"{n}.out" for n in homes}
    script = f"""
ip link set lo up && ip link set lo multicast on && ip route add 224.0.0.0/4 dev lo || exit 1
"$0" --config "{soc_cfg}" --sub robot/mtls --duration 10 > "{out['soc']}" 2>&1 &
"$0" --config "{friend_cfg}" --no-multicast-scouting --connect tls/127.0.0.1:{LISTEN_PORT} --sub robot/mtls \
    --duration 10 > "{out['friend']}" 2>&1 &
"$0" --config "{stranger_cfg}" --no-multicast-scouting --connect tls/127.0.0.1:{LISTEN_PORT} --sub robot/mtls --duration 10 \
    > "{out['stranger']}" 2>&1 &
"$0" --config "{main_cfg}" --pub robot/mtls --rate 20 --duration 10 > "{out['main']}" 2>&1
wait
"""
    subprocess.run(["unshare", "--net", "--", "sh", "-c", script, PEER], check=True, timeout=60)
    soc_lines = out["soc"].read_text().splitlines()
    stranger_lines = out["stranger"].read_text().splitlines()
    assert "ready" in soc_lines and "ready" in out["main"].read_text().splitlines()
    assert sum(line.startswith("sample robot/mtls ") for line in soc_lines) >= 20, soc_lines[:5]
    # The same explicit connection works for a certificate of the robot's CA...
    assert sum(line.startswith("sample robot/mtls ") for line in out["friend"].read_text().splitlines()) >= 20
    # ...and carries nothing for one of another CA.
    assert "ready" in stranger_lines
    assert not any(line.startswith("sample") for line in stranger_lines), stranger_lines
