"""The sandbox itself, proved with a stand-in daemon (standin.py): what the daemon sees inside,
that its writes stay inside, and that nothing stays mounted or running afterwards. Needs root."""
import json
import os
import re
import signal
import socket
import sqlite3
import subprocess
import sys
import time
import urllib.request
from pathlib import Path

import pytest

import machine
from machine import Block, Board, Disk, Machine, Pseudo, Rule, Sata
from sandbox import Sandbox, SandboxError

HERE = Path(__file__).resolve().parent
STANDIN = HERE / "standin.py"
CAP_SYS_ADMIN, CAP_MKNOD, CAP_CHOWN = 21, 27, 0

pytestmark = pytest.mark.skipif(os.geteuid() != 0, reason="namespaces need root")


@pytest.fixture(scope="module")
def box():
    with Sandbox(machine.mixed(), STANDIN) as b:
        yield b


def sh(box, line):
    r = box.request("POST", "/sh", line).json()
    return r["stdout"], r["stderr"], r["status"]


def test_daemon_runs_in_root_with_host_env_minus_host_name(box):
    me = box.request("GET", "/self").json()
    assert me["cwd"] == "/"
    assert me["hostname"] == "nas.local"
    assert "HOSTNAME" not in me["env"]
    assert me["env"]["PATH"].startswith("/run/sandbox/bin:")
    caps = int(me["capbnd"], 16)
    assert not caps & (1 << CAP_SYS_ADMIN) and not caps & (1 << CAP_MKNOD)
    assert caps & (1 << CAP_CHOWN)


def test_start_up_calls_are_journaled_and_syslog_received(box):
    assert box.journal()[0] == {"tool": "S50earlyrun", "argv": ["stop"], "cwd": "/"}
    assert re.fullmatch(r"<14>standin\[\d+\]: started\n", box.syslog()[0])


def test_sys_holds_only_the_machine(box):
    out, _, _ = sh(box, "ls /sys; ls /sys/block")
    names = sorted(d.name for d in machine.mixed().disks)
    assert out.split() == ["block", "devices"] + names


def test_dev_holds_the_usual_nodes_the_disks_and_their_partitions(box):
    out, _, _ = sh(box, "ls /dev")
    disks = [d.name for d in machine.mixed().disks]
    parts = [f"{d}{i}" for d in ("sda", "sdb") for i in range(1, 5)]  # the two with a table
    expected = disks + parts + ["fd", "full", "log", "null", "random", "shm", "stderr",
                                "stdin", "stdout", "tty", "urandom", "zero"]
    assert sorted(out.split()) == sorted(expected)


def test_proc_shows_the_machines_cpu_and_cmdline(box):
    b = machine.mixed().board
    assert box.read_file("/proc/cpuinfo") == b.cpuinfo().encode()
    assert box.read_file("/proc/cmdline") == (b.cmdline + "\n").encode()


@pytest.mark.parametrize("line,stdout", [
    ("/sbin/dmidecode", machine.mixed().board.dmi.render()),
    ("/usr/sbin/dmidecode -s bios-version", "5.19\n"),
    ("dmidecode -s system-version", "1.0\n"),
])
def test_dmidecode_answers_the_boards_text(box, line, stdout):
    assert sh(box, line)[0] == stdout


def test_block_db_holds_the_boards_rows(box, tmp_path):
    db = tmp_path / "block.db"
    db.write_bytes(box.read_file("/etc/base/block.db"))
    with sqlite3.connect(db) as c:
        assert c.execute("SELECT model, key, nvme, value FROM blocks").fetchall() == [
            ("Expander24", "5", 0, 7)]
        cols = [(r[1], r[2], r[3]) for r in c.execute("PRAGMA table_info(blocks)")]
    c.close()
    assert cols == [("model", "TEXT", 1), ("key", "", 1), ("nvme", "INT", 1),
                    ("value", "INT", 1)]


def test_pages_are_in_the_static_directory(box):
    for rel, data in machine.sample_pages().items():
        assert box.read_file(f"/www/installDaemon/dist/{rel}") == data


def test_dd_through_bash_clears_boot_code_in_the_image(box):
    image = box.image("sda")
    with open(image, "rb") as f:
        before = f.read(1024)
    assert b"GRUB" in before[:446]
    out, _, status = sh(box, "dd if=/dev/sda bs=512 count=1 | grep -c GRUB; "
                             "dd if=/dev/zero of=/dev/sda bs=1 count=446")
    assert (out, status) == ("1\n", 0)
    with open(image, "rb") as f:
        after = f.read(1024)
    assert after == bytes(446) + before[446:]
    assert image.stat().st_size == 40 * machine.GB
    assert ["if=/dev/zero", "of=/dev/sda", "bs=1", "count=446"] in box.calls("dd")


def test_rules_can_change_while_running(box):
    assert sh(box, "blkid /dev/sda1") == ("", "", 2)  # no mark on the machine's sda
    assert sh(box, "blkid /dev/sda2") == ("", "", 0)  # no rule: silent success
    box.set_tool_rules("blkid", [Rule(args=("/dev/sda1",), stdout='LABEL="UZANDISK"\n')])
    assert sh(box, "blkid /dev/sda1")[0] == 'LABEL="UZANDISK"\n'


def test_block_db_rows_replaced_and_removed_while_running(box, tmp_path):
    rows = (Block("N4", "target2:0:0", 0, 5), Block("Expander24", "6", 0, 8))
    box.set_blocks(rows)
    db = tmp_path / "block.db"
    db.write_bytes(box.read_file("/etc/base/block.db"))
    with sqlite3.connect(db) as c:
        assert c.execute("SELECT model, key, nvme, value FROM blocks").fetchall() == [
            ("N4", "target2:0:0", 0, 5), ("Expander24", "6", 0, 8)]
    c.close()
    box.set_blocks(None)
    assert box.read_file("/etc/base/block.db") is None
    box.set_blocks(machine.mixed().board.blocks)  # as the module's other tests expect


