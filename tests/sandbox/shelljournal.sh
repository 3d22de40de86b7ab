# Read by every non-interactive bash in a sandbox whose machine journals shell lines (BASH_ENV
# names this file). A bash -c line the daemon started is appended to the journal as
# {"tool": "bash", "argv": ["-c", LINE]}; SANDBOX_SHELL then marks the tools that the line runs
# (faketool.py journals them with "shell": true) and keeps nested shells out of the journal.
# Prints nothing: the daemon captures the line's output and standard error.
if [ -n "${BASH_EXECUTION_STRING+x}" ] && [ -z "${SANDBOX_SHELL:-}" ]; then
  export SANDBOX_SHELL=1
  __sandbox_json() {
    local s=$1
    s=${s//\\/\\\\}
    s=${s//\"/\\\"}
    s=${s//$'\n'/\\n}
    s=${s//$'\t'/\\t}
    s=${s//$'\r'/\\r}
    printf '%s' "$s"
  }
  {
    flock 9
    printf '{"tool": "bash", "argv": ["-c", "%s"], "cwd": "%s"}\n' \
      "$(__sandbox_json "$BASH_EXECUTION_STRING")" "$(__sandbox_json "$PWD")" >&9
  } 9>>/run/sandbox/journal.jsonl 2>/dev/null
  unset -f __sandbox_json
fi
