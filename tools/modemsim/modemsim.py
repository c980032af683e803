#!/usr/bin/env python3
"""A PDU-mode cellular modem that speaks AT on a pseudo-terminal or a TCP port.

Test tool: every end-to-end test of the SMS engine talks to it. Standard library
only. It keeps its whole state in a work directory (see README.md there):
  state.json    SIM, registration, message store, phonebook (persists across restarts)
  commands.log  every command line received, and "> <pdu>" for every PDU after the prompt
  sent.log      every accepted SMS-SUBMIT PDU, one per line
  control.sock  line-oriented control socket (also: modemsim.py --dir D ctl 'command')
  ready         written last at start: "pty <path>" or "tcp <port>"
"""

import argparse
import json
import os
import random
import re
import select
import signal
import socket
import sys
import termios
import time
import tty

CTRL_Z = 0x1A
ESC = 0x1B

DEFAULT_STATE = {
    "sim": "READY",            # READY | SIM PIN | SIM PUK | ABSENT | NOT READY
    "pin": "1234",
    "puk": "12345678",
    "pin_attempts": 3,
    "creg": 1,                 # 0 not searching, 1 home, 2 searching, 3 denied, 5 roaming
    "cereg": 1,
    "cgatt": 1,
    "csq": "20,99",
    "imei": "356938035643809",
    "imsi": "244911234567890",
    "iccid": "89358100000000000001",
    "operator": "Simnet",
    "plmn": "24491",
    "act": 7,
    "qnwinfo": "\"FDD LTE\",\"24491\",\"LTE BAND 3\",1300",
    "qtemp": "32,33,31",
    "manufacturer": "Simulated Modems",
    "model": "SIM-LTE1",
    "revision": "SIM01A01",
    "smsc": "+358405202000",
    "smsc_type": 145,
    "next_ref": 1,
    "mem_total": 30,
    "mem": ["SM", "SM", "SM"],  # read/delete, write/send, receive
    "store": {"SM": {}, "ME": {}},  # memory -> {index: {"stat": n, "pdu": hex}}
    "phonebook": {"MC": {}, "SM": {}},
    "phonebook_size": 20,
    "empty_cmgr": "ok",        # ok | zero | error : answer for an empty slot
    "cmgd_list": True,         # AT+CMGD=? lists the used slots
    "ussd_reply": "Balance 5.00 EUR",
    "dial_result": "OK",       # answer to ATD<number>; : OK (call up), BUSY, NO ANSWER, NO CARRIER, ERROR
    "call_script": "",         # call states one per AT+CLCC/AT+CPAS poll ("3,3,0": alerting twice, then active; "-": gone)
    "ussd_encoding": "text",   # the +CUSD text: text (as it stands), ucs2 (UCS-2 hex) or gsm7 (packed GSM 7-bit hex)
    "ussd_dcs": 15,
    "cscs": "GSM",             # answer to AT+CSCS?
    "echo": True,
    "delay_ms": 0,
}

GARBAGE = bytes([0x00, 0xFF, 0x7E, 0x13, 0x80, 0xC3, 0x28, 0x0A, 0xF0, 0x9F, 0x0D, 0xA5]) * 4


def now():
    return time.monotonic()


def unescape(text):
    """Control-line escapes: \\r \\n \\t \\xHH \\\\."""
    out = []
    i = 0
    while i < len(text):
        c = text[i]
        if c == "\\" and i + 1 < len(text):
            n = text[i + 1]
            if n == "r":
                out.append("\r"); i += 2; continue
            if n == "n":
                out.append("\n"); i += 2; continue
            if n == "t":
                out.append("\t"); i += 2; continue
            if n == "\\":
                out.append("\\"); i += 2; continue
            if n == "x" and re.fullmatch(r"[0-9a-fA-F]{2}", text[i + 2:i + 4]):
                out.append(chr(int(text[i + 2:i + 4], 16))); i += 4; continue
        out.append(c)
        i += 1
    return "".join(out)


class Fault:
    """One injected fault: applies to the nth matching command (0 = every one), `times` times (0 = forever)."""

    def __init__(self, kind, arg, match, nth, times):
        self.kind = kind
        self.arg = arg
        self.match = re.compile(match, re.IGNORECASE)
        self.nth = nth
        self.times = times
        self.seen = 0
        self.used = 0

    def count(self, command):
        """Counts a matching command; True when the fault applies to it."""
        if not self.match.search(command):
            return False
        self.seen += 1
        if self.nth and self.seen < self.nth:
            return False
        return not (self.times and self.used >= self.times)

    def spent(self):
        return self.times and self.used >= self.times

    def describe(self):
        return {"kind": self.kind, "arg": self.arg, "match": self.match.pattern,
                "nth": self.nth, "times": self.times, "used": self.used}


