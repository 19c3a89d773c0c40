# SPDX-License-Identifier: GPL-3.0-or-later
"""A real dask.distributed cluster on the loopback address: a scheduler and
worker processes started as a cluster's machines start them, each stopped
by its own process id."""

import json
import os
import signal
import subprocess
import sys
import time
import uuid


def held(block, gate):
    """The block, once the test opens the gate: a task mapped over a dask
    array with it makes GATE/held-PID-N and waits there until GATE/go
    exists, so that the test acts (kills its worker) while the task is
    known to run, however fast the machine is. An empty block (dask's
    guess of the result's type, in the client) passes."""
    if block.size == 0:
        return block
    marker = os.path.join(gate, f"held-{os.getpid()}-{uuid.uuid4().hex}")
    open(marker, "w").close()
    while not os.path.exists(os.path.join(gate, "go")):
        time.sleep(0.01)
    return block


def holding(gate):
    """The process ids whose tasks wait at the gate."""
    return {int(name.split("-")[1]) for name in os.listdir(gate)
            if name.startswith("held-")}


class Cluster:
    def __init__(self, folder, workers=2, threads=1, worker_env=None):
        self.folder = folder
        self.scheduler_file = os.path.join(folder, "scheduler.json")
        self.processes = []
        self.workers = []
        python = sys.executable
        self.scheduler = self._start(
            "scheduler", [python, "-m", "distributed.cli.dask_scheduler",
                          "--host", "127.0.0.1", "--port", "0",
                          "--no-dashboard", "--scheduler-file",
                          self.scheduler_file])
        self._wait_for(lambda: os.path.exists(self.scheduler_file))
        for i in range(workers):
            # No nanny: the worker is this process, and once it is killed
            # nothing restarts it.
            self.workers.append(self._start(
                f"worker{i}", [python, "-m", "distributed.cli.dask_worker",
                               "--scheduler-file", self.scheduler_file,
                               "--host", "127.0.0.1", "--name", f"worker{i}",
                               "--nthreads", str(threads), "--no-nanny",
                               "--no-dashboard", "--memory-limit", "0",
                               "--local-directory",
                               os.path.join(folder, f"worker{i}")],
                env=worker_env))

    def _start(self, name, command, env=None):
        log = open(os.path.join(self.folder, name + ".log"), "wb")
        # The workers import this module for held(); they run in the test's
        # folder: `python -m` puts its working folder on sys.path, and the
        # build's holds the package.
        env = dict(os.environ if env is None else env)
        env["PYTHONPATH"] = os.pathsep.join(
            p for p in (os.path.dirname(os.path.abspath(__file__)),
                        env.get("PYTHONPATH")) if p)
        process = subprocess.Popen(command, stdout=log,
                                   stderr=subprocess.STDOUT,
                                   stdin=subprocess.DEVNULL, env=env,
                                   cwd=self.folder)
        log.close()
        self.processes.append(process)
        return process

    def _wait_for(self, ready, timeout=60):
        end = time.monotonic() + timeout
        while not ready():
            for p in self.processes:
                if p.poll() is not None:
                    raise RuntimeError(f"{p.args[2]} ended with {p.returncode}"
                                       f"; logs in {self.folder}")
            if time.monotonic() > end:
                raise TimeoutError(f"the cluster did not start; logs in "
                                   f"{self.folder}")
            time.sleep(0.1)

    def client(self):
        from distributed import Client
        with open(self.scheduler_file) as f:
            address = json.load(f)["address"]
        client = Client(address, timeout=60)
        # Those still running: a test may have killed one.
        client.wait_for_workers(
            sum(w.poll() is None for w in self.workers), timeout=60)
        return client

    def kill_worker(self, i):
        self.workers[i].send_signal(signal.SIGKILL)
        self.workers[i].wait()

    def stop(self):
        # Workers first, then the scheduler; each by its own id.
        for p in reversed(self.processes):
            if p.poll() is None:
                p.terminate()
                try:
                    p.wait(timeout=20)
                except subprocess.TimeoutExpired:
                    p.kill()
                    p.wait()
