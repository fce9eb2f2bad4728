"""Threads: eval runs without the GIL, concurrent calls give serial results,
and each failure is located in its own call."""

import threading
from concurrent.futures import ThreadPoolExecutor

import numpy as np

from conftest import BAND, HELIUM, MESSAGES, RATIO, fixture, plugin, same_bits

RNG = np.random.default_rng(99)


def test_other_python_code_runs_while_eval_runs(plugfunctions):
    # This eval waits until its first input element is nonzero: only this
    # thread, holding the GIL, can make it so while the other is in eval.
    f = plugfunctions.load(fixture("PLUG_waitingKinetic_v1"))
    mass = np.zeros(1000)  # contiguous float64: eval reads this very array
    speed = np.ones(1000)
    done = []
    worker = threading.Thread(target=lambda: done.append(f(mass, speed)))
    worker.start()
    while worker.is_alive() and not done:
        mass[0] = 2.0
        worker.join(0.001)
    worker.join()
    assert done and done[0][0] == 1.0


def test_concurrent_calls_give_the_results_of_serial_calls(plugfunctions):
    functions = [plugfunctions.load(plugin(identifier)) for identifier in (HELIUM, RATIO, BAND)]
    jobs = []
    for k in range(96):
        f = functions[k % 3]
        points = int(RNG.integers(1, 5000))
        columns = [RNG.uniform(0.1, 50, points) for _ in f.arguments]
        jobs.append((f, columns))
    serial = [f(*columns) for f, columns in jobs]
    with ThreadPoolExecutor(8) as pool:
        parallel = list(pool.map(lambda job: job[0](*job[1]), jobs))
    assert all(same_bits(a, b) for a, b in zip(serial, parallel))


def test_concurrent_failures_are_each_located_in_their_own_call(plugfunctions):
    # The last-error slot is shared: a message may come from another
    # thread's failure, but the index and the partial outputs are each
    # call's own, found from its outputs.
    helium = plugfunctions.load(plugin(HELIUM))
    ratio = plugfunctions.load(plugin(RATIO))
    jobs = []
    for k in range(200):
        f = (helium, ratio)[k % 2]
        points = int(RNG.integers(1, 3000))
        columns = [RNG.uniform(1, 50, points) for _ in f.arguments]
        at = int(RNG.integers(0, points)) if k % 3 else None
        if at is not None:
            columns[0][at] = -1.0 if f is helium else np.nan
        jobs.append((f, columns, at))

    def run(job):
        f, columns, at = job
        try:
            return f(*columns), None
        except plugfunctions.EvaluationError as error:
            return None, error

    with ThreadPoolExecutor(8) as pool:
        outcomes = list(pool.map(run, jobs))
    for (f, columns, at), (result, error) in zip(jobs, outcomes):
        if at is None:
            assert error is None and result.shape == columns[0].shape
            continue
        assert error is not None and error.index == at
        assert error.message in MESSAGES[f.identifier]
        wide = columns[0][:at]
        assert same_bits(error.partial, f(wide, *[c[:at] for c in columns[1:]]))
