#!/usr/bin/python3 -IS
"""The one fake of every external tool inside the sandbox, installed under each tool's name.

Each call appends {"tool", "argv", "cwd"} as one JSON line to the journal, then answers with the
first rule of the scenario whose matchers hold for its arguments (see machine.Rule): it waits
`delay` seconds and until its `hold` is released, runs the rule's `action` if any, prints
`stdout` and `stderr` and exits with `exit`. When no rule matches, the call exits 0 with no output.

The scenario is read on every call, so a test may change it while the daemon runs. The journal
and scenario sit in the sandbox's io directory, the parent of the directory holding this file.
"""
import fcntl
import json
import os
import re
import sys
import time

IO_DIR = os.path.dirname(os.path.dirname(os.path.realpath(__file__)))
SCENARIO = os.path.join(IO_DIR, "scenario.json")
JOURNAL = os.path.join(IO_DIR, "journal.jsonl")
RELEASED = os.path.join(IO_DIR, "released")  # a file per released hold


def matches(rule, args):
    if "args" in rule and rule["args"] != args:
        return False
    if "prefix" in rule and args[:len(rule["prefix"])] != rule["prefix"]:
        return False
    if "regex" in rule and not re.search(rule["regex"], " ".join(args)):
        return False
    return True


def journal(tool, args):
    line = json.dumps({"tool": tool, "argv": args, "cwd": os.getcwd()}) + "\n"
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


ACTIONS = {"dd": action_dd}


def main():
    tool, args = os.path.basename(sys.argv[0]), sys.argv[1:]
    journal(tool, args)
    with open(SCENARIO) as f:
        rules = json.load(f).get(tool, [])
    rule = next((r for r in rules if matches(r, args)), {})
    time.sleep(rule.get("delay", 0))
    while "hold" in rule and not os.path.exists(os.path.join(RELEASED, rule["hold"])):
        time.sleep(0.01)
    status = rule.get("exit", 0)
    if "action" in rule:
        status = ACTIONS[rule["action"]](args) or status
    sys.stdout.write(rule.get("stdout", ""))
    sys.stderr.write(rule.get("stderr", ""))
    return status


if __name__ == "__main__":
    sys.exit(main())
