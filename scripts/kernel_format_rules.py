"""Which kernel message formats report a hardware error: the decisions of
scripts/kernel_formats.py.

decide(family, source, level, format) gives (family, decision, class,
reason) or None for a format that the table leaves out (the other lines of
GPU and network drivers, whose hang reports alone are in it).  The rules are
tried in order: a family's report headlines, then the lines that set a
driver up or report a software condition (benign), then a family's detail
lines; a format no rule takes is a detail when printed at err or above (a
line of a report, or a condition of the driver's own that no hardware test
acts on), benign below.
"""
import re

I = re.I

# (family or None for all, pattern, decision, class, reason).  Class UE/CE
# only for errors; "-" where the kernel draws no such line.
HEADLINES = [
    # EDAC: the core's CE/UE reports and the drivers' own error lines.
    ("edac", r"\bUE\b|[Uu]ncorrect|\bDBE\b|[Dd]ouble[- ]bit|[Mm]ulti[- ]?bit|[Ff]atal", "UE", ""),
    ("edac", r"\bCE\b|[Cc]orrectable|[Cc]orrected|\bSBE\b|[Ss]ingle[- ]bit", "CE", ""),
    ("edac", r"Machine Check Event|HANDLING MCE MEMORY ERROR|[Uu]nknown syndrome", "-",
     "an MCE decoded by the memory controller's driver"),
    ("edac", r"(?i)parity error|system error|\bECC error|memory error|cache error|bus error"
     r"|tag error|data error|DRAM error|error .*@ 0x|poison", "-", ""),
    # x86 machine checks.
    ("mce", r"(?i)machine check|MCE broadcast|[Uu]ncorrected|Kernel accessed poison"
     r"|Memory error not recovered|thermal failure|CMCI storm|\[Hardware Error\]: (CPU|Machine|Fake)"
     r"|deferred error", "-", ""),
    ("nmi", r"NMI(:| received)|Dazed and confused|hard LOCKUP|Hard LOCKUP", "-", ""),
    # PCIe.
    ("pcie-aer", r"PCIe Bus Error: severity=|error (message )?received|device recovery failed"
     r"|subordinate device reset failed|AER: .*[Ee]rror", "-", ""),
    ("pcie-dpc", r"containment event|[Ee]rror detected|EDR: .*(fail|[Ee]rror)|DPC .*fail", "-", ""),
    ("pcie-aer", r"Power fault|Link Down|[Cc]an not enable the link|Card not present"
     r"|link (training|down)|failed to check link status|Link Training Error"
     r"|Attention button|Presence dect? changed|Surprise", "-", ""),
    # Firmware-reported errors.
    ("apei-ghes", r"(?i)fatal hardware error|unrecoverable error|hardware error from apei"
     r"|error records from previous boot|hardware error detected|event severity"
     r"|error_status:|generic hardware error status", "-", ""),
    ("memory-failure", r"Memory failure|MCE %#lx|MCE 0x%lx|hardware memory corruption"
     r"|Soft-offlining|[Ss]oft offline|hardware poisoned|poison", "-", ""),
    # Disks and their transports.
    ("scsi", r"Sense Key|Add\. Sense|ASC=|Result: hostbyte|Unhandled (sense|error) code"
     r"|timing out command|rejecting I/O to offline|not ready after error recovery"
     r"|[Mm]edium (access timeout|error)|offlin|[Ff]ailure [Pp]rediction|SMART"
     r"|[Hh]ardware [Ee]rror|[Dd]evice reset|task abort|[Aa]bort(ing)? (command|request)"
     r"|[Rr]eset (adapter|controller)|adapter reset|[Ff]ault|FAULT|[Dd]ead\b|DEAD"
     r"|[Tt]imed? ?out|[Ff]irmware (crash|fault|hang)|[Hh]ung|[Cc]ontroller (is )?(offline|lockup)"
     r"|[Pp]arity|ECC|[Pp]ower (loss|fail)|[Bb]ad block|[Uu]nrecover|[Ff]ailed$", "-", ""),
    ("ata", r"exception Emask|failed command:|error: \{|SError: \{|qc timeout|: disabled$"
     r"|[Dd]isable device|NCQ disabled due to|reset failed|limiting (SATA link )?speed"
     r"|revalidation failed|COMRESET failed|failed to IDENTIFY|hard resetting link"
     r"|controller (is )?unavailable|[Ii]nterface fatal|[Hh]ost bus error|[Ff]atal"
     r"|[Tt]imeout|timed out|IDENTIFY failed|status: \{|link is slow", "-", ""),
    ("nvme", r"timeout|[Tt]imed out|controller is down|[Dd]evice not ready|probe failure"
     r"|state error detected|reset.*due to|\(sct 0x|[Ff]ailed to (set|get) .*features"
     r"|[Cc]ontroller (fatal|failure|reset)|CSTS|[Dd]isabl(e|ing) .*controller"
     r"|[Rr]emoving|[Ff]ailed to recover|transport error|I/O error|[Aa]borting|[Rr]eset",
     "-", ""),
    ("md", r"[Dd]isk failure on|[Uu]nrecoverable|read error|[Rr]ead error|cannot continue"
     r"|not enough operational|failing device|[Ff]ail(ed|ing) (drive|device)"
     r"|disabled device|rescheduling sector|superblock write error|flush|write error"
     r"|[Ww]rite error|redirecting sector|I/O error|[Ii]ncomplete|[Ee]rror[s]? (on|for)"
     r"|md_error|[Ff]ailing path|is now failed", "-", ""),
    ("block", r"error, dev|Buffer I/O error|Read-error on swap|Write-error on swap"
     r"|I/O error|blk_update_request|write error|read error", "-", ""),
    ("iommu", r"(?i)fault|timed out|time-out|timeout|hung|invalid device|event logged"
     r"|unhandled|illegal|abort|page request|unrecoverable", "-", ""),
    ("thermal", r"(?i)critical|hot temperature|shutting down|shutdown|over[- ]?temp"
     r"|overheat|throttl|emergency|hardware protection|temperature (is )?(too )?high|Alarm\\d* occurred|OC ALARM"
     r"|thermal trip|trip point", "-", ""),
    ("arm64-ras", r"SError|[Ss]ynchronous external abort|parity or ECC|RAS|Bad mode"
     r"|[Ee]xternal abort", "-", ""),
    ("mce", r"[Mm]achine check|Machine Check|MCE: |[Uu]ncorrectable|[Uu]nrecoverable", "-",
     ""),
    ("device-hang", r"Hardware Unit Hang|Tx Unit Hang|NETDEV WATCHDOG|transmit queue .*timed out"
     r"|fallen off|GPU HANG|GPU hang|ring .* timeout|[Tt]x timeout|TX timeout|[Tt]ransmit timed? ?out"
     r"|[Hh]ang detected|[Hh]ung|heartbeat", "-", ""),
]

