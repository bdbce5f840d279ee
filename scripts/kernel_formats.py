#!/usr/bin/env python3
"""Rebuild the table of the kernel's hardware-error message formats.

    python3 scripts/kernel_formats.py [--out FILE] VERSION=TREE...

Each TREE is an unpacked kernel source tree (or a partial one holding only
some of the files below) and VERSION its name in the table (6.1, 6.12,
4.14, ...).  The table in the repository is made from Debian's
linux-source-6.1 and 6.12 and from partial trees of older kernels (3.10,
4.x, 5.10) holding the printing calls of their memory-failure, AER, swap,
block, DMAR, AMD-Vi and thermal files as public kernel trees have them.  The script finds every printing call in the hardware-error
paths, expands the drivers' printing macros, joins the format's string
literals, decides whether the message reports a hardware error (the rules
in kernel_format_rules.py) and writes the table: one row per generated
message, tab-separated:

    family decision class level versions source format reason message

family: the conf file that must report it; decision: error, detail (a
line of a report whose headline is another line) or benign (reports no
hardware error); class: UE, CE or -; versions: the trees that print the
format, comma-separated; format and message escape bytes below 0x20 and
tabs as \\xHH, as /dev/kmsg does.
"""
import argparse
import os
import re
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import kernel_format_rules as rules  # noqa: E402

# The hardware-error paths: (family, path pattern relative to the tree).
# A pattern ending in / takes the directory's own .c files, one ending in
# /** every .c file below it.
PATHS = [
    ("edac", "drivers/edac/"),
    ("mce", "arch/x86/kernel/cpu/mce/"),
    ("thermal", "arch/x86/kernel/cpu/mcheck/therm_throt.c"),
    ("mce", "arch/x86/kernel/cpu/mcheck/"),
    ("nmi", "arch/x86/kernel/nmi.c"),
    ("pcie-aer", "drivers/pci/pcie/aer.c"),
    ("pcie-aer", "drivers/pci/pcie/aer/**"),
    ("pcie-aer", "drivers/pci/pcie/err.c"),
    ("pcie-dpc", "drivers/pci/pcie/dpc.c"),
    ("pcie-dpc", "drivers/pci/pcie/edr.c"),
    ("pcie-aer", "drivers/pci/hotplug/pciehp_ctrl.c"),
    ("pcie-aer", "drivers/pci/hotplug/pciehp_hpc.c"),
    ("pcie-aer", "drivers/pci/hotplug/pciehp_core.c"),
    ("pcie-aer", "drivers/pci/hotplug/pciehp_pci.c"),
    ("apei-ghes", "drivers/acpi/apei/"),
    ("apei-ghes", "drivers/firmware/efi/cper.c"),
    ("apei-ghes", "drivers/firmware/efi/cper-arm.c"),
    ("apei-ghes", "drivers/firmware/efi/cper-x86.c"),
    ("memory-failure", "mm/memory-failure.c"),
    ("memory-failure", "drivers/ras/**"),
    ("scsi", "drivers/scsi/scsi_logging.c"),
    ("scsi", "drivers/scsi/constants.c"),
    ("scsi", "drivers/scsi/scsi_error.c"),
    ("scsi", "drivers/scsi/scsi_lib.c"),
    ("scsi", "drivers/scsi/sd.c"),
    ("scsi", "drivers/scsi/mpt3sas/"),
    ("scsi", "drivers/scsi/megaraid/megaraid_sas_base.c"),
    ("scsi", "drivers/scsi/megaraid/megaraid_sas_fusion.c"),
    ("scsi", "drivers/scsi/smartpqi/"),
    ("scsi", "drivers/scsi/aacraid/"),
    ("ata", "drivers/ata/libata-*.c"),
    ("ata", "drivers/ata/ahci*.c"),
    ("nvme", "drivers/nvme/host/"),
    ("md", "drivers/md/md.c"),
    ("md", "drivers/md/raid*.c"),
    ("md", "drivers/md/md-*.c"),
    ("md", "drivers/md/dm-raid*.c"),
    ("md", "drivers/md/dm-mpath.c"),
    ("block", "block/"),
    ("block", "fs/buffer.c"),
    ("block", "mm/page_io.c"),
    ("iommu", "drivers/iommu/**"),
    ("thermal", "drivers/thermal/**"),
    ("arm64-ras", "arch/arm64/kernel/traps.c"),
    ("arm64-ras", "arch/arm64/kernel/entry-common.c"),
    ("mce", "arch/powerpc/kernel/mce*.c"),
    ("mce", "arch/powerpc/kernel/traps.c"),
    ("device-hang", "drivers/gpu/drm/amd/amdgpu/amdgpu_job.c"),
    ("device-hang", "drivers/gpu/drm/amd/amdgpu/amdgpu_device.c"),
    ("device-hang", "drivers/gpu/drm/i915/i915_gpu_error.c"),
    ("device-hang", "drivers/gpu/drm/nouveau/nouveau_drm.c"),
    ("device-hang", "drivers/net/ethernet/intel/**"),
    ("device-hang", "drivers/net/ethernet/broadcom/tg3.c"),
    ("device-hang", "drivers/net/ethernet/broadcom/bnx2x/**"),
    ("device-hang", "drivers/net/ethernet/broadcom/bnxt/bnxt.c"),
    ("device-hang", "drivers/net/ethernet/realtek/r8169_main.c"),
    ("device-hang", "drivers/net/ethernet/mellanox/mlx5/core/en_main.c"),
    ("device-hang", "drivers/net/ethernet/mellanox/mlx5/core/health.c"),
    ("device-hang", "net/sched/sch_generic.c"),
]

