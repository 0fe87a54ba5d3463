#!/usr/bin/python3
"""The accuracy bench's goals cannot be fooled: from saved figures of a real run
(bench/figures/, no namespaces needed), the program's figures are first replaced by what
the wire of its own probes gives after the program's rounding (every goal met), then
each is falsified in one way (a saved run shifted by 1 ms, a lost probe swapped with an
answered one, a jitter 1.12 times the wire's, 0.15 s more wall time, samples a
millisecond late), and the goal that watches it must be MISSED. Standard library only.

The figures are made from the figures a full run saved beside its tables:
    bench/test_accuracy_goals.py --make-figures /tmp/bench/accuracy-latest.json"""
import copy
import importlib.machinery
import importlib.util
import json
import math
import os
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
FIGURES = os.path.join(HERE, "figures", "accuracy-goals.json")
KEEP_SCENARIOS = ("d20s", "d50l5s", "d20j")
KEEP_TOOLS = ("corvantis", "corvantis-1", "ping", "nping", "_load")


def make_figures(run_json):
    """The scenarios and tools the checks use, out of a full run's saved figures."""
    with open(run_json) as f:
        run = json.load(f)
    out = dict(head=run["head"], fixed=run["fixed"], count=run["count"], scenarios=[])
    for item in run["scenarios"]:
        if item["key"] in KEEP_SCENARIOS:
            res = {t: v for t, v in item["results"].items() if t in KEEP_TOOLS}
            out["scenarios"].append(dict(key=item["key"], rounds=item["rounds"], results=res))
    with open(FIGURES, "w") as f:
        json.dump(out, f, separators=(",", ":"))


def load_bench():
    loader = importlib.machinery.SourceFileLoader("accuracy_bench", os.path.join(HERE, "accuracy"))
    spec = importlib.util.spec_from_loader("accuracy_bench", loader)
    module = importlib.util.module_from_spec(spec)
    loader.exec_module(module)
    return module


bench = load_bench()
if __name__ == "__main__" and len(sys.argv) == 3 and sys.argv[1] == "--make-figures":
    make_figures(sys.argv[2])
    sys.exit(0)
with open(FIGURES) as f:
    SAVED = json.load(f)


def scenario(key):
    item = [x for x in SAVED["scenarios"] if x["key"] == key][0]
    return [x for x in bench.SCENARIOS if x["key"] == key][0], item


def report_figures(samples):
    """What the report says of a series of samples: one decimal."""
    ok = [x for x in samples if x is not None]
    st = bench.stats_of(ok)
    r1 = lambda v: None if v is None else round(v, 1)
    return dict(sent=len(samples), ok=len(ok), mean=r1(st["mean"]), min=r1(st["min"]), max=r1(st["max"]),
                jitter=r1(st["jitter"]) if st["jitter"] is not None else (0.0 if ok else None))


def as_the_wire(results):
    """The program as the wire has it: its samples are the wire times of its own probes,
    echoes cut to whole ms; its wall time its pauses and measured times with the overhead
    beyond them that the saved run had."""
    res = copy.deepcopy(results)
    for r in res.get("corvantis", []):
        r["ping"] = report_figures([None if w["rtt"] is None else math.floor(w["rtt"]) for w in r["wire_icmp"]])
        r["tcp"] = report_figures([w["rtt"] for w in r["wire_tcp"]])
        measured = ((r["ping"]["mean"] or 0.0) * r["ping"]["ok"]
                    + (r["ping"]["sent"] - r["ping"]["ok"]) * bench.ICMP_TIMEOUT_MS
                    + (r["tcp"]["mean"] or 0.0) * r["tcp"]["ok"]) / 1000.0
        r["wall"] = r["pauses"] + measured + (r["wall"] - r["pauses"] - r["measured"])
        r["measured"] = measured
    for r in res.get("corvantis-1", []):
        r["icmp"] = [None if w["rtt"] is None else float(math.floor(w["rtt"])) for w in r["wire_icmp"]]
        r["tcp"] = [None if w["rtt"] is None else round(w["rtt"], 1) for w in r["wire_tcp"]]
    return res


def goals(key, results):
    sc, item = scenario(key)
    collect = {}
    bench.scenario_table(sc, results, item["rounds"], SAVED["fixed"], collect)
    return collect[key]["goals"]