# A headline pattern of the first list that a family's format matches only
# by a word of its setup or state (not the report of a fault).
BENIGN = [
    (None, r"(?i)\b(fail(ed|s|ure)? (to )?(alloc|allocat|register|request|map|ioremap|creat|init"
     r"|find|probe|enabl|setup|set up|get (irq|resource|table|memory)|add|install|remap"
     r"|claim|load|parse|locate|start|attach|bind|reserve|query|read .*(table|property|dt|of)))"
     r"|\b(unable to|cannot|can't|could not|couldn't|can not) (alloc|allocat|register|request|map"
     r"|ioremap|creat|init|find|probe|enabl|setup|set up|get|add|install|remap|claim|load|parse"
     r"|locate|start|attach|reserve|handle|support|use)"
     r"|\bno memory\b|out of memory|kmalloc|kzalloc|kcalloc|dma_alloc|devm_|debugfs|sysfs"
     r"|\bprobe\b(?! failure)|not supported|unsupported|deprecated|\[Firmware (Bug|Warn|Info)\]"
     r"|module param|\binvalid (parameter|argument|value|option|config|property)"
     r"|\bbuffer overflow\b|\bmissing\b|not implemented|\binject|EINJ|ERST|debugfs|\bDT\b"
     r"|device tree|\bof_|platform_get|\bIRQ\b|\birq\b|interrupt \d|MSI"
     r"|version|firmware (version|image|file|load)|sense_buffer|\bBUG\b|WARN|cdev|sysctl"
     r"|mailbox|NVMe.?oF|tcp|rdma|fabrics|authentication|PSK|keep.?alive|discovery|hostnqn"
     r"|will throttle|[Ii]nvalid (trip|priority)|could not read|inactive"
     r"|\bzone\b|\bANA\b|multipath|namespace|cntlid|subsystem|quirk|passthru|ioctl", ""),
    (None, r"(?i)\b(enabl(ed|ing)|disabl(ed|ing)) (by|via|in) |\bis (not )?(enabled|disabled)\b"
     r"|\bwill (not )?be\b|\bpolicy\b|\bgovernor\b|\bmode\b.*(set|changed)|\bregistered\b"
     r"|\bregistering\b|\binitiali[sz]ed\b|\bfound\b|\bsupports?\b|Unknown event version"
     r"|Out of memory|can't handle KSM|Unable to find user space", ""),
]

SETUP_REASON = "driver setup, configuration or a software condition"