# Headers whose printing macros every file may use.
COMMON_HEADERS = ["include/linux/libata.h", "drivers/scsi/sd.h", "drivers/edac/edac_mc.h",
                  "drivers/edac/edac_module.h", "drivers/edac/edac_device.h",
                  "drivers/edac/edac_pci.h", "include/scsi/scsi_device.h"]

LEVELS = ["emerg", "alert", "crit", "err", "warning", "notice", "info", "debug"]
LEVEL_ALIAS = {"warn": "warning", "dbg": "debug", "error": "err", "emergency": "emerg",
               "critical": "crit"}
KERN = {"KERN_" + n.upper(): n for n in LEVELS}
KERN["KERN_WARN"] = "warning"

# Printing functions: name -> (fixed level or None, index of the level
# argument or None, index of the format argument, prefix kind).
BASE = {}
for lv in ["emerg", "alert", "crit", "err", "warn", "warning", "notice", "info"]:
    for suf in ["", "_ratelimited", "_once", "_deferred"]:
        BASE["pr_" + lv + suf] = (lv, None, 0, "pr")
        BASE["dev_" + lv + suf] = (lv, None, 1, "dev")
        BASE["pci_" + lv + suf] = (lv, None, 1, "pci")
        BASE["netdev_" + lv + suf] = (lv, None, 1, "netdev")
        BASE["drm_" + lv + suf] = (lv, None, 1, "drm")
    BASE["netif_" + lv] = (lv, None, 3, "netdev")
    BASE["DRM_DEV_" + ("ERROR" if lv == "err" else lv.upper())] = (lv, None, 1, "drm")
for name in ["printk", "printk_ratelimited", "printk_once", "printk_deferred",
             "printk_deferred_once", "pr_emerg_ratelimited"]:
    BASE.setdefault(name, (None, "fmt", 0, "none"))
BASE["DRM_ERROR"] = ("err", None, 0, "drmlegacy")
BASE["edac_printk"] = (None, 0, 2, "edac")
BASE["edac_mc_printk"] = (None, 1, 2, "edac_mc")
BASE["edac_mc_chipset_printk"] = (None, 1, 3, "edac_mc_chipset")
BASE["edac_device_printk"] = (None, 1, 2, "edac_device")
BASE["edac_pci_printk"] = (None, 1, 2, "edac_pci")
BASE["sdev_printk"] = (None, 0, 2, "sdev")
BASE["sdev_prefix_printk"] = (None, 0, 3, "sdev_prefix")
BASE["scmd_printk"] = (None, 0, 2, "scmd")
BASE["shost_printk"] = (None, 0, 2, "shost")
BASE["starget_printk"] = (None, 0, 2, "starget")
BASE["pci_printk"] = (None, 0, 2, "pci")
BASE["dev_printk"] = (None, 0, 2, "dev")
BASE["dev_printk_ratelimited"] = (None, 0, 2, "dev")
# Older kernels: functions with the level as an argument.
BASE["ata_dev_printk"] = (None, "any", 2, "ata_dev")
BASE["ata_link_printk"] = (None, "any", 2, "ata_link")
BASE["ata_port_printk"] = (None, "any", 2, "ata_port")

# String macros of headers outside the paths.
KNOWN_STRINGS = {"HW_ERR": "[Hardware Error]: ", "FW_BUG": "[Firmware Bug]: ",
                 "FW_WARN": "[Firmware Warn]: ", "FW_INFO": "[Firmware Info]: ",
                 "MPT3SAS_FMT": "%s: ", "KBUILD_MODNAME": "%s"}

IDENT = re.compile(r"[A-Za-z_]\w*")


def strip_comments(src):
    out = []
    i, n = 0, len(src)
    while i < n:
        c = src[i]
        if src.startswith("/*", i):
            j = src.find("*/", i + 2)
            j = n if j < 0 else j + 2
            out.append("\n" * src.count("\n", i, j) or " ")
            i = j
        elif src.startswith("//", i):
            j = src.find("\n", i)
            i = n if j < 0 else j
        elif c in "\"'":
            j = i + 1
            while j < n and src[j] != c:
                j += 2 if src[j] == "\\" else 1
            out.append(src[i:j + 1])
            i = j + 1
        else:
            out.append(c)
            i += 1
    return "".join(out)


def split_args(s, start):
    """Arguments of the call whose '(' is at start: (list, index after ')')."""
    depth, i, n = 0, start, len(s)
    args, cur = [], []
    while i < n:
        c = s[i]
        if c in "\"'":
            j = i + 1
            while j < n and s[j] != c:
                j += 2 if s[j] == "\\" else 1
            cur.append(s[i:j + 1])
            i = j + 1
            continue
        if c in "([{":
            depth += 1
            if depth == 1:
                i += 1
                continue
        elif c in ")]}":
            depth -= 1
            if depth == 0:
                args.append("".join(cur).strip())
                return args, i + 1
        elif c == "," and depth == 1:
            args.append("".join(cur).strip())
            cur = []
            i += 1
            continue
        cur.append(c)
        i += 1
    return None, n


def unescape(lit):
    out, i = [], 0
    while i < len(lit):
        c = lit[i]
        if c == "\\" and i + 1 < len(lit):
            d = lit[i + 1]
            simple = {"n": "\n", "t": "\t", "\"": "\"", "\\": "\\", "'": "'", "r": "\r",
                      "a": "\a", "e": "\x1b", "?": "?"}
            if d in simple:
                out.append(simple[d])
                i += 2
            elif d == "x":
                m = re.match(r"[0-9a-fA-F]{1,2}", lit[i + 2:])
                out.append(chr(int(m.group(0), 16)) if m else "x")
                i += 2 + (len(m.group(0)) if m else 0)
            elif d.isdigit():
                m = re.match(r"[0-7]{1,3}", lit[i + 1:])
                out.append(chr(int(m.group(0), 8)))
                i += 1 + len(m.group(0))
            else:
                out.append(d)
                i += 2
        else:
            out.append(c)
            i += 1
    return "".join(out)


