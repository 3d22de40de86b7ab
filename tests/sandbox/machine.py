"""What one simulated appliance looks like: board, disks and how they hang off the buses, what
is on the disks, and how the external tools answer. Pure data; sysfs.py, images.py and
sandbox.py turn it into files.

To add an attachment kind, add a dataclass with a `device_path(disk)` method (the sysfs
directory of the whole disk below /sys) and, when the kernel puts extra attribute files
beside it, an `extra_files(disk)` method; nothing else changes.
"""
from __future__ import annotations

import json
from dataclasses import dataclass, field
from pathlib import Path
from typing import Union

GB = 1000**3
MB = 1000**2
SECTOR = 512

# --- how a disk is attached ------------------------------------------------------------------


@dataclass(frozen=True)
class Sata:
    """A disk on an AHCI port: .../ata<port>/host<host>/target<host>:0:0/<host>:0:0:0."""

    port: int
    host: int | None = None  # the kernel numbers SCSI hosts from 0, so ata3 is host2 by default

    def device_path(self, disk: Disk) -> str:
        h = self.port - 1 if self.host is None else self.host
        return (f"devices/pci0000:00/0000:00:1f.2/ata{self.port}/host{h}/target{h}:0:0/"
                f"{h}:0:0:0/block/{disk.name}")


@dataclass(frozen=True)
class Sas:
    """A disk directly on a port of a SAS HBA; the bay follows from host and phy."""

    host: int
    phy: int
    port: int | None = None  # the port's index below the host, the phy by default

    def _end_device(self) -> tuple[str, str, int]:
        p = self.phy if self.port is None else self.port
        end = (f"devices/pci0000:00/0000:00:01.0/0000:01:00.0/host{self.host}/"
               f"port-{self.host}:{p}/end_device-{self.host}:{p}")
        return end, f"{self.host}:{p}", p

    def device_path(self, disk: Disk) -> str:
        end, _, p = self._end_device()
        return f"{end}/target{self.host}:0:{p}/{self.host}:0:{p}:0/block/{disk.name}"

    def extra_files(self, disk: Disk) -> dict[str, str]:
        end, name, _ = self._end_device()
        return {f"{end}/sas_device/end_device-{name}/phy_identifier": f"{self.phy}\n"}


@dataclass(frozen=True)
class Expander:
    """A disk behind a SAS expander; the expander's product id gives its bay count."""

    host: int
    phy: int
    expander: tuple[int, int] = (0, 0)
    product_id: str = "KX6060R000"

    def _paths(self) -> tuple[str, str, str]:
        e0, e1 = self.expander
        exp = (f"devices/pci0000:00/0000:00:01.0/0000:01:00.0/host{self.host}/"
               f"port-{self.host}:{e1}/expander-{e0}:{e1}")
        end_name = f"{e0}:{e1}:{self.phy}"
        return exp, f"{exp}/port-{end_name}/end_device-{end_name}", end_name

    def device_path(self, disk: Disk) -> str:
        _, end, _ = self._paths()
        target = 32 * self.expander[1] + self.phy  # unique per host across expanders
        return f"{end}/target{self.host}:0:{target}/{self.host}:0:{target}:0/block/{disk.name}"

    def extra_files(self, disk: Disk) -> dict[str, str]:
        exp, end, end_name = self._paths()
        e = f"{self.expander[0]}:{self.expander[1]}"
        return {
            f"{exp}/sas_expander/expander-{e}/product_id": f"{self.product_id}\n",
            f"{end}/sas_device/end_device-{end_name}/phy_identifier": f"{self.phy}\n",
        }


@dataclass(frozen=True)
class Nvme:
    """An NVMe namespace below its controller; the appliance's kernel names it sdz<letter>."""

    pci: str = "0000:03:00.0"
    controller: int = 0

    def device_path(self, disk: Disk) -> str:
        return (f"devices/pci0000:00/0000:00:1d.0/{self.pci}/nvme/nvme{self.controller}/"
                f"{disk.name}")


