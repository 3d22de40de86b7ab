"""PID 1 of a sandbox, started by sandbox.py through `unshare --mount --net --pid --uts --fork
--propagation private`. Builds the appliance's root, starts the daemon in it and then stays as
its init: it receives /dev/log, forwards the io directory's http.sock to 127.0.0.1:80, mounts
for the fake mount and umount (mount.sock; the daemon's tools may not mount) and reaps every
process. It never exits on its own; the host ends the sandbox by killing it.

Root: an overlay whose lower layer is the host's root and whose upper layer is a throwaway
directory, so every write lands in the sandbox. Over it: the fake /sys, a fresh /dev holding
only the usual character devices and the disk images, a fresh /proc with cpuinfo and cmdline
of the machine, a fresh /tmp, the io directory at /run/sandbox and the daemon binary. After
pivot_root the host's root is detached; only those mounts lead back to host files.
"""
import ctypes
import json
import os
import shutil
import socket
import subprocess
import sys
import threading
import time
import traceback

import forward

IO = "/run/sandbox"  # the io directory inside
DAEMON = "/usr/sbin/installDaemon"
DAEMON_PORT = 80
SYSLOG_SYNC = b"\0sandbox-sync "
SYSLOG_STOP = b"\0sandbox-syslog-stop"  # sandbox.Sandbox.stop_syslog sends it
CHAR_DEVICES = ("null", "zero", "full", "random", "urandom", "tty")
DEV_LINKS = {"fd": "/proc/self/fd", "stdin": "/proc/self/fd/0", "stdout": "/proc/self/fd/1",
             "stderr": "/proc/self/fd/2"}

MS_RDONLY, MS_NOSUID, MS_NODEV, MS_NOEXEC = 1, 2, 4, 8
MS_REMOUNT, MS_BIND, MS_REC = 32, 4096, 16384
MNT_DETACH = 2
PR_CAPBSET_DROP = 24
# Taken from the daemon and everything it starts: no device nodes, no mounts, no raw I/O, no
# modules, no clock or reboot, so even a real tool run by mistake cannot reach a host disk.
DROPPED_CAPS = {"CAP_SYS_MODULE": 16, "CAP_SYS_RAWIO": 17, "CAP_SYS_ADMIN": 21,
                "CAP_SYS_BOOT": 22, "CAP_SYS_TIME": 25, "CAP_MKNOD": 27}

libc = ctypes.CDLL(None, use_errno=True)


def mount(src, target, fstype=None, flags=0, data=None):
    enc = lambda s: None if s is None else str(s).encode()  # noqa: E731
    if libc.mount(enc(src), enc(target), enc(fstype), ctypes.c_ulong(flags), enc(data)) != 0:
        e = ctypes.get_errno()
        raise OSError(e, f"mount {src} on {target}: {os.strerror(e)}")


def umount(target, flags=0):
    if libc.umount2(str(target).encode(), flags) != 0:
        e = ctypes.get_errno()
        raise OSError(e, f"umount {target}: {os.strerror(e)}")


def bind(src, target, readonly=False):
    mount(src, target, flags=MS_BIND)
    if readonly:
        mount(None, target, flags=MS_BIND | MS_REMOUNT | MS_RDONLY)


def bind_file(src, target, readonly=False):
    open(target, "ab").close()
    bind(src, target, readonly)


def build_root(plan):
    root = plan["root"]
    mount("overlay", root, "overlay", 0,
          f"lowerdir=/,upperdir={plan['upper']},workdir={plan['work']}")
    os.makedirs(root + IO, exist_ok=True)
    bind(plan["io"], root + IO)
    bind(plan["sys"], root + "/sys")
    mount("tmpfs", root + "/tmp", "tmpfs", MS_NOSUID | MS_NODEV, "mode=1777")

    dev = root + "/dev"
    mount("tmpfs", dev, "tmpfs", MS_NOSUID, "mode=0755")
    for name in CHAR_DEVICES:
        bind_file("/dev/" + name, f"{dev}/{name}")
    for name, target in DEV_LINKS.items():
        os.symlink(target, f"{dev}/{name}")
    os.mkdir(dev + "/shm", 0o1777)
    for name, image in plan["disks"].items():
        bind_file(image, f"{dev}/{name}")
    for name in plan["partitions"]:
        open(f"{dev}/{name}", "wb").close()

    bind_file(plan["daemon"], root + DAEMON, readonly=True)

    os.chdir(root)
    os.mkdir(".oldroot")
    subprocess.run(["pivot_root", ".", ".oldroot"], check=True)
    os.chdir("/")
    umount("/.oldroot", MNT_DETACH)
    os.rmdir("/.oldroot")

    mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC)
    bind(f"{IO}/stage/cpuinfo", "/proc/cpuinfo")
    bind(f"{IO}/stage/cmdline", "/proc/cmdline")
    bind("/proc/sys", "/proc/sys", readonly=True)
    if os.path.exists("/proc/sysrq-trigger"):
        bind("/dev/null", "/proc/sysrq-trigger")


