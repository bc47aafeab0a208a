"""The chaos soak (bench/soak.py), scaled down to three minutes: 20 speakers, every kind of fault,
broker restarts, commands, changes and bus fuzz, with the long run's checks, so that a leak, a
descriptor left open or a search that never ends shows up in every test run. The soak decides
the verdict itself; VEXO_SOAK_MINUTES and VEXO_SOAK_SEED change the run."""

import os
import subprocess
from pathlib import Path

from lab import ADAPTER, PYTHON, ROOT, SIM

SOAK = ROOT / "bench" / "soak.py"


def test_a_three_minute_soak_passes_every_check(tmp_path):
    minutes = os.environ.get("VEXO_SOAK_MINUTES", "3")
    seed = os.environ.get("VEXO_SOAK_SEED", "20270104")
    args = [PYTHON, SOAK, "--minutes", minutes, "--seed", seed, "--binary", ADAPTER,
            "--sim", SIM, "--json", tmp_path / "soak.json", "--plot", tmp_path / "soak.png"]
    run = subprocess.run([str(a) for a in args], capture_output=True, text=True,
                         timeout=float(minutes) * 60 + 900)
    out = run.stdout + run.stderr
    assert run.returncode == 0, out[-8000:]
    assert out.strip().splitlines()[-1].startswith("PASS: "), out[-2000:]
    assert Path(tmp_path / "soak.png").stat().st_size > 0