@dataclass(frozen=True)
class Usb:
    bus: int = 2
    port: str = "2-1"
    host: int = 6

    def device_path(self, disk: Disk) -> str:
        h = self.host
        return (f"devices/pci0000:00/0000:00:14.0/usb{self.bus}/{self.port}/{self.port}:1.0/"
                f"host{h}/target{h}:0:0/{h}:0:0:0/block/{disk.name}")


@dataclass(frozen=True)
class Iscsi:
    host: int = 7
    session: int = 1

    def device_path(self, disk: Disk) -> str:
        h = self.host
        return (f"devices/platform/host{h}/session{self.session}/target{h}:0:0/"
                f"{h}:0:0:0/block/{disk.name}")


@dataclass(frozen=True)
class Virtio:
    """A virtio-scsi disk of a virtual machine: a SCSI disk below no port that the bay naming
    knows (no ata, SAS port, expander, USB or NVMe element)."""

    slot: str = "0000:00:04.0"
    index: int = 1
    host: int = 8

    def device_path(self, disk: Disk) -> str:
        h = self.host
        return (f"devices/pci0000:00/{self.slot}/virtio{self.index}/host{h}/target{h}:0:0/"
                f"{h}:0:0:0/block/{disk.name}")


@dataclass(frozen=True)
class Pseudo:
    """loop, md, zram and the like: no device link, no model."""

    def device_path(self, disk: Disk) -> str:
        return f"devices/virtual/block/{disk.name}"


Attachment = Union[Sata, Sas, Expander, Nvme, Usb, Iscsi, Virtio, Pseudo]

# --- what is on a disk -----------------------------------------------------------------------


@dataclass(frozen=True)
class Table:
    """A partition table written by parted onto the image before start; parts are parted's
    (start, end) positions ("0%", 300, "100%"); boot_code goes to the first bytes of sector 0."""

    label: str
    parts: tuple[tuple[str | int, str | int], ...]
    boot_code: bytes | None = None


def gpt(*parts: tuple[str | int, str | int], boot_code: bytes | None = None) -> Table:
    return Table("gpt", tuple(parts), boot_code)


def msdos(*parts: tuple[str | int, str | int], boot_code: bytes | None = None) -> Table:
    return Table("msdos", tuple(parts), boot_code)


def installer_layout(core_mb: int, boot_code: bytes | None = None) -> Table:
    """The four partitions the installer itself writes, for a core size in MB."""
    return gpt(("0%", 300), (300, core_mb + 300), (core_mb + 300, core_mb + 2348),
               (core_mb + 2348, "100%"), boot_code=boot_code)


@dataclass(frozen=True)
class Raw:
    """Bytes at offset 0 of an otherwise empty disk (a first sector with or without GRUB)."""

    data: bytes


# The marks an earlier installation leaves, by the partition that carries each: the label of
# partition 1's file system (blkid shows it), md array names on partitions 2 to 4 (mdadm -E).
MARK_PARTITIONS = {"UZANDISK": 1, "UZANCORE-X86-S64": 2, "UZANSWAP-X86-S64": 3,
                   "UZANUSER-X86-S64": 4}
INSTALLED_MARKS = ("UZANDISK", "UZANCORE-X86-S64", "UZANSWAP-X86-S64")  # what an install writes

# A first sector as grub-install leaves it: its boot code carries the text GRUB.
GRUB_BOOT_CODE = (b"\xebc\x90" + bytes(0x17d)
                  + b"GRUB \x00Geom\x00Hard Disk\x00Read\x00 Error\r\n")

Image = Union[Table, Raw, None]

# --- how the tools answer --------------------------------------------------------------------


@dataclass(frozen=True)
class Rule:
    """One answer of a fake tool. Matches when every matcher given holds for the arguments
    (argv without the program): `args` the exact list, `prefix` a leading part, `regex` a
    re.search over the arguments joined by single blanks; a rule without matchers matches
    every call. The first matching rule of a tool answers; no match: exit 0, no output."""

    args: tuple[str, ...] | None = None
    prefix: tuple[str, ...] | None = None
    regex: str | None = None
    stdout: str = ""
    stderr: str = ""
    exit: int = 0
    delay: float = 0.0  # seconds before answering; a large value is a hang
    hold: str | None = None  # waits until the test releases this name (Sandbox.release)
    action: str | None = None  # a named behaviour of faketool.py, such as "dd"
    seconds: float = 0.0  # how long the action's effect lasts (an array's resync)
    signal: str | None = None  # the "signal" action: the call dies of it (KILL, SEGV, TERM)

    def to_json(self) -> dict:
        d = {k: v for k, v in self.__dict__.items() if v not in (None, "", 0, 0.0)}
        for k in ("args", "prefix"):
            if k in d:
                d[k] = list(d[k])
        return d


