#!/usr/bin/python3 -IS
"""The one fake of every external tool inside the sandbox, installed under each tool's name.

Each call appends {"tool", "argv", "cwd"} as one JSON line to the journal (with "shell": true
when a journaled bash line started it, see shelljournal.sh), then answers with the first rule of
the scenario whose matchers hold for its arguments (see machine.Rule): it waits `delay` seconds
and until its `hold` is released, runs the rule's `action` if any, prints `stdout` and `stderr`
and exits with `exit` (or the action's status when that is not 0). When no rule matches, the
call exits 0 with no output.

Actions that act on the appliance (md arrays, file systems, mounts, partition nodes, GRUB) work
below ROOT: "/" inside the sandbox, else the directory named by the io directory's file "root"
(the tests of this file); without either they refuse, so a fake run on the host by mistake
writes nothing outside a test's directory.

The scenario is read on every call, so a test may change it while the daemon runs. The journal
and scenario sit in the sandbox's io directory, the parent of the directory holding this file.
"""
import fcntl
import json
import os
import re
import resource
import signal
import socket
import struct
import sys
import time

IO_DIR = os.path.dirname(os.path.dirname(os.path.realpath(__file__)))
SCENARIO = os.path.join(IO_DIR, "scenario.json")
JOURNAL = os.path.join(IO_DIR, "journal.jsonl")
RELEASED = os.path.join(IO_DIR, "released")  # a file per released hold
SANDBOX_IO = "/run/sandbox"
SHELL_MARK = "SANDBOX_SHELL"  # set by shelljournal.sh in the shells whose lines it journaled
MOUNT_SOCKET = os.path.join(IO_DIR, "mount.sock")  # init.py mounts for the fake mount
FS_DIR = os.path.join(IO_DIR, "fs")  # a directory and a <name>.json per file system made


def matches(rule, args):
    if "args" in rule and rule["args"] != args:
        return False
    if "prefix" in rule and args[:len(rule["prefix"])] != rule["prefix"]:
        return False
    if "regex" in rule and not re.search(rule["regex"], " ".join(args)):
        return False
    return True


def journal(tool, args):
    entry = {"tool": tool, "argv": args, "cwd": os.getcwd()}
    if os.environ.get(SHELL_MARK):
        entry["shell"] = True
    line = json.dumps(entry) + "\n"
    with open(JOURNAL, "a") as f:
        fcntl.flock(f, fcntl.LOCK_EX)  # concurrent tools append whole lines
        f.write(line)


# --- actions: behaviours beyond canned output -----------------------------------------------

DD_UNITS = {"": 1, "c": 1, "w": 2, "b": 512, "k": 1024, "K": 1024, "M": 1024**2, "G": 1024**3}


def dd_number(text):
    m = re.fullmatch(r"(\d+)([cwbkKMG]?)", text)
    if not m:
        raise ValueError(f"dd: invalid number: '{text}'")
    return int(m.group(1)) * DD_UNITS[m.group(2)]


def action_dd(args):
    """dd over if=, of=, bs=, count=, skip=, seek=. Writes never truncate the output (a disk
    image must keep its size, as a block device would)."""
    ops = dict(a.split("=", 1) for a in args if "=" in a)
    try:
        bs = dd_number(ops.get("bs", "512"))
        count = dd_number(ops["count"]) if "count" in ops else None
        skip, seek = dd_number(ops.get("skip", "0")), dd_number(ops.get("seek", "0"))
    except ValueError as e:
        print(e, file=sys.stderr)
        return 1
    try:
        src = os.open(ops["if"], os.O_RDONLY) if "if" in ops else 0
        dst = os.open(ops["of"], os.O_WRONLY | os.O_CREAT, 0o666) if "of" in ops else 1
    except OSError as e:
        print(f"dd: failed to open '{e.filename}': {e.strerror}", file=sys.stderr)
        return 1
    if skip:
        os.lseek(src, skip * bs, os.SEEK_SET)
    if seek:
        os.lseek(dst, seek * bs, os.SEEK_SET)
    full = partial = 0
    while count is None or full + partial < count:
        block = os.read(src, bs)
        if not block:
            break
        os.write(dst, block)
        if len(block) == bs:
            full += 1
        else:
            partial += 1
    print(f"{full}+{partial} records in\n{full}+{partial} records out", file=sys.stderr)
    return 0


