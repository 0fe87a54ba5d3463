"""Reports received at the times and from the senders a test chooses, put into a fresh store
through the receiver's own import (an export file written here), so that the status views'
5-minute slots hold known reports; and the small reports such tests place.
"""
import json
import os
import random

SLOT_MS = 5 * 60 * 1000
WEEK_SLOTS = 7 * 24 * 12
CROCKFORD = "0123456789ABCDEFGHJKMNPQRSTVWXYZ"


def target(host, avg=None, lossy=False, ports=(10100,), dns_ms=4.0):
    """A target as the player's program writes it: measured with this average (ping and each
    port alike), one packet of the ping lost when lossy; avg None: its lookup failed."""
    if avg is None:
        empty = {"sent": 0, "ok": 0, "min": None, "avg": None, "max": None, "jitter": None, "err": ""}
        return {"host": host, "dns": {"ok": False, "ms": dns_ms, "ip": "", "err": "解析失敗 (11001)"},
                "ping": dict(empty), "tcp": [dict(empty, port=p) for p in ports]}

    def series(sent, lost):
        return {"sent": sent, "ok": sent - lost, "min": round(avg * 0.8, 1), "avg": avg, "max": round(avg * 1.5, 1),
                "jitter": 1.0, "err": "逾時" if lost else ""}
    return {"host": host, "dns": {"ok": True, "ms": dns_ms, "ip": "192.0.2.10", "err": ""},
            "ping": series(20, 1 if lossy else 0), "tcp": [dict(series(10, 0), port=p) for p in ports]}


def document(name, targets):
    return {"v": 1, "tool": "Corvantis 1.0", "name": name, "note": "", "os": "Windows 10 (10.0.19045) x64",
            "localTime": "2026-12-24 21:05:09", "tzMinutes": 480, "durationSec": 30.0, "targets": targets}


def place(backend, reports, seed=1):
    """Imports reports, (document, receivedMs, sender) triples, into backend's store, which
    must be empty (import's rule); raises CalledProcessError when import refuses them."""
    rng = random.Random(seed)
    path = os.path.join(backend.folder, "placed-%d.jsonl" % seed)
    with open(path, "w", encoding="utf-8") as f:
        f.write(json.dumps({"format": "corvantis-receiver-export", "version": 1}) + "\n")
        for doc, received_ms, sender in reports:
            receipt = "VO-%s-%s" % ("".join(rng.choice(CROCKFORD) for _ in range(5)),
                                    "".join(rng.choice(CROCKFORD) for _ in range(5)))
            f.write(json.dumps({"type": "report", "receipt": receipt, "receivedMs": int(received_ms), "sender": sender,
                                "userAgent": "Corvantis/1.0", "body": json.dumps(doc, ensure_ascii=False)},
                               ensure_ascii=False) + "\n")
        f.write(json.dumps({"type": "end", "reports": len(reports), "tokens": 0, "users": 0}) + "\n")
    backend.cli("import", path, timeout=120)
