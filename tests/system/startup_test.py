"""Start-up when port 80 cannot be had: a second daemon in the same appliance finds the port
taken, says why on standard error and in syslog, and ends with status 1 instead of vanishing."""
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