class StrExpr:
    """A format argument evaluated: its text and the level a KERN_ gives."""

    def __init__(self, text, level, ok):
        self.text, self.level, self.ok = text, level, ok


def eval_string(expr, macros, depth=0):
    """Join the literals and string macros of expr; None when it is no string."""
    parts, level, i = [], None, 0
    ok = True
    toks = re.findall(r'"(?:[^"\\]|\\.)*"|[A-Za-z_]\w*|\S', expr)
    if not toks:
        return None
    for t in toks:
        if t.startswith('"'):
            parts.append(unescape(t[1:-1]))
        elif t in KERN:
            if level is None and not parts:
                level = KERN[t]
        elif t in ("KERN_CONT", "KERN_DEFAULT", "KERN_SOH"):
            if t == "KERN_CONT":
                return None
        elif t in macros and macros[t][0] is None and depth < 5:
            sub = eval_string(macros[t][1], macros, depth + 1)
            if sub is None or not sub.ok:
                parts.append(t.lower())
                ok = False
            else:
                if sub.level and level is None and not parts:
                    level = sub.level
                parts.append(sub.text)
        elif t in ("pr_fmt", "(", ")", "fmt"):
            continue
        elif IDENT.fullmatch(t):
            # A macro of another header (DRV_NAME, MPT3SAS_FMT): its name.
            if t in KNOWN_STRINGS:
                parts.append(KNOWN_STRINGS[t])
            else:
                parts.append("%s")
                ok = False
        else:
            return None
    if not parts and level is None:
        return None
    return StrExpr("".join(parts), level, ok)


def parse_defines(src):
    """#define NAME(params) body and #define NAME body, continuation lines joined."""
    macros = {}
    for m in re.finditer(r"^[ \t]*#[ \t]*define[ \t]+(\w+)(\([^)]*\))?[ \t]*((?:.*\\\n)*.*)$", src,
                         re.M):
        name, params, body = m.group(1), m.group(2), m.group(3).replace("\\\n", " ")
        plist = None
        if params is not None:
            plist = [p.strip() for p in params[1:-1].split(",") if p.strip()]
        macros[name] = (plist, body.strip())
    return macros


CALL = re.compile(r"\b([A-Za-z_]\w*)\s*\(")


def is_level_token(t):
    t = t.strip()
    return t in KERN or t in LEVELS or t in LEVEL_ALIAS


def level_of(t):
    t = t.strip()
    if t in KERN:
        return KERN[t]
    if t in LEVELS:
        return t
    return LEVEL_ALIAS.get(t)


def expand_macro(plist, body, args):
    """The body with the parameters replaced by the arguments."""
    named = {}
    rest = []
    for i, p in enumerate(plist):
        if p == "...":
            named["__VA_ARGS__"] = ", ".join(args[i:])
            rest = args[i:]
            break
        if p.endswith("..."):
            named[p[:-3]] = ", ".join(args[i:])
            rest = args[i:]
            break
        named[p] = args[i] if i < len(args) else ""
    del rest

    def sub(m):
        return named.get(m.group(0), m.group(0))

    out = re.sub(r"\b[A-Za-z_]\w*\b", sub, body)
    out = re.sub(r"(\w+)\s*##\s*(\w+)", r"\1\2", out)
    out = re.sub(r",\s*##\s*", ", ", out)
    out = re.sub(r",\s*(?=\))", "", out)
    out = re.sub(r",\s*,", ",", out)
    return out


class Found:
    def __init__(self, level, fmt, args, kind, prefix_args, line, call):
        self.level, self.fmt, self.args, self.kind = level, fmt, args, kind
        self.prefix_args, self.line, self.call = prefix_args, line, call


def resolve_call(name, args, macros, depth=0):
    """The printing call that name(args) comes to: Found without line, or None."""
    if depth > 6:
        return None
    if name in BASE:
        fixed, lvl_idx, fmt_idx, kind = BASE[name]
        if lvl_idx == "any":
            for i, a in enumerate(args[:2]):
                if is_level_token(a):
                    lvl_idx = i
                    break
            else:
                return None
            fmt_idx = 2
        if fmt_idx >= len(args):
            return None
        fe = eval_string(args[fmt_idx], macros)
        if fe is None:
            return None
        level = LEVEL_ALIAS.get(fixed, fixed) if fixed else None
        if lvl_idx == "fmt":
            level = fe.level or "warning"
        elif isinstance(lvl_idx, int):
            level = level_of(args[lvl_idx]) or "var"
        if kind == "drm" and name.startswith("drm_") and level == "err":
            fe.text = "*ERROR* " + fe.text
        rest = args[fmt_idx + 1:]
        if fe.text.startswith("%s") and rest and re.fullmatch(r"(log)?le?ve?l", rest[0].strip()):
            # printk("%s...", level, ...): the level as a string argument
            fe.text, rest = fe.text[2:], rest[1:]
        return Found(level, fe.text, rest, kind, args[:fmt_idx], 0, name)
    if name in macros and macros[name][0] is not None:
        plist, body = macros[name]
        exp = expand_macro(plist, body, args)
        for m in CALL.finditer(exp):
            inner = m.group(1)
            if inner in BASE or (inner in macros and macros[inner][0] is not None and inner != name):
                iargs, _ = split_args(exp, m.end() - 1)
                if iargs is None:
                    continue
                r = resolve_call(inner, iargs, macros, depth + 1)
                if r is not None:
                    return r
    return None


