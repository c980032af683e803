#!/usr/bin/env python3
"""Benchmarks of the modem handler: idle pass CPU time and the send path.

Runs the real engine against tools/modemsim on a pty in a temporary directory
and prints its figures; every process it starts is stopped by its own pid.
"""
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

TOP = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
TICK = os.sysconf("SC_CLK_TCK")


def engine_binary(build):
    for path in (os.path.join(build, "cellulard2", "cellulard2"), os.path.join(build, "cellulard2")):
        if os.path.isfile(path) and os.access(path, os.X_OK):
            return path
    sys.exit("no engine binary under " + build)


def cpu_seconds(pid):
    """User plus system CPU seconds of a process (its own, not its children's)."""
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICK


def children_cpu_seconds(pid):
    """CPU seconds of the process and of its live children."""
    total = cpu_seconds(pid)
    for child in children(pid):
        try:
            total += cpu_seconds(child)
        except OSError:
            pass
    return total


def children(pid):
    out = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % entry) as f:
                fields = f.read().rsplit(")", 1)[1].split()
            if int(fields[1]) == pid:
                out.append(int(entry))
        except OSError:
            pass
    return out


def wait_for(cond, timeout):
    end = time.time() + timeout
    while time.time() < end:
        if cond():
            return True
        time.sleep(0.01)
    return False


