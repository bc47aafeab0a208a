"""The adapter survives a stream of mutated bus messages (see bus_fuzz.py for the long run)."""

import os
import random

import bus_fuzz


def test_adapter_survives_mutated_envelopes_of_every_command(lab):
    messages = int(os.environ.get("VEXO_FUZZ_MESSAGES", "1000"))
    seed = int(os.environ.get("VEXO_FUZZ_SEED", random.randrange(2**32)))
    print(f"bus fuzz: {messages} messages, seed {seed} (VEXO_FUZZ_SEED repeats a run)")
    figures = bus_fuzz.run(lab, messages, seed)
    assert figures["messages"] == messages and figures["crashes"] == 0