def find_pr_fmt(src):
    m = re.search(r"#\s*define\s+pr_fmt\s*\(\s*fmt\s*\)\s*(.*)", src)
    if not m:
        return ""
    body = m.group(1)
    lits = re.findall(r'"((?:[^"\\]|\\.)*)"', body)
    pre = "".join(unescape(x) for x in lits)
    if re.search(r"KBUILD_MODNAME", body):
        pre = "%M" + pre
    return pre


def find_dev_fmt(src, prfmt):
    """The prefix dev_fmt() gives the dev_*() and pci_*() calls of a file:
    its own literals, or pr_fmt's where it is defined as pr_fmt."""
    m = re.search(r"#\s*define\s+dev_fmt\b(\s*\(\s*fmt\s*\))?\s*(.*)", src)
    if not m:
        return ""
    body = m.group(2)
    if re.match(r"pr_fmt\b", body):
        return prfmt
    lits = re.findall(r'"((?:[^"\\]|\\.)*)"', body)
    pre = "".join(unescape(x) for x in lits)
    if re.search(r"KBUILD_MODNAME", body):
        pre = "%M" + pre
    return pre


def files_of(tree, pattern):
    path = os.path.join(tree, pattern)
    if pattern.endswith("/**"):
        base = path[:-3]
        out = []
        for d, _, fs in os.walk(base):
            out += [os.path.join(d, f) for f in fs if f.endswith(".c")]
        return sorted(out)
    if pattern.endswith("/"):
        if not os.path.isdir(path):
            return []
        return sorted(os.path.join(path, f) for f in os.listdir(path) if f.endswith(".c"))
    if "*" in pattern:
        import glob
        return sorted(glob.glob(path))
    return [path] if os.path.isfile(path) else []


def module_name(rel):
    base = os.path.basename(rel)[:-2]
    d = os.path.dirname(rel)
    for key, mod in [("mpt3sas", "mpt3sas"), ("megaraid", "megaraid_sas"),
                     ("smartpqi", "smartpqi"), ("aacraid", "aacraid"), ("amdgpu", "amdgpu"),
                     ("i915", "i915"), ("nouveau", "nouveau"), ("bnx2x", "bnx2x"),
                     ("bnxt", "bnxt_en"), ("mlx5", "mlx5_core"), ("r8169", "r8169"),
                     ("intel/e1000e", "e1000e"), ("intel/e1000", "e1000"),
                     ("intel/igb", "igb"), ("intel/igc", "igc"), ("intel/ixgbevf", "ixgbevf"),
                     ("intel/ixgbe", "ixgbe"), ("intel/i40e", "i40e"), ("intel/ice", "ice"),
                     ("intel/fm10k", "fm10k"), ("intel/iavf", "iavf"), ("intel/igbvf", "igbvf"),
                     ("nvme/host", "nvme"), ("pcie/", "pcieport"), ("hotplug/", "pcieport"),
                     ("drivers/ata", "ahci" if base.startswith("ahci") else "ata"),
                     ("arm-smmu-v3", "arm-smmu-v3"), ("arm-smmu", "arm-smmu"),
                     ("iommu/amd", "AMD-Vi"), ("iommu/intel", "DMAR")]:
        if key in rel:
            return mod
    if d.endswith("edac"):
        return base.replace("-", "_").replace("_base", "").replace("_edac", "") + "_edac"
    return base.replace("-", "_")


_DEFINES = {}


def defines_of(path):
    if path not in _DEFINES:
        _DEFINES[path] = parse_defines(strip_comments(open(path, errors="replace").read()))
    return _DEFINES[path]


def collect(tree, version):
    common = {}
    for h in COMMON_HEADERS:
        p = os.path.join(tree, h)
        if os.path.isfile(p):
            common.update(defines_of(p))
    found = []
    seen_files = set()
    for family, pattern in PATHS:
        for path in files_of(tree, pattern):
            rel = os.path.relpath(path, tree)
            if rel in seen_files:
                continue
            seen_files.add(rel)
            src = strip_comments(open(path, errors="replace").read())
            macros = dict(common)
            d = os.path.dirname(path)
            for h in sorted(os.listdir(d)):
                if h.endswith(".h"):
                    macros.update(defines_of(os.path.join(d, h)))
            for inc in re.findall(r'#\s*include\s+"([^"]+)"', src):
                p = os.path.normpath(os.path.join(d, inc))
                if os.path.isfile(p) and os.path.dirname(p) != d:
                    macros.update(defines_of(p))
            own = parse_defines(src)
            macros.update(own)
            prfmt = find_pr_fmt(src)
            for inc in re.findall(r'#\s*include\s+"([^"]+)"', src) if not prfmt else []:
                p = os.path.normpath(os.path.join(d, inc))
                if os.path.isfile(p):
                    prfmt = find_pr_fmt(strip_comments(open(p, errors="replace").read())) or prfmt
            devfmt = find_dev_fmt(src, prfmt)
            for m in CALL.finditer(src):
                name = m.group(1)
                if name in own and own[name][0] is not None:
                    continue  # the definition of a macro, not a use
                if name not in BASE and not (name in macros and macros[name][0] is not None):
                    continue
                line_start = src.rfind("\n", 0, m.start()) + 1
                if src[line_start:m.start()].lstrip().startswith("#"):
                    continue
                args, _ = split_args(src, m.end() - 1)
                if not args:
                    continue
                r = resolve_call(name, args, macros)
                if r is None or not r.fmt.strip() or r.level == "debug":
                    continue
                r.line = src.count("\n", 0, m.start()) + 1
                r.call = name
                found.append((family, rel, r, (prfmt, devfmt)))
    return found