class Run:
    def __init__(self, build, device_settings, global_settings=(), base=None):
        self.dir = tempfile.mkdtemp(prefix="cd2-bench-", dir=base)
        for d in ("outgoing", "checked", "failed", "sent", "incoming", "run", "sim"):
            os.makedirs(os.path.join(self.dir, d), exist_ok=True)
        self.sim = subprocess.Popen(
            [sys.executable, os.path.join(TOP, "tools", "modemsim", "modemsim.py"), "--dir",
             os.path.join(self.dir, "sim"), "--pty"],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        if not wait_for(lambda: os.path.exists(os.path.join(self.dir, "sim", "ready")), 10):
            self.stop()
            sys.exit("the modem simulator did not start")
        with socket_free_port() as port:
            status_port = port
        conf = ["devices = LTE1", "logfile = " + os.path.join(self.dir, "engine.log"), "loglevel = 5",
                "status_port = %d" % status_port,
                "status_socket = " + os.path.join(self.dir, "run", "cellular.sock")]
        for d in ("outgoing", "checked", "failed", "sent", "incoming"):
            conf.append("%s = %s" % (d, os.path.join(self.dir, d)))
        conf += list(global_settings)
        conf += ["", "[LTE1]", "device = " + os.path.join(self.dir, "sim", "tty"), "modem_disabled = no"]
        conf += list(device_settings)
        with open(os.path.join(self.dir, "quorad.conf"), "w") as f:
            f.write("\n".join(conf) + "\n")
        self.engine = subprocess.Popen(
            [engine_binary(build), "-n", "MAINPROCESS", "-c", os.path.join(self.dir, "quorad.conf"),
             "-p", os.path.join(self.dir, "run", "quorad.pid"), "-i", os.path.join(self.dir, "run", "info")],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True)

    def commands(self):
        try:
            with open(os.path.join(self.dir, "sim", "commands.log"), errors="replace") as f:
                return f.read().splitlines()
        except OSError:
            return []

    def count(self, prefix):
        return sum(1 for c in self.commands() if c.startswith(prefix))

    def main_pid(self):
        """The engine's main process (it leaves the started process behind)."""
        try:
            with open(os.path.join(self.dir, "run", "quorad.pid")) as f:
                return int(f.read().split()[0])
        except (OSError, ValueError, IndexError):
            return 0

    def handler(self):
        main = self.main_pid()
        if not main:
            return 0
        for child in children(main):
            try:
                with open("/proc/%d/cmdline" % child, "rb") as f:
                    if b"LTE1" in f.read():
                        return child
            except OSError:
                pass
        return 0

    def stop_engine(self):
        """Stops the engine and leaves the simulator running."""
        main = self.main_pid()
        if main:
            try:
                os.kill(main, signal.SIGTERM)
            except OSError:
                pass
            if not wait_for(lambda: not os.path.exists("/proc/%d" % main), 20):
                os.kill(main, signal.SIGKILL)
        if self.engine.poll() is None:
            self.engine.send_signal(signal.SIGTERM)
        self.engine.wait()

    def stop(self):
        if getattr(self, "engine", None) is not None:
            self.stop_engine()
        if self.sim.poll() is None:
            self.sim.send_signal(signal.SIGTERM)
            try:
                self.sim.wait(10)
            except subprocess.TimeoutExpired:
                self.sim.kill()
                self.sim.wait()
        shutil.rmtree(self.dir, ignore_errors=True)


class socket_free_port:
    def __enter__(self):
        import socket
        self.s = socket.socket()
        self.s.bind(("127.0.0.1", 0))
        return self.s.getsockname()[1]

    def __exit__(self, *exc):
        self.s.close()


def bench_idle(build):
    # delaytime 0: passes follow at once, so the window holds many idle passes.
    run = Run(build, ["incoming = no", "delaytime = 0", "startsleeptime = 0", "regular_run_interval = 0"])
    try:
        if not wait_for(lambda: run.handler() and run.count("AT+QTEMP") >= 2, 30):
            sys.exit("the handler did not start its passes")
        pid = run.handler()
        passes0, cpu0 = run.count("AT+QTEMP"), cpu_seconds(pid)
        time.sleep(5)
        passes1, cpu1 = run.count("AT+QTEMP"), cpu_seconds(pid)
        passes = passes1 - passes0
        if passes <= 0:
            sys.exit("no idle passes in the window")
        print("idle handler passes: %d in 5 s" % passes)
        print("CPU time per idle handler pass: %.3f ms" % ((cpu1 - cpu0) * 1000.0 / passes))
    finally:
        run.stop()


def message(i):
    return "To: 35840%07d\n\nBenchmark message number %d\n" % (i, i)


def put_outgoing(run, name, text):
    hidden = os.path.join(run.dir, "outgoing", "." + name)
    with open(hidden, "w") as f:
        f.write(text)
    os.rename(hidden, os.path.join(run.dir, "outgoing", name))


def send_batch(run, prefix, count):
    """Drops count files into outgoing; the seconds until all are in sent."""
    start = time.time()
    for i in range(count):
        put_outgoing(run, "%s%05d" % (prefix, i), message(i))
    sent_dir = os.path.join(run.dir, "sent")
    if not wait_for(lambda: len(os.listdir(sent_dir)) >= count, 600):
        sys.exit("only %d of %d files were sent" % (len(os.listdir(sent_dir)), count))
    return time.time() - start


def bench_send(build, count):
    # The writer renames each file into place, so the checker may trust it at
    # once (without trust it waits half a second per file for the size to settle).
    run = Run(build, ["incoming = no", "delaytime = 1", "startsleeptime = 0"],
              ["sleeptime_mainprocess = 1", "delaytime_mainprocess = 1", "notifier = no",
               "trust_outgoing = yes"])
    try:
        if not wait_for(lambda: run.handler() and run.count("AT+QTEMP") >= 1, 30):
            sys.exit("the handler did not start")
        main = run.main_pid()
        handler = run.handler()
        cpu0 = children_cpu_seconds(main)
        handler0 = cpu_seconds(handler)
        elapsed = send_batch(run, "bench", count)
        cpu = children_cpu_seconds(main) - cpu0
        handler_cpu = cpu_seconds(handler) - handler0
        print("messages through the whole path: %d in %.1f s (trust_outgoing on)" % (count, elapsed))
        print("messages per second: %.1f" % (count / elapsed))
        print("engine CPU time per message: %.2f ms (modem handler %.2f ms)"
              % (cpu * 1000.0 / count, handler_cpu * 1000.0 / count))
    finally:
        run.stop()

    # Latency from a file's close in the outgoing directory to its AT+CMGS, notifier on.
    run = Run(build, ["incoming = no", "delaytime = 10", "startsleeptime = 0"],
              ["sleeptime_mainprocess = 10", "delaytime_mainprocess = 10", "notifier = yes",
               "trust_outgoing = yes"])
    try:
        if not wait_for(lambda: run.handler() and run.count("AT+QTEMP") >= 1, 30):
            sys.exit("the handler did not start")
        samples = []
        for i in range(10):
            time.sleep(0.5)  # let both processes settle into their idle sleeps
            before = run.count("AT+CMGS")
            t0 = time.time()
            put_outgoing(run, "latency%02d" % i, message(i))
            if not wait_for(lambda: run.count("AT+CMGS") > before, 30):
                sys.exit("a file was not sent within 30 s")
            samples.append(time.time() - t0)
        samples.sort()
        print("outgoing close to AT+CMGS, notifier on: median %.0f ms, max %.0f ms (10 files)"
              % (samples[len(samples) // 2] * 1000, samples[-1] * 1000))
    finally:
        run.stop()


def engine_pids(run):
    main = run.main_pid()
    return [main] + children(main) if main else []


def private_kib(pid):
    """Private memory of a process (clean plus dirty pages), KiB."""
    total = 0
    with open("/proc/%d/smaps_rollup" % pid) as f:
        for line in f:
            if line.startswith(("Private_Clean:", "Private_Dirty:")):
                total += int(line.split()[1])
    return total


def process_name(pid):
    """The engine process's title: the word after -n, which each process overwrites."""
    with open("/proc/%d/cmdline" % pid, "rb") as f:
        args = f.read().decode(errors="replace").split("\0")
    if "-n" in args[:-1]:
        return args[args.index("-n") + 1].rstrip("_ ") or str(pid)
    return args[0] or str(pid)


def field_round(build, count):
    """One round: the engine's whole path, then the bare client replaying the
    engine's own AT exchanges on the same simulator. Returns (engine seconds,
    bare seconds, engine CPU seconds, exchanges)."""
    base = "/dev/shm" if os.path.isdir("/dev/shm") else None
    run = Run(build, ["incoming = no", "delaytime = 10", "startsleeptime = 0"],
              ["sleeptime_mainprocess = 10", "delaytime_mainprocess = 10", "notifier = yes",
               "trust_outgoing = yes"], base=base)
    try:
        if not wait_for(lambda: run.handler() and run.count("AT+QTEMP") >= 1, 30):
            sys.exit("the handler did not start")
        time.sleep(0.5)
        pids = engine_pids(run)
        first = len(run.commands())
        cpu0 = sum(cpu_seconds(p) for p in pids)
        elapsed = send_batch(run, "field", count)
        cpu = sum(cpu_seconds(p) for p in pids) - cpu0
        lines = run.commands()[first:]
        exchanges = sum(1 for line in lines if not line.startswith("> "))
        replay = os.path.join(run.dir, "replay.txt")
        with open(replay, "w") as f:
            f.write("\n".join(lines) + "\n")
        run.stop_engine()
        out = subprocess.run([os.path.join(build, "bench", "bare_client"), os.path.join(run.dir, "sim", "tty"), replay],
                             capture_output=True, text=True, check=True).stdout.split()
        return elapsed, float(out[1]), cpu, exchanges
    finally:
        run.stop()


def bench_field(build, count, rounds):
    """The whole path against a bare client doing the same AT exchanges, with the
    spool on tmpfs as on the device, the notifier on and trust_outgoing. Each
    round pairs one engine run with one bare run; the medians are the figures."""
    results = []
    for r in range(rounds):
        elapsed, bare, cpu, exchanges = field_round(build, count)
        results.append((elapsed / bare, cpu * 1000.0 / count, exchanges / count))
        print("round %d: %d files outgoing to sent %.2f s, bare client %.2f s, ratio %.2f, "
              "engine CPU %.3f ms per message" % (r + 1, count, elapsed, bare, elapsed / bare,
                                                  cpu * 1000.0 / count))
    ratios = sorted(x[0] for x in results)
    cpus = sorted(x[1] for x in results)
    print("whole path / bare client (tmpfs spool, notifier on, trust_outgoing), median of %d: %.2f "
          "(range %.2f-%.2f; goal at most 1.5)" % (rounds, ratios[rounds // 2], ratios[0], ratios[-1]))
    print("engine CPU per message, all processes, median of %d: %.3f ms (range %.3f-%.3f; goal at most 0.5)"
          % (rounds, cpus[rounds // 2], cpus[0], cpus[-1]))
    print("modem exchanges per message: %.2f" % results[-1][2])


def bench_memory(build, count):
    """Private memory of each engine process after count messages."""
    base = "/dev/shm" if os.path.isdir("/dev/shm") else None
    run = Run(build, ["incoming = no", "delaytime = 10", "startsleeptime = 0"],
              ["notifier = yes", "trust_outgoing = yes"], base=base)
    try:
        if not wait_for(lambda: run.handler() and run.count("AT+QTEMP") >= 1, 30):
            sys.exit("the handler did not start")
        before = {p: private_kib(p) for p in engine_pids(run)}
        sent_dir = os.path.join(run.dir, "sent")
        batch = 1000
        for done in range(0, count, batch):
            for i in range(done, min(count, done + batch)):
                put_outgoing(run, "mem%06d" % i, message(i))
            target = min(count, done + batch) - done
            if not wait_for(lambda: len(os.listdir(sent_dir)) >= target, 900):
                sys.exit("only %d of %d files were sent" % (len(os.listdir(sent_dir)), target))
            # The sent files are not the engine's memory: keep tmpfs small.
            for name in os.listdir(sent_dir):
                os.unlink(os.path.join(sent_dir, name))
        for p in engine_pids(run):
            print("private memory of %s after %d messages: %d KiB (at start %s KiB)"
                  % (process_name(p), count, private_kib(p), before.get(p, "?")))
    finally:
        run.stop()


def bench_idle_engine(build, seconds):
    """CPU of a whole idle engine (every process) over a window."""
    run = Run(build, ["startsleeptime = 0"], ["notifier = yes"])
    try:
        if not wait_for(lambda: run.handler() and run.count("AT+QTEMP") >= 1, 30):
            sys.exit("the handler did not start")
        time.sleep(2)
        pids = engine_pids(run)
        cpu0 = {p: cpu_seconds(p) for p in pids}
        time.sleep(seconds)
        total = 0.0
        for p in pids:
            used = cpu_seconds(p) - cpu0[p]
            total += used
            print("idle %d s, %s: %.0f ms CPU" % (seconds, process_name(p), used * 1000))
        print("idle engine, all processes: %.0f ms CPU in %d s (%.3f %% of one core)"
              % (total * 1000, seconds, total * 100.0 / seconds))
    finally:
        run.stop()


def main():
    kind, build = sys.argv[1], sys.argv[2]
    if kind == "field":
        bench_field(build, int(os.environ.get("BENCH_FIELD_FILES", "1000")),
                    int(os.environ.get("BENCH_FIELD_ROUNDS", "5")))
        return
    if kind == "memory":
        bench_memory(build, int(os.environ.get("BENCH_MEMORY_FILES", "10000")))
        return
    if kind == "idle-engine":
        bench_idle_engine(build, int(os.environ.get("BENCH_IDLE_SECONDS", "60")))
        return
    if kind == "idle":
        bench_idle(build)
    elif kind == "send":
        bench_send(build, int(os.environ.get("BENCH_SEND_FILES", "1000")))
    else:
        sys.exit("unknown benchmark " + kind)


if __name__ == "__main__":
    main()