@dataclass(frozen=True)
class Smart:
    """What smartctl says about one disk: its JSON (a dict) or raw text, its exit status,
    or a hang."""

    output: dict | str | None = None
    exit: int = 0
    hang: bool = False


def healthy_sata_smart() -> dict:
    attrs = [(5, 100, 10, 0), (9, 95, 0, 12034), (187, 100, 0, 0), (197, 100, 0, 0),
             (198, 100, 0, 0)]
    return {"ata_smart_attributes": {"revision": 16, "table": [
        {"id": i, "value": v, "worst": v, "thresh": t, "raw": {"value": r, "string": str(r)}}
        for i, v, t, r in attrs]}}


def healthy_nvme_smart() -> dict:
    return {"nvme_smart_health_information_log": {"critical_warning": 0, "temperature": 35,
                                                  "percentage_used": 3}}


@dataclass(frozen=True)
class Disk:
    name: str  # kernel name: sda, sdza, loop0
    attachment: Attachment
    model: str | None = "WDC WD40EFRX-68N32N0"  # None: no model file
    size: int = 4000 * GB  # bytes; the image is sparse, so size costs nothing
    image: Image = None
    smart: Smart | None = None  # None: a healthy answer of the disk's kind
    marks: tuple[str, ...] = ()  # names of MARK_PARTITIONS that blkid and mdadm -E show
    # Extra or replaced files relative to the disk's sysfs directory ("size": "x\n");
    # None as a value removes the file.
    sysfs: dict[str, str | None] = field(default_factory=dict)

    @property
    def is_nvme(self) -> bool:
        return isinstance(self.attachment, Nvme)


# --- what the kernel stacked on the disks -----------------------------------------------------


@dataclass(frozen=True)
class Stacked:
    """A block device the kernel built on partitions or on other stacked devices, as an earlier
    life of the disks leaves it assembled or open: an md array (md<N>) or a device-mapper device
    (dm-<N>, with its mapping's name and uuid: "LVM-..." for a volume of a group, "CRYPT-..."
    for an encrypted volume). sysfs.py puts it in /sys/block with its holders and slaves links,
    and /dev gets its node."""

    name: str
    on: tuple[str, ...]  # kernel names of what it is built on: "sda2", "md127"
    dm_name: str | None = None
    dm_uuid: str = ""
    sectors: int = 2 * 1024 * 1024


# --- the board --------------------------------------------------------------------------------


@dataclass(frozen=True)
class Block:
    """A row of blocks in /etc/base/block.db."""

    model: str
    key: str
    nvme: int
    value: int


@dataclass(frozen=True)
class Dmi:
    product_name: str
    bios_version: str = "5.19"
    system_version: str = "1.0"
    text: str | None = None  # the whole dmidecode output, when the generated one will not do

    def render(self) -> str:
        if self.text is not None:
            return self.text
        return DMIDECODE_TEMPLATE.format(product=self.product_name, bios=self.bios_version,
                                         version=self.system_version)


DMIDECODE_TEMPLATE = """\
# dmidecode 3.4
Getting SMBIOS data from sysfs.
SMBIOS 3.2.0 present.

Handle 0x0000, DMI type 0, 26 bytes
BIOS Information
\tVendor: American Megatrends International, LLC.
\tVersion: {bios}
\tRelease Date: 09/12/2023
\tCharacteristics:
\t\tPCI is supported
\t\tBIOS is upgradeable
\tBIOS Revision: 5.19

Handle 0x0001, DMI type 1, 27 bytes
System Information
\tManufacturer: ZAN
\tProduct Name: {product}
\tVersion: {version}
\tSerial Number: ZAN0000001
\tUUID: 03000200-0400-0500-0006-000700080009
\tWake-up Type: Power Switch
\tSKU Number: Default string
\tFamily: NAS

Handle 0x0002, DMI type 2, 15 bytes
Base Board Information
\tManufacturer: ZAN
\tProduct Name: {product}
\tVersion: {version}

Handle 0x0030, DMI type 127, 4 bytes
End Of Table

"""


