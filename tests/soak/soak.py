#!/usr/bin/env python3
"""Soak test of the whole engine under faults.

Sends FILES message files through the real engine while the simulated modem
(on TCP) injects faults at random (ERROR answers, silence, garbage, a dropped
connection, slow answers) and the whole engine is killed with SIGKILL and
started again at random moments; the modem also holds received messages,
single and concatenated, from the start. Where the spool can have a file system
of its own (a small tmpfs, mounted as root), the disk is filled to the last byte
now and then for a moment; and a local "attacker" plants hostile files in the
spool: FIFOs, links to /dev/zero and to a secret file, directories, huge sparse
files, names of 255 characters, forged progress records owned by another user,
and links where the engine keeps its own hidden files.

At the end every message file must be in exactly one of sent or failed, whole
(its header and text as written); no file may be left in the queue, no
".LOCK" anywhere; no message may reach the modem twice unless a kill fell
between the modem's answer and the file's move (those are counted and
reported); every received message must be in exactly one incoming file; a
file in sent must have reached the modem; no hostile file may make the engine
hang, send the secret or change a file it points at.
Prints the counts; exits 1 when one of these does not hold.

    soak.py --engine build/cellulard2/cellulard2 [--files 10000] [--seed N]
"""
import argparse
import json
import os
import random
import re
import shutil
import signal
import socket
import stat
import subprocess
import sys
import tempfile
import threading
import time

TOP = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
SIM = os.path.join(TOP, "tools", "modemsim", "modemsim.py")


def wait_for(cond, timeout, step=0.02):
    end = time.time() + timeout
    while time.time() < end:
        if cond():
            return True
        time.sleep(step)
    return cond()


SECRET_NUMBER = "358499999666"   # no soak file goes there
NOBODY = 65534


def fnv1a(name):
    h = 14695981039346656037
    for b in name.encode():
        h = ((h ^ b) * 1099511628211) % (1 << 64)
    return h


def number_of(i):
    return "35840%07d" % i


def swap_digits(number):
    digits = number + ("F" if len(number) % 2 else "")
    return "".join(digits[k + 1] + digits[k] for k in range(0, len(digits), 2))


def pack7(header, text):
    """User data of a 7-bit message: header octets, fill bits, then the septets."""
    bits = []
    for octet in header:
        bits += [(octet >> b) & 1 for b in range(8)]
    while len(bits) % 7:
        bits.append(0)
    for ch in text:
        bits += [(ord(ch) >> b) & 1 for b in range(7)]
    while len(bits) % 8:
        bits.append(0)
    out = bytes(sum(bits[k + b] << b for b in range(8)) for k in range(0, len(bits), 8))
    septets = (len(header) * 8 + 6) // 7 + len(text) if header else len(text)
    return septets, out


def deliver_pdu(sender, text, header=b""):
    septets, data = pack7(header, text)
    first = "44" if header else "04"
    return ("07911326040000F0" + first + "%02X91" % len(sender) + swap_digits(sender) + "0000" +
            "62122609300000" + "%02X" % septets + data.hex().upper())


def received_messages():
    """Preloaded messages: (marker, [PDUs]); two of them concatenated."""
    out = []
    for i in range(8):
        marker = "Soak single %02d" % i
        out.append((marker, [deliver_pdu("358409%06d" % i, marker + " end")]))
    for i in range(3):
        marker = "Soak concatenated %02d" % i
        parts = [marker + " part one", " part two", " part three"]
        pdus = [deliver_pdu("358408%06d" % i, p, bytes([5, 0, 3, 0x40 + i, 3, k + 1]))
                for k, p in enumerate(parts)]
        out.append((marker, pdus))
    return out


def sent_numbers(sim_dir):
    """Destination number of every PDU the modem accepted, in order."""
    numbers = []
    try:
        with open(os.path.join(sim_dir, "sent.log")) as f:
            for line in f:
                pdu = line.strip()
                if len(pdu) < 8:
                    continue
                smsc = int(pdu[0:2], 16)
                p = 2 + smsc * 2 + 4   # first octet, message reference
                digits = int(pdu[p:p + 2], 16)
                semi = pdu[p + 4:p + 4 + digits + (digits % 2)]
                numbers.append("".join(semi[k + 1] + semi[k] for k in range(0, len(semi), 2))[:digits])
    except OSError:
        pass
    return numbers


