#!/usr/bin/env bash
# Engine process tree figures: start-up to the main loop, outgoing files
# checked per second by the main loop (pick-up included), SIGTERM to exit.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build="${BUILD_DIR:-$top/build-bench}"
engine="$build/cellulard2/cellulard2"
[ -x "$engine" ] || engine="$build/cellulard2"
python3 - "$engine" "$top/tools/modemsim/modemsim.py" <<'PY'
import os, signal, socket, subprocess, sys, tempfile, time, shutil

engine, modemsim = sys.argv[1], sys.argv[2]

def free_port():
    s = socket.socket(); s.bind(("127.0.0.1", 0)); p = s.getsockname()[1]; s.close(); return p

def wait_for(cond, timeout):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        if cond():
            return True
        time.sleep(0.002)
    return False

def run(files, trust):
    work = tempfile.mkdtemp(prefix="cd2-bench-")
    try:
        for d in ("outgoing", "checked", "failed", "sent", "incoming", "run", "modem"):
            os.mkdir(os.path.join(work, d))
        sim = subprocess.Popen([sys.executable, modemsim, "--dir", work + "/modem", "--pty"],
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wait_for(lambda: os.path.exists(work + "/modem/ready"), 10)
        for i in range(files):
            with open("%s/outgoing/m%04d" % (work, i), "w") as f:
                f.write("To: 358401234567\n\nHello %d\n" % i)
        with open(work + "/q.conf", "w") as f:
            f.write("devices = LTE1\nlogfile = 1\nloglevel = 5\n"
                    "outgoing = %s/outgoing\nchecked = %s/checked\nfailed = %s/failed\n"
                    "sent = %s/sent\nincoming = %s/incoming\ndelaytime_mainprocess = 60\n"
                    "trust_outgoing = %s\nstatus_port = %d\nstatus_socket = %s/run/s.sock\n"
                    "\n[LTE1]\ndevice = %s/modem/tty\nmodem_disabled = yes\noutgoing = no\n"
                    % (work, work, work, work, work, "yes" if trust else "no", free_port(), work, work))
        log = open(work + "/log", "w")
        t0 = time.monotonic()
        p = subprocess.Popen([engine, "-n", "MAINPROCESS", "-c", work + "/q.conf", "-p", work + "/run/q.pid",
                              "-i", work + "/run/q.working"], stdout=log, stderr=log, start_new_session=True)
        wait_for(lambda: "Outgoing file checker has started" in open(work + "/log").read(), 20)
        t1 = time.monotonic()
        wait_for(lambda: len(os.listdir(work + "/checked")) >= files, 120)
        t2 = time.monotonic()
        p.send_signal(signal.SIGTERM)
        p.wait(30)
        t3 = time.monotonic()
        sim.terminate(); sim.wait(10)
        return t1 - t0, t2 - t0, t3 - t2
    finally:
        shutil.rmtree(work, ignore_errors=True)

starts, stops = [], []
for _ in range(5):
    a, _, c = run(0, True)
    starts.append(a); stops.append(c)
print("start-up to main loop: %.0f ms (best of 5), shutdown after SIGTERM: %.0f ms (best of 5)"
      % (min(starts) * 1000, min(stops) * 1000))
_, checked, _ = run(500, True)
print("main loop, trusted outgoing: 500 files checked in %.2f s (%.0f files/s, engine start included)"
      % (checked, 500 / checked))
_, checked, _ = run(10, False)
print("main loop, untrusted outgoing: 10 files checked in %.2f s (the 0.5 s settle test per file)" % checked)
PY
