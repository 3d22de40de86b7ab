"""The benchmarks that bench/run drives, one module each (its run() prints its figures), and
common, what they share. Importing the package puts the test modules they drive on the path:
the sandbox (tests/sandbox), the load test's client (tests/system) and the virtual appliance
(tests/vm)."""
import sys
from pathlib import Path

REPO = Path(__file__).resolve().parent.parent.parent
VM_DIR = REPO / "tests" / "vm"
sys.path.insert(0, str(REPO / "tests" / "sandbox"))
sys.path.insert(0, str(REPO / "tests" / "system"))
sys.path.insert(0, str(VM_DIR))