def root():
    """Where the appliance's /dev, /sys and mount points are; None outside a sandbox or test."""
    try:
        with open(os.path.join(IO_DIR, "root")) as f:
            return f.read().strip()
    except FileNotFoundError:
        return "/" if IO_DIR == SANDBOX_IO else None


def inside(path):
    return os.path.join(ROOT, path.lstrip("/"))


def fail(text, status=1):
    print(text, file=sys.stderr)
    return status


def action_real(args):
    """Runs the real program of this name with the same arguments (found on PATH behind the
    fake tools' directory). Outside the sandbox it refuses device paths."""
    tool = os.path.basename(sys.argv[0])
    if ROOT != "/" and any(a.startswith("/dev/") or "=/dev/" in a for a in args):
        return fail(f"{tool}: a real tool touches no /dev path outside the sandbox", 125)
    own = os.path.dirname(os.path.abspath(sys.argv[0]))
    for d in os.environ.get("PATH", "").split(":"):
        real = os.path.join(d, tool)
        if d and os.path.abspath(d) != own and os.access(real, os.X_OK):
            sys.stdout.flush()
            os.execv(real, [tool] + args)
    return fail(f"{tool}: no real program on PATH", 127)


def md_name(dev):
    return os.path.basename(dev)


# The size a new array's sysfs gives: 2 GiB in 512-byte sectors, whatever its members.
NEW_ARRAY_SECTORS = 4 * 1024 * 1024


def stop_stacked(name):
    """Takes a stacked device out of the fake /sys as the kernel does when it stops: gone from
    the holders of what it was built on, and from /sys/block. One that something holds stays,
    and the call fails as mdadm fails."""
    block = inside(f"/sys/block/{name}")
    holders = os.path.join(block, "holders")
    if not os.path.isdir(holders):  # an array this fake made: nothing of it to take out
        return None
    if os.listdir(holders):
        return (f"mdadm: Cannot get exclusive access to /dev/{name}:Perhaps a running process, "
                "mounted filesystem or active volume group?")
    slaves = os.path.join(block, "slaves")
    for under in os.listdir(slaves):
        holder = os.path.join(os.path.realpath(os.path.join(slaves, under)), "holders", name)
        if os.path.lexists(holder):
            os.unlink(holder)
    os.unlink(block)
    return None


def action_mdadm(args):
    """mdadm -C creates the array node and its sync_action, which reads "resync" for the
    rule's `seconds`, then "idle"; -S stops, unless something holds the array in the fake /sys;
    --zero-superblock needs the member's node."""
    if args[:1] == ["-C"] and len(args) > 1:
        dev = args[1]
        members = [a for a in args[2:] if a.startswith("/dev/")]
        for m in members:
            if not os.path.exists(inside(m)):
                return fail(f"mdadm: cannot open {m}: No such file or directory")
        open(inside(dev), "wb").close()
        md = inside(f"/sys/block/{md_name(dev)}/md")
        os.makedirs(md, exist_ok=True)
        with open(os.path.join(os.path.dirname(md), "size"), "w") as f:
            f.write(f"{NEW_ARRAY_SECTORS}\n")
        sync_action = os.path.join(md, "sync_action")
        with open(sync_action, "w") as f:
            f.write("resync\n" if RULE.get("seconds") else "idle\n")
        if RULE.get("seconds"):
            later(RULE["seconds"], sync_action, "idle\n")
        print(f"mdadm: array {dev} started.", file=sys.stderr)
        return 0
    if args[:1] == ["-S"] and len(args) > 1:
        if not os.path.exists(inside(args[1])):
            return fail(f"mdadm: error opening {args[1]}: No such file or directory")
        held = stop_stacked(md_name(args[1]))
        if held:
            return fail(held)
        print(f"mdadm: stopped {args[1]}", file=sys.stderr)
        return 0
    if args[:1] == ["--zero-superblock"] and len(args) > 1:
        if not os.path.exists(inside(args[1])):
            return fail(f"mdadm: Couldn't open {args[1]} for write - not zeroing", 2)
        return 0
    return 0