@dataclass(frozen=True)
class Board:
    dmi: Dmi | None = Dmi("ZAN-N4")  # None: no dmidecode on the machine
    blocks: tuple[Block, ...] | None = ()  # None: no /etc/base/block.db at all
    cpu_model: str = "Intel(R) Celeron(R) N5105 @ 2.00GHz"
    cpus: int = 4
    cmdline: str = "BOOT_IMAGE=/bzImage console=ttyS0,115200 root=/dev/ram0 quiet"
    hostname: str = "nas.local"
    uefi: bool = False  # /sys/firmware/efi present
    hosts: dict[str, str] = field(default_factory=dict)  # name -> address in /etc/hosts

    def cpuinfo(self) -> str:
        cpu = ("processor\t: {n}\nvendor_id\t: GenuineIntel\ncpu family\t: 6\nmodel\t\t: 156\n"
               "model name\t: {model}\nstepping\t: 0\ncpu MHz\t\t: 2000.000\n"
               "cache size\t: 4096 KB\nflags\t\t: fpu vme de pse tsc msr pae mce cx8\n\n")
        return "".join(cpu.format(n=n, model=self.cpu_model) for n in range(self.cpus))


# --- the web pages ------------------------------------------------------------------------


def sample_pages() -> dict[str, bytes]:
    """Files of several types, and a directory with and one without index.html."""
    png = bytes.fromhex("89504e470d0a1a0a0000000d4948445200000001000000010806000000"
                        "1f15c4890000000d49444154789c6360000002000100e221bc330000"
                        "000049454e44ae426082")
    return {
        "index.html": b"<!doctype html><title>ZAN installer</title><p>root page</p>\n",
        "js/app.js": b"console.log('zan installer');\n",
        "css/app.css": b"body { margin: 0; }\n",
        "img/logo.png": png,
        "data/notes.txt": b"0123456789abcdefghijklmnopqrstuvwxyz\n",
        "sub/index.html": b"<!doctype html><p>sub page</p>\n",
        "nosub/readme.txt": b"no index here\n",
    }


def pages_from_dir(root: Path) -> dict[str, bytes]:
    return {str(p.relative_to(root)): p.read_bytes() for p in sorted(root.rglob("*"))
            if p.is_file()}


# The installer's reference page of the repository: its files (www/dist) and its language
# files (www/lang/<code>/lang.lang).
WWW = Path(__file__).resolve().parents[2] / "www"


def reference_pages() -> dict[str, bytes]:
    return pages_from_dir(WWW / "dist")


def reference_languages() -> dict[str, bytes]:
    return {p.parent.name: p.read_bytes() for p in sorted((WWW / "lang").glob("*/lang.lang"))}


# --- the machine ------------------------------------------------------------------------------


@dataclass(frozen=True)
class Machine:
    disks: tuple[Disk, ...]
    board: Board = Board()
    pages: dict[str, bytes] = field(default_factory=sample_pages)
    # Language files by code, each installed as /www/lang/<code>/lang.lang; none by default.
    languages: dict[str, bytes] = field(default_factory=dict)
    # Rules per tool name, tried before the rules the machine implies (dd, dmidecode, smartctl).
    tools: dict[str, tuple[Rule, ...]] = field(default_factory=dict)

    block_dir: bool = True  # False: a kernel without /sys/block
    # Journal every bash -c line of the daemon as a "bash" entry (and mark the tool calls it
    # made with "shell"), so Sandbox.commands() shows the daemon's own commands in order.
    journal_shell: bool = False
    resync: float = 0.0  # seconds a new array's sync_action reads "resync" before "idle"
    stacked: tuple[Stacked, ...] = ()  # arrays and mappings found assembled or open at start

    def scenario(self) -> dict[str, list[dict]]:
        """Every tool's rules in the order they are tried."""
        rules: dict[str, list[Rule]] = {t: list(r) for t, r in self.tools.items()}
        rules.setdefault("dd", []).append(Rule(action="dd"))
        if self.board.dmi is not None:
            d = self.board.dmi
            rules.setdefault("dmidecode", []).extend([
                Rule(args=(), stdout=d.render()),
                Rule(args=("-s", "bios-version"), stdout=d.bios_version + "\n"),
                Rule(args=("-s", "system-version"), stdout=d.system_version + "\n"),
                Rule(args=("-s", "system-product-name"), stdout=d.product_name + "\n"),
            ])
        for disk in self.disks:
            rules.setdefault("smartctl", []).append(smart_rule(disk))
            rules.setdefault("parted", []).append(parted_print_rule(disk))
            for tool, rule in mark_rules(disk, self.board):
                rules.setdefault(tool, []).append(rule)
        for tool, rule in appliance_rules(self.resync):
            rules.setdefault(tool, []).append(rule)
        return {t: [r.to_json() for r in rs] for t, rs in rules.items()}