def render_prefix(r, rel, fmts):
    """The text the printing call puts before the format, with its arguments."""
    prfmt, devfmt = fmts
    mod = module_name(rel)
    k = r.kind
    pa = " ".join(r.prefix_args)
    if k == "pr":
        p = prfmt.replace("%M", mod + ": ") if prfmt else ""
        return p, []
    if k == "none":
        return "", []
    if k in ("dev", "pci", "drm", "netdev"):
        own = devfmt.replace("%M", mod + ": ") if k in ("dev", "pci") else ""
        return device_prefix(k, rel, pa) + ("[drm] " if k == "drm" else "") + own, []
    if k == "drmlegacy":
        return "[drm:%s [" + mod + "]] *ERROR* ", ["__func__"]
    if k == "edac":
        pre = eval_string(r.prefix_args[1], {"EDAC_MC": (None, '"MC"'),
                                             "EDAC_PCI": (None, '"PCI"'),
                                             "EDAC_MOD_STR": (None, '"' + mod + '"')})
        return "EDAC " + (pre.text if pre else mod) + ": ", []
    if k == "edac_mc":
        return "EDAC MC%d: ", ["mci->mc_idx"]
    if k == "edac_mc_chipset":
        pre = eval_string(r.prefix_args[2], {"EDAC_MOD_STR": (None, '"' + mod + '"')})
        return "EDAC " + (pre.text if pre else mod) + " MC%d: ", ["mci->mc_idx"]
    if k == "edac_device":
        return "EDAC DEVICE%d: ", ["ctl->dev_idx"]
    if k == "edac_pci":
        return "EDAC PCI%d: ", ["pci->pci_idx"]
    if k in ("sdev", "sdev_prefix"):
        return "sd %d:%d:%d:%d: " + ("[%s] " if k == "sdev_prefix" else ""), \
            ["host", "channel", "id", "lun"] + (["disk_name"] if k == "sdev_prefix" else [])
    if k == "scmd":
        return "sd %d:%d:%d:%d: [%s] tag#%d ", ["host", "channel", "id", "lun", "disk_name",
                                                  "tag"]
    if k == "shost":
        return "scsi host%d: ", ["host"]
    if k == "starget":
        return "scsi target%d:%d:%d: ", ["host", "channel", "id"]
    if k == "ata_dev":
        return "ata%u.%02u: ", ["print_id", "devno"]
    if k in ("ata_link", "ata_port"):
        return "ata%u: ", ["print_id"]
    return "", []


def device_prefix(kind, rel, pa):
    mod = module_name(rel)
    if "nvme/host" in rel:
        if "->device" in pa or "ctrl->dev" in pa and "pdev" not in pa:
            return "nvme nvme%d: ".replace("%d", "0")
        if "disk" in pa:
            return "nvme0n1: "
        return "nvme 0000:01:00.0: "
    if "thermal" in rel:
        if "tz" in pa or "thermal_zone" in pa:
            return "thermal thermal_zone0: "
        if "cdev" in pa:
            return "thermal cooling_device0: "
        return mod + " " + ("0000:00:04.0" if "pci" in pa else mod.replace("_", "-") + ".0") + ": "
    if "arm-smmu-v3" in rel:
        return "arm-smmu-v3 arm-smmu-v3.0.auto: "
    if "arm-smmu" in rel:
        return "arm-smmu 2b400000.iommu: "
    if "iommu" in rel:
        if mod in ("AMD-Vi", "DMAR"):
            return "pci 0000:00:00.2: "
        return mod.replace("_", "-") + " ff650800.iommu: "  # a platform device
    if "drivers/ata" in rel:
        return "ahci 0000:00:1f.2: "
    if "drivers/pci" in rel:
        return "pcieport 0000:00:1c.0: "
    if "drivers/net" in rel or "net/sched" in rel:
        return mod + " 0000:3b:00.0" + (" eth0" if kind == "netdev" else "") + ": "
    if "drivers/gpu" in rel:
        return mod + " 0000:03:00.0: "
    if "drivers/scsi" in rel:
        if "sdev" in pa or "scmd" in pa:
            return "sd 2:0:0:0: "
        return mod + " 0000:03:00.0: "
    if "drivers/edac" in rel:
        return mod + " 0000:00:14.0: "
    if "drivers/md" in rel:
        return "device-mapper: raid: "
    if "block/" in rel:
        return "sd 2:0:0:0: "
    return mod + " " + mod + ".0: "


