"""Start-up when port 80 cannot be had: a second daemon in the same appliance finds the port
taken, says why on standard error and in syslog, and ends with status 1 instead of vanishing,
without running the static destructors that its detached threads could still need."""
import subprocess

from observe import SYSLOG_LINE

SECOND_DAEMON = ["env", "PATH=/run/sandbox/bin:/usr/sbin:/usr/bin:/sbin:/bin",
                 "/usr/sbin/installDaemon"]


def test_a_taken_port_ends_the_daemon_with_status_1_and_a_reason(fresh_box):
    second = fresh_box.exec_inside(SECOND_DAEMON)
    assert second.returncode == 1, second
    stderr = second.stderr.decode()
    assert "installDaemon: http server failed: " in stderr
    assert "address already in use" in stderr.lower()

    failures = [SYSLOG_LINE.fullmatch(d) for d in fresh_box.syslog() if "http server failed" in d]
    assert len(failures) == 1, fresh_box.syslog()
    assert failures[0].group(1) == "11"  # error severity
    # The first daemon keeps serving.
    assert fresh_box.request("GET", "/ZAN/getProgress").status == 200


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
