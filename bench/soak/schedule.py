"""Shared pieces of the soak: counters that threads share and the weighted random choice."""

import threading


class Tally:
    """Counts by name, safe across threads."""

    def __init__(self):
        self.lock = threading.Lock()
        self.counts = {}

    def add(self, name, n=1):
        with self.lock:
            self.counts[name] = self.counts.get(name, 0) + n

    def get(self, name):
        with self.lock:
            return self.counts.get(name, 0)

    def total(self):
        with self.lock:
            return sum(self.counts.values())

    def items(self):
        with self.lock:
            return sorted(self.counts.items())


def weights(defaults, overrides, skip):
    """The defaults with --weight overrides applied and --skip names left out."""
    result = dict(defaults)
    for name, value in overrides.items():
        if name in result:
            result[name] = value
    for name in skip:
        result.pop(name, None)
    return {k: v for k, v in result.items() if v > 0}


def pick(rng, table):
    """A name drawn with its weight; None when nothing is left to draw."""
    names = sorted(table)
    total = sum(table[n] for n in names)
    if total <= 0:
        return None
    x = rng.uniform(0, total)
    for name in names:
        x -= table[name]
        if x <= 0:
            return name
    return names[-1]
