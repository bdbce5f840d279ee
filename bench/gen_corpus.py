#!/usr/bin/env python3
"""Reproducible kernel-log corpus and key sets for the matching benchmarks.

    gen_corpus.py OUTDIR [--lines N] [--seed S]

Writes into OUTDIR:
  corpus.log            N lines (default 1,000,000), about 1% hardware-error
                        messages (EDAC CE/UE, mce, AER, I/O errors), the rest
                        ordinary kernel chatter; ASCII, every line < 1024 bytes
  keywords-K.txt        K lower-case keywords, one a line (K = 1 10 100 1000)
  regex-R.txt           R regular-expression keys, one a line (R = 1 20 100),
                        in the subset that the key dialect and POSIX extended
                        expressions read alike
  groups-G.conf         a configuration file of G groups (G = 10 1000 10000)

The same seed gives the same files, byte for byte.
"""
import argparse
import os
import random

HW_KEYWORDS = [
    "edac", "hardware error", "machine check", "i/o error", "aer:", "uncorrected",
    "corrected error", "mce:", "ecc", "memory error", "bus error", "medium error",
    "critical medium", "ue memory", "ce memory", "pcie bus error", "fatal error",
    "thermal event", "mcgstatus", "dimm",
]

HW_REGEX = [
    r"EDAC MC[0-9]+: [0-9]+ CE",
    r"EDAC MC[0-9]+: [0-9]+ UE",
    r"mce: \[Hardware Error\]",
    r"Machine [Cc]heck",
    r"AER: [A-Z][a-z]+ error",
    r"PCIe Bus Error: severity=[A-Za-z]+",
    r"I/O error, dev [a-z]+[0-9]*",
    r"Buffer I/O error on dev",
    r"critical medium error",
    r"Sense Key : Medium Error",
    r"ghes.*[Hh]ardware error",
    r"^nvme[0-9]+: I/O [0-9]+ QID [0-9]+ timeout",
    r"CPU[0-9]+: Core temperature above threshold",
    r"mce: CPU[0-9]+: Package temperature",
    r"MCi_STATUS",
    r"DIMM_[A-H][0-9]",
    r"memory read error on CPU_SrcID",
    r"Uncorrected hardware memory error",
    r"EXT4-fs error \(device [a-z]+[0-9]+\)",
    r"blk_update_request: critical",
]

DEVS = ["sda", "sdb", "sdc", "nvme0n1", "vda"]


def rnd_word(rng, lo=6, hi=10):
    return "".join(rng.choice("bcdfghjklmnpqrstvwxz") for _ in range(rng.randint(lo, hi)))