def verdict(all_goals, prefix):
    found = [g for g in all_goals if g.strip()[9:].startswith(prefix)]
    assert len(found) == 1, (prefix, all_goals)
    return "[met" in found[0]


ORDINARY = ["ICMP mean, min and max", "TCP mean, min and max"]
JITTER = ["ICMP jitter", "TCP jitter"]
PAIRED = ["ICMP loss of corvantis 1-probe as on the wire, probe by probe",
          "TCP failures of corvantis 1-probe as on the wire, probe by probe"]
WALL = "wall time beyond"
PER_SAMPLE = ["ICMP per-sample error beyond the resolution no larger than ping's",
              "TCP per-sample error beyond the resolution no larger than nping --tcp-connect's"]


class Goals(unittest.TestCase):
    def check(self, key, mutate, watched):
        base = as_the_wire(scenario(key)[1]["results"])
        before = goals(key, base)
        missed = [g for g in before if "[MISSED]" in g]
        self.assertEqual(missed, [], "the program as the wire has it must meet every goal")
        bad = copy.deepcopy(base)
        mutate(bad)
        after = goals(key, bad)
        for prefix in watched:
            line = [g for g in after if g.strip()[9:].startswith(prefix)]
            self.assertFalse(verdict(after, prefix), line)

    def test_ordinary_run_shifted_by_one_ms(self):
        for sign in (+1, -1):
            for series in ("ping", "tcp"):
                def shift(res, series=series, sign=sign):
                    r = res["corvantis"][1]
                    for k in ("mean", "min", "max"):
                        r[series][k] += sign * 1.0
                for key in ("d20s", "d20j"):
                    with self.subTest(key=key, series=series, sign=sign):
                        self.check(key, shift, [ORDINARY[0 if series == "ping" else 1]])

    def test_one_figure_of_one_run_shifted_by_one_ms(self):
        for k in ("min", "max"):
            def shift(res, k=k):
                res["corvantis"][0]["tcp"][k] += 1.0
            with self.subTest(figure=k):
                self.check("d20s", shift, [ORDINARY[1]])

    def test_lost_probe_swapped_with_an_answered_one(self):
        for series, watched in (("icmp", PAIRED[0]), ("tcp", PAIRED[1])):
            def swap(res, series=series):
                xs = [(r, i) for r in res["corvantis-1"] for i, x in enumerate(r[series])]
                lost = [(r, i) for r, i in xs if r[series][i] is None]
                answered = [(r, i) for r, i in xs if r[series][i] is not None]
                if series == "tcp":  # no connect fails on this path: one is made to
                    r, i = answered.pop()
                    r[series][i] = None
                    lost = [(r, i)]
                (r1, i1), (r2, i2) = lost[0], answered[0]
                r1[series][i1], r2[series][i2] = r2[series][i2], r1[series][i1]
            with self.subTest(series=series):
                self.check("d50l5s", swap, [watched])

    def test_jitter_times_1_12(self):
        def scale(res):
            for r in res["corvantis"]:
                for s in ("ping", "tcp"):
                    r[s]["jitter"] = round(r[s]["jitter"] * 1.12, 1)
        self.check("d20j", scale, JITTER)

    def test_jitter_times_1_12_on_connects_alone(self):
        def scale(res):
            for r in res["corvantis"]:
                r["tcp"]["jitter"] = round(r["tcp"]["jitter"] * 1.12, 1)
        self.check("d20j", scale, [JITTER[1]])

    def test_wall_time_plus_0_15_s(self):
        def later(res):
            for r in res["corvantis"]:
                r["wall"] += 0.15
        for key in ("d20s", "d50l5s"):
            with self.subTest(key=key):
                self.check(key, later, [WALL])

    def test_samples_one_ms_late(self):
        def late(res):
            for r in res["corvantis-1"]:
                for s in ("icmp", "tcp"):
                    r[s] = [None if x is None else x + 1.0 for x in r[s]]
        self.check("d20s", late, PER_SAMPLE)

    def test_the_saved_run_is_judged(self):
        # The real figures, as they were measured, are judged on every goal (met or not).
        for item in SAVED["scenarios"]:
            with self.subTest(key=item["key"]):
                g = goals(item["key"], item["results"])
                for prefix in ORDINARY + JITTER + PAIRED + [WALL] + PER_SAMPLE:
                    verdict(g, prefix)


if __name__ == "__main__":
    unittest.main()