def later(seconds, path, text):
    """Writes text into path after seconds, from a process of its own that holds none of the
    caller's descriptors (the daemon reads this call's output until every writer is gone)."""
    if os.fork() != 0:
        return
    os.setsid()
    null = os.open(os.devnull, os.O_RDWR)
    for fd in (0, 1, 2):
        os.dup2(null, fd)
    os.closerange(3, 1 << 16)
    time.sleep(seconds)
    with open(path, "w") as f:
        f.write(text)
    os._exit(0)


def fs_state(dev):
    path = os.path.join(FS_DIR, md_name(dev) + ".json")
    try:
        with open(path) as f:
            return json.load(f)
    except FileNotFoundError:
        return None


def set_fs_state(dev, state):
    os.makedirs(FS_DIR, exist_ok=True)
    path = os.path.join(FS_DIR, md_name(dev) + ".json")
    with open(path + ".tmp", "w") as f:
        json.dump(state, f)
    os.replace(path + ".tmp", path)


MKFS_TYPES = {"mke2fs": "ext4", "mkfs.fat": "vfat"}


def action_mkfs(args):
    """A fresh, empty file system on the device: an empty directory that mount binds."""
    tool = os.path.basename(sys.argv[0])
    dev = args[-1] if args else ""
    if not dev.startswith("/dev/") or not os.path.exists(inside(dev)):
        if tool == "mke2fs":
            return fail(f"mke2fs: No such file or directory while trying to determine "
                        f"filesystem size")
        return fail(f"mkfs.fat: unable to open {dev}: No such file or directory")
    data = os.path.join(FS_DIR, md_name(dev))
    if os.path.isdir(data):
        for top, dirs, files in os.walk(data, topdown=False):
            for f in files:
                os.unlink(os.path.join(top, f))
            for d in dirs:
                p = os.path.join(top, d)
                os.unlink(p) if os.path.islink(p) else os.rmdir(p)
    os.makedirs(data, exist_ok=True)
    kind = MKFS_TYPES[tool]
    if "-t" in args:
        kind = args[args.index("-t") + 1]
    set_fs_state(dev, {"type": kind, "label": ""})
    return 0


LABEL_TOOLS = {  # tool: (index of the device, index of the label, its file system's kind)
    "fatlabel": (0, 1, "vfat"), "dosfslabel": (0, 1, "vfat"), "e2label": (0, 1, "ext4"),
    "tune2fs": (2, 1, "ext4"),  # tune2fs -L LABEL DEVICE
}


def action_label(args):
    """Sets the label of the device's file system (one the scenario's marks stand for, when
    no fake mkfs made it)."""
    tool = os.path.basename(sys.argv[0])
    d, l, kind = LABEL_TOOLS[tool]
    if len(args) != max(d, l) + 1 or tool == "tune2fs" and args[0] != "-L":
        return 0
    dev, label = args[d], args[l]
    if not os.path.exists(inside(dev)):
        return fail(f"{tool}: No such file or directory while trying to open {dev}")
    state = fs_state(dev) or {"type": kind}
    state["label"] = label
    set_fs_state(dev, state)
    return 0


def action_mount(args):
    """mount SOURCE TARGET and umount TARGET-or-SOURCE, done by the sandbox's init (this call
    may not mount), which binds the file system's directory on the target."""
    tool = os.path.basename(sys.argv[0])
    plain = [a for a in args if not a.startswith("-")]
    request = {"op": tool, "args": plain}
    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
        s.connect(MOUNT_SOCKET)
        s.sendall(json.dumps(request).encode() + b"\n")
        reply = json.loads(s.makefile().readline())
    sys.stdout.write(reply.get("stdout", ""))
    return fail(reply["stderr"].rstrip("\n"), reply["exit"]) if reply["exit"] else 0


def table_entries(image):
    """Partition numbers of a GPT or MBR on the image."""
    with open(image, "rb") as f:
        head = f.read(1024)
        if head[512:520] == b"EFI PART":
            lba, count, size = struct.unpack_from("<QII", head, 512 + 72)
            f.seek(lba * 512)
            raw = f.read(count * size)
            return [i + 1 for i in range(count) if raw[i * size:i * size + 16] != bytes(16)]
    if len(head) >= 512 and head[510:512] == b"\x55\xaa":
        return [i + 1 for i in range(4) if head[446 + 16 * i + 4] != 0]
    return []