# Realistic values for conversions, by what the argument names.  Each entry:
# (pattern over the argument's text, value per variant).
FAMILY_STRING_VALUES = {
    "nvme": [(r"disk_name|->disk\b", ["nvme0n1", "nvme1n1"]),
             (r"dev_name", ["nvme0", "nvme1"]),
             (r"opcode_str", ["Read", "Write"]),
             (r"error_status_str", ["Unrecovered Read Error", "Write Fault"])],
    "mce": [(r"sevstr", ["Severe", "Warning"])],
    "memory-failure": [(r"action_page_type|\bmsg\b", ["dirty LRU", "free buddy"]),
                       (r"action_name", ["Recovered", "Failed"])],
    "block": [(r"^caller$", ["blk_update_request"]),
              (r"blk_status_to_str|blk_errors|error_type", ["I/O", "critical medium"]),
              (r"blk_op_str", ["READ", "WRITE"])],
}
STRING_VALUES = [
    (r"pfx", ["{1}[Hardware Error]: ", "{2}[Hardware Error]: "]),
    (r"dpc_tlp|err_type|aer_error_severity|aer_error_layer|severity_string", ["Uncorrected (Fatal)", "Corrected"]),
    (r"uuid", ["a5bc1114-6f64-4ede-b863-3e83ed7c83b1"]),
    (r"disk_name", ["sdb", "sdc"]),
    (r"label", ["CPU_SrcID#0_MC#0_Chan#1_DIMM#0", "DIMM_B2"]),
    (r"mdname|mddev|md_name|->md\b|mdidx", ["md0", "md127"]),
    (r"bdev|bdevname|disk_name|->disk|rdev|b\b|devname|blk_name", ["sdb1", "sdc"]),
    (r"pci_name|dev_name|pdev|bdf", ["0000:3b:00.0", "0000:af:00.1"]),
    (r"ioc->name", ["mpt3sas_cm0", "mpt3sas_cm1"]),
    (r"netdev->name|ndev->name", ["eth0", "enp59s0f1"]),
    (r"netdev|ndev", ["eth0", "enp59s0f1"]),
    (r"comm|current|task|tsk|p->comm", ["stress-ng", "postgres"]),
    (r"tz->type|type", ["x86_pkg_temp", "acpitz"]),
    (r"__func__|func", ["ghes_do_proc", "ahci_handle_port_interrupt"]),
    (r"sev|severity", ["Uncorrected (Fatal)", "Corrected"]),
    (r"op|rw|dir", ["READ", "WRITE"]),
]
DEFAULT_STRINGS = {
    "edac": ["memory read error", "CPU_SrcID#1_MC#1_Chan#2_DIMM#1"],
    "mce": ["Processor context corrupt", "Action required: data load in error recoverable area of kernel"],
    "ata": ["ICRC ABRT", "media error"],
    "scsi": ["sdb", "sdd"],
    "block": ["sdb", "nvme0n1"],
    "nvme": ["nvme0n1", "nvme1"],
    "md": ["sdb1", "sdc1"],
    "pcie-aer": ["0000:3b:00.0", "0000:00:1d.0"],
    "pcie-dpc": ["0000:3b:00.0", "0000:00:1d.0"],
    "pcie-hotplug": ["0000:3b:00.0", "0000:00:1d.0"],
    "iommu": ["0000:00:02.0", "0000:03:00.0"],
    "thermal": ["x86_pkg_temp", "cpu-thermal"],
    "device-hang": ["eth0", "gfx"],
}
INT_VALUES = [
    (r"NVME_SCT|status >> 8 & 7", [2, 2]),
    (r"status & 0xff", [0x81, 0x80]),
    (r"opcode", [2, 1]),
    (r"blk_rq_bytes", [8, 256]),
    (r"NVME_SC_MASK", [0x81, 0x80]),
    (r"req_op", [0, 1]),
    (r"nr_phys_segments", [1, 4]),
    (r"ioprio", [0, 2]),
    (r"sector|lba|blk_rq_pos|bio->bi_iter", [1953519615, 78142656]),
    (r"pfn", [0x3d4a5b, 0x1b2c3]),
    (r"addr|address|phys|iova", [0x7f2a3000, 0x20bc0c000]),
    (r"temp", [105000, 98000]),
    (r"cpu", [2, 13]),
    (r"chan|channel", [1, 0]),
    (r"dimm|slot|rank", [0, 1]),
    (r"node|socket|mc_idx|mci|imc", [0, 1]),
    (r"bank", [4, 19]),
    (r"print_id", [3, 5]),
    (r"devno|pmp", [0, 1]),
    (r"host", [2, 0]),
    (r"lun|id\b|channel", [0, 0]),
    (r"qid", [6, 2]),
    (r"tag", [12, 25]),
    (r"count|cnt|num", [1, 3]),
    (r"status|stat|reg|val|err_code|code|syndrome|mask|sts|fsr", [0x1f01, 0x4]),
    (r"\berr\b|ret|rc\b|error|errno", [-5, -110]),
    (r"pid", [4242, 1187]),
]


def pick(table, text, variant, default):
    for pat, vals in table:
        if re.search(pat, text):
            return vals[variant % len(vals)]
    return default


def first_literal(text):
    m = re.search(r'"((?:[^"\\]|\\.)*)"', text)
    return unescape(m.group(1)) if m else None


CONV = re.compile(r"%([-+ #0]*)(\*|\d+)?(?:\.(\*|\d+))?(hh|h|ll|l|L|q|j|z|Z|t)?"
                  r"([diouxXcsp%])((?<=p)[A-Za-z0-9]*)?")