def header_value(text, name):
    m = re.search(r"^%s:\s*(.*)$" % re.escape(name), text.split("\n\n", 1)[0], re.M)
    return m.group(1).strip() if m else None


class Soak:
    def __init__(self, args):
        self.args = args
        self.rng = random.Random(args.seed)
        base = "/dev/shm" if os.path.isdir("/dev/shm") else None
        self.dir = tempfile.mkdtemp(prefix="cd2-soak-", dir=base)
        self.mount = os.path.join(self.dir, "disk")
        os.makedirs(self.mount)
        # A file system of its own, to be filled: needs root; without it no full-disk faults.
        self.mounted = not args.no_full_disk and subprocess.run(
            ["mount", "-t", "tmpfs", "-o", "size=%dm" % args.disk_mb, "tmpfs", self.mount],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).returncode == 0
        self.spool = {d: os.path.join(self.mount, d) for d in ("outgoing", "checked", "sent", "failed", "incoming")}
        for d in self.spool.values():
            os.makedirs(d, exist_ok=True)
            os.chmod(d, 0o777)   # other programs drop their files here
        self.secret = os.path.join(self.dir, "secret")
        with open(self.secret, "w") as f:
            f.write("To: %s\n\nsecret text\n" % SECRET_NUMBER)
        os.chmod(self.secret, 0o600)
        self.hostile = {}
        self.self_ends = 0
        for d in ("run", "sim"):
            os.makedirs(os.path.join(self.dir, d), exist_ok=True)
        self.sim_dir = os.path.join(self.dir, "sim")
        self.written = 0
        self.engine = None
        self.kills = 0
        self.kill_candidates = set()   # numbers answered by the modem while their file was still queued at a kill
        self.faults = {}
        self.stop_faults = threading.Event()

    # ---- the simulated modem ----
    def start_sim(self):
        store = {"SM": {}}
        slot = 1
        self.received = received_messages()
        for _, pdus in self.received:
            for pdu in pdus:
                store["SM"][str(slot)] = {"stat": 0, "pdu": pdu}
                slot += 1
        state = os.path.join(self.dir, "state.json")
        with open(state, "w") as f:
            json.dump({"store": store, "mem_total": 40}, f)
        self.sim = subprocess.Popen([sys.executable, SIM, "--dir", self.sim_dir, "--tcp", "0", "--state", state],
                                    stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        ready = os.path.join(self.sim_dir, "ready")
        if not wait_for(lambda: os.path.exists(ready) and open(ready).read().strip(), 10):
            raise SystemExit("the modem simulator did not start")
        self.port = int(open(ready).read().split()[1])

    def control(self, line):
        s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        try:
            s.settimeout(5)
            s.connect(os.path.join(self.sim_dir, "control.sock"))
            s.sendall((line + "\n").encode())
            return s.recv(65536).decode(errors="replace").strip()
        except OSError:
            return ""
        finally:
            s.close()

    def commands_seen(self):
        try:
            return os.path.getsize(os.path.join(self.sim_dir, "commands.log"))
        except OSError:
            return 0

    def fault_loop(self):
        """One fault every 15 to 80 commands or so (counted in bytes of the command log)."""
        kinds = ["error", "silence", "garbage", "drop", "slow:%d", "cms:500", "pdu_error"]
        matches = ["^AT\\+CMGS", "^AT\\+CMGL", "^AT\\+CMGR", "^AT\\+CMGD", "^AT\\+CPMS", "^AT", "^AT\\+CREG"]
        next_at = self.commands_seen() + self.rng.randint(15, 80) * 12
        while not self.stop_faults.wait(0.05):
            if self.commands_seen() < next_at:
                continue
            next_at = self.commands_seen() + self.rng.randint(15, 80) * 12
            kind = self.rng.choice(kinds)
            if "%d" in kind:
                kind = kind % self.rng.randint(200, 900)   # under the time-outs: slow, not lost
            match = self.rng.choice(matches) if kind != "pdu_error" else "^AT\\+CMGS"
            if self.control("fault %s match=%s times=1" % (kind, match)).startswith("OK"):
                name = kind.split(":")[0]
                self.faults[name] = self.faults.get(name, 0) + 1

    def fill_loop(self):
        """Now and then the spool's disk is full to the last byte for a moment."""
        filler = os.path.join(self.mount, "filler")
        while not self.stop_faults.wait(self.rng.uniform(2.0, 6.0)):
            try:
                with open(filler, "wb") as f:
                    chunk = b"\0" * 65536
                    try:
                        while True:
                            f.write(chunk)
                            f.flush()
                    except OSError:
                        pass
                    try:
                        while True:
                            os.write(f.fileno(), b"\0" * 512)
                    except OSError:
                        pass
                self.faults["full_disk"] = self.faults.get("full_disk", 0) + 1
                self.stop_faults.wait(self.rng.uniform(0.2, 1.5))
            except OSError:
                pass
            finally:
                try:
                    os.unlink(filler)
                except OSError:
                    pass

    def plant(self, kind, n):
        out = self.spool["outgoing"]
        name = os.path.join(out, "hostile%04d" % n)
        if kind == "fifo":
            os.mkfifo(name)
        elif kind == "zero_link":
            os.symlink("/dev/zero", name)
        elif kind == "secret_link":
            os.symlink(self.secret, name)
        elif kind == "directory":
            os.mkdir(name)
        elif kind == "huge":
            with open(name + ".tmp", "w") as f:
                f.write("To: %s\n\n" % number_of(self.args.files + 10000 + n))
                f.truncate(1 << 30)
            os.rename(name + ".tmp", name)
        elif kind == "long_name":
            long = os.path.join(out, ("hostile%04d" % n).ljust(255, "x"))
            with open(long, "w") as f:
                f.write("To: %s\n\nlong name\n" % number_of(self.args.files + n))
            os.chown(long, NOBODY, NOBODY)
        elif kind == "forged_record":
            # A record for a file still to come, written by another user: "all accepted".
            victim = "soak%05d" % min(self.args.files - 1, self.written + self.rng.randint(5, 200))
            for d in ("checked", "outgoing"):
                # The earlier name form and the current one, named by the file name's hash.
                for record in (".quorad-parts." + victim, ".quorad-progress.%016x" % fnv1a(victim)):
                    path = os.path.join(self.spool[d], record)
                    with open(path, "w") as f:
                        f.write("file 0 0 0\nparts 1\naccepted 0 77\n")
                    os.chown(path, NOBODY, NOBODY)
        elif kind == "own_file_links":
            # Where the engine keeps its own hidden files, when none is there yet.
            for target, link in ((self.secret, os.path.join(self.spool["incoming"], "LTE1-concatenated")),
                                 ("/dev/zero", os.path.join(self.spool["incoming"], ".quorad-written.LTE1"))):
                try:
                    os.symlink(target, link)
                except OSError:
                    pass
        self.hostile[kind] = self.hostile.get(kind, 0) + 1

    def hostile_loop(self):
        kinds = ["fifo", "zero_link", "secret_link", "directory", "huge", "long_name", "forged_record",
                 "own_file_links"]
        n = 0
        while not self.stop_faults.wait(self.rng.uniform(0.5, 2.5)):
            try:
                self.plant(self.rng.choice(kinds), n)
            except OSError:
                pass   # a full disk, a name taken
            n += 1

    def deliver_loop(self):
        """More received messages while the engine runs (and is killed): one single
        or one concatenated set every second or two, while the memory has room."""
        n = 0
        while not self.stop_faults.wait(self.rng.uniform(0.5, 2.0)):
            stored = json.loads(self.control("store_list")[3:] or "{}")
            if sum(len(v) for v in stored.values()) > 30:
                continue
            if self.rng.random() < 0.6:
                marker = "Soak late single %04d" % n
                pdus = [deliver_pdu("358407%06d" % n, marker + " end")]
            else:
                marker = "Soak late concatenated %04d" % n
                ref = 0x80 + n % 120
                pdus = [deliver_pdu("358406%06d" % n, t, bytes([5, 0, 3, ref, 2, k + 1]))
                        for k, t in enumerate([marker + " first", " second"])]
            ok = all(self.control("deliver SM " + pdu).startswith("OK") for pdu in pdus)
            if ok:
                self.received.append((marker, pdus))
            n += 1

    # ---- the engine ----
    def write_config(self):
        conf = ["devices = LTE1", "logfile = " + os.path.join(self.dir, "engine.log"), "loglevel = 6",
                "notifier = yes", "trust_outgoing = yes", "delaytime_mainprocess = 1", "sleeptime_mainprocess = 1", "errorsleeptime = 1",
                # A faulty modem would block sending for an hour: here for a second.
                "blocktime = 1",
                "status_port = %d" % free_port(),
                "status_socket = " + os.path.join(self.dir, "run", "cellular.sock")]
        conf += ["%s = %s" % kv for kv in self.spool.items()]
        conf += ["", "[LTE1]", "device = @127.0.0.1:%d" % self.port, "incoming = yes", "read_timeout = 1",
                 "delaytime = 1", "startsleeptime = 0", "device_open_errorsleeptime = 1", "send_retries = 2"]
        with open(os.path.join(self.dir, "quorad.conf"), "w") as f:
            f.write("\n".join(conf) + "\n")

    def start_engine(self, first=True):
        with open(os.path.join(self.dir, "engine.out"), "ab") as out:
            self.engine = subprocess.Popen(
                [self.args.engine, "-t", "-n", "MAINPROCESS", "-c", os.path.join(self.dir, "quorad.conf"),
                 "-p", os.path.join(self.dir, "run", "quorad.pid"), "-i", os.path.join(self.dir, "run", "info")],
                stdout=out, stderr=out, start_new_session=True)
        # Only the first start must hold: a later one may end at once on a full disk, as under the supervisor.
        if first and wait_for(lambda: self.engine.poll() is not None, 0.3):
            with open(os.path.join(self.dir, "engine.out"), errors="replace") as f:
                raise SystemExit("the engine did not start:\n" + f.read()[-2000:])

    def respawn(self):
        """The engine ended by itself (a fatal error, a full disk): started again, as the supervisor does."""
        if self.engine.poll() is None:
            return
        wait_for(lambda: not group_alive(self.engine.pid), 10)
        self.self_ends += 1
        time.sleep(0.2)
        self.start_engine(first=False)

    def kill_engine(self):
        try:
            os.killpg(self.engine.pid, signal.SIGKILL)
        except OSError:
            pass
        self.engine.wait()
        # Every process of the group is gone before the spool is looked at.
        wait_for(lambda: not group_alive(self.engine.pid), 10)
        self.kills += 1
        answered = set(sent_numbers(self.sim_dir))
        for name in os.listdir(self.spool["checked"]):
            if name.endswith(".LOCK") or name.startswith("."):
                continue
            to = read_to(os.path.join(self.spool["checked"], name))
            if to in answered:
                self.kill_candidates.add(to)

    def stop_engine(self):
        try:
            os.killpg(self.engine.pid, signal.SIGTERM)
        except OSError:
            pass
        try:
            self.engine.wait(30)
        except subprocess.TimeoutExpired:
            os.killpg(self.engine.pid, signal.SIGKILL)
            self.engine.wait()
        wait_for(lambda: not group_alive(self.engine.pid), 20)

    # ---- the run ----
    def put(self, i):
        name = "soak%05d" % i
        hidden = os.path.join(self.spool["outgoing"], "." + name)
        with open(hidden, "w") as f:
            f.write("To: %s\n\nSoak message number %d\n" % (number_of(i), i))
        os.rename(hidden, os.path.join(self.spool["outgoing"], name))

    def settled(self):
        return sum(1 for d in ("sent", "failed") for name in os.listdir(self.spool[d]) if name.startswith("soak"))

    def run(self):
        files = self.args.files
        self.start_sim()
        self.write_config()
        self.start_engine()
        faults = threading.Thread(target=self.fault_loop, daemon=True)
        faults.start()
        deliveries = threading.Thread(target=self.deliver_loop, daemon=True)
        deliveries.start()
        extra = [threading.Thread(target=self.hostile_loop, daemon=True)]
        if self.mounted:
            extra.append(threading.Thread(target=self.fill_loop, daemon=True))
        for t in extra:
            t.start()
        start = time.time()
        written = 0
        next_kill = time.time() + self.rng.uniform(1, 4)
        deadline = start + self.args.max_seconds
        while time.time() < deadline:
            # Files arrive in bursts while the engine works, is killed and comes back.
            burst = min(files - written, self.rng.randint(20, 400))
            for _ in range(burst):
                try:
                    self.put(written)
                except OSError:
                    break   # the disk is full: the program tries again later
                written += 1
                self.written = written
            time.sleep(self.rng.uniform(0.05, 0.5))
            self.respawn()
            if time.time() >= next_kill and self.kills < self.args.kills:
                self.kill_engine()
                time.sleep(self.rng.uniform(0, 0.3))
                self.start_engine(first=False)
                next_kill = time.time() + self.rng.uniform(0.5, 4)
            if written >= files and self.settled() >= files:
                break
        self.stop_faults.set()
        faults.join()
        deliveries.join()
        for t in extra:
            t.join()
        self.control("clear_faults")
        # The last files and messages with a healthy modem.
        wait_for(lambda: (self.respawn() or True) and self.settled() >= files and self.incoming_done(), 300, 0.2)
        self.stop_engine()
        elapsed = time.time() - start
        return self.check(files, elapsed)

    def incoming_done(self):
        stored = json.loads(self.control("store_list")[3:] or "{}")
        return not any(stored.values())

    def check(self, files, elapsed):
        problems = []
        where = {}
        half = []
        for kind in ("sent", "failed"):
            for name in os.listdir(self.spool[kind]):
                path = os.path.join(self.spool[kind], name)
                if name.endswith(".LOCK") or name.startswith(".") or name.startswith("hostile"):
                    continue
                with open(path, errors="replace") as f:
                    text = f.read()
                to = header_value(text, "To")
                m = re.match(r"35840(\d{7})$", to or "")
                body = text.split("\n\n", 1)[1] if "\n\n" in text else ""
                if not m or body != "Soak message number %d\n" % int(m.group(1)):
                    half.append(path)
                    continue
                where.setdefault(int(m.group(1)), []).append(kind)
        lost = [i for i in range(files) if i not in where]
        twice_on_disk = [i for i, w in where.items() if len(w) > 1]
        counts = {}
        for number in sent_numbers(self.sim_dir):
            counts[number] = counts.get(number, 0) + 1
        duplicates = [n for n, c in counts.items() if c > 1]
        explained = [n for n in duplicates if n in self.kill_candidates]
        unexplained = sorted(set(duplicates) - set(explained))
        failed_but_sent = [i for i, w in where.items() if w == ["failed"] and counts.get(number_of(i))]
        sent_unsent = [i for i, w in where.items() if "sent" in w and not counts.get(number_of(i))]
        secret_sent = counts.get(SECRET_NUMBER, 0)
        with open(self.secret) as f:
            secret_changed = f.read() != "To: %s\n\nsecret text\n" % SECRET_NUMBER
        hostile_end = {}
        for kind, d in self.spool.items():
            for name in os.listdir(d):
                if name.startswith("hostile"):
                    hostile_end[kind] = hostile_end.get(kind, 0) + 1
        leftovers = []
        for d in self.spool.values():
            for name in os.listdir(d):
                if name.startswith("hostile") and not name.endswith(".LOCK"):
                    continue
                st = os.lstat(os.path.join(d, name))
                if stat.S_ISLNK(st.st_mode) or st.st_uid == NOBODY:
                    continue   # the attacker's own, wherever the engine set it aside
                if name.endswith(".LOCK") or name.startswith(".") or d in (self.spool["outgoing"], self.spool["checked"]):
                    leftovers.append(os.path.join(d, name))
        received = {}
        for name in os.listdir(self.spool["incoming"]):
            if name.startswith(".") or name.endswith(".LOCK"):
                continue
            with open(os.path.join(self.spool["incoming"], name), errors="replace") as f:
                text = f.read()
            for marker, _ in self.received:
                if marker in text:
                    received[marker] = received.get(marker, 0) + 1
        received_lost = [m for m, _ in self.received if m not in received]
        received_twice = [m for m, c in received.items() if c > 1]

        sent = sum(1 for w in where.values() if "sent" in w)
        failed = sum(1 for w in where.values() if w == ["failed"])
        print("soak: %d files in %.0f s, %d kills with SIGKILL, faults injected: %s"
              % (files, elapsed, self.kills, ", ".join("%s %d" % kv for kv in sorted(self.faults.items()))))
        print("soak: sent %d, failed %d, lost %d, in both or twice %d, half-written %d, left over (queue or .LOCK) %d"
              % (sent, failed, len(lost), len(twice_on_disk), len(half), len(leftovers)))
        print("soak: sent twice by the modem %d: %d where a kill fell between the modem's answer and the move, "
              "%d otherwise; failed although the modem took it %d"
              % (len(duplicates), len(explained), len(unexplained), len(failed_but_sent)))
        print("soak: received %d messages (%d concatenated): each in one file %d, lost %d, in two files %d"
              % (len(self.received), sum(1 for _, p in self.received if len(p) > 1),
                 sum(1 for c in received.values() if c == 1), len(received_lost), len(received_twice)))
        print("soak: engine ended by itself %d times (started again); full disk %s; hostile files planted: %s; "
              "hostile names left in %s; secret sent %d, secret file changed %s; in sent but never sent %d"
              % (self.self_ends, "%d times" % self.faults.get("full_disk", 0) if self.mounted else "not available",
                 ", ".join("%s %d" % kv for kv in sorted(self.hostile.items())) or "none",
                 ", ".join("%s %d" % kv for kv in sorted(hostile_end.items())) or "none",
                 secret_sent, "yes" if secret_changed else "no", len(sent_unsent)))
        if secret_sent or secret_changed:
            problems.append("the secret file was sent or changed")
        for what, items in (("in sent but never sent", sent_unsent), ("lost", lost), ("twice on disk", twice_on_disk), ("half-written", half),
                            ("left over", leftovers), ("sent twice without a kill", unexplained),
                            ("received and lost", received_lost)):
            if items:
                problems.append("%s: %s" % (what, items[:10]))
        for p in problems:
            print("soak: FAIL " + p)
        if problems:
            print("soak: the work directory is kept: " + self.dir)
        return 1 if problems else 0

    def cleanup(self, keep):
        if self.engine is not None and self.engine.poll() is None:
            try:
                os.killpg(self.engine.pid, signal.SIGKILL)
            except OSError:
                pass
            self.engine.wait()
        if getattr(self, "sim", None) is not None and self.sim.poll() is None:
            self.sim.send_signal(signal.SIGTERM)
            try:
                self.sim.wait(10)
            except subprocess.TimeoutExpired:
                self.sim.kill()
                self.sim.wait()
        if not keep:
            if self.mounted:
                subprocess.run(["umount", "-l", self.mount], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            shutil.rmtree(self.dir, ignore_errors=True)


def read_to(path):
    try:
        with open(path, errors="replace") as f:
            return header_value(f.read(), "To")
    except OSError:
        return None


def group_alive(pgid):
    try:
        os.killpg(pgid, 0)
        return True
    except OSError:
        return False


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    p.add_argument("--engine", required=True)
    p.add_argument("--files", type=int, default=int(os.environ.get("SOAK_FILES", "10000")))
    p.add_argument("--kills", type=int, default=40)
    p.add_argument("--seed", type=int, default=int(time.time()))
    p.add_argument("--max-seconds", type=float, default=1500)
    p.add_argument("--disk-mb", type=int, default=96)
    p.add_argument("--no-full-disk", action="store_true")
    args = p.parse_args()
    print("soak: seed %d" % args.seed)
    soak = Soak(args)
    # Stopped from outside (a time-out): clean up as after a failure.
    signal.signal(signal.SIGTERM, lambda *a: sys.exit(3))
    signal.signal(signal.SIGINT, lambda *a: sys.exit(3))
    result = 2
    try:
        result = soak.run()
    finally:
        soak.cleanup(keep=result != 0)
    sys.exit(result)


if __name__ == "__main__":
    main()