def action_mdev(args):
    """mdev -s: a node for every partition that the tables of the disks hold."""
    if args != ["-s"]:
        return 0
    dev = inside("/dev")
    for name in sorted(os.listdir(dev)):
        path = os.path.join(dev, name)
        if not re.fullmatch(r"sd[a-z]+", name) or not os.path.isfile(path):
            continue
        for n in table_entries(path):
            part = f"{path}{n}"
            if not os.path.exists(part):
                open(part, "wb").close()
    return 0


# machine.GRUB_BOOT_CODE (this file runs isolated and imports nothing of the tests)
GRUB_BOOT_CODE = (b"\xebc\x90" + bytes(0x17d)
                  + b"GRUB \x00Geom\x00Hard Disk\x00Read\x00 Error\r\n")


def action_grub(args):
    """grub-install: puts its files below the boot (and EFI) directory and, for a BIOS
    target, its boot code into the disk's first 446 bytes."""
    opts = dict(a[2:].split("=", 1) for a in args if a.startswith("--") and "=" in a)
    devices = [a for a in args if not a.startswith("--")]
    if len(devices) != 1 or not os.path.exists(inside(devices[0])):
        return fail("grub-install: error: install device isn't specified.")
    target = opts.get("target", "i386-pc")
    boot = opts.get("boot-directory") or opts.get("root-directory", "") + "/boot"
    os.makedirs(inside(f"{boot}/grub/{target}"), exist_ok=True)
    with open(inside(f"{boot}/grub/{target}/core.img"), "w") as f:
        f.write(f"core image for {devices[0]}\n")
    if "efi-directory" in opts:
        efi = inside(f"{opts['efi-directory']}/EFI/{opts.get('bootloader-id', 'grub')}")
        os.makedirs(efi, exist_ok=True)
        with open(os.path.join(efi, "grubx64.efi"), "w") as f:
            f.write(f"EFI image for {devices[0]}\n")
    else:
        fd = os.open(inside(devices[0]), os.O_WRONLY)
        try:
            os.pwrite(fd, GRUB_BOOT_CODE, 0)
        finally:
            os.close(fd)
    print(f"Installing for {target} platform.\nInstallation finished. No error reported.",
          file=sys.stderr)
    return 0


def action_signal(args):
    """The tool dies of the rule's signal, as a crashing or killed tool does: whatever the rule
    prints comes out first (a crash after partial output), and no core file is written."""
    sys.stdout.write(RULE.get("stdout", ""))
    sys.stderr.write(RULE.get("stderr", ""))
    sys.stdout.flush()
    sys.stderr.flush()
    resource.setrlimit(resource.RLIMIT_CORE, (0, 0))
    sig = getattr(signal, "SIG" + RULE["signal"])
    if sig not in (signal.SIGKILL, signal.SIGSTOP):  # Python's own handler must not catch it
        signal.signal(sig, signal.SIG_DFL)
    os.kill(os.getpid(), sig)
    return fail(f"{os.path.basename(sys.argv[0])}: survived SIG{RULE['signal']}", 125)


ACTIONS = {"dd": action_dd, "real": action_real, "mdadm": action_mdadm, "mkfs": action_mkfs,
           "label": action_label, "mount": action_mount, "mdev": action_mdev,
           "grub": action_grub, "signal": action_signal}
# Actions that write the appliance: they need to know where it is.
ROOTED = {"mdadm", "mkfs", "label", "mount", "mdev", "grub"}
ROOT = root()
RULE = {}


def main():
    tool, args = os.path.basename(sys.argv[0]), sys.argv[1:]
    journal(tool, args)
    with open(SCENARIO) as f:
        rules = json.load(f).get(tool, [])
    rule = next((r for r in rules if matches(r, args)), {})
    RULE.update(rule)
    time.sleep(rule.get("delay", 0))
    while "hold" in rule and not os.path.exists(os.path.join(RELEASED, rule["hold"])):
        time.sleep(0.01)
    status = rule.get("exit", 0)
    if "action" in rule:
        if rule["action"] in ROOTED and ROOT is None:
            return fail(f"{tool}: not inside a sandbox, so no {rule['action']}", 125)
        status = ACTIONS[rule["action"]](args) or status
    sys.stdout.write(rule.get("stdout", ""))
    sys.stderr.write(rule.get("stderr", ""))
    return status


if __name__ == "__main__":
    sys.exit(main())