class Modem:
    def __init__(self, workdir, mode, port, link):
        self.dir = workdir
        self.mode = mode
        self.state_path = os.path.join(workdir, "state.json")
        self.state = json.loads(json.dumps(DEFAULT_STATE))
        if os.path.exists(self.state_path):
            with open(self.state_path) as f:
                loaded = json.load(f)
            self.state.update(loaded)
        for mem in ("SM", "ME"):
            self.state["store"].setdefault(mem, {})
        self.save()
        self.log = open(os.path.join(workdir, "commands.log"), "a", buffering=1)
        self.sent_log = open(os.path.join(workdir, "sent.log"), "a", buffering=1)
        self.faults = []
        self.answers = {}       # upper-case command -> answer text (exact override)
        self.inject = []        # texts placed inside the next answer
        self.after = []         # (text, delay ms) sent after the current answer
        self.call = None        # the voice call this modem made: {"number", "type"}
        self.outq = []          # (due time, bytes) in order
        self.inbuf = bytearray()
        self.pending = bytearray()
        self.pdu_wait = None    # expected TPDU length while waiting for a PDU after "> "
        self.pdu_buf = bytearray()
        self.pdu_echo = False
        self.cmee = 1
        self.creg_n = 0
        self.silent = False     # silence fault active for everything until cleared
        self.registered_once = False
        self.conn = None        # TCP client socket or pty master fd
        self.listener = None
        self.master = None
        self.slave = None
        self.link = link
        self.port = port
        self.controls = []
        self.ctl_listener = None
        self.stop = False

    # ---- persistence -------------------------------------------------------------------
    def save(self):
        tmp = self.state_path + ".tmp"
        with open(tmp, "w") as f:
            json.dump(self.state, f, indent=1, sort_keys=True)
            f.flush()
            os.fsync(f.fileno())
        os.replace(tmp, self.state_path)

    # ---- transport ---------------------------------------------------------------------
    def open_pty(self):
        master, slave = os.openpty()
        tty.setraw(slave)
        attrs = termios.tcgetattr(slave)
        attrs[3] &= ~termios.ECHO
        termios.tcsetattr(slave, termios.TCSANOW, attrs)
        os.set_blocking(master, False)
        self.master, self.slave = master, slave
        path = os.ttyname(slave)
        tmp = self.link + ".tmp"
        if os.path.lexists(tmp):
            os.unlink(tmp)
        os.symlink(path, tmp)
        os.replace(tmp, self.link)
        self.conn = master
        return path

    def start(self):
        if self.mode == "pty":
            path = self.open_pty()
            ready = "pty %s %s" % (self.link, path)
        else:
            self.listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            self.listener.bind(("127.0.0.1", self.port))
            self.listener.listen(4)
            self.port = self.listener.getsockname()[1]
            ready = "tcp %d" % self.port
        ctl = os.path.join(self.dir, "control.sock")
        if os.path.exists(ctl):
            os.unlink(ctl)
        self.ctl_listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.ctl_listener.bind(ctl)
        self.ctl_listener.listen(8)
        tmp = os.path.join(self.dir, "ready.tmp")
        with open(tmp, "w") as f:
            f.write(ready + "\n")
        os.replace(tmp, os.path.join(self.dir, "ready"))

    def write_out(self, data):
        if self.conn is None:
            return
        self.pending += data
        if len(self.pending) > (1 << 20):
            del self.pending[:len(self.pending) - (1 << 20)]  # nobody reads: old output is lost
        self.try_write()

    def try_write(self):
        while self.pending and self.conn is not None:
            try:
                if self.mode == "pty":
                    n = os.write(self.conn, self.pending)
                else:
                    n = self.conn.send(self.pending)
            except (BlockingIOError, InterruptedError):
                return
            except OSError:
                if self.mode == "pty":
                    return
                self.close_client()
                return
            del self.pending[:n]

    def close_client(self):
        try:
            self.conn.close()
        except OSError:
            pass
        self.conn = None
        self.pending = bytearray()
        self.inbuf = bytearray()
        self.pdu_wait = None

    def drop_connection(self):
        """Hangs the line up: TCP closes the client; a pty is replaced by a new one behind the link."""
        self.outq = []
        if self.mode == "pty":
            # The link points at the new terminal before the old one hangs up.
            old = (self.master, self.slave)
            self.pending = bytearray()
            self.inbuf = bytearray()
            self.pdu_wait = None
            self.open_pty()
            for fd in old:
                if fd is not None:
                    os.close(fd)
        elif self.conn is not None:
            self.close_client()

    # ---- output scheduling ----------------------------------------------------------------
    def send(self, text, delay_ms=0, trickle_ms=0):
        data = text.encode("latin-1") if isinstance(text, str) else text
        base = max([t for t, _ in self.outq] + [now()]) + (delay_ms + self.state.get("delay_ms", 0)) / 1000.0
        if trickle_ms:
            for i, b in enumerate(data):
                self.outq.append((base + i * trickle_ms / 1000.0, bytes([b])))
        else:
            self.outq.append((base, data))

    def flush_due(self):
        t = now()
        while self.outq and self.outq[0][0] <= t:
            _, data = self.outq.pop(0)
            self.write_out(data)

    def next_due(self):
        return self.outq[0][0] if self.outq else None

    # ---- input ---------------------------------------------------------------------------
    def feed(self, data):
        for b in data:
            if self.pdu_wait is not None:
                self.feed_pdu(b)
                continue
            if b == 0x0D:
                line = self.inbuf.decode("latin-1")
                self.inbuf = bytearray()
                self.command_line(line)
            elif b == 0x0A or b == CTRL_Z or b == ESC or b == 0:
                continue
            else:
                self.inbuf.append(b)
                if len(self.inbuf) > 4096:
                    self.inbuf = bytearray()

    def feed_pdu(self, b):
        if b == CTRL_Z or b == ESC:
            pdu = self.pdu_buf.decode("latin-1").strip()
            self.pdu_buf = bytearray()
            expected, fault = self.pdu_wait
            self.pdu_wait = None
            self.log.write("> %s%s\n" % (pdu, "" if b == CTRL_Z else " <ESC>"))
            if b == ESC:
                self.send("\r\nOK\r\n")
                return
            self.submit(pdu, expected, fault)
            return
        if self.pdu_echo:
            self.send(bytes([b]))
        if b in (0x0D, 0x0A):
            return
        self.pdu_buf.append(b)
        if len(self.pdu_buf) > 2048:
            self.pdu_buf = bytearray()

    def submit(self, pdu, expected, fault):
        s = self.state
        if fault is not None:
            if fault.kind == "pdu_error":
                self.send("\r\n+CMS ERROR: %s\r\n" % (fault.arg or "500"))
            return
        if s["creg"] not in (1, 5):
            self.send("\r\n+CMS ERROR: 331\r\n")
            return
        if not re.fullmatch(r"([0-9A-Fa-f]{2})+", pdu or "x"):
            self.send("\r\n+CMS ERROR: 304\r\n")
            return
        octets = len(pdu) // 2
        sca = int(pdu[0:2], 16)
        if octets - 1 - sca != expected:
            self.send("\r\n+CMS ERROR: 304\r\n")
            return
        ref = s["next_ref"] % 256
        s["next_ref"] = (s["next_ref"] + 1) % 256
        self.save()
        self.sent_log.write(pdu.upper() + "\n")
        self.send("\r\n+CMGS: %d\r\n\r\nOK\r\n" % ref)

    # ---- faults ---------------------------------------------------------------------------
    def take_fault(self, command):
        hit = None
        for f in self.faults:
            if f.count(command) and hit is None:
                hit = f
                f.used += 1
        self.faults = [f for f in self.faults if not f.spent()]
        return hit

    def reply_fault(self, f, answer):
        """Answers a command under fault f; answer is what a healthy modem would say."""
        k = f.kind
        if k == "silence":
            return
        if k == "error":
            self.send("\r\nERROR\r\n")
        elif k == "cms":
            self.send("\r\n+CMS ERROR: %s\r\n" % (f.arg or "500"))
        elif k == "cme":
            self.send("\r\n+CME ERROR: %s\r\n" % (f.arg or "100"))
        elif k == "garbage":
            self.send(GARBAGE)
        elif k == "garbage_before":
            self.send(GARBAGE)
            self.send(answer)
        elif k == "slow":
            self.send(answer, delay_ms=int(f.arg or "1000"))
        elif k == "trickle":
            self.send(answer, trickle_ms=int(f.arg or "20"))
        elif k == "drop":
            self.outq = []
            self.drop_connection()
        elif k == "text":
            self.send(unescape(f.arg))
        elif k == "longline":
            # One information line longer than any real answer, then OK.
            self.send("\r\n" + "A" * int(f.arg or "200000") + "\r\n\r\nOK\r\n")
        elif k == "burst":
            # Output without a line end, then the answer.
            self.send(b"\x7e" * int(f.arg or "1000000"))
            self.send(answer)
        else:
            self.send(answer)

    # ---- AT interpreter ---------------------------------------------------------------------
    def command_line(self, line):
        line = line.strip()
        if not line:
            return
        self.log.write(line + "\n")
        fault = self.take_fault(line)
        if fault is not None and fault.kind in ("silence", "drop"):
            self.reply_fault(fault, "")
            return
        if self.state.get("echo", True):
            self.send(line + "\r")
        if not line.upper().startswith("AT"):
            if fault is None:
                self.send("\r\nERROR\r\n")
            else:
                self.reply_fault(fault, "\r\nERROR\r\n")
            return
        upper = line.upper()
        m = re.match(r"^AT(E[01])?\+CMGS=(\d+)$", upper)
        if m:
            if m.group(1) == "E1":
                self.state["echo"] = True
                self.save()
            self.pdu_echo = self.state.get("echo", True)
            if fault is not None and fault.kind in ("error", "cms", "cme", "garbage", "text"):
                self.reply_fault(fault, "")
                return
            err = self.sms_ready()
            if err:
                self.send(err)
                return
            kind = fault.kind if fault is not None else ""
            self.pdu_wait = (int(m.group(2)), fault if kind in ("pdu_error", "pdu_silence") else None)
            if kind == "noprompt":
                return
            if kind in ("slow", "trickle", "garbage_before", "burst"):
                self.reply_fault(fault, "\r\n> ")
            else:
                self.send("\r\n> ")
            return
        if upper in self.answers:
            answer = self.answers[upper]
        else:
            answer = self.execute(line[2:])
        if self.inject and answer:
            extra = "".join("\r\n%s\r\n" % t for t in self.inject)
            self.inject = []
            # Unsolicited text lands between the information text and the final result code.
            idx = max(answer.rfind("\r\nOK\r\n"), answer.rfind("\r\nERROR\r\n"), answer.rfind("\r\n+CM"))
            answer = answer[:idx] + extra + answer[idx:] if idx >= 0 else extra + answer
        if fault is not None:
            self.reply_fault(fault, answer)
        elif answer:
            self.send(answer)
        # Unsolicited results of the command (a USSD answer) follow its final result code.
        for text, delay in self.after:
            self.send(text, delay_ms=delay)
        self.after = []

    def sms_ready(self):
        if self.state["sim"] != "READY":
            return "\r\n+CMS ERROR: 310\r\n" if self.state["sim"] == "ABSENT" else "\r\n+CMS ERROR: 311\r\n"
        return None

    def cme(self, code):
        if self.cmee == 0:
            return "\r\nERROR\r\n"
        return "\r\n+CME ERROR: %d\r\n" % code

    def execute(self, body):
        """Runs the commands after "AT"; returns the complete answer text."""
        info = []
        rest = body
        while rest:
            # Basic commands: one letter (with & allowed) and an optional number.
            m = re.match(r"^(&?[A-Za-z])(\d*)", rest) if not rest.startswith("+") and not rest.startswith("^") else None
            if m and m.group(1).upper() != "D":
                letter = m.group(1).upper()
                value = m.group(2)
                rest = rest[m.end():]
                if letter == "E":
                    self.state["echo"] = value == "1"
                    self.save()
                elif letter in ("H", "Z", "&F", "V", "Q", "&C", "&D", "&W", "I", "X"):
                    if letter == "H":
                        self.hang_up()
                    if letter == "Z":
                        self.state["echo"] = True
                    if letter == "I":
                        info.append("%s\r\n%s\r\nRevision: %s" % (self.state["manufacturer"], self.state["model"], self.state["revision"]))
                else:
                    return "\r\nERROR\r\n"
                continue
            if m and m.group(1).upper() == "D":
                number = rest[1:]
                rest = ""
                if not number.endswith(";"):
                    return "\r\nNO CARRIER\r\n"
                if self.state["sim"] != "READY" or self.state["creg"] not in (1, 5):
                    return "\r\nNO CARRIER\r\n"
                result = self.dial(number[:-1])
                if result != "OK":
                    return "\r\n%s\r\n" % result
                continue
            # Extended command up to the next ";".
            if rest.startswith(";"):
                rest = rest[1:]
                continue
            cut = self.split_extended(rest)
            cmd, rest = rest[:cut], rest[cut:]
            if rest.startswith(";"):
                rest = rest[1:]
            r = self.extended(cmd)
            if r is None:
                return "\r\nERROR\r\n"
            if isinstance(r, tuple):
                return r[0]     # final error answer
            if r:
                info.append(r)
        text = "".join("\r\n%s\r\n" % i for i in info)
        return text + "\r\nOK\r\n"

    @staticmethod
    def split_extended(text):
        quoted = False
        for i, c in enumerate(text):
            if c == '"':
                quoted = not quoted
            elif c == ";" and not quoted:
                return i
        return len(text)

    def extended(self, cmd):
        """One extended command. Returns info text ("" for none), None for ERROR, or (answer,) as final answer."""
        s = self.state
        u = cmd.upper()
        m = re.match(r"^([+^][A-Z0-9]+)(\?|=\?|=(.*))?$", u)
        if not m:
            return None
        name = m.group(1)
        query = m.group(2) == "?"
        test = m.group(2) == "=?"
        args_raw = cmd[len(name) + 1:] if m.group(3) is not None else ""
        args = self.split_args(args_raw) if m.group(3) is not None else []
        sim_ok = s["sim"] == "READY"

        if name == "+CMEE":
            if query:
                return "+CMEE: %d" % self.cmee
            if args:
                self.cmee = int(args[0] or 0)
            return ""
        if name == "+CPIN":
            if query:
                if s["sim"] == "ABSENT":
                    return (self.cme(10),)
                if s["sim"] == "NOT READY":
                    return (self.cme(14),)
                return "+CPIN: %s" % s["sim"]
            if test:
                return ""
            return self.enter_pin(args)
        if name in ("+CGSN", "+GSN"):
            return s["imei"]
        if name in ("+CGMI", "+GMI"):
            return s["manufacturer"]
        if name in ("+CGMM", "+GMM"):
            return s["model"]
        if name in ("+CGMR", "+GMR"):
            return s["revision"]
        if name == "+CIMI":
            return s["imsi"] if sim_ok else (self.cme(10 if s["sim"] == "ABSENT" else 11),)
        if name in ("+CCID", "+QCCID", "+ICCID"):
            return "%s: %s" % (name, s["iccid"]) if sim_ok else (self.cme(10),)
        if name == "+CSQ":
            return "+CSQ: %s" % s["csq"]
        if name in ("+CREG", "+CGREG", "+CEREG"):
            if query:
                state = s["creg"] if name == "+CREG" else s.get("cereg", s["creg"])
                if not sim_ok:
                    state = 0
                return "%s: %d,%d" % (name, self.creg_n, state)
            if test:
                return "%s: (0-2)" % name
            if args:
                self.creg_n = int(args[0] or 0)
            return ""
        if name == "+COPS":
            if query:
                if not sim_ok or s["creg"] not in (1, 5):
                    return "+COPS: 0"
                return "+COPS: 0,0,\"%s\",%d" % (s["operator"], s["act"])
            if test:
                return "+COPS: (2,\"%s\",\"%s\",\"%s\",%d),,(0-4),(0-2)" % (s["operator"], s["operator"], s["plmn"], s["act"])
            return ""
        if name == "+CGATT":
            if query:
                return "+CGATT: %d" % (s["cgatt"] if sim_ok else 0)
            return ""
        if name == "+QNWINFO":
            return "+QNWINFO: %s" % s["qnwinfo"] if sim_ok else "+QNWINFO: No Service"
        if name == "+QTEMP":
            return "+QTEMP: %s" % s["qtemp"]
        if name == "+CFUN":
            return "+CFUN: 1" if query else ""
        if name == "+CSCS":
            return "+CSCS: \"%s\"" % s["cscs"] if query else ""
        if name == "+CMGF":
            if query:
                return "+CMGF: 0"
            if args and args[0] != "0":
                return (self.cms(303),)
            return ""
        if name == "+CLCC":
            return self.cmd_clcc()
        if name == "+CHUP":
            self.hang_up()
            return ""
        if name == "+VTS":
            return self.cmd_vts(args)
        if name in ("+CNMI", "+CSMS", "+CLIP", "+CRC", "+CSDH", "+CSMP", "+CMMS", "+CNMA"):
            if name == "+CSMS" and query:
                return "+CSMS: 0,1,1,1"
            return ""
        if name == "+CPAS":
            return self.cmd_cpas()
        if name == "+CSCA":
            if query:
                return "+CSCA: \"%s\",%d" % (s["smsc"], s["smsc_type"])
            if not args or not args[0]:
                return (self.cms(304),)
            s["smsc"] = args[0]
            if len(args) > 1 and args[1]:
                s["smsc_type"] = int(args[1])
            self.save()
            return ""
        if name == "+CUSD":
            return self.cmd_cusd(args)
        if name in ("+CPMS", "+CMGL", "+CMGR", "+CMGD", "+CMGW", "+CPBS", "+CPBR", "+CPBW"):
            if not sim_ok:
                return (self.cms(310 if s["sim"] == "ABSENT" else 311),)
            return getattr(self, "cmd_" + name[1:].lower())(args, query, test)
        if name == "^SPBD":
            s["phonebook"]["MC"] = {}
            self.save()
            return ""
        return None

    def cms(self, code):
        return "\r\n+CMS ERROR: %d\r\n" % code if self.cmee else "\r\nERROR\r\n"

    # ---- voice calls and USSD -----------------------------------------------------------------
    def dial(self, dialled):
        """ATD<number>; : the dial result; "OK" sets up the call that the polls then follow."""
        result = self.state.get("dial_result", "OK")
        if result == "OK":
            script = [w.strip() for w in self.state.get("call_script", "").split(",") if w.strip()]
            self.call = {"number": dialled.lstrip("+"), "type": 145 if dialled.startswith("+") else 129,
                         "script": script or ["0"], "polls": 0}
        return result

    def call_state(self):
        """The call's state for this poll (CLCC codes: 0 active, 2 dialling, 3 alerting), or None when gone."""
        if not self.call:
            return None
        script = self.call.get("script", ["0"])
        state = script[min(self.call["polls"], len(script) - 1)]
        self.call["polls"] += 1
        if state == "-":
            self.call = None
            return None
        return int(state)

    def cmd_clcc(self):
        state = self.call_state()
        if state is None:
            return ""
        return "+CLCC: 1,0,%d,0,0,\"%s\",%d" % (state, self.call["number"], self.call["type"])

    def cmd_cpas(self):
        state = self.call_state()
        if state is None:
            return "+CPAS: 0"
        return "+CPAS: 4" if state == 0 else "+CPAS: 3"

    def cmd_vts(self, args):
        """DTMF tones only over a call."""
        if not self.call:
            return None
        return ""

    def hang_up(self):
        self.call = None

    @staticmethod
    def pack_gsm7(text):
        bits, acc, out = 0, 0, bytearray()
        for ch in text:
            acc |= (ord(ch) & 0x7F) << bits
            bits += 7
            while bits >= 8:
                out.append(acc & 0xFF)
                acc >>= 8
                bits -= 8
        if bits:
            out.append(acc & 0xFF)
        return out.hex().upper()

    def cmd_cusd(self, args):
        """AT+CUSD=1,"code"[,dcs]: OK now, the network's +CUSD answer a moment later."""
        s = self.state
        if len(args) >= 2:
            text = s["ussd_reply"]
            encoding = s.get("ussd_encoding", "text")
            if encoding == "ucs2":
                text = text.encode("utf-16-be").hex().upper()
            elif encoding == "gsm7":
                text = self.pack_gsm7(text)
            self.after.append(("\r\n+CUSD: 0,\"%s\",%d\r\n" % (text, s.get("ussd_dcs", 15)), 50))
        return ""

    @staticmethod
    def split_args(text):
        args, cur, quoted = [], [], False
        for c in text:
            if c == '"':
                quoted = not quoted
            elif c == "," and not quoted:
                args.append("".join(cur).strip())
                cur = []
            else:
                cur.append(c)
        args.append("".join(cur).strip())
        return args

    def enter_pin(self, args):
        s = self.state
        if s["sim"] == "READY":
            return (self.cme(3),)  # operation not allowed: no PIN asked
        if s["sim"] == "SIM PIN":
            if args and args[0] == s["pin"]:
                s["sim"] = "READY"
                s["pin_attempts"] = 3
            else:
                s["pin_attempts"] -= 1
                if s["pin_attempts"] <= 0:
                    s["sim"] = "SIM PUK"
                self.save()
                return (self.cme(16),)
        elif s["sim"] == "SIM PUK":
            if len(args) >= 2 and args[0] == s["puk"]:
                s["pin"] = args[1]
                s["sim"] = "READY"
                s["pin_attempts"] = 3
            else:
                self.save()
                return (self.cme(16),)
        else:
            return (self.cme(10),)
        self.save()
        return ""

    # ---- message store ---------------------------------------------------------------------
    def memory(self, which=0):
        return self.state["store"].setdefault(self.state["mem"][which], {})

    @staticmethod
    def tpdu_length(pdu):
        try:
            return len(pdu) // 2 - 1 - int(pdu[0:2], 16)
        except ValueError:
            return len(pdu) // 2

    def cmd_cpms(self, args, query, test):
        s = self.state
        total = s["mem_total"]
        if test:
            return "+CPMS: (\"SM\",\"ME\"),(\"SM\",\"ME\"),(\"SM\",\"ME\")"
        if query:
            parts = []
            for mem in s["mem"]:
                parts.append("\"%s\",%d,%d" % (mem, len(s["store"].get(mem, {})), total))
            return "+CPMS: " + ",".join(parts)
        names = [a.upper() for a in args if a]
        if not names or any(n not in ("SM", "ME", "MT") for n in names):
            return (self.cms(302),)
        for i, n in enumerate(names[:3]):
            s["mem"][i] = "ME" if n == "MT" else n
        self.save()
        return "+CPMS: " + ",".join("%d,%d" % (len(s["store"].get(m, {})), total) for m in s["mem"])

    def cmd_cmgl(self, args, query, test):
        if test:
            return "+CMGL: (0-4)"
        want = int(args[0]) if args and args[0].isdigit() else 4
        mem = self.memory()
        lines = []
        changed = False
        for idx in sorted(mem, key=int):
            e = mem[idx]
            if want != 4 and e["stat"] != want:
                continue
            lines.append("+CMGL: %s,%d,,%d\r\n%s" % (idx, e["stat"], self.tpdu_length(e["pdu"]), e["pdu"]))
            if e["stat"] == 0:
                e["stat"] = 1
                changed = True
        if changed:
            self.save()
        return "\r\n".join(lines)

    def cmd_cmgr(self, args, query, test):
        if test or not args or not args[0].isdigit():
            return "" if test else (self.cms(321),)
        idx = str(int(args[0]))
        if int(idx) > self.state["mem_total"] or int(idx) < 0:
            return (self.cms(321),)
        mem = self.memory()
        if idx not in mem:
            mode = self.state.get("empty_cmgr", "ok")
            if mode == "zero":
                return "+CMGR: 0,,0"
            if mode == "error":
                return (self.cms(321),)
            return ""
        e = mem[idx]
        text = "+CMGR: %d,,%d\r\n%s" % (e["stat"], self.tpdu_length(e["pdu"]), e["pdu"])
        if e["stat"] == 0:
            e["stat"] = 1
            self.save()
        return text

    def cmd_cmgd(self, args, query, test):
        mem = self.memory()
        if test:
            if not self.state.get("cmgd_list", True):
                return None
            return "+CMGD: (%s),(0-4)" % ",".join(sorted(mem, key=int))
        if not args or not args[0].isdigit():
            return (self.cms(321),)
        idx = str(int(args[0]))
        flag = int(args[1]) if len(args) > 1 and args[1].isdigit() else 0
        # Delete flags of TS 27.005: 1 read, 2 read and sent, 3 all but unread, 4 all.
        doomed = {0: (), 1: (1,), 2: (1, 3), 3: (1, 2, 3), 4: (0, 1, 2, 3)}.get(flag)
        if doomed is None:
            return (self.cms(321),)
        if flag:
            for k in list(mem):
                if mem[k]["stat"] in doomed:
                    del mem[k]
        else:
            if int(idx) > self.state["mem_total"]:
                return (self.cms(321),)
            mem.pop(idx, None)
        self.save()
        return ""

    def cmd_cmgw(self, args, query, test):
        return (self.cms(302),)

    def store_message(self, memname, stat, pdu):
        mem = self.state["store"].setdefault(memname, {})
        for i in range(1, self.state["mem_total"] + 1):
            if str(i) not in mem:
                mem[str(i)] = {"stat": int(stat), "pdu": pdu.upper()}
                self.save()
                return i
        return -1

    def cmd_cpbs(self, args, query, test):
        if query:
            return "+CPBS: \"%s\",%d,%d" % (self.state.get("pb", "SM"), len(self.phonebook()), self.state["phonebook_size"])
        if test:
            return "+CPBS: (\"SM\",\"MC\")"
        name = (args[0] if args else "").upper()
        if name not in ("SM", "MC", "ME", "RC", "DC"):
            return (self.cme(3),)
        self.state["pb"] = name
        self.save()
        return ""

    def phonebook(self):
        return self.state["phonebook"].setdefault(self.state.get("pb", "SM"), {})

    def cmd_cpbr(self, args, query, test):
        if test:
            return "+CPBR: (1-%d),40,16" % self.state["phonebook_size"]
        pb = self.phonebook()
        try:
            lo = int(args[0])
            hi = int(args[1]) if len(args) > 1 and args[1] else lo
        except (ValueError, IndexError):
            return (self.cme(21),)
        if lo < 1 or hi > self.state["phonebook_size"]:
            return (self.cme(21),)
        lines = []
        for i in range(lo, hi + 1):
            e = pb.get(str(i))
            if e:
                lines.append("+CPBR: %d,\"%s\",%d,\"%s\"" % (i, e["number"], e["type"], e["name"]))
        if not lines and lo == hi:
            return (self.cme(22),)
        return "\r\n".join(lines)

    def cmd_cpbw(self, args, query, test):
        if test:
            return "+CPBW: (1-%d),40,(129,145),16" % self.state["phonebook_size"]
        pb = self.phonebook()
        try:
            idx = int(args[0])
        except (ValueError, IndexError):
            return (self.cme(21),)
        if len(args) <= 1:
            pb.pop(str(idx), None)
        else:
            pb[str(idx)] = {"number": args[1], "type": int(args[2] or 129) if len(args) > 2 else 129,
                            "name": args[3] if len(args) > 3 else ""}
        self.save()
        return ""

    def add_missed_call(self, number, toa, name=""):
        mc = self.state["phonebook"].setdefault("MC", {})
        for i in range(1, self.state["phonebook_size"] + 1):
            if str(i) not in mc:
                mc[str(i)] = {"number": number, "type": toa, "name": name}
                break
        self.save()

    # ---- control ----------------------------------------------------------------------------
    def control(self, line):
        """One control command; returns the reply line."""
        parts = line.strip().split(" ", 1)
        verb = parts[0].lower()
        arg = parts[1] if len(parts) > 1 else ""
        s = self.state
        try:
            if verb == "ping":
                return "OK"
            if verb == "set":
                key, _, value = arg.partition(" ")
                value = unescape(value)
                if key not in DEFAULT_STATE or isinstance(DEFAULT_STATE[key], (dict, list)):
                    return "ERR unknown key " + key
                kind = type(DEFAULT_STATE[key])
                if kind is bool:
                    s[key] = value.lower() in ("1", "yes", "true", "on")
                elif kind is int:
                    s[key] = int(value)
                else:
                    s[key] = value
                if key == "sim" and value == "SIM PIN":
                    s["pin_attempts"] = 3
                self.save()
                return "OK"
            if verb == "get":
                return "OK " + json.dumps(s.get(arg))
            if verb == "state":
                return "OK " + json.dumps(s, sort_keys=True)
            if verb == "answer":
                cmd, _, text = arg.partition(" ")
                if text:
                    self.answers[cmd.upper()] = unescape(text)
                else:
                    self.answers.pop(cmd.upper(), None)
                return "OK"
            if verb == "fault":
                words = arg.split()
                if not words:
                    return "ERR fault needs a kind"
                kind, _, farg = words[0].partition(":")
                opts = {"match": ".", "nth": "0", "times": "1"}
                for w in words[1:]:
                    k, _, v = w.partition("=")
                    if k not in opts:
                        return "ERR unknown fault option " + k
                    opts[k] = v
                if kind not in ("silence", "error", "cms", "cme", "garbage", "garbage_before", "slow",
                                "trickle", "drop", "noprompt", "pdu_error", "pdu_silence", "text", "longline",
                                "burst"):
                    return "ERR unknown fault " + kind
                if kind == "text":
                    farg = unescape(farg)
                self.faults.append(Fault(kind, farg, unescape(opts["match"]), int(opts["nth"]), int(opts["times"])))
                return "OK"
            if verb == "clear_faults":
                self.faults = []
                return "OK"
            if verb == "faults":
                return "OK " + json.dumps([f.describe() for f in self.faults])
            if verb == "store":
                mem, stat, pdu = arg.split()
                idx = self.store_message(mem.upper(), int(stat), pdu)
                return "OK %d" % idx if idx > 0 else "ERR memory full"
            if verb == "store_clear":
                for mem in ([arg.upper()] if arg else list(s["store"])):
                    s["store"][mem] = {}
                self.save()
                return "OK"
            if verb == "store_list":
                return "OK " + json.dumps(s["store"], sort_keys=True)
            if verb == "missed_call":
                w = arg.split(" ", 2)
                self.add_missed_call(w[0], int(w[1]) if len(w) > 1 else 145, w[2] if len(w) > 2 else "")
                return "OK"
            if verb == "call":
                w = arg.split()
                number = w[0]
                toa = int(w[1]) if len(w) > 1 else (145 if number.startswith("+") else 129)
                self.add_missed_call(number, toa)
                self.send("\r\nRING\r\n\r\n+CLIP: \"%s\",%d,\"\",,\"\",0\r\n" % (number, toa))
                return "OK"
            if verb == "unsolicited":
                self.send("\r\n%s\r\n" % unescape(arg))
                return "OK"
            if verb == "inject":
                self.inject.append(unescape(arg))
                return "OK"
            if verb == "cmt":
                pdu = arg.strip().upper()
                self.send("\r\n+CMT: ,%d\r\n%s\r\n" % (self.tpdu_length(pdu), pdu))
                return "OK"
            if verb == "cmt_burst":
                # Routed messages one after another, GAP_MS apart: cmt_burst GAP_MS PDU [PDU ...]
                words = arg.split()
                for i, pdu in enumerate(words[1:]):
                    pdu = pdu.upper()
                    self.send("\r\n+CMT: ,%d\r\n%s\r\n" % (self.tpdu_length(pdu), pdu),
                              delay_ms=int(words[0]) if i else 0)
                return "OK"
            if verb == "cds":
                pdu = arg.strip().upper()
                self.send("\r\n+CDS: %d\r\n%s\r\n" % (self.tpdu_length(pdu), pdu))
                return "OK"
            if verb == "deliver":
                mem, pdu = arg.split()
                idx = self.store_message(mem.upper(), 0, pdu)
                if idx < 0:
                    return "ERR memory full"
                self.send("\r\n+CMTI: \"%s\",%d\r\n" % (mem.upper(), idx))
                return "OK %d" % idx
            if verb == "hangup":
                if self.call:
                    self.call = None
                    self.send("\r\nNO CARRIER\r\n")
                return "OK"
            if verb == "drop":
                self.drop_connection()
                return "OK"
            if verb == "quit":
                self.stop = True
                return "OK"
            return "ERR unknown command " + verb
        except (ValueError, IndexError, KeyError) as e:
            return "ERR %s: %s" % (verb, e)

    # ---- main loop --------------------------------------------------------------------------
    def run(self):
        self.start()
        ctl_bufs = {}
        while not self.stop:
            rlist = [self.ctl_listener] + self.controls
            if self.listener is not None:
                rlist.append(self.listener)
            if self.conn is not None:
                rlist.append(self.conn)
            due = self.next_due()
            timeout = None if due is None else max(0.0, due - now())
            wlist = [self.conn] if self.pending and self.conn is not None else []
            try:
                ready, writable, _ = select.select(rlist, wlist, [], timeout)
            except InterruptedError:
                continue
            if writable:
                self.try_write()
            for r in ready:
                if r is self.ctl_listener:
                    c, _ = r.accept()
                    self.controls.append(c)
                    ctl_bufs[c] = b""
                elif r is self.listener:
                    c, _ = r.accept()
                    c.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
                    c.setblocking(False)
                    if self.conn is not None:
                        self.close_client()   # a new client takes the port over, as a serial server does
                    self.conn = c
                elif r in self.controls:
                    try:
                        data = r.recv(65536)
                    except OSError:
                        data = b""
                    if not data:
                        self.controls.remove(r)
                        ctl_bufs.pop(r, None)
                        r.close()
                        continue
                    ctl_bufs[r] += data
                    while b"\n" in ctl_bufs[r]:
                        line, ctl_bufs[r] = ctl_bufs[r].split(b"\n", 1)
                        reply = self.control(line.decode("latin-1"))
                        try:
                            r.sendall(reply.encode("latin-1") + b"\n")
                        except OSError:
                            pass
                elif r is self.conn:
                    try:
                        if self.mode == "pty":
                            data = os.read(self.conn, 4096)
                        else:
                            data = self.conn.recv(4096)
                    except BlockingIOError:
                        continue
                    except OSError:
                        data = b"" if self.mode == "tcp" else None
                    if data is None:
                        # Nobody holds the terminal open (EIO): wait for the next open.
                        time.sleep(0.01)
                        continue
                    if not data:
                        self.close_client()
                        continue
                    self.feed(data)
            self.flush_due()