def place_files(plan):
    """Copies the staged tree into the root. Runs after pivot_root, so links in the host's
    tree (/sbin -> usr/sbin, or absolute ones) resolve inside the sandbox."""
    for path in plan["remove"]:
        if os.path.lexists(path):
            os.unlink(path)
    stage = f"{IO}/stage/root"
    for top, dirs, files in os.walk(stage):
        rel = top[len(stage):] or "/"
        for d in dirs:
            src, dst = os.path.join(top, d), os.path.join(rel, d)
            if os.path.islink(src):
                files.append(d)
            elif not os.path.isdir(dst):
                os.makedirs(dst, 0o755)
        for f in files:
            src, dst = os.path.join(top, f), os.path.join(rel, f)
            if os.path.lexists(dst):
                os.unlink(dst)
            if os.path.islink(src):
                os.symlink(os.readlink(src), dst)
            else:
                shutil.copy2(src, dst)


def receive_syslog(sock, path):
    """Writes each datagram as a JSON line. The host's marker (sandbox.SYSLOG_SYNC and a
    token) is not written: its token goes to syslog.sync once every earlier line is out."""
    with open(path, "a") as out:
        while True:
            data = sock.recv(65536)
            if data.startswith(SYSLOG_SYNC):
                with open(f"{IO}/syslog.sync.tmp", "wb") as f:
                    f.write(data[len(SYSLOG_SYNC):])
                os.replace(f"{IO}/syslog.sync.tmp", f"{IO}/syslog.sync")
                continue
            if data == SYSLOG_STOP:
                sock = syslog_outage(sock)
                continue
            out.write(json.dumps(data.decode("utf-8", "replace")) + "\n")
            out.flush()


def syslog_outage(sock):
    """The receiver stops as a syslog daemon that is restarted does: its socket closed and
    /dev/log gone, so the daemon's sends fail, until the host asks for it again (syslog.start
    appears); then a new socket is bound at /dev/log and returned. syslog.state tells the host
    "down" and "up"."""
    sock.close()
    os.unlink("/dev/log")
    syslog_state("down")
    while not os.path.exists(f"{IO}/syslog.start"):
        time.sleep(0.01)
    os.unlink(f"{IO}/syslog.start")
    sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
    sock.bind("/dev/log")
    os.chmod("/dev/log", 0o666)
    syslog_state("up")
    return sock


def syslog_state(state):
    with open(f"{IO}/syslog.state.tmp", "w") as f:
        f.write(state)
    os.replace(f"{IO}/syslog.state.tmp", f"{IO}/syslog.state")


class Mounts:
    """What the fake mount and umount ask for. A file system made by a fake mkfs is the
    directory fs/<device name> of the io directory; mounting binds it on the target, so files
    written there land in that disk partition's own directory and a mounted target cannot be
    removed, as on the appliance. The table is written to mounts.json for the tests."""

    def __init__(self):
        self.lock = threading.Lock()  # guards table and the mounts it records
        self.table = {}  # target -> source

    def serve(self, sock):
        while True:
            conn, _ = sock.accept()
            threading.Thread(target=self.answer, args=(conn,), daemon=True).start()

    def answer(self, conn):
        with conn:
            request = json.loads(conn.makefile().readline())
            with self.lock:
                stdout, stderr, status = self.do(request["op"], request["args"])
                with open(f"{IO}/mounts.json.tmp", "w") as f:
                    json.dump(self.table, f)
                os.replace(f"{IO}/mounts.json.tmp", f"{IO}/mounts.json")
            conn.sendall(json.dumps({"stdout": stdout, "stderr": stderr, "exit": status})
                         .encode() + b"\n")

    def do(self, op, args):
        if op == "mount":
            if len(args) != 2:
                return "", "Usage:\n mount <source> <directory>\n", 1
            source, target = args[0], os.path.normpath(args[1])
            data = f"{IO}/fs/{os.path.basename(source)}"
            if not os.path.isdir(target):
                return "", f"mount: {target}: mount point does not exist.\n", 32
            if not source.startswith("/dev/") or not os.path.exists(source):
                return "", f"mount: {target}: special device {source} does not exist.\n", 32
            if target in self.table:
                return "", (f"mount: {target}: {self.table[target]} already mounted on "
                            f"{target}.\n"), 32
            if not os.path.isdir(data):
                return "", (f"mount: {target}: wrong fs type, bad option, bad superblock on "
                            f"{source}, missing codepage or helper program, or other error."
                            "\n"), 32
            mount(data, target, flags=MS_BIND | MS_REC)  # with what a test mounted inside
            self.table[target] = source
            return "", "", 0
        if op == "umount":
            if len(args) != 1:
                return "", "Usage:\n umount <source> | <directory>\n", 1
            name = os.path.normpath(args[0])
            targets = [name] if name in self.table else [
                t for t, s in self.table.items() if s == args[0]]
            if not targets:
                return "", f"umount: {name}: not mounted.\n", 32
            try:
                umount(targets[-1])
            except OSError:
                return "", f"umount: {targets[-1]}: target is busy.\n", 32
            del self.table[targets[-1]]
            return "", "", 0
        return "", f"{op}: not faked\n", 1


