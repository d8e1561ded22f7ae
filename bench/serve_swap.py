#!/usr/bin/env python3
"""A mixed request stream over the models of a running `kelmarin serve`, and
the loads it cost beside the fewest an offline optimum needs for the same
stream.

    serve_swap.py ENDPOINT MODEL... [--requests N] [--clients C] [--zipf S]
                  [--seed K] [--capacity M]

ENDPOINT is the door's base address (http://127.0.0.1:PORT). Each of C clients
sends one request after another; which model each names is drawn from a Zipf
law of exponent S over the models in the order given (the first the most
asked for). The order in which requests were sent is logged, and the optimum
is Belady's for that order: with room for M models (default: one fewer than
given), on a miss unload the model asked for again furthest in the future.
The loads the door made are read from its /metrics (kelmarin_loads_total)
before and after. Prints one JSON object.
"""
import argparse
import json
import random
import re
import threading
import time
import urllib.request


def post(url, body, timeout=600):
    req = urllib.request.Request(url, data=json.dumps(body).encode(), headers={"Content-Type": "application/json"})
    with urllib.request.urlopen(req, timeout=timeout) as r:
        r.read()
        return r.status


def loads(endpoint):
    with urllib.request.urlopen(endpoint + "/metrics", timeout=30) as r:
        text = r.read().decode()
    total = 0.0
    for line in text.splitlines():
        m = re.match(r'kelmarin_loads_total\{[^}]*\} ([0-9.e+]+)$', line)
        if m:
            total += float(m.group(1))
    return int(total)


def belady(seq, capacity):
    loaded, misses = set(), 0
    for i, x in enumerate(seq):
        if x in loaded:
            continue
        misses += 1
        if len(loaded) >= capacity:
            def next_use(y):
                for j in range(i + 1, len(seq)):
                    if seq[j] == y:
                        return j
                return len(seq) + 1
            loaded.remove(max(sorted(loaded), key=next_use))
        loaded.add(x)
    return misses


def lru(seq, capacity):
    loaded, misses = [], 0
    for x in seq:
        if x in loaded:
            loaded.remove(x)
        else:
            misses += 1
            if len(loaded) >= capacity:
                loaded.pop(0)
        loaded.append(x)
    return misses


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("endpoint")
    ap.add_argument("models", nargs="+")
    ap.add_argument("--requests", type=int, default=200)
    ap.add_argument("--clients", type=int, default=8)
    ap.add_argument("--zipf", type=float, default=1.0)
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--capacity", type=int)
    a = ap.parse_args()
    capacity = a.capacity or len(a.models) - 1
    rng = random.Random(a.seed)
    weights = [1 / (i + 1) ** a.zipf for i in range(len(a.models))]
    plan = rng.choices(a.models, weights=weights, k=a.requests)

    lock = threading.Lock()
    sent, failures = [], []
    next_index = [0]

    def client():
        while True:
            with lock:
                if next_index[0] >= len(plan):
                    return
                model = plan[next_index[0]]
                next_index[0] += 1
                sent.append(model)
            try:
                status = post(a.endpoint + "/v1/chat/completions",
                              {"model": model, "max_tokens": 4, "messages": [{"role": "user", "content": "hi"}]})
                if status != 200:
                    failures.append(status)
            except Exception as e:  # an HTTP error status, a cut connection
                failures.append(str(e))

    before = loads(a.endpoint)
    start = time.monotonic()
    threads = [threading.Thread(target=client) for _ in range(a.clients)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    seconds = time.monotonic() - start
    made = loads(a.endpoint) - before
    optimum = belady(sent, capacity)
    print(json.dumps({
        "requests": len(sent), "clients": a.clients, "zipf": a.zipf, "capacity": capacity,
        "failed": len(failures), "failures": failures[:5],
        "loads": made, "optimum": optimum, "ratio": round(made / optimum, 3) if optimum else None,
        "lru_in_arrival_order": lru(sent, capacity), "seconds": round(seconds, 1),
    }))


if __name__ == "__main__":
    main()