# Formats whose words would mislead the rules above, by what the format
# reports: (family, source pattern or None, format pattern, decision, reason).
# Tried first.
OVERRIDES = [
    ("mce", None, r"(?i)machine check poll|machine check banks|machine check (architecture|reporting)"
     r" (supported|enabled)|CMCI storm subsided", "benign",
     "machine-check setup, polling and the end of a storm"),
    ("mce", None, r"Fake kernel panic", "benign", "a panic faked for testing (mce fake_panic)"),
    ("mce", None, r"Memory error not recovered|Machine Check Exception, Unknown event version",
     "error", ""),
    ("mce", r"powerpc/kernel/mce\.c", r"MCE: CPU%d: (Initiator|NIP|PID|%s$)", "detail",
     "a line of the POWER machine-check report after its \"machine check (\" headline"),
    ("mce", r"powerpc/kernel/traps", r"Unrecoverable (exception|.* Unavailable Exception)", "detail",
     "a kernel fault on a facility or an exception, no report of the hardware"),
    ("nmi", None, r"Dazed and confused", "detail",
     "the second line of the unknown-reason NMI report"),
    ("pcie-aer", None, r"device \[%04x:%04x\] error status/mask|Error of this Agent is reported first"
     r"|can't recover \(no error_detected callback\)", "detail",
     "a line of the AER report whose headline is the error-received or severity line"),
    ("pcie-aer", None, r"subordinate device reset failed", "error", ""),
    ("pcie-aer", None, r"Internal errors unmasked", "benign", "error reporting set up"),
    ("pcie-aer", r"pciehp", r"Link Down|Card not present|Attention button|Link Down/Up ignored"
     r"|Slot #%d|Presence dect? changed|Card present|Link Up", "benign",
     "a hot-plug slot's event: a card removed or inserted, a button pressed"),
    ("pcie-dpc", None, r"^[^%]*DPC: %s detected$", "detail",
     "the reason line after the containment-event headline"),
    ("pcie-dpc", None, r"Locate Port _DSM failed", "benign",
     "the firmware lacks the EDR method: a condition of the firmware"),
    ("apei-ghes", None, r"error_status:|event severity:", "detail",
     "a field of a firmware error record whose headline is the \"Hardware error from\" line"),
    ("memory-failure", r"mm/memory-failure", r"(?i)out of memory while machine check|can't handle"
     r"|buffer overflow when queuing memory failure", "error",
     "a poisoned page the kernel could not handle or a memory failure it lost"),
    ("memory-failure", r"mm/memory-failure", r"just unpoisoned", "benign",
     "a page unpoisoned by hand (the hwpoison test interface)"),
    ("memory-failure", r"mm/memory-failure", r"Unable to find user space address", "detail",
     "a line of the recovery report"),
    ("md", None, r"flush io error|could not read superblock|exceeded read_error threshold"
     r"|recovery aborted due to read error|failing drive|read error on replacement device"
     r"|starting dirty degraded array - data corruption possible", "error", ""),
    ("md", None, r"redirecting sector", "detail",
     "a read retried on the other copy; the rescheduling-sector line is the headline"),
    ("ata", None, r"IDENTIFY failed on device w/ SEMB sig", "benign",
     "an enclosure bridge (SEMB) answers IDENTIFY so: its normal probe"),
    ("ata", None, r"link is slow to respond", "benign",
     "logged while a healthy disk spins up"),
    ("ata", None, r"port failed to respond|SRST failed|failed to recover PMP after|failed to reset PMP",
     "error", "a port or port multiplier that the resets do not bring back"),
    ("ata", None, r"hard resetting link", "detail",
     "a step of error handling whose headline is the exception line"),
    ("nvme", r"nvme/host/(fc|tcp|rdma|fabrics|auth)", r".", "detail",
     "a fabrics transport's connection state: no fault of a local device"),
    ("nvme", None, r"Removing ctrl: NQN|Shutdown timeout set to|restart after slot reset"
     r"|ANATT timeout", "benign", "a controller removed, configured or restarted by the host"),
    ("nvme", r"ioctl", r"resetting controller", "benign", "a reset asked for by user space"),
    ("nvme", None, r"capabilities changed, reset may be required|Firmware is activated after next",
     "benign", "a controller's new configuration or firmware waiting for a reset"),
    ("nvme", None, r"controller reset completed after", "detail",
     "the end of a recovery whose headline is the error that started it"),
    ("nvme", None, r"resetting controller due to|RTKit has crashed", "error", ""),
    ("nvme", None, r"\(sct %#x / sc %#x\)|Fw activation timeout|Reset failure status"
     r"|timeout while not in live state|timeout: (completion polled|resetting controller)",
     "error", ""),
    ("block", r"t10-pi", r"tag error", "error", "protection information does not match"),
    ("block", r"page_io", r"Write error %d on dio swapfile", "error", ""),
    ("iommu", r"ioasid|iommu/iommu\.c", r"(?i)default", "benign",
     "the default domain's configuration"),
    ("iommu", None, r"Invalidation Time-out Error \(ITE\) cleared", "detail",
     "the recovery after the time-out error line"),
    ("iommu", None, r"Invalid device ID in context interrupt handler|Unhandled interrupt bit", "detail",
     "a driver's internal condition"),
    ("iommu", r"arm-smmu-v3", r"event 0x%02x received:", "error",
     "the headline of an SMMUv3 event (translation, permission, bad stream ...), printed at info"),
    ("edac", None, r"inconsistent SBE count", "detail", "a driver's counter out of step"),
    ("iommu", None, r"MSI write aborted|write aborted -- events may have been lost|Page request without PASID",
     "error", ""),
    ("thermal", None, r"(?i)set to|configur|loaded .*trip|redefined|prop\b|temperature grade"
     r"|failed to get trip|failed to determine if trip|incorrect number|or not set|not enabling|more trip points"
     r"|invalid prop|trip .*(is over limit)", "benign",
     "a thermal driver's configuration of its trip points"),
    ("device-hang", None, r"soft recovered", "detail",
     "a GPU job that hung and was recovered without a reset: a hang of the job more often "
     "than of the hardware"),
    ("device-hang", None, r"no hardware hang detected|crash dump is required"
     r"|may trigger hung task|may cause TX timeouts|Fake Tx hang|net_stats|ring %d (dis|en|%s)able timeout"
     r"|Changing ring parameters timeout|cache line assumption|ASPM disabled on Tx timeout", "benign",
     "a hang not caused by the hardware, recovered in software, or a driver's setup note"),
    ("device-hang", None, r"ring %s timeout|Got hung context|Detected Tx timeout", "error", ""),
    ("scsi", None, r"Device offlined - |device offline - report as SUCCESS"
     r"|port enable: FAILED with timeout", "detail",
     "an array deleted by its administrator, an offline device's command completed, a port "
     "enabled at probe"),
    ("scsi", r"drivers/scsi/sd\.c", r"^sd %d:%d:%d:%d: \[%s\] %s: Result:|device offline or changed",
     "detail", "a line of the report whose headline is the FAILED Result line"),
]