def appliance_rules(resync: float) -> list[tuple[str, Rule]]:
    """What the preparation and installation tools do when no earlier rule answers: the real
    parted writes the disk images; arrays, file systems, labels, mounts, partition nodes and
    GRUB are simulated (faketool.py); tar and sync are the real ones, journaled."""
    return [
        ("parted", Rule(prefix=("-s",), action="real")),
        ("mdadm", Rule(prefix=("-C",), action="mdadm", seconds=resync)),
        ("mdadm", Rule(prefix=("-S",), action="mdadm")),
        ("mdadm", Rule(prefix=("--zero-superblock",), action="mdadm")),
        ("mke2fs", Rule(action="mkfs")),
        ("mkfs.fat", Rule(action="mkfs")),
        *[(t, Rule(action="label")) for t in ("fatlabel", "dosfslabel", "e2label", "tune2fs")],
        ("mount", Rule(action="mount")),
        ("umount", Rule(action="mount")),
        ("mdev", Rule(action="mdev")),
        ("grub-install", Rule(action="grub")),
        ("tar", Rule(action="real")),
        ("sync", Rule(action="real")),
    ]


def smart_rule(disk: Disk) -> Rule:
    s = disk.smart or Smart(healthy_nvme_smart() if disk.is_nvme else healthy_sata_smart())
    out = s.output if isinstance(s.output, str) or s.output is None else json.dumps(s.output)
    return Rule(regex=rf"(^| )/dev/{disk.name}$", stdout=out or "", exit=s.exit,
                delay=3600.0 if s.hang else 0.0)


def parted_print_rule(disk: Disk) -> Rule:
    """parted <disk> print: the header with the table's kind (the partition rows, which the
    daemon does not read, are left out); a disk without a table fails as parted fails."""
    dev = f"/dev/{disk.name}"
    label = disk.image.label if isinstance(disk.image, Table) else "unknown"
    out = (f"Model: {disk.model or 'Unknown'} (scsi)\nDisk {dev}: {disk.size / GB:.1f}GB\n"
           f"Sector size (logical/physical): 512B/512B\nPartition Table: {label}\n"
           "Disk Flags: \n\n")
    if label == "unknown":
        return Rule(args=(dev, "print"), stdout=out,
                    stderr=f"Error: {dev}: unrecognised disk label\n", exit=1)
    return Rule(args=(dev, "print"), stdout=out)


