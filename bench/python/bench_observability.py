"""What recording metrics and spans costs a 100 B put from Python.

Opens a fresh store four ways (nothing recorded, metrics=True, traces=True,
both) and times unique 100 B puts in each, the four taking turns (in a
rotating order) for several rounds; reports the best round of each as puts per second and the
cost against the plain store, by wall-clock time and by the CPU time of the
calling thread (which does all of a put's work, and which other load on the
machine disturbs less).

    python bench/python/bench_observability.py [--puts 5000] [--rounds 30] [--json out.json]
"""

from __future__ import annotations

import argparse
import json
import os
import tempfile
import time

import corvane

MODES = {"plain": {}, "metrics": {"metrics": True}, "traces": {"traces": True},
         "both": {"metrics": True, "traces": True}}


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--puts", type=int, default=5000)
    parser.add_argument("--rounds", type=int, default=30)
    parser.add_argument("--json", help="also write the figures to this file")
    args = parser.parse_args()
    best = {mode: float("inf") for mode in MODES}
    best_cpu = {mode: float("inf") for mode in MODES}
    with tempfile.TemporaryDirectory() as directory:
        stores = {mode: corvane.open(os.path.join(directory, mode), **flags)
                  for mode, flags in MODES.items()}
        order = list(stores)
        for round_ in range(args.rounds):
            order = order[1:] + order[:1]  # each mode takes each place in turn
            for mode in order:
                store = stores[mode]
                values = [os.urandom(100) for _ in range(args.puts)]
                started, started_cpu = time.perf_counter(), time.thread_time()
                for i, value in enumerate(values):
                    store.put(f"r{round_}-{i}", value)
                best[mode] = min(best[mode], time.perf_counter() - started)
                best_cpu[mode] = min(best_cpu[mode], time.thread_time() - started_cpu)
                if mode in ("traces", "both"):
                    store.take_spans()  # as an exporter would, outside the timed loop
        for store in stores.values():
            store.close()
    report = {mode: {"puts_per_second": args.puts / seconds,
                     "cost": seconds / best["plain"] - 1,
                     "cpu_us_per_put": best_cpu[mode] / args.puts * 1e6,
                     "cpu_cost": best_cpu[mode] / best_cpu["plain"] - 1}
              for mode, seconds in best.items()}
    for mode, figures in report.items():
        print(f"{mode:8} {figures['puts_per_second']:10,.0f} puts/s  "
              f"{figures['cost']:+6.1%}   {figures['cpu_us_per_put']:6.2f} us CPU/put  "
              f"{figures['cpu_cost']:+6.1%}  against plain")
    if args.json:
        with open(args.json, "w") as out:
            json.dump(report, out, indent=2)


if __name__ == "__main__":
    main()
