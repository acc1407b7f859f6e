"""A list of files rendered on a real Dask cluster: a scheduler and two
workers, each a process of its own on the loopback, importing the module;
every output byte-identical to the same render on this machine."""

import json
import os
import subprocess
import sys
import time

import pytest

from conftest import run_program, test_image, write_image
import huevane

distributed = pytest.importorskip("distributed")


@pytest.fixture
def cluster(tmp_path):
    """The scheduler file of a cluster started as processes, stopped after."""
    scheduler_file = tmp_path / "scheduler.json"
    common = ["--no-dashboard", "--host", "127.0.0.1"]
    log = open(tmp_path / "cluster.log", "w")
    processes = [subprocess.Popen([sys.executable, "-m", "distributed.cli.dask_scheduler", "--port", "0",
                                   "--scheduler-file", str(scheduler_file), *common],
                                  stdout=log, stderr=subprocess.STDOUT)]
    try:
        deadline = time.monotonic() + 60
        while not scheduler_file.exists() and time.monotonic() < deadline:
            time.sleep(0.1)
        assert scheduler_file.exists(), (tmp_path / "cluster.log").read_text()
        for _ in range(2):
            processes.append(subprocess.Popen(
                [sys.executable, "-m", "distributed.cli.dask_worker", "--scheduler-file", str(scheduler_file),
                 "--nworkers", "1", "--nthreads", "2", "--no-nanny", *common],
                stdout=log, stderr=subprocess.STDOUT, env=dict(os.environ)))
        yield scheduler_file
    finally:
        for process in reversed(processes):
            process.terminate()
        for process in processes:
            try:
                process.wait(timeout=20)
            except subprocess.TimeoutExpired:
                process.kill()
        log.close()


def test_a_list_of_files_on_the_cluster(tmp_path, cluster):
    ins, outs = [], []
    for i in range(8):
        ins.append(str(tmp_path / f"frame{i}.png"))
        outs.append(str(tmp_path / f"frame{i}-out.png"))
        write_image(ins[-1], test_image(height=60, width=90, channels=3 + i % 2, seed=i))
    settings = {"version": 1, "passes": [{"from": "red", "to": "#2060ff"}, {"from": "yellow", "to": "lime"}]}
    with distributed.Client(scheduler_file=str(cluster), timeout=60) as client:
        client.wait_for_workers(2, timeout=60)
        futures = client.map(huevane.render_file, ins, outs, settings=settings, pure=False)
        client.gather(futures)
        # Rendered by the worker processes, not by this one.
        workers = client.run(os.getpid)
        assert len(set(workers.values())) == 2 and os.getpid() not in workers.values()
        where = {client.who_has(f)[f.key][0] for f in futures if client.who_has(f)[f.key]}
    assert len(where) >= 1
    path = tmp_path / "look.json"
    path.write_text(json.dumps(settings))
    for source, target in zip(ins, outs):
        reference = target + ".ref.png"
        code, err = run_program("render", source, reference, "--settings", path)
        assert code == 0, err
        with open(target, "rb") as a, open(reference, "rb") as b:
            assert a.read() == b.read()