def mark_rules(disk: Disk, board: Board) -> list[tuple[str, Rule]]:
    """blkid of partition 1 and mdadm -E of partitions 2 to 4 as the tools answer them: the
    mark where the disk carries it, otherwise the tools' answers for nothing found."""
    parts = len(disk.image.parts) if isinstance(disk.image, Table) else 0
    marks = {}
    for mark in disk.marks:
        n = MARK_PARTITIONS.get(mark)
        if n is None or n > parts:
            raise ValueError(f"{disk.name}: no partition for the mark {mark}")
        marks[n] = mark
    dev, host = f"/dev/{disk.name}", board.hostname.split(".")[0]
    rules = []
    if 1 in marks:
        fs = (f'LABEL_FATBOOT="{marks[1]}" LABEL="{marks[1]}" UUID="4A1C-2F0B" '
              'BLOCK_SIZE="512" TYPE="vfat"' if board.uefi else
              f'LABEL="{marks[1]}" UUID="0c9e3f52-6b1d-4d8e-9a47-3f2b8c1e5d60" '
              'BLOCK_SIZE="4096" TYPE="ext4"')
        rules.append(("blkid", Rule(args=(f"{dev}1",),
                                    stdout=f'{dev}1: {fs} PARTLABEL="primary"\n')))
    else:
        rules.append(("blkid", Rule(args=(f"{dev}1",), exit=2)))
    for n in (2, 3, 4):
        part = f"{dev}{n}"
        if n in marks:
            rules.append(("mdadm", Rule(args=("-E", part), stdout=MDADM_EXAMINE.format(
                part=part, host=host, name=marks[n]))))
        else:
            found = (f"No md superblock detected on {part}." if n <= parts else
                     f"cannot open {part}: No such file or directory")
            rules.append(("mdadm", Rule(args=("-E", part), stderr=f"mdadm: {found}\n", exit=1)))
    return rules


MDADM_EXAMINE = """\
{part}:
          Magic : a92b4efc
        Version : 1.2
    Feature Map : 0x0
     Array UUID : 6b0f2c1e:4d7a9b35:8e21c6f0:93a5d7b4
           Name : {host}:{name}  (local to host {host})
     Raid Level : raid1
   Raid Devices : 1
    Device Role : Active device 0
    Array State : A ('A' == active, '.' == missing, 'R' == replacing)
"""


# --- ready machines ---------------------------------------------------------------------------


def three_sata() -> Machine:
    """The demo's appliance: three blank SATA disks on ata1 to ata3."""
    return Machine(disks=(
        Disk("sda", Sata(1), model="WDC WD40EFRX-68N32N0"),
        Disk("sdb", Sata(2), model="ST4000VN008-2DR166"),
        Disk("sdc", Sata(3), model="TOSHIBA HDWQ140"),
    ))


LEGACY_CPU = "Intel(R) Atom(TM) CPU C3558R @ 2.40GHz"  # a model the installer forces to BIOS


def bios(n: int = 3, **disks) -> Machine:
    """The appliance of the installation tests: n blank 40 GB SATA disks on a legacy BIOS
    machine, every shell line journaled; keyword arguments replace disks by name."""
    base = [Disk(f"sd{chr(ord('a') + i)}", Sata(i + 1), model=f"ST4000VN00{i}-2DR166",
                 size=40 * GB) for i in range(n)]
    return Machine(disks=tuple(disks.get(d.name, d) for d in base), journal_shell=True)


def uefi(n: int = 3, **disks) -> Machine:
    """As bios(), with /sys/firmware/efi."""
    m = bios(n, **disks)
    return Machine(disks=m.disks, board=Board(uefi=True), journal_shell=True)


def mixed() -> Machine:
    """One disk of every attachment kind, some of them left out by the daemon."""
    return Machine(
        board=Board(dmi=Dmi("ZAN-X6"), blocks=(Block("Expander24", "5", 0, 7),)),
        disks=(
            Disk("sda", Sata(1), model="WDC WD40EFRX-68N32N0", size=40 * GB,
                 image=installer_layout(8192, boot_code=GRUB_BOOT_CODE)),
            Disk("sdb", Sas(host=0, phy=1), model="HUS726T4TALS200", size=40 * GB,
                 image=installer_layout(32768)),
            Disk("sdc", Expander(host=0, phy=5), model="ST8000NM000A", size=40 * GB),
            Disk("sdg", Usb(), model="Ultra Fit", size=32 * GB),
            Disk("sdh", Iscsi(), model="VIRTUAL-DISK", size=10 * GB),
            Disk("sdza", Nvme(pci="0000:03:00.0"), model="Samsung SSD 980 1TB", size=40 * GB),
            Disk("nvme0n1", Pseudo(), model=None, size=GB),
            Disk("loop0", Pseudo(), model=None, size=GB),
            Disk("md9", Pseudo(), model=None, size=GB),
            Disk("zram0", Pseudo(), model=None, size=GB),
        ))