def test_syslog_holds_what_was_sent_before_the_call(box):
    # Each read holds the line sent just before it, and never the marker that it waits for.
    for n in range(20):
        sh(box, f"logger -u /dev/log -t probe line{n}")
        assert box.syslog()[-1].endswith(f"probe: line{n}")


def test_processes_of_the_sandbox(box):
    out, _, _ = sh(box, "setsid sleep 600 >/dev/null 2>&1 & echo $!")
    box.wait_for(lambda: ["sleep", "600"] in box.processes(), "the sleeper")  # exec'd by now
    sh(box, f"kill {int(out)}")
    box.wait_for(lambda: ["sleep", "600"] not in box.processes(), "the sleeper's end")


def test_writes_stay_inside(box):
    probe = "/etc/zan-sandbox-probe"
    box.write_file(probe, "inside\n")
    _, _, status = sh(box, "echo more >> /usr/bin/zan-sandbox-probe")
    assert status == 0
    assert box.read_file(probe) == b"inside\n"
    assert not os.path.exists(probe) and not os.path.exists("/usr/bin/zan-sandbox-probe")


def test_real_devices_and_sysfs_are_out_of_reach(box):
    _, _, status = sh(box, "mknod /tmp/disk b 8 0")
    assert status != 0
    assert box.read_file("/sys/kernel/uevent_seqnum") is None


def test_a_server_in_the_sandboxs_network(box):
    server = box.spawn_in_net([sys.executable, "-m", "http.server", "--bind", "127.0.0.1",
                               "8248"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    box.wait_port(8248)
    out, _, _ = sh(box, "exec 3<>/dev/tcp/127.0.0.1/8248; printf 'GET / HTTP/1.0\\r\\n\\r\\n' >&3;"
                        " head -1 <&3")
    assert out.startswith("HTTP/1.0 200")
    box.stop_server(server)
    assert server.poll() is not None


def test_board_without_dmi_or_block_db_and_with_remote_names():
    board = Board(dmi=None, blocks=None, hostname="zan", hosts={"release.test": "10.1.2.3"})
    with Sandbox(Machine(disks=(Disk("sda", Sata(1)),), board=board), STANDIN) as b:
        _, _, status = sh(b, "ls /sbin/dmidecode || ls /usr/local/sbin/dmidecode")
        assert status != 0
        assert b.read_file("/etc/base/block.db") is None
        assert sh(b, "getent hosts release.test; getent hosts zan")[0].split() == [
            "10.1.2.3", "release.test", "127.0.1.1", "zan"]


def namespaces(pid):
    return {os.readlink(f"/proc/{pid}/ns/{ns}") for ns in ("pid", "mnt")}


def members(spaces):
    """Every process in one of these namespaces (the sandbox's mounts live as long as a
    process holds its mount namespace), as (pid, start time): numbers of namespaces and of
    processes are both reused later, the pair is not."""
    found = set()
    for p in Path("/proc").iterdir():
        try:
            if p.name.isdigit() and spaces & namespaces(p.name):
                found.add((int(p.name), start_time(p.name)))
        except OSError:
            pass
    return found


def start_time(pid):
    return int(Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()[19])


def alive(process):
    pid, started = process
    try:
        return start_time(pid) == started
    except OSError:
        return False


def test_stop_leaves_nothing_mounted_or_running(tmp_path):
    b = Sandbox(Machine(disks=(Disk("sda", Sata(1)), Disk("md9", Pseudo(), model=None))),
                STANDIN, parent=tmp_path).start()
    sh(b, "setsid sleep 600 >/dev/null 2>&1 &")  # an orphan that only the namespace's end stops
    inside = members(namespaces(b.init_pid))
    assert len(inside) >= 3  # init, the stand-in, the sleeper
    b.stop()
    assert list(tmp_path.iterdir()) == []
    assert [p for p in inside if alive(p)] == []


def test_daemon_that_dies_at_start_is_reported_and_cleaned_up(tmp_path):
    failing = tmp_path / "daemon"
    failing.write_text("#!/bin/sh\necho cannot start >&2\nexit 3\n")
    failing.chmod(0o755)
    work = tmp_path / "work"
    work.mkdir()
    b = Sandbox(Machine(disks=()), failing, parent=work)
    with pytest.raises(SandboxError, match=r"(?s)exited with 3.*cannot start"):
        b.start()
    assert list(work.iterdir()) == []


def test_demo_serves_on_the_host_and_stops_cleanly_on_sigterm(tmp_path):
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
    env = dict(os.environ, TMPDIR=str(tmp_path))
    demo = subprocess.Popen([sys.executable, str(HERE / "demo.py"), "--daemon", str(STANDIN),
                             "--listen", f"127.0.0.1:{port}"], env=env,
                            stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    direct = urllib.request.build_opener(urllib.request.ProxyHandler({}))  # no proxy from env
    try:
        deadline = time.monotonic() + 20
        while True:
            try:
                with direct.open(f"http://127.0.0.1:{port}/self", timeout=5) as r:
                    assert json.load(r)["cwd"] == "/"
                break
            except OSError:
                assert time.monotonic() < deadline and demo.poll() is None
                time.sleep(0.05)
        demo.send_signal(signal.SIGTERM)
        out, _ = demo.communicate(timeout=20)
    finally:
        if demo.poll() is None:
            demo.kill()
            demo.wait()
    assert demo.returncode == 0, out
    assert b"stopped; nothing left running or mounted" in out
    assert list(tmp_path.iterdir()) == []