def fill(fmt, args, family, variant):
    """The format with realistic values for its conversions."""
    out, pos, ai = [], 0, 0

    def next_arg():
        nonlocal ai
        a = args[ai] if ai < len(args) else ""
        ai += 1
        return a

    for m in CONV.finditer(fmt):
        out.append(fmt[pos:m.start()])
        pos = m.end()
        flags, width, prec, _, conv, ext = m.groups()
        if conv == "%":
            out.append("%")
            continue
        if width == "*":
            next_arg()
            width = None
        if prec == "*":
            next_arg()
            prec = None
        a = next_arg()
        directive = "%" + flags + (width or "") + ("." + prec if prec else "")
        if conv == "s":
            lit = first_literal(a)
            fam_v = pick(FAMILY_STRING_VALUES.get(family, []), a, variant, None)
            if fam_v is None and re.search(r"\?.*:", a) and lit is not None:
                # a ? b : "literal": the value of b, where the table knows it
                fam_v = pick(STRING_VALUES, re.sub(r":[^:]*$", "", a), variant, None)
            if fam_v is not None:
                v = fam_v
            elif lit is not None and "%" not in lit:
                v = lit
            else:
                v = pick(STRING_VALUES, a, variant,
                         DEFAULT_STRINGS.get(family, ["cpu0", "cpu1"])[variant % 2])
            out.append((directive.replace("0", "") + "s") % v if width or prec else v)
        elif conv == "c":
            out.append("A")
        elif conv == "p":
            out.append(pointer_value(ext or "", a, variant))
            # %pX extensions use letters the format would otherwise show.
        else:
            v = pick(INT_VALUES, a, variant, [3, 7][variant % 2])
            if conv in "xXo" and v < 0:
                v &= 0xffffffff
            if conv == "u" and v < 0:
                v = 5
            try:
                out.append((directive + ("d" if conv == "i" else conv)) % v)
            except (TypeError, ValueError):
                out.append(str(v))
    out.append(fmt[pos:])
    return "".join(out)


def pointer_value(ext, arg, variant):
    if ext.startswith("M"):
        return ["00:1b:21:3a:4c:5d", "3c:fd:fe:a1:02:33"][variant % 2]
    if ext.startswith("I4") or ext.startswith("i4"):
        return "10.0.0.2"
    if ext.startswith("I6"):
        return "fe80::1"
    if ext.startswith("R") or ext.startswith("r"):
        return "[mem 0xfb000000-0xfb0fffff 64bit]"
    if ext.startswith("OF"):
        return "/soc/memory-controller@f0000000"
    if ext.startswith("e"):
        return "-EIO"
    if ext.startswith("a"):
        return "0x00000000fee00000"
    if ext.startswith("S") or ext.startswith("s") or ext.startswith("B"):
        return "do_idle+0x1a/0x40"
    if ext.startswith("U"):
        return "a5bc1114-6f64-4ede-b863-3e83ed7c83b1"
    if ext.startswith("g"):
        return "sdb1"
    if ext.startswith("V"):
        return ""
    if ext.startswith("G"):
        return "0x17ffffc0080000(uptodate|lru)"
    if ext.startswith("h"):
        return "00 02 00 00 00 00 00 00"
    return "000000002b9a7c41"


def escape(s):
    return "".join("\\x%02x" % ord(c) if ord(c) < 0x20 or c == "\\" and False else c for c in s)


SENSE_BENIGN_ASC = {0x00, 0x20, 0x21, 0x24, 0x25, 0x26, 0x28, 0x29, 0x2a, 0x2f, 0x3f, 0x5e}
SENSE_ERROR_WORDS = (r"(?i)error|fail|unrecovered|time-?out|not ready|defect|degraded|overrun"
                     r"|underrun|parity|crc|ecc|threshold exceeded|miscompare|abort|no seek"
                     r"|no index|not reachable|inoperable|lost|loss|spare|corrupt|fault"
                     r"|malfunction|uncorrect|mismatch|exhausted|not found|cannot"
                     r"|overheat|over ?temperature|unsuccessful|failure")
SCSI_HEAD = "sd %d:%d:%d:%d: [%s] tag#%d "
SCSI_ARGS = ["host", "channel", "id", "lun", "disk_name", "tag"]


def scsi_assembled(tree):
    """The sense and result lines that scsi_logging.c puts together from
    tables (constants.c, sense_codes.h) before it prints them: (format,
    args, level, decision, reason, source)."""
    out = []
    cpath = os.path.join(tree, "drivers/scsi/constants.c")
    spath = os.path.join(tree, "drivers/scsi/sense_codes.h")
    if not os.path.isfile(cpath):
        return out
    csrc = strip_comments(open(cpath, errors="replace").read())
    m = re.search(r"snstext\[\]\s*=\s*\{(.*?)\};", csrc, re.S)
    for key in re.findall(r'"([^"]*)"', m.group(1)) if m else []:
        if key in ("Medium Error", "Hardware Error", "Aborted Command", "Miscompare"):
            d, why = "error", ""
        elif key in ("No Sense", "Unit Attention", "Illegal Request", "Equal", "Completed"):
            d, why = "benign", "reports a condition of the protocol, not of the hardware"
        else:
            d, why = "detail", "the headline is the FAILED Result line"
        out.append((SCSI_HEAD + "Sense Key : " + key + " [current] ", SCSI_ARGS, "info", d, why,
                    "drivers/scsi/constants.c"))
    m = re.search(r"hostbyte_table\[\]\s*=\s*\{(.*?)\};", csrc, re.S)
    for hb in re.findall(r'"([^"]*)"', m.group(1)) if m else []:
        out.append((SCSI_HEAD + "FAILED Result: hostbyte=" + hb + " driverbyte=DRIVER_OK cmd_age=%lus",
                    SCSI_ARGS + ["age"], "info", "error", "", "drivers/scsi/scsi_logging.c"))
    out.append((SCSI_HEAD + "UNKNOWN(0x%02x) Result: hostbyte=DID_OK driverbyte=DRIVER_OK cmd_age=%lus",
                SCSI_ARGS + ["disposition", "age"], "info", "error", "", "drivers/scsi/scsi_logging.c"))
    out.append((SCSI_HEAD + "Sense Key : 0x%x [current] ", SCSI_ARGS + ["sense_key"], "info",
                "error", "a sense key the kernel has no name for", "drivers/scsi/scsi_logging.c"))
    out.append((SCSI_HEAD + "ASC=0x%x ASCQ=0x%x", SCSI_ARGS + ["asc", "ascq"], "info", "error",
                "a sense code the kernel has no text for", "drivers/scsi/scsi_logging.c"))
    out.append((SCSI_HEAD + "ASC=0x%x <<vendor>>ASCQ=0x%x", SCSI_ARGS + ["asc", "ascq"], "info",
                "error", "a vendor's sense code", "drivers/scsi/scsi_logging.c"))
    if os.path.isfile(spath):
        for code, text in re.findall(r'SENSE_CODE\((0x[0-9A-Fa-f]+),\s*"([^"]*)"\)',
                                     open(spath, errors="replace").read()):
            asc = int(code, 16) >> 8
            if asc in SENSE_BENIGN_ASC and re.search(SENSE_ERROR_WORDS, text):
                d, why = "detail", ("a unit attention, an invalid request or no sense whose text "
                                    "names a failure; printed only in a failed command's report, "
                                    "whose headline is the FAILED Result line")
            elif asc in SENSE_BENIGN_ASC:
                d, why = "benign", "a unit attention, an invalid request or no sense"
            elif re.search(SENSE_ERROR_WORDS, text):
                d, why = "error", ""
            else:
                d, why = "detail", "a sense text that names no fault; the FAILED Result line is the headline"
            out.append((SCSI_HEAD + "Add. Sense: " + text.replace("%", "%%"), SCSI_ARGS, "info", d,
                        why, "drivers/scsi/sense_codes.h"))
    return out


