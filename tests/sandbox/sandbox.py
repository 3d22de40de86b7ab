"""The simulated appliance: runs the real, unchanged installDaemon binary with its fixed paths
inside fresh mount, network, PID and UTS namespaces (see init.py for what the root holds).

    with Sandbox(machine.three_sata(), daemon="/path/to/installDaemon") as box:
        r = box.request("GET", "/ZAN/getProgress")
        box.journal()        # every fake tool call, in order
        box.syslog()         # every datagram sent to /dev/log
        box.commands()       # the daemon's own commands: shell lines and programs it ran

Everything lives in one temporary directory on the host; the sandbox's mounts exist only in its
own mount namespace, so killing its init (PID 1 of the namespace, which ends every process in
it) leaves nothing mounted or running, and stop() then removes the directory. Needs root.
"""
from __future__ import annotations

import ctypes
import json
import os
import resource
import shutil
import signal
import socket
import sqlite3
import subprocess
import tempfile
import time
from pathlib import Path

import client
import images
import sysfs
from machine import Block, Machine, Rule

HERE = Path(__file__).resolve().parent
PYTHON = "/usr/bin/python3"
UNSHARE = ["unshare", "--mount", "--net", "--pid", "--uts", "--fork", "--kill-child",
           "--propagation", "private"]
IO_INSIDE = "/run/sandbox"
START_TIMEOUT = 20.0  # seconds until port 80 must listen
STOP_TIMEOUT = 10.0
DAEMON_PORT = 80

# Tools faked on PATH; rm, bash, chmod and chown stay real, and so do tar and sync, except that
# a machine that journals every command of the daemon has them journaled before they run.
PATH_TOOLS = ("parted", "mdadm", "blkid", "smartctl", "dd", "mount", "umount", "mdev",
              "mke2fs", "mkfs.fat", "fatlabel", "e2label", "tune2fs", "dosfslabel", "reboot",
              "efibootmgr")
JOURNALED_REAL_TOOLS = ("tar", "sync")
SHELL_JOURNAL = "shelljournal.sh"
# Tools the daemon runs by absolute path; dmidecode only when the board has DMI.
ABSOLUTE_TOOLS = ("/etc/init.d/S50earlyrun", "/sbin/grub-install",
                  "/www/installDaemon/installDaemon")
DMIDECODE_PATHS = ("/sbin/dmidecode", "/usr/sbin/dmidecode", "/usr/local/sbin/dmidecode")
PAGES = "/www/installDaemon/dist"
LANGUAGE_FILE = "/www/lang/{}/lang.lang"
DAEMON_INSIDE = "/usr/sbin/installDaemon"  # where init.py binds the daemon
CORE = "/mnt/core"
BLOCK_DB = "/etc/base/block.db"
BLOCK_SCHEMA = ("CREATE TABLE blocks (model TEXT NOT NULL, key NOT NULL, nvme INT NOT NULL, "
                "value INT NOT NULL)")
HOST_NAMING_VARS = ("HOSTNAME", "HOST")
PR_SET_PDEATHSIG = 1
SYSLOG_SYNC = b"\0sandbox-sync "  # a datagram no syslog client sends; init.py knows it
SYSLOG_STOP = b"\0sandbox-syslog-stop"  # stops init.py's receiver until syslog.start appears


class SandboxError(RuntimeError):
    pass


def daemon_env(extra: dict[str, str] | None = None) -> dict[str, str]:
    """The host's environment without what names the host, fake tools first on PATH."""
    name = socket.gethostname()
    names = {n for n in (name, name.split(".")[0]) if len(n) >= 4}
    env = {k: v for k, v in os.environ.items()
           if k not in HOST_NAMING_VARS and not any(n in v for n in names)}
    env["PATH"] = f"{IO_INSIDE}/bin:" + env.get("PATH", "/usr/sbin:/usr/bin:/sbin:/bin")
    env.update(extra or {})
    return env


