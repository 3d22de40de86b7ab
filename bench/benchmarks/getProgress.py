"""GET /ZAN/getProgress of the real daemon in the simulated appliance under wrk, against nginx
serving the same bytes as a static file on the same loopback."""
from __future__ import annotations

import os
import re
import subprocess

from benchmarks.common import (CLOCK_TICK, DAEMON_PORT, NGINX_PORT, PROGRESS_PATH, BenchError,
                               Sandbox, cpu_ticks, in_net, nginx, verdict)

NGINX_WORKERS = (1, 2)
WRK = ["wrk", "-c64", "-t2", "-d10s", "--latency"]
WRK_WARMUP = ["wrk", "-c64", "-t2", "-d2s"]
PROGRESS_TARGET = 0.5


def parse_wrk(text: str) -> dict:
    rate = re.search(r"Requests/sec:\s+([\d.]+)", text)
    p99 = re.search(r"^\s+99%\s+([\d.]+)(us|ms|s|m)\s*$", text, re.M)
    total = re.search(r"(\d+) requests in", text)
    if not (rate and p99 and total):
        raise BenchError("wrk printed no figures:\n" + text)
    scale = {"us": 1e-3, "ms": 1.0, "s": 1e3, "m": 6e4}[p99.group(2)]
    errors = re.search(r"Socket errors:.*", text)
    non2xx = re.search(r"Non-2xx or 3xx responses:\s+(\d+)", text)
    return {"rate": float(rate.group(1)), "p99_ms": float(p99.group(1)) * scale,
            "requests": int(total.group(1)), "errors": errors.group(0) if errors else "",
            "non2xx": int(non2xx.group(1)) if non2xx else 0}


def measure_wrk(box: Sandbox, url: str, pids: list[int]) -> dict:
    subprocess.run(in_net(box, [*WRK_WARMUP, url]), capture_output=True, check=True)
    before = cpu_ticks(pids)
    r = subprocess.run(in_net(box, [*WRK, url]), capture_output=True, text=True, check=True)
    result = parse_wrk(r.stdout)
    result["cpu_s"] = (cpu_ticks(pids) - before) / CLOCK_TICK
    return result


def fetch_in_net(box: Sandbox, url: str) -> tuple[str, bytes]:
    """(Content-Type, body) of one GET, made inside the sandbox's network namespace."""
    r = subprocess.run(in_net(box, ["curl", "-sS", "-i", url]), capture_output=True, check=True)
    head, _, body = r.stdout.partition(b"\r\n\r\n")
    types = [line.split(b":", 1)[1].strip().decode() for line in head.split(b"\r\n")
             if line.lower().startswith(b"content-type:")]
    return (types[0] if types else ""), body



def run(box: Sandbox, pid: int) -> None:
    body = box.request("GET", PROGRESS_PATH).body
    daemon_url = f"http://127.0.0.1:{DAEMON_PORT}{PROGRESS_PATH}"
    nginx_url = f"http://127.0.0.1:{NGINX_PORT}{PROGRESS_PATH}"
    print(f"\n(a) GET {PROGRESS_PATH} ({len(body)}-byte body), {' '.join(WRK)}, "
          "client and servers on the sandbox's loopback")
    rows = [("installDaemon", measure_wrk(box, daemon_url, [pid]))]
    daemon_type, _ = fetch_in_net(box, daemon_url)
    for workers in NGINX_WORKERS:
        with nginx(box, workers, body) as procs:
            served_type, served = fetch_in_net(box, nginx_url)
            if served != body or served_type != daemon_type:
                raise BenchError(f"nginx serves {served_type} {served!r}, "
                                 f"the daemon {daemon_type} {body!r}")
            rows.append((f"nginx, worker_processes {workers}", measure_wrk(box, nginx_url, procs)))
    print(f"  (the daemon runs a thread per connection on any of the {os.cpu_count()} CPUs, nginx "
          "only on its workers; CPU s is what each server used during the 10 s)")
    print(f"  {'server':<28} {'requests/s':>11} {'p99':>10} {'CPU s':>7} {'req/CPU s':>10}")
    for name, r in rows:
        per_cpu = r["requests"] / r["cpu_s"] if r["cpu_s"] else float("nan")
        print(f"  {name:<28} {r['rate']:>11.0f} {r['p99_ms']:>7.2f} ms {r['cpu_s']:>7.2f} "
              f"{per_cpu:>10.0f}")
        if r["non2xx"] or "Socket errors" in r["errors"]:
            print(f"    ! {r['non2xx']} non-2xx answers; {r['errors']}")
    daemon = rows[0][1]
    for name, r in rows[1:]:
        ratio = daemon["rate"] / r["rate"]
        per_cpu = (daemon["requests"] / daemon["cpu_s"]) / (r["requests"] / r["cpu_s"])
        print(f"  ratio daemon / {name}: {ratio:.2f} (target >= {PROGRESS_TARGET}: "
              f"{verdict(ratio >= PROGRESS_TARGET)}); per CPU second {per_cpu:.2f}; "
              f"p99 {daemon['p99_ms']:.2f} ms against {r['p99_ms']:.2f} ms")