def stamp(i):
    return "[%6d.%06d] " % (i // 1000, (i * 7919) % 1000000)


def hw_line(rng):
    k = rng.randrange(8)
    mc, n = rng.randrange(4), rng.randint(1, 9)
    if k == 0:
        return ("EDAC MC%d: %d CE memory read error on CPU_SrcID#%d_MC#%d_Chan#%d_DIMM#%d "
                "(channel:%d slot:0 page:0x%x offset:0x0 grain:32 syndrome:0x0)"
                % (mc, n, mc, mc, n % 3, n % 2, n % 3, rng.randrange(1 << 20)))
    if k == 1:
        return ("EDAC MC%d: %d UE memory scrubbing error on DIMM_%s%d (channel:%d page:0x%x)"
                % (mc, n, "ABCDEFGH"[n % 8], n % 4, n % 3, rng.randrange(1 << 20)))
    if k == 2:
        return "mce: [Hardware Error]: CPU %d: Machine Check: 0 Bank %d: %016x" % (
            rng.randrange(64), rng.randrange(20), rng.getrandbits(64))
    if k == 3:
        return "mce: [Hardware Error]: Machine check events logged"
    if k == 4:
        return "pcieport 0000:%02x:%02x.0: AER: Corrected error received: 0000:%02x:00.0" % (
            rng.randrange(256), rng.randrange(32), rng.randrange(256))
    if k == 5:
        return ("nvme 0000:%02x:00.0: PCIe Bus Error: severity=%s, type=Physical Layer, (Receiver ID)"
                % (rng.randrange(256), rng.choice(["Corrected", "Uncorrected"])))
    if k == 6:
        return "blk_update_request: I/O error, dev %s, sector %d op 0x0:(READ) flags 0x0 phys_seg 1 prio class 0" % (
            rng.choice(DEVS), rng.randrange(1 << 30))
    return "Buffer I/O error on dev %s%d, logical block %d, async page read" % (
        rng.choice(DEVS), rng.randint(1, 4), rng.randrange(1 << 24))


CHATTER = [
    lambda r: "e1000e 0000:00:19.0 eth%d: NIC Link is Up %d Mbps Full Duplex, Flow Control: Rx/Tx" % (
        r.randrange(4), r.choice([100, 1000, 10000])),
    lambda r: "usb %d-%d: new high-speed USB device number %d using xhci_hcd" % (
        r.randint(1, 4), r.randint(1, 8), r.randint(2, 60)),
    lambda r: "EXT4-fs (%s%d): mounted filesystem with ordered data mode. Opts: (null)" % (
        r.choice(DEVS), r.randint(1, 4)),
    lambda r: "systemd[1]: Started Session %d of user %s." % (r.randrange(100000), rnd_word(r, 4, 8)),
    lambda r: 'audit: type=1400 audit(%d.%03d:%d): apparmor="STATUS" operation="profile_load" name="%s"' % (
        1700000000 + r.randrange(10 ** 6), r.randrange(1000), r.randrange(10000), rnd_word(r)),
    lambda r: "IPv6: ADDRCONF(NETDEV_CHANGE): eth%d: link becomes ready" % r.randrange(4),
    lambda r: "kvm: %d: cpu%d disabled perfctr wrmsr: 0xc%07x data 0x%x" % (
        r.randrange(10000), r.randrange(64), r.randrange(1 << 20), r.randrange(1 << 16)),
    lambda r: "TCP: request_sock_TCP: Possible SYN flooding on port %d. Sending cookies." % r.randrange(65536),
    lambda r: "device veth%s entered promiscuous mode" % rnd_word(r, 6, 7),
    lambda r: "docker0: port %d(veth%s) entered forwarding state" % (r.randint(1, 30), rnd_word(r, 6, 7)),
    lambda r: "perf: interrupt took too long (%d > %d), lowering kernel.perf_event_max_sample_rate to %d" % (
        r.randint(2500, 9000), r.randint(2500, 9000), r.randint(20000, 90000)),
    lambda r: "sched: RT throttling activated for cpu %d" % r.randrange(64),
    lambda r: "x86/fpu: Supporting XSAVE feature 0x%03x: '%s registers'" % (
        r.randrange(4096), r.choice(["AVX", "SSE", "x87 floating point", "MPX bounds"])),
    lambda r: "ACPI: \\_SB_.PCI0.LPCB.EC0_: %s handler installed" % r.choice(["GPE", "Notify"]),
    lambda r: "random: crng init done, %d bits of entropy" % r.randint(128, 512),
    lambda r: "NFSD: starting %d-second grace period (net %08x)" % (r.randint(10, 90), r.getrandbits(32)),
    lambda r: "%s[%d]: segfault at %x ip %016x sp %016x error 4 in libc.so.6" % (
        rnd_word(r, 4, 9), r.randrange(99999), r.randrange(1 << 16), r.getrandbits(48), r.getrandbits(48)),
    lambda r: "Out of memory: Killed process %d (%s) total-vm:%dkB, anon-rss:%dkB" % (
        r.randrange(99999), rnd_word(r, 4, 9), r.randrange(1 << 24), r.randrange(1 << 22)),
]


def keywords(rng, k):
    out = list(HW_KEYWORDS[:min(k, len(HW_KEYWORDS))])
    while len(out) < k:
        w = rnd_word(rng, 7, 12)
        if w not in out:
            out.append(w)
    return out


def regexes(rng, n):
    out = list(HW_REGEX[:min(n, len(HW_REGEX))])
    while len(out) < n:
        out.append("%s[0-9]+ %s" % (rnd_word(rng, 5, 8), rnd_word(rng, 4, 7)))
    return out


def groups(rng, g):
    lines = ["# generated key groups"]
    for i in range(g):
        if i % 5 == 4:
            lines.append('REGEX_KEY: "%s", "[0-9]"' % rng.choice(HW_REGEX + [rnd_word(rng) + " [0-9]+"]))
        elif i % 3 == 0 and i < 30:
            a, b = rng.sample(HW_KEYWORDS, 2)
            lines.append('KEYWORDS: "%s", "%s"' % (a, b))
        else:
            lines.append('KEYWORDS: "%s", "%s"' % (rnd_word(rng), rng.choice(HW_KEYWORDS)))
    return "\n".join(lines) + "\n"


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("outdir")
    ap.add_argument("--lines", type=int, default=1000000)
    ap.add_argument("--seed", type=int, default=20240611)
    a = ap.parse_args()
    os.makedirs(a.outdir, exist_ok=True)
    rng = random.Random(a.seed)
    with open(os.path.join(a.outdir, "corpus.log"), "w", encoding="ascii", newline="\n") as f:
        for i in range(a.lines):
            text = hw_line(rng) if rng.random() < 0.01 else rng.choice(CHATTER)(rng)
            f.write(stamp(i) + text + "\n")
    for k in (1, 10, 100, 1000):
        with open(os.path.join(a.outdir, "keywords-%d.txt" % k), "w", encoding="ascii") as f:
            f.write("\n".join(keywords(random.Random(a.seed + k), k)) + "\n")
    for n in (1, 20, 100):
        with open(os.path.join(a.outdir, "regex-%d.txt" % n), "w", encoding="ascii") as f:
            f.write("\n".join(regexes(random.Random(a.seed + n), n)) + "\n")
    for g in (10, 1000, 10000):
        with open(os.path.join(a.outdir, "groups-%d.conf" % g), "w", encoding="ascii") as f:
            f.write(groups(random.Random(a.seed + g), g))


if __name__ == "__main__":
    main()