# Hang reports of drivers outside the kernel tree, as their lines read.
OUT_OF_TREE = [
    ("device-hang", "NVRM: Xid (PCI:%s): 79, pid=%d, name=%s, GPU has fallen off the bus.",
     ["pci_name", "pid", "comm"], "err", "nvidia.ko (outside the kernel tree)"),
    ("device-hang", "NVRM: GPU at PCI:%s: GPU-%pU", ["pci_name", "uuid"], "err",
     "nvidia.ko (outside the kernel tree)"),
    ("device-hang", "NVRM: GPU %s: GPU has fallen off the bus.", ["pci_name"], "err",
     "nvidia.ko (outside the kernel tree)"),
]


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--out", default="-")
    ap.add_argument("trees", nargs="+", help="VERSION=TREE")
    opt = ap.parse_args()
    rows = {}
    order = []
    for tree_arg in opt.trees:
        version, tree = tree_arg.split("=", 1)
        for family, rel, r, prfmt in collect(tree, version):
            prefix, pargs = render_prefix(r, rel, prfmt)
            fmt = (prefix + r.fmt).rstrip("\n")
            if "%" in prefix and prefix.startswith("%M"):
                prefix = prefix[2:]
            level = r.level if r.level in LEVELS else ("warning" if r.level == "var" else
                                                       LEVEL_ALIAS.get(r.level, "warning"))
            key = (family, rel, fmt)
            if key not in rows:
                rows[key] = {"level": level, "versions": [], "args": pargs + r.args,
                             "file": rel, "family": family}
                order.append(key)
            if version not in rows[key]["versions"]:
                rows[key]["versions"].append(version)
    extra = {}
    for tree_arg in opt.trees:
        version, tree = tree_arg.split("=", 1)
        for fmt, args, level, decision, reason, src in scsi_assembled(tree):
            key = ("scsi", src, fmt)
            if key not in rows:
                rows[key] = {"level": level, "versions": [], "args": args, "file": src,
                             "family": "scsi"}
                order.append(key)
                extra[key] = (decision, reason)
            rows[key]["versions"].append(version)
    for family, fmt, args, level, src in OUT_OF_TREE:
        key = (family, src, fmt)
        rows[key] = {"level": level, "versions": ["-"], "args": args, "file": src,
                     "family": family}
        order.append(key)
        extra[key] = ("error" if "fallen off" in fmt else "detail", "")
    out = sys.stdout if opt.out == "-" else open(opt.out, "w")
    out.write(HEADER)
    counts = {}
    for key in order:
        row = rows[key]
        family, rel, fmt = key
        if fmt.startswith("\n") or not fmt.strip():
            continue
        if key in extra:
            d = (family, extra[key][0], "-", extra[key][1])
        else:
            d = rules.decide(family, rel, row["level"], fmt)
        if d is None:
            continue  # outside the family (a GPU or network driver's other lines)
        family, decision, cls, reason = d
        if decision != "error":
            cls = "-"
        variants = 2 if decision == "error" else 1
        counts[(family, decision)] = counts.get((family, decision), 0) + 1
        msgs = []
        for v in range(variants):
            msg = fill(fmt, row["args"], family, v).rstrip("\n")
            if msg not in msgs:
                msgs.append(msg)
        for msg in msgs:
            mcls = rules.headline_class(family, msg, cls) if decision == "error" else "-"
            out.write("\t".join([family, decision, mcls, row["level"], ",".join(row["versions"]),
                                 rel, escape(fmt), reason, escape(msg)]) + "\n")
    if out is not sys.stdout:
        out.close()
    for (family, decision), n in sorted(counts.items()):
        print("%-15s %-7s %5d" % (family, decision, n), file=sys.stderr)


HEADER = """\
# The kernel's message formats in the hardware-error paths, made by
# scripts/kernel_formats.py from the kernel sources: one generated message a
# row, nine tab-separated fields:
#   family decision class level versions source format reason message
# decision: error (must be reported), detail (a line of a report whose
# headline is another line: may be reported or not), benign (reports no
# hardware error: must not be reported).  An error whose reason starts
# "left unflagged: " is one the keys cannot tell from benign lines: the
# test does not require it.  \\xHH stands for byte HH.
"""

if __name__ == "__main__":
    main()