def drop_caps():
    for cap in DROPPED_CAPS.values():
        if libc.prctl(PR_CAPBSET_DROP, cap, 0, 0, 0) != 0:
            os._exit(126)


def start_daemon(plan, mode="wb"):
    """The daemon's Popen; keep it referenced: a collected Popen reaps a child that has already
    ended, and reap_forever would never see that daemon's exit. mode "ab" keeps what an earlier
    daemon of this sandbox wrote to its stdout and stderr."""
    with open(f"{IO}/daemon.stdout", mode) as out, open(f"{IO}/daemon.stderr", mode) as err:
        return subprocess.Popen([DAEMON], cwd="/", env=plan["env"], stdin=subprocess.DEVNULL,
                                stdout=out, stderr=err, start_new_session=True,
                                preexec_fn=drop_caps)


def reap_forever(daemon_pid):
    while True:
        try:
            pid, status = os.waitpid(-1, 0)
        except ChildProcessError:  # none left for now; orphans may still come to us
            time.sleep(0.5)
            continue
        with restarted.lock:
            current = restarted.pid or daemon_pid
        if pid == current:
            # Renamed into place: the host polls for the file and must never read it half-written.
            with open(f"{IO}/daemon.exit.tmp", "w") as f:
                json.dump({"status": os.waitstatus_to_exitcode(status)}, f)
            os.replace(f"{IO}/daemon.exit.tmp", f"{IO}/daemon.exit")


class Restarts:
    """The daemon started again on the host's request (Sandbox.restart_daemon): a line
    "restart" on control.sock starts a new daemon in this root once the one before has ended
    (its daemon.exit written), appending to daemon.stdout and daemon.stderr. The answer is
    "started", or the reason nothing was started."""

    def __init__(self):
        self.lock = threading.Lock()  # guards pid against reap_forever
        self.pid = None  # the daemon started last by a restart
        self.daemons = []  # every Popen of a restart, kept referenced (see start_daemon)

    def serve(self, sock, plan):
        while True:
            conn, _ = sock.accept()
            with conn:
                request = conn.makefile().readline().strip()
                conn.sendall((self.answer(request, plan) + "\n").encode())

    def answer(self, request, plan):
        if request != "restart":
            return f"unknown request {request!r}"
        exit_file = f"{IO}/daemon.exit"
        if not os.path.exists(exit_file):
            return "the daemon still runs"
        with self.lock:  # so that reap_forever knows the new daemon before it can end
            os.unlink(exit_file)
            daemon = start_daemon(plan, "ab")
            self.daemons.append(daemon)
            self.pid = daemon.pid
        return "started"


restarted = Restarts()


def serve_restarts(plan):
    control = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    control.bind(f"{IO}/control.sock")
    control.listen(4)
    threading.Thread(target=restarted.serve, args=(control, plan), daemon=True).start()


def main(plan_path):
    with open(plan_path) as f:
        plan = json.load(f)
    io = plan["io"]
    try:
        with open(f"{io}/init.pid", "w") as f:
            f.write(os.readlink("/proc/self"))  # still the host's /proc: the host's number
        socket.sethostname(plan["hostname"])
        build_root(plan)
        place_files(plan)
        subprocess.run(["ip", "link", "set", "lo", "up"], check=True)

        syslog = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        syslog.bind("/dev/log")
        os.chmod("/dev/log", 0o666)
        http = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        http.bind(f"{IO}/http.sock")
        http.listen(128)
        mounts = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        mounts.bind(f"{IO}/mount.sock")
        mounts.listen(16)
        os.makedirs(f"{IO}/fs", exist_ok=True)

        if plan.get("hold_daemon"):  # the host prepares more (remote servers) first
            open(f"{IO}/init.held", "w").close()
            while not os.path.exists(f"{IO}/daemon.go"):
                time.sleep(0.01)
        daemon = start_daemon(plan)  # before any thread exists: fork stays simple
        threading.Thread(target=receive_syslog, args=(syslog, f"{IO}/syslog.jsonl"),
                         daemon=True).start()
        threading.Thread(target=Mounts().serve, args=(mounts,), daemon=True).start()
        forward.serve_in_background(http, forward.tcp_connector("127.0.0.1", DAEMON_PORT))
        serve_restarts(plan)
        open(f"{IO}/init.ready", "w").close()
    except Exception:
        report = traceback.format_exc()
        for d in (io, IO):  # the host's path until the root moved, then the inside one
            try:
                with open(f"{d}/init.error", "w") as f:
                    f.write(report)
                break
            except OSError:
                pass
        return 1
    reap_forever(daemon.pid)


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