def decide(family, source, level, fmt):
    text = fmt
    for fam, src, pat, decision, reason in OVERRIDES:
        if fam == family and (src is None or re.search(src, source)) and re.search(pat, text):
            cls = headline_class(family, text, "-") if decision == "error" else "-"
            return (family, decision, cls, reason)
    for fam, pat, cls, reason in HEADLINES:
        if fam != family or not re.search(pat, text):
            continue
        for bfam, bpat, _ in BENIGN:
            if (bfam is None or bfam == family) and re.search(bpat, text):
                return (family, "benign", "-", SETUP_REASON)
        if family == "scsi" and not re.search(
                r"Sense Key|Add\. Sense|ASC=|hostbyte|Unhandled|timing out|offline|error recovery"
                r"|Medium|Hardware Error|FAILED|[Ff]ailure [Pp]rediction", text):
            return (family, "detail", "-", "an HBA driver's own line of a report the SCSI "
                    "midlayer prints")
        return (family, "error", headline_class(family, text, cls), reason)
    if family == "device-hang":
        return None
    if level in ("info", "notice"):
        return (family, "benign", "-", "a status line below warning")
    for bfam, bpat, _ in BENIGN:
        if (bfam is None or bfam == family) and re.search(bpat, text):
            return (family, "benign", "-", SETUP_REASON)
    if family == "apei-ghes" and re.search(r"\[Hardware Error\]|^%s", text):
        return (family, "detail", "-", "a field of a firmware error record")
    if level == "warning":
        return (family, "benign", "-", "a warning of no hardware fault")
    return (family, "detail", "-", "not a report headline: a report's detail or a driver's "
            "internal condition")


# Headlines whose severity is a scale of their own, neither CE nor UE: the
# POWER machine check's (Harmless, Warning, Severe, Fatal) with the error's
# type beside it.
NO_CLASS = [("mce", r"MCE: CPU\d+: machine check \(")]


def headline_class(family, text, cls):
    if cls != "-":
        return cls
    if any(f == family and re.search(p, text) for f, p in NO_CLASS):
        return "-"
    if family in ("edac", "pcie-aer", "apei-ghes", "mce", "pcie-dpc"):
        if re.search(r"(?i)uncorrect|fatal|\bUE\b", text):
            return "UE"
        if re.search(r"(?i)\bcorrect(ed|able)\b|\bCE\b", text):
            return "CE"
    return "-"