def _die_with_parent() -> None:
    # If the test process dies, its sandbox dies with it (unshare's --kill-child does the rest).
    # The kernel ties this to the starting thread, so start a sandbox from a thread that lives
    # as long as the sandbox should.
    ctypes.CDLL(None).prctl(PR_SET_PDEATHSIG, signal.SIGKILL)


class Sandbox:
    def __init__(self, machine: Machine, daemon: str | os.PathLike,
                 env: dict[str, str] | None = None, parent: str | os.PathLike | None = None,
                 nofile: tuple[int, int] | None = None, before_daemon=None):
        """parent: where the sandbox's directory is made (the system's temporary directory
        by default); nofile: the (soft, hard) descriptor limit that the sandbox's processes,
        the daemon among them, start with (the host's by default). before_daemon: called with
        the sandbox once its root is complete and before the daemon starts (to join remote test
        servers to its network, see remote.py)."""
        self.machine = machine
        self.daemon = Path(daemon).resolve()
        if not os.access(self.daemon, os.X_OK):
            raise SandboxError(f"daemon not executable: {self.daemon}")
        shell = {"BASH_ENV": f"{IO_INSIDE}/bin/{SHELL_JOURNAL}"} if machine.journal_shell else {}
        self.env = daemon_env({**shell, **(env or {})})
        self.parent = parent
        self.nofile = nofile
        self.dir: Path | None = None
        self.init_pid: int | None = None
        self.start_seconds: float | None = None
        self._unshare: subprocess.Popen | None = None
        self._servers: list[subprocess.Popen] = []
        self._syslog_barrier = 0
        self.before_daemon = before_daemon

    # --- life cycle ---------------------------------------------------------------------------

    def __enter__(self) -> Sandbox:
        return self.start()

    def __exit__(self, *exc) -> None:
        self.stop()

    def start(self) -> Sandbox:
        """Builds the sandbox, starts the daemon and waits until it listens on port 80."""
        began = time.monotonic()
        try:
            self._prepare()
            self._launch()
            self.wait_listening()
        except BaseException:
            self.stop()
            raise
        self.start_seconds = time.monotonic() - began
        return self

    def wait_listening(self, timeout: float = START_TIMEOUT) -> None:
        """Waits until the daemon listens on port 80; raises with its stderr if it ends or
        the time runs out first."""
        deadline = time.monotonic() + timeout
        while not self.listening(DAEMON_PORT):
            if self.daemon_exit() is not None:
                raise SandboxError(f"daemon exited with {self.daemon_exit()} before port "
                                   f"{DAEMON_PORT} listened; stderr:\n{self.daemon_stderr()}")
            if time.monotonic() > deadline:
                raise SandboxError(f"port {DAEMON_PORT} not listening after {timeout} s; "
                                   f"daemon stderr:\n{self.daemon_stderr()}")
            time.sleep(0.02)

    def stop(self) -> None:
        """Ends every process of the sandbox and removes its directory; safe to call twice."""
        for p in self._servers:
            p.terminate()
            try:
                p.wait(STOP_TIMEOUT)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait()
        self._servers.clear()
        if self._unshare is not None:
            if self._init_is_ours():
                os.kill(self.init_pid, signal.SIGKILL)
            else:  # init not known (yet): unshare takes it along when it dies
                self._unshare.kill()
            try:
                self._unshare.wait(STOP_TIMEOUT)
            except subprocess.TimeoutExpired:
                self._unshare.kill()
                self._unshare.wait()
            self._unshare = None
        if self.dir is not None:
            shutil.rmtree(self.dir)
            self.dir = None

    # --- talking to it ------------------------------------------------------------------------

    @property
    def io(self) -> Path:
        return self.dir / "io"

    @property
    def http_socket(self) -> str:
        return str(self.io / "http.sock")

    def request(self, method: str, target: str, body: bytes | str | None = None,
                headers: dict[str, str] | None = None) -> client.Response:
        return client.request(self.http_socket, method, target, body, headers)

    def journal(self) -> list[dict]:
        return _json_lines(self.io / "journal.jsonl")

    def calls(self, tool: str) -> list[list[str]]:
        return [e["argv"] for e in self.journal() if e["tool"] == tool]

    def commands(self, journal: list[dict] | None = None) -> list[tuple[str, str | list[str]]]:
        """The daemon's own commands in order (on a machine with journal_shell): ("sh", line)
        for a bash -c line, (tool, argv) for a program it ran without a shell; the tools that
        a shell line ran are left out."""
        return [("sh", e["argv"][1]) if e["tool"] == "bash" else (e["tool"], e["argv"])
                for e in (self.journal() if journal is None else journal)
                if not e.get("shell")]

    def mounts(self) -> dict[str, str]:
        """What the fake mount mounted: target -> source."""
        p = self.io / "mounts.json"
        return json.loads(p.read_text()) if p.exists() else {}

    def fs(self, device: str) -> Path:
        """The directory that holds the files of the file system a fake mkfs made on the
        device (/dev/sda1, /dev/md9)."""
        return self.io / "fs" / Path(device).name

    def fs_state(self, device: str) -> dict | None:
        """{"type": "ext4" or "vfat", "label": ...} of the device's file system, or None."""
        p = self.io / "fs" / (Path(device).name + ".json")
        return json.loads(p.read_text()) if p.exists() else None

    def syslog(self) -> list[str]:
        """Every datagram sent to /dev/log, complete up to this call: a marker is sent behind
        what came before and awaited, so no line the daemon sent earlier is still on its way."""
        self._syslog_barrier += 1
        token = str(self._syslog_barrier)
        with socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM) as s:
            s.sendto(SYSLOG_SYNC + token.encode(), f"/proc/{self.init_pid}/root/dev/log")
        self.wait_for(lambda: _read_text(self.io / "syslog.sync") == token, "syslog marker")
        return _json_lines(self.io / "syslog.jsonl")

    def stop_syslog(self) -> None:
        """Stops the receiver on /dev/log as a restarting syslog daemon does: its socket is
        closed and the name removed, so the daemon's sends fail until start_syslog(). Every
        datagram sent before this call has been written out (syslog() still reads them); one
        sent from now on is not received, and syslog() must wait for start_syslog()."""
        with socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM) as s:
            s.sendto(SYSLOG_STOP, f"/proc/{self.init_pid}/root/dev/log")
        self.wait_for(lambda: _read_text(self.io / "syslog.state") == "down",
                      "stopped syslog receiver")

    def start_syslog(self) -> None:
        """A new receiver on /dev/log after stop_syslog(); returns once it receives."""
        (self.io / "syslog.start").touch()
        self.wait_for(lambda: _read_text(self.io / "syslog.state") == "up",
                      "restarted syslog receiver")

    def restart_syslog(self) -> None:
        self.stop_syslog()
        self.start_syslog()

    def wait_for(self, condition, what: str, timeout: float = 10.0):
        """Polls condition() until it gives a true value and returns that; for what the daemon
        does beside the answers (syslog lines are written by the receiver a moment after the
        daemon sent them)."""
        deadline = time.monotonic() + timeout
        while not (value := condition()):
            if time.monotonic() > deadline:
                raise SandboxError(f"no {what} after {timeout} s")
            time.sleep(0.02)
        return value

    def daemon_stdout(self) -> str:
        return _read_text(self.io / "daemon.stdout")

    def daemon_stderr(self) -> str:
        return _read_text(self.io / "daemon.stderr")

    def daemon_exit(self) -> int | None:
        """The daemon's exit status (negative: killed by that signal), None while it runs."""
        p = self.io / "daemon.exit"
        return json.loads(p.read_text())["status"] if p.exists() else None

    def image(self, disk: str) -> Path:
        return self.dir / "images" / disk

    def sys_path(self, rel: str) -> Path:
        """A file of the fake /sys on the host side; tests may change it while the daemon runs."""
        return self.dir / "sys" / rel

    def processes(self) -> list[list[str]]:
        """The argv of every process running in the sandbox, read from its own /proc."""
        found = []
        for p in Path(f"/proc/{self.init_pid}/root/proc").glob("[0-9]*"):
            try:
                argv = (p / "cmdline").read_bytes().split(b"\0")[:-1]
            except OSError:  # ended meanwhile
                continue
            found.append([a.decode(errors="replace") for a in argv])
        return found

    def set_blocks(self, blocks: tuple[Block, ...] | None) -> None:
        """Replaces the rows of /etc/base/block.db while the daemon runs (it opens the file for
        every lookup); None removes the file."""
        if blocks is None:
            self.exec_inside(["rm", "-f", BLOCK_DB], check=True)
            return
        with tempfile.TemporaryDirectory() as d:
            db = Path(d) / "block.db"
            write_block_db(db, blocks)
            self.exec_inside(["sh", "-c", 'mkdir -p "${1%/*}" && cat > "$1.new" && '
                              'mv "$1.new" "$1"', "sh", BLOCK_DB],
                             input=db.read_bytes(), check=True)

    def release(self, hold: str) -> None:
        """Lets every call waiting on a rule with this hold name go on, now and later."""
        (self.io / "released").mkdir(exist_ok=True)
        (self.io / "released" / hold).touch()

    def set_tool_rules(self, tool: str, rules: list[Rule]) -> None:
        scenario = json.loads((self.io / "scenario.json").read_text())
        scenario[tool] = [r.to_json() for r in rules]
        _write_atomic(self.io / "scenario.json", json.dumps(scenario))

    def exec_inside(self, argv: list[str], input: bytes | None = None,
                    check: bool = False) -> subprocess.CompletedProcess:
        """Runs a program in the sandbox's mount, UTS and network namespaces and root."""
        return subprocess.run(["nsenter", "-t", str(self.init_pid), "-m", "-u", "-n", "-r",
                               "-w", "--", *argv], input=input, capture_output=True,
                              check=check)

    def read_file(self, path: str) -> bytes | None:
        """A file as the daemon sees it; None when it does not exist."""
        r = self.exec_inside(["cat", "--", path])
        if r.returncode == 0:
            return r.stdout
        if b"No such file or directory" in r.stderr:
            return None
        raise SandboxError(f"cat {path}: {r.stderr.decode()}")

    def write_file(self, path: str, data: bytes | str) -> None:
        if isinstance(data, str):
            data = data.encode()
        self.exec_inside(["sh", "-c", 'cat > "$1"', "sh", path], input=data, check=True)

    def spawn_in_net(self, argv: list[str], **popen_args) -> subprocess.Popen:
        """Starts a host program (a test server) in the sandbox's network namespace, so it can
        listen on the sandbox's 127.0.0.1; stop() ends it. Files and PIDs stay the host's."""
        p = subprocess.Popen(["nsenter", f"--net=/proc/{self.init_pid}/ns/net", "--", *argv],
                             **popen_args)
        self._servers.append(p)
        return p

    def stop_server(self, p: subprocess.Popen) -> None:
        p.terminate()
        p.wait(STOP_TIMEOUT)
        self._servers.remove(p)

    # --- the daemon's own life and room ---------------------------------------------------------

    def daemon_pid(self) -> int | None:
        """The host's PID of the running daemon, None while none runs: the child of the
        sandbox's init (of any of its threads) started as the daemon's binary, or as the script
        run by it; an ended one is a zombie without a command line."""
        for task in Path(f"/proc/{self.init_pid}/task").iterdir():
            try:
                children = (task / "children").read_text().split()
            except OSError:  # the thread ended meanwhile
                continue
            for child in children:
                try:
                    argv = Path(f"/proc/{child}/cmdline").read_bytes().split(b"\0")
                except OSError:  # ended meanwhile
                    continue
                if DAEMON_INSIDE.encode() in argv[:3]:
                    return int(child)
        return None

    def kill_daemon(self) -> int:
        """Kills the daemon by its PID with SIGKILL, as a crash or the OOM killer ends it (the
        programs it started live on), and waits until init has reaped it; returns the PID."""
        pid = self.daemon_pid()
        if pid is None:
            raise SandboxError("no daemon runs to be killed")
        os.kill(pid, signal.SIGKILL)
        self.wait_for(lambda: self.daemon_exit() is not None, "exit of the killed daemon")
        return pid

    def restart_daemon(self) -> None:
        """Starts the daemon again once it has ended, in the same root with the same mounts,
        disks, tool scenario and io directory, and waits until it listens; its standard output
        and error go on after the earlier daemon's."""
        if self.daemon_exit() is None:
            raise SandboxError("the daemon still runs")
        with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
            s.settimeout(STOP_TIMEOUT)
            s.connect(str(self.io / "control.sock"))
            s.sendall(b"restart\n")
            answer = s.makefile().readline().strip()
        if answer != "started":
            raise SandboxError(f"daemon not started again: {answer}")
        self.wait_listening()

    def limit_core(self, size: int) -> None:
        """Mounts a tmpfs of `size` bytes on /mnt/core, so that what the daemon writes there
        runs out of room; from before_daemon, or while the daemon runs."""
        self.exec_inside(["sh", "-c", 'mkdir -p "$1" && mount -t tmpfs -o "size=$2" core "$1"',
                          "sh", CORE, str(size)], check=True)

    # --- building -----------------------------------------------------------------------------

    def _prepare(self) -> None:
        self.dir = Path(tempfile.mkdtemp(prefix="zan-sandbox-", dir=self.parent))
        for d in ("upper", "work", "root", "sys", "images", "io/bin", "io/stage/root"):
            (self.dir / d).mkdir(parents=True)
        m = self.machine
        sysfs.build(m, self.dir / "sys")

        disks, partitions = {}, []
        for disk in m.disks:
            path = self.image(disk.name)
            n = images.create(disk, path)
            disks[disk.name] = str(path)
            partitions += [f"{disk.name}{i}" for i in range(1, n + 1)]
        partitions += [s.name for s in m.stacked]  # their nodes are empty files, as partitions'

        bin_dir = self.io / "bin"
        shutil.copy2(HERE / "faketool.py", bin_dir / "faketool.py")
        shutil.copy2(HERE / SHELL_JOURNAL, bin_dir / SHELL_JOURNAL)
        for tool in PATH_TOOLS + (JOURNALED_REAL_TOOLS if m.journal_shell else ()):
            os.symlink("faketool.py", bin_dir / tool)
        fake = f"{IO_INSIDE}/bin/faketool.py"

        stage = self.io / "stage"
        root = stage / "root"
        links = list(ABSOLUTE_TOOLS) + ([DMIDECODE_PATHS[0]] if m.board.dmi else [])
        for path in links:
            _mkparent(root, path)
            os.symlink(fake, root / path.lstrip("/"))
        for rel, data in m.pages.items():
            _mkparent(root, f"{PAGES}/{rel}").write_bytes(data)
        for code, data in m.languages.items():
            _mkparent(root, LANGUAGE_FILE.format(code)).write_bytes(data)
        if m.board.blocks is not None:
            write_block_db(_mkparent(root, BLOCK_DB), m.board.blocks)
        # The appliance's own names, never the host's; remote servers as the board maps them.
        name = m.board.hostname
        own = " ".join(dict.fromkeys((name, name.split(".")[0])))
        _mkparent(root, "/etc/hostname").write_text(name + "\n")
        _mkparent(root, "/etc/hosts").write_text(
            f"127.0.0.1\tlocalhost\n::1\tlocalhost\n127.0.1.1\t{own}\n"
            + "".join(f"{addr}\t{host}\n" for host, addr in m.board.hosts.items()))
        (stage / "cpuinfo").write_text(m.board.cpuinfo())
        (stage / "cmdline").write_text(m.board.cmdline + "\n")

        (self.io / "scenario.json").write_text(json.dumps(m.scenario(), indent=1))
        (self.io / "journal.jsonl").touch()
        plan = {
            "root": str(self.dir / "root"), "upper": str(self.dir / "upper"),
            "work": str(self.dir / "work"), "io": str(self.io), "sys": str(self.dir / "sys"),
            "disks": disks, "partitions": partitions, "daemon": str(self.daemon),
            "env": self.env, "hostname": m.board.hostname,
            "remove": [] if m.board.dmi else list(DMIDECODE_PATHS[1:]),
            "hold_daemon": self.before_daemon is not None,
        }
        (self.dir / "plan.json").write_text(json.dumps(plan, indent=1))

    def _launch(self) -> None:
        with open(self.dir / "init.log", "wb") as log:
            self._unshare = subprocess.Popen(
                UNSHARE + [PYTHON, "-E", "-s", str(HERE / "init.py"), str(self.dir / "plan.json")],
                stdin=subprocess.DEVNULL, stdout=log, stderr=log, start_new_session=True,
                preexec_fn=self._in_child)
        deadline = time.monotonic() + START_TIMEOUT
        held = self.before_daemon is not None
        while not (self.io / "init.ready").exists():
            if held and (self.io / "init.held").exists():
                held = False
                self.init_pid = int((self.io / "init.pid").read_text())
                self.before_daemon(self)
                (self.io / "daemon.go").touch()
            error = self.io / "init.error"
            if error.exists() or self._unshare.poll() is not None:
                time.sleep(0.05)  # let the report be written out
                raise SandboxError("sandbox init failed:\n" + _read_text(error) +
                                   _read_text(self.dir / "init.log"))
            if time.monotonic() > deadline:
                raise SandboxError("sandbox init not ready in time:\n" +
                                   _read_text(self.dir / "init.log"))
            time.sleep(0.01)
        self.init_pid = int((self.io / "init.pid").read_text())

    def _in_child(self) -> None:
        _die_with_parent()
        if self.nofile is not None:
            resource.setrlimit(resource.RLIMIT_NOFILE, self.nofile)

    def _init_is_ours(self) -> bool:
        """True when init_pid is still the child of our unshare (so not a reused number)."""
        if self.init_pid is None:
            pid_file = self.io / "init.pid" if self.dir else None
            if pid_file is None or not pid_file.exists():
                return False
            self.init_pid = int(pid_file.read_text())
        try:
            stat = Path(f"/proc/{self.init_pid}/stat").read_text()
        except OSError:
            return False
        ppid = int(stat.rsplit(")", 1)[1].split()[1])
        return ppid == self._unshare.pid

    def wait_port(self, port: int, timeout: float = START_TIMEOUT) -> None:
        """Waits until something listens on the port in the sandbox's network namespace."""
        deadline = time.monotonic() + timeout
        while not self.listening(port):
            if time.monotonic() > deadline:
                raise SandboxError(f"port {port} not listening after {timeout} s")
            time.sleep(0.02)

    def listening(self, port: int) -> bool:
        """Whether something listens on the TCP port in the sandbox's network namespace."""
        for table in ("tcp", "tcp6"):
            try:
                lines = Path(f"/proc/{self.init_pid}/net/{table}").read_text().splitlines()[1:]
            except OSError:
                continue
            for line in lines:
                local, state = line.split()[1], line.split()[3]
                if state == "0A" and int(local.rsplit(":", 1)[1], 16) == port:
                    return True
        return False


def write_block_db(path: Path, blocks: tuple[Block, ...]) -> None:
    with sqlite3.connect(path) as conn:
        conn.execute(BLOCK_SCHEMA)
        conn.executemany("INSERT INTO blocks VALUES (?, ?, ?, ?)",
                         [(b.model, b.key, b.nvme, b.value) for b in blocks])
    conn.close()


def _mkparent(root: Path, path: str) -> Path:
    target = root / path.lstrip("/")
    target.parent.mkdir(parents=True, exist_ok=True)
    return target


def _json_lines(path: Path) -> list:
    # Lines are appended while the tests read; a last line without its line feed is still being
    # written and is left for the next read.
    return [json.loads(line) for line in path.read_text().split("\n")[:-1] if line]


def _read_text(path: Path) -> str:
    try:
        return path.read_text(errors="replace")
    except OSError:
        return ""


def _write_atomic(path: Path, text: str) -> None:
    tmp = path.with_suffix(".tmp")
    tmp.write_text(text)
    os.replace(tmp, path)