def control_client(workdir, lines):
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.connect(os.path.join(workdir, "control.sock"))
    f = s.makefile("rwb")
    rc = 0
    for line in lines:
        f.write(line.encode("latin-1") + b"\n")
        f.flush()
        reply = f.readline().decode("latin-1").rstrip("\n")
        print(reply)
        if not reply.startswith("OK"):
            rc = 1
    return rc


def main():
    p = argparse.ArgumentParser(description="Simulated PDU-mode cellular modem (AT over a pty or TCP).")
    p.add_argument("--dir", required=True, help="work directory: state, logs, control socket")
    g = p.add_mutually_exclusive_group()
    g.add_argument("--pty", action="store_true", help="serve on a new pseudo-terminal (default); link DIR/tty to it")
    g.add_argument("--tcp", type=int, metavar="PORT", help="serve on TCP 127.0.0.1:PORT (0 picks a free port)")
    p.add_argument("--link", help="path of the symlink to the pty slave (default DIR/tty)")
    p.add_argument("--state", help="JSON file whose keys override the initial state")
    p.add_argument("ctl", nargs="*", help="'ctl' followed by control commands: talk to a running simulator")
    a = p.parse_args()
    workdir = os.path.abspath(a.dir)
    if a.ctl:
        if a.ctl[0] != "ctl":
            p.error("unknown argument " + a.ctl[0])
        return control_client(workdir, a.ctl[1:])
    os.makedirs(workdir, exist_ok=True)
    if a.state:
        with open(a.state) as f:
            extra = json.load(f)
        path = os.path.join(workdir, "state.json")
        base = {}
        if os.path.exists(path):
            with open(path) as f:
                base = json.load(f)
        base.update(extra)
        with open(path, "w") as f:
            json.dump(base, f)
    mode = "tcp" if a.tcp is not None else "pty"
    modem = Modem(workdir, mode, a.tcp or 0, a.link or os.path.join(workdir, "tty"))

    def on_term(signo, frame):
        raise SystemExit(0)
    signal.signal(signal.SIGTERM, on_term)
    signal.signal(signal.SIGINT, on_term)
    signal.signal(signal.SIGPIPE, signal.SIG_IGN)
    modem.run()
    return 0


if __name__ == "__main__":
    sys.exit(main())
