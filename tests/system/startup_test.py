"""Start-up beside a serving daemon, and when port 80 cannot be had. A second daemon started while
one serves touches nothing (no emptying of /mnt/core or /mnt/target, no stop of the sibling boot
service, no end of marked programs) and ends with one log line; a daemon whose port 80 is taken
by some other program says why on standard error and in syslog and ends with status 1 instead of
vanishing, without running the static destructors that its detached threads could still need."""
import subprocess

from observe import ERROR, WARNING, Since

SECOND_DAEMON = ["env", "PATH=/run/sandbox/bin:/usr/sbin:/usr/bin:/sbin:/bin",
                 "/usr/sbin/installDaemon"]
REFUSAL = "another installer daemon is serving; this start changes nothing and ends"
# The mark of a daemon image that no longer runs (PID 1 is the sandbox's init, which started
# long before any such image): a daemon's start ends the programs that carry one.
DEAD_RUN_MARK = "ZAN_INSTALLER_RUN=1:1:0123456789abcdef"


def in_pid_ns(box, argv, **run):
    """Runs argv as a process of the sandbox (its PID namespace too), where a daemon's start
    sees the programs it would end."""
    return subprocess.run(["nsenter", "-t", str(box.init_pid), "-m", "-u", "-n", "-p", "-r", "-w",
                           "--", *argv], capture_output=True, **run)


def listing(box, path):
    return box.exec_inside(["ls", "-A", path], check=True).stdout.decode().split()


def test_a_second_daemon_beside_a_serving_one_changes_nothing(fresh_box):
    box = fresh_box
    box.write_file("/mnt/core/system.ins.part", b"half an upload")
    box.write_file("/mnt/core/system.ins", b"a package ready")
    box.write_file("/mnt/target/kept", b"")
    # A program of an ended run, as a killed daemon leaves one: a daemon's start ends it.
    orphan = in_pid_ns(box, ["sh", "-c", f"env {DEAD_RUN_MARK} setsid sleep 600 "
                             ">/dev/null 2>&1 & echo $!"], check=True)
    orphan_pid = orphan.stdout.decode().strip()
    since = Since(box)

    second = in_pid_ns(box, SECOND_DAEMON)
    assert second.returncode == 0, second
    assert second.stdout == b"" and second.stderr == b"", second
    assert since.records() == [(WARNING, REFUSAL)]
    assert since.journal() == []  # no S50earlyrun stop, no tool at all
    assert sorted(listing(box, "/mnt/core")) == ["system.ins", "system.ins.part"]
    assert box.read_file("/mnt/core/system.ins.part") == b"half an upload"
    assert listing(box, "/mnt/target") == ["kept"]
    assert in_pid_ns(box, ["kill", "-0", orphan_pid]).returncode == 0
    # The first daemon keeps serving, and goes on refusing further starts.
    assert box.request("GET", "/ZAN/getProgress").status == 200
    assert in_pid_ns(box, SECOND_DAEMON).returncode == 0
    assert since.records() == [(WARNING, REFUSAL)] * 2
    in_pid_ns(box, ["kill", orphan_pid])


def take_port_80(box):
    """The daemon gone and port 80 held by a program that is no installer daemon."""
    box.kill_daemon()
    holder = box.spawn_in_net(["python3", "-c", "import socket, sys, time\n"
                               "s = socket.socket(); s.bind(('0.0.0.0', 80)); s.listen()\n"
                               "print('held', flush=True); time.sleep(600)"],
                              stdout=subprocess.PIPE)
    assert holder.stdout.readline() == b"held\n"
    return holder


def test_a_taken_port_ends_the_daemon_with_status_1_and_a_reason(fresh_box):
    take_port_80(fresh_box)
    since = Since(fresh_box)
    second = fresh_box.exec_inside(SECOND_DAEMON)
    assert second.returncode == 1, second
    stderr = second.stderr.decode()
    assert "installDaemon: http server failed: " in stderr
    assert "address already in use" in stderr.lower()

    failures = [(p, m) for p, m in since.records() if "http server failed" in m]
    assert len(failures) == 1, fresh_box.syslog()
    assert failures[0][0] == ERROR


# Loaded into a second daemon: says that it was loaded, and whether the exit ran the static
# destructors (a library's destructors run with them).
EXIT_PROBE = r"""
#include <unistd.h>
__attribute__((constructor)) static void loaded(void) { write(2, "probe loaded\n", 13); }
__attribute__((destructor)) static void destroyed(void) { write(2, "static destructors ran\n", 23); }
"""
PROBE_INSIDE = "/run/exit-probe.so"


def test_the_daemon_ends_without_static_destructors(fresh_box, tmp_path):
    source = tmp_path / "probe.c"
    source.write_text(EXIT_PROBE)
    subprocess.run(["cc", "-shared", "-fPIC", "-o", str(tmp_path / "probe.so"), str(source)],
                   check=True)
    fresh_box.write_file(PROBE_INSIDE, (tmp_path / "probe.so").read_bytes())
    take_port_80(fresh_box)
    # The address sanitizer's runtime must come first among the preloaded libraries.
    libs = subprocess.run(["ldd", str(fresh_box.daemon)], capture_output=True, text=True).stdout
    first = [line.split()[2] for line in libs.splitlines() if "libasan.so" in line]
    preload = ":".join(first + [PROBE_INSIDE])
    second = fresh_box.exec_inside(["env", f"LD_PRELOAD={preload}", *SECOND_DAEMON[1:]])
    stderr = second.stderr.decode()
    assert second.returncode == 1, second
    assert "probe loaded" in stderr
    assert "http server failed" in stderr
    assert "static destructors ran" not in stderr
