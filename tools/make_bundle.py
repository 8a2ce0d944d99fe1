#!/usr/bin/env python3
"""Generates a Zarn Windows offline bundle and its runtime manifests for the local runtime host.

Writes, under --out:
  runtime/releases/<version>/zarn-windows-x64-<version>.zip   the bundle (a ZIP with one top folder)
  runtime/releases/<version>/zarn-runtime-<version>-source.tar.gz   a small source archive (digest only)
  runtime/releases/<version>/manifest.json                     the release manifest
  runtime/latest.json                                          the same release as the latest one

The bundle carries every file and folder the install stage requires, a venv whose pyvenv.cfg names
the build machine (the install rewrites it), skills with SKILL.md, the configuration templates, a
skill synchronizer and a desktop program. The .exe files are small POSIX shell scripts so that tests
on Linux can run them after marking them executable (extraction applies no permissions).

Standard library only. Prints the paths it wrote, one per line, on standard output.
"""

import argparse
import datetime
import hashlib
import io
import json
import os
import re
import struct
import sys
import tarfile
import zlib

ROOT = "zarn-windows-x64"
SOURCE_ROOT = "zarn-runtime"
DEFAULT_VERSION = "1.0.6"
FILLER_DIR = "zarn-agent/venv/Lib/site-packages/zarn_filler"
FILLER_PER_FOLDER = 500
DEFAULT_FILLER_FILE = 8 << 20      # filler file size when only --total-size is given
SMALL_FILLER_FILE = 256            # filler file size when only --files is given
CHUNK = 1 << 20
MASK16 = 0xFFFF
MASK32 = 0xFFFFFFFF
DOS_TIME = (2025 - 1980) << 25 | 1 << 21 | 1 << 16   # 2025-01-01 00:00:00 (date << 16 | time)
PATH_SAFE = re.compile(r"[^A-Za-z0-9._-]")
HOST_NAME = re.compile(r"^[A-Za-z0-9]([A-Za-z0-9-]*[A-Za-z0-9])?(\.[A-Za-z0-9]([A-Za-z0-9-]*[A-Za-z0-9])?)*$")
RELEASE_ID = re.compile(r"^[A-Za-z0-9][A-Za-z0-9._-]{0,127}$")
VERSION = re.compile(r"^[A-Za-z0-9][A-Za-z0-9._+-]{0,127}$")

MODE_FILE = 0o100644
MODE_EXEC = 0o100755
MODE_DIR = 0o040755


class ZipWriter:
    """A sequential ZIP writer with full control over Zip64 records.

    Python's zipfile only writes Zip64 central records when sizes demand them; the bundle tests
    need archives whose every record is Zip64 even when small, so the format is written here.
    Entries are either in-memory bytes (stored or deflated) or random filler streamed in chunks
    (stored; the CRC is patched into the local header once the data is written).
    """

    def __init__(self, f, force_zip64):
        self.f = f
        self.force_zip64 = force_zip64
        self.entries = []
        self.offset = 0

    def _write(self, data):
        self.f.write(data)
        self.offset += len(data)

    def _needs_zip64(self, size, offset):
        # The limit is taken below 4 GiB so that a deflated entry may grow a little past its size.
        return self.force_zip64 or size >= 0xF0000000 or offset >= 0xF0000000

    def _local_header(self, name, method, crc, csize, usize, zip64):
        raw = name.encode("ascii")
        if zip64:
            extra = struct.pack("<HHQQ", 0x0001, 16, usize, csize)
            sizes = (MASK32, MASK32)
        else:
            extra = b""
            sizes = (csize, usize)
        needed = 45 if zip64 else 20
        header = struct.pack("<IHHHHHIIIHH", 0x04034B50, needed, 0, method,
                             DOS_TIME & MASK16, DOS_TIME >> 16, crc, sizes[0], sizes[1],
                             len(raw), len(extra))
        return header + raw + extra

    def add_dir(self, name, mode=MODE_DIR):
        if not name.endswith("/"):
            name += "/"
        self._add_bytes(name, b"", mode, deflate=False, external_low=0x10)

    def add_bytes(self, name, data, mode=MODE_FILE, deflate=False):
        self._add_bytes(name, data, mode, deflate, external_low=0)

    def _add_bytes(self, name, data, mode, deflate, external_low):
        crc = zlib.crc32(data)
        if deflate and data:
            co = zlib.compressobj(6, zlib.DEFLATED, -15)
            payload = co.compress(data) + co.flush()
            method = 8
        else:
            payload, method = data, 0
        offset = self.offset
        zip64 = self._needs_zip64(max(len(data), len(payload)), offset)
        self._write(self._local_header(name, method, crc, len(payload), len(data), zip64))
        self._write(payload)
        self.entries.append(dict(name=name, method=method, crc=crc, csize=len(payload),
                                 usize=len(data), offset=offset, zip64=zip64,
                                 external=(mode << 16) | external_low, data_offset=None))

    def add_random(self, name, size):
        """Streams `size` bytes of incompressible data as a stored entry."""
        offset = self.offset
        zip64 = self._needs_zip64(size, offset)
        self._write(self._local_header(name, 0, 0, size, size, zip64))
        data_offset = self.offset
        crc = 0
        left = size
        while left:
            block = os.urandom(min(CHUNK, left))
            crc = zlib.crc32(block, crc)
            self._write(block)
            left -= len(block)
        self.f.seek(offset + 14)
        self.f.write(struct.pack("<I", crc))
        self.f.seek(self.offset)
        self.entries.append(dict(name=name, method=0, crc=crc, csize=size, usize=size,
                                 offset=offset, zip64=zip64, external=MODE_FILE << 16,
                                 data_offset=data_offset))

    def close(self):
        cd_offset = self.offset
        for e in self.entries:
            raw = e["name"].encode("ascii")
            if e["zip64"]:
                extra = struct.pack("<HHQQQ", 0x0001, 24, e["usize"], e["csize"], e["offset"])
                csize = usize = offset = MASK32
                needed = 45
            else:
                extra = b""
                csize, usize, offset = e["csize"], e["usize"], e["offset"]
                needed = 20
            self._write(struct.pack("<IHHHHHHIIIHHHHHII", 0x02014B50, (3 << 8) | 45, needed, 0,
                                    e["method"], DOS_TIME & MASK16, DOS_TIME >> 16, e["crc"],
                                    csize, usize, len(raw), len(extra), 0, 0, 0,
                                    e["external"], offset))
            self._write(raw + extra)
        cd_size = self.offset - cd_offset
        count = len(self.entries)
        zip64 = self.force_zip64 or count >= MASK16 or cd_offset >= MASK32 or cd_size >= MASK32
        if zip64:
            eocd64_offset = self.offset
            self._write(struct.pack("<IQHHIIQQQQ", 0x06064B50, 44, (3 << 8) | 45, 45, 0, 0,
                                    count, count, cd_size, cd_offset))
            self._write(struct.pack("<IIQI", 0x07064B50, 0, eocd64_offset, 1))
            self._write(struct.pack("<IHHHHIIH", 0x06054B50, 0, 0, MASK16, MASK16,
                                    MASK32, MASK32, 0))
        else:
            self._write(struct.pack("<IHHHHIIH", 0x06054B50, 0, 0, count, count,
                                    cd_size, cd_offset, 0))

    @staticmethod
    def overhead(name, zip64):
        """Bytes a stored entry adds besides its data (local header + central record)."""
        n = len(name)
        return (30 + n + (20 if zip64 else 0)) + (46 + n + (28 if zip64 else 0))


def sh(body):
    return ("#!/bin/sh\n" + body).encode()


def layout(version, release_id, sync_exit):
    """The bundle's files below the root folder: {relative path: (bytes, mode, deflate)}."""
    build = "C:\\zarn-build"
    pyvenv = "\r\n".join([
        f"home = {build}\\python",
        "include-system-site-packages = false",
        "version = 3.11.9",
        f"executable = {build}\\python\\python.exe",
        f"command = {build}\\python\\python.exe -m venv {build}\\zarn-agent\\venv",
        "",
    ])
    skills_sync = SKILLS_SYNC.replace("@DEFAULT_EXIT@", str(sync_exit))
    bundle_manifest = json.dumps({
        "schema_version": 1,
        "root": ROOT,
        "release_id": release_id,
        "version": version,
        "components": ["zarn-agent", "python", "node", "browser", "bin", "licenses",
                       "LICENSE", "THIRD_PARTY_NOTICES.md", "bundle-manifest.json"],
    }, indent=2)
    files = {
        "python/python.exe": (sh("# Stand-in for the bundled CPython: forwards to the system Python.\n"
                                 'exec python3 "$@"\n'), MODE_EXEC),
        "python/LICENSE.txt": (b"Python Software Foundation License (stand-in text)\n", MODE_FILE),
        "zarn-agent/pyproject.toml": (f'[project]\nname = "zarn-agent"\nversion = "{version}"\n'
                                      'requires-python = ">=3.11"\n\n[project.scripts]\n'
                                      'zarn = "zarn_cli.main:main"\n'.encode(), MODE_FILE),
        "zarn-agent/zarn_cli/__init__.py": (f'__version__ = "{version}"\n'.encode(), MODE_FILE),
        "zarn-agent/zarn_cli/main.py": (b"import sys\n\n\ndef main():\n"
                                        b"    print('zarn ' + __import__('zarn_cli').__version__)\n"
                                        b"    return 0\n\n\nif __name__ == '__main__':\n"
                                        b"    sys.exit(main())\n", MODE_FILE),
        "zarn-agent/LICENSE": (b"Zarn Agent License (stand-in text)\n", MODE_FILE),
        "zarn-agent/THIRD_PARTY_NOTICES.md": (b"# Third-party notices\n\nStand-in text.\n", MODE_FILE),
        "zarn-agent/.env.example": (b"# Zarn Agent environment settings\r\n# OPENAI_API_KEY=\r\n", MODE_FILE),
        "zarn-agent/cli-config.yaml.example": (b"# Zarn Agent configuration\r\nmodel:\r\n"
                                               b"  provider: auto\r\nagent:\r\n  max_turns: 60\r\n",
                                               MODE_FILE),
        "zarn-agent/venv/pyvenv.cfg": (pyvenv.encode(), MODE_FILE),
        "zarn-agent/venv/Scripts/python.exe": (sh("# Stand-in for the venv's Python: forwards to the system Python.\n"
                                                  'exec python3 "$@"\n'), MODE_EXEC),
        "zarn-agent/venv/Scripts/zarn.exe": (sh(f'echo "zarn {version}"\n'), MODE_EXEC),
        "zarn-agent/venv/Lib/site-packages/distutils-precedence.pth": (
            b"import os; var = 'SETUPTOOLS_USE_DISTUTILS'; enabled = os.environ.get(var, 'local') == 'local'; "
            b"enabled and __import__('_distutils_hack').add_shim(); \n", MODE_FILE),
        "zarn-agent/venv/Lib/site-packages/zarn_extras.pth": (b"zarn_extras\n", MODE_FILE),
        "zarn-agent/venv/Lib/site-packages/zarn_extras/__init__.py": (b"", MODE_FILE),
        f"zarn-agent/venv/Lib/site-packages/zarn_agent-{PATH_SAFE.sub('_', version)}.dist-info/METADATA": (
            f"Metadata-Version: 2.1\nName: zarn-agent\nVersion: {version}\n".encode(), MODE_FILE),
        "zarn-agent/apps/desktop/release/win-unpacked/Zarn.exe": (DESKTOP.encode(), MODE_EXEC),
        "zarn-agent/apps/desktop/release/win-unpacked/resources/app.txt": (b"Zarn desktop resources (stand-in)\n", MODE_FILE),
        "zarn-agent/tools/skills_sync.py": (skills_sync.encode(), MODE_FILE),
        "zarn-agent/skills/office-documents/SKILL.md": (b"---\nname: office-documents\n"
                                                        b"description: Read and write office documents.\n---\n\n"
                                                        b"# Office documents\n", MODE_FILE),
        "zarn-agent/skills/web-research/SKILL.md": (b"---\nname: web-research\n"
                                                    b"description: Search and summarise the web.\n---\n\n"
                                                    b"# Web research\n", MODE_FILE),
        "zarn-agent/skills/web-research/scripts/fetch.py": (b"print('fetch')\n", MODE_FILE),
        "browser/chrome.exe": (sh('echo "Chromium stand-in"\n'), MODE_EXEC),
        "node/node.exe": (sh('echo "v20.18.0"\n'), MODE_EXEC),
        "node/agent-browser.cmd": (b'@echo off\r\n"%~dp0node.exe" "%~dp0agent-browser\\cli.js" %*\r\n', MODE_FILE),
        "bin/rg.exe": (sh('echo "ripgrep 14.1.0 (stand-in)"\n'), MODE_EXEC),
        "licenses/python.txt": (b"Python license (stand-in)\n", MODE_FILE),
        "licenses/node.txt": (b"Node.js license (stand-in)\n", MODE_FILE),
        "LICENSE": (b"Zarn Agent License (stand-in text)\n", MODE_FILE),
        "THIRD_PARTY_NOTICES.md": (b"# Third-party notices\n\nStand-in text.\n", MODE_FILE),
        "bundle-manifest.json": (bundle_manifest.encode(), MODE_FILE),
    }
    return files


DESKTOP = """#!/bin/sh
# Stand-in for the Zarn desktop application: records that it was started, then exits.
# The record goes to $ZARN_TEST_DESKTOP_MARKER, else to desktop-started.txt beside this program.
marker="${ZARN_TEST_DESKTOP_MARKER:-$(dirname "$0")/desktop-started.txt}"
{
  echo "started_at=$(date -u +%Y-%m-%dT%H:%M:%SZ)"
  echo "pid=$$"
  echo "cwd=$(pwd)"
  echo "args=$*"
} >> "$marker"
exit 0
"""

SKILLS_SYNC = '''"""Seeds the runtime's bundled skills into the Zarn home folder (stand-in of the runtime's tool).

Copies each skill folder of the runtime's skills folder (one holding SKILL.md) into
<home>/skills once, and lists the seeded names in <home>/skills/.bundled_manifest (one per line).
A skill the user deleted after it was seeded is not brought back; an existing folder is never
overwritten. The home folder is ZARN_HOME, else LOCALAPPDATA/zarn, else ~/.zarn.

Fault injection for tests: ZARN_TEST_SKILLS_SYNC_EXIT=<n> makes it exit with status n at once
(the bundle's built-in default is @DEFAULT_EXIT@; 0 means work normally).
"""
import os
import shutil
import sys


def main():
    forced = int(os.environ.get("ZARN_TEST_SKILLS_SYNC_EXIT", "@DEFAULT_EXIT@") or "0")
    if forced:
        print(f"skills_sync: failing on request with status {forced}", file=sys.stderr)
        return forced
    home = os.environ.get("ZARN_HOME")
    if not home:
        local = os.environ.get("LOCALAPPDATA")
        home = os.path.join(local, "zarn") if local else os.path.join(os.path.expanduser("~"), ".zarn")
    source = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "skills")
    if not os.path.isdir(source):
        print(f"skills_sync: bundled skills folder is missing: {source}", file=sys.stderr)
        return 2
    target = os.path.join(home, "skills")
    os.makedirs(target, exist_ok=True)
    manifest_path = os.path.join(target, ".bundled_manifest")
    seeded = []
    if os.path.isfile(manifest_path):
        with open(manifest_path, encoding="utf-8") as f:
            seeded = [line.strip() for line in f if line.strip()]
    names = sorted((n for n in os.listdir(source)
                    if not n.startswith(".") and os.path.isfile(os.path.join(source, n, "SKILL.md"))),
                   key=str.lower)
    for name in names:
        if name in seeded:
            continue
        dest = os.path.join(target, name)
        if not os.path.exists(dest):
            shutil.copytree(os.path.join(source, name), dest)
            print(f"Seeded skill {name}")
        seeded.append(name)
    tmp = manifest_path + ".tmp"
    with open(tmp, "w", encoding="utf-8", newline="") as f:
        f.write("".join(n + "\\r\\n" for n in seeded))
    os.replace(tmp, manifest_path)
    return 0


if __name__ == "__main__":
    sys.exit(main())
'''


def parse_size(text):
    m = re.fullmatch(r"\s*(\d+)\s*([KMG]i?B?|B)?\s*", text, re.IGNORECASE)
    if not m:
        raise argparse.ArgumentTypeError(f"not a size: {text!r} (use bytes, or a suffix K, M, G)")
    unit = (m.group(2) or "").upper()[:1]
    return int(m.group(1)) << {"": 0, "B": 0, "K": 10, "M": 20, "G": 30}[unit]


def directories_of(paths):
    dirs = set()
    for p in paths:
        parts = p.split("/")[:-1]
        for i in range(1, len(parts) + 1):
            dirs.add("/".join(parts[:i]))
    return dirs


def plan_filler(args, base_files, writer_zip64, base_bytes, with_dirs, existing_dirs):
    """Returns [(relative path, size)] of the filler files that bring the bundle to its targets."""
    base_count = len(base_files)
    if args.files is not None and args.files < base_count:
        sys.exit(f"make_bundle: --files {args.files} is below the {base_count} files the layout requires")
    if args.total_size is None:
        count = 0 if args.files is None else args.files - base_count
        return [(filler_name(i), SMALL_FILLER_FILE) for i in range(count)]
    room = args.total_size - base_bytes
    if room < 0:
        sys.exit(f"make_bundle: --total-size {args.total_size} is below the {base_bytes} bytes of the layout alone")
    if args.files is not None:
        count = args.files - base_count
    else:
        count = max(1, -(-room // DEFAULT_FILLER_FILE)) if room > 0 else 0
    names = [filler_name(i) for i in range(count)]
    folders = set()
    if count and with_dirs:
        folders = directories_of(FILLER_DIR + "/" + n for n in names) - set(existing_dirs)
    overhead = sum(ZipWriter.overhead(f"{ROOT}/{FILLER_DIR}/{n}", writer_zip64) for n in names)
    overhead += sum(ZipWriter.overhead(f"{ROOT}/{d}/", writer_zip64) for d in folders)
    data = room - overhead
    if count and data < 0:
        sys.exit(f"make_bundle: --total-size {args.total_size} is too small for {args.files} files; "
                 f"at least {args.total_size - data} bytes are needed")
    if not count:
        return []
    each, extra = divmod(data, count)
    return [(n, each + (1 if i < extra else 0)) for i, n in enumerate(names)]


def filler_name(i):
    return f"{i // FILLER_PER_FOLDER:03d}/blob-{i:05d}.bin"


def sha256_file(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        while True:
            block = f.read(8 << 20)
            if not block:
                return h.hexdigest()
            h.update(block)


def write_json(path, value):
    tmp = path + ".tmp"
    with open(tmp, "w", encoding="utf-8", newline="\n") as f:
        json.dump(value, f, indent=2)
        f.write("\n")
    os.replace(tmp, path)


def source_archive(version):
    """A small, reproducible tar.gz of the runtime source (the manifest records only its digest)."""
    buf = io.BytesIO()
    with tarfile.open(fileobj=buf, mode="w:gz", format=tarfile.PAX_FORMAT) as tar:
        data = f"Zarn runtime {version} source (stand-in)\n".encode()
        info = tarfile.TarInfo(f"{SOURCE_ROOT}/README.md")
        info.size, info.mtime = len(data), 1735689600
        tar.addfile(info, io.BytesIO(data))
    return buf.getvalue()


def write_bundle(path, args, files):
    """Writes the archive: folder entries, the layout files, then the filler; returns its entries."""
    deflate_layout = args.compress in ("auto", "deflated")
    with open(path, "wb") as f:
        zw = ZipWriter(f, args.zip64)
        base = sorted(files)
        dirs = sorted(directories_of(base))
        if not args.no_dir_entries:
            zw.add_dir(ROOT)
            for d in dirs:
                zw.add_dir(f"{ROOT}/{d}")
        # licenses must exist as a folder even when its files were omitted.
        if "licenses" not in dirs and not args.no_dir_entries:
            zw.add_dir(f"{ROOT}/licenses")
        for rel in base:
            data, mode = files[rel]
            zw.add_bytes(f"{ROOT}/{rel}", data, mode, deflate=deflate_layout)
        # What the end records will add: 22 bytes, or 98 with the Zip64 end record and locator.
        pending_cd = sum(46 + len(e["name"]) + (28 if e["zip64"] else 0) for e in zw.entries)
        base_bytes = zw.offset + pending_cd + (98 if args.zip64 else 22)
        filler = plan_filler(args, base, args.zip64, base_bytes, not args.no_dir_entries, dirs)
        if filler and not args.no_dir_entries:
            for d in sorted(directories_of(FILLER_DIR + "/" + n for n, _ in filler)):
                if d not in dirs:
                    zw.add_dir(f"{ROOT}/{d}")
        for name, size in filler:
            entry = f"{ROOT}/{FILLER_DIR}/{name}"
            if args.compress == "deflated":
                zw.add_bytes(entry, os.urandom(size), deflate=True)
            else:
                zw.add_random(entry, size)
        zw.close()
    return zw.entries


def main(argv=None):
    p = argparse.ArgumentParser(description="Generate a Zarn Windows offline bundle with its runtime manifests.")
    p.add_argument("--out", required=True, help="runtime host root; writes <out>/runtime/...")
    p.add_argument("--version", default=DEFAULT_VERSION, help="runtime version (default %(default)s)")
    p.add_argument("--release-id", help="release_id of the manifest (default zarn-runtime-<version>)")
    p.add_argument("--host", default="localhost", help="runtime host name in the manifest URLs (default %(default)s)")
    p.add_argument("--relative-urls", action="store_true",
                   help="write the bundle and source URLs relative to each manifest's own URL")
    p.add_argument("--no-latest", action="store_true", help="leave runtime/latest.json as it is")
    p.add_argument("--total-size", type=parse_size, help="pad with random filler to about this archive size (e.g. 1G)")
    p.add_argument("--files", type=int, help="total number of file entries (filler fills up the rest)")
    p.add_argument("--zip64", action="store_true", help="write Zip64 records for every entry and the end record")
    p.add_argument("--compress", choices=["auto", "stored", "deflated"], default="auto",
                   help="auto: deflate the layout files, store the (incompressible) filler; "
                        "stored: store all; deflated: deflate all (slow for big filler)")
    p.add_argument("--no-dir-entries", action="store_true", help="write file entries only (no folder entries)")
    p.add_argument("--skills-sync-exit", type=int, default=0,
                   help="built-in exit status of the skill synchronizer (0: works normally)")
    p.add_argument("--omit", action="append", default=[], metavar="REL",
                   help="leave out a layout file (path below the root, forward slashes); repeatable")
    p.add_argument("--extra-file", action="append", default=[], metavar="REL[=TEXT]",
                   help="add a file below the root (e.g. README.txt, or a .pth in site-packages); repeatable")
    p.add_argument("--corrupt", action="store_true",
                   help="flip one data byte of the archive after its digest was taken")
    args = p.parse_args(argv)

    if not VERSION.match(args.version):
        sys.exit(f"make_bundle: --version {args.version!r} does not match {VERSION.pattern}")
    release_id = args.release_id or f"zarn-runtime-{PATH_SAFE.sub('-', args.version)}"
    if not RELEASE_ID.match(release_id):
        sys.exit(f"make_bundle: --release-id {release_id!r} does not match {RELEASE_ID.pattern}")
    if not HOST_NAME.match(args.host):
        sys.exit(f"make_bundle: --host {args.host!r} is not a host name")
    if args.files is not None and args.files < 1:
        sys.exit("make_bundle: --files must be at least 1")

    files = layout(args.version, release_id, args.skills_sync_exit)
    for rel in args.omit:
        if rel not in files:
            sys.exit(f"make_bundle: --omit {rel!r} is not a layout file; layout files: {', '.join(sorted(files))}")
        del files[rel]
    for spec in args.extra_file:
        rel, _, text = spec.partition("=")
        files[rel] = ((text or f"extra file {rel}\n").encode(), MODE_FILE)

    # Release folder names share the URL path rules: a version's "+" becomes "-" there.
    folder = PATH_SAFE.sub("-", args.version)
    release_dir = os.path.join(os.path.abspath(args.out), "runtime", "releases", folder)
    os.makedirs(release_dir, exist_ok=True)
    bundle_name = f"{ROOT}-{folder}.zip"
    bundle_path = os.path.join(release_dir, bundle_name)
    source_name = f"zarn-runtime-{folder}-source.tar.gz"
    source_path = os.path.join(release_dir, source_name)

    tmp_path = bundle_path + ".tmp"
    try:
        entries = write_bundle(tmp_path, args, files)
    except BaseException:
        # A refused option or an interruption leaves no half-written archive behind.
        if os.path.exists(tmp_path):
            os.remove(tmp_path)
        raise
    unpacked = sum(e["usize"] for e in entries if not e["name"].endswith("/"))
    size = os.path.getsize(tmp_path)
    digest = sha256_file(tmp_path)
    if args.corrupt:
        target = max(entries, key=lambda e: e["csize"])
        data_offset = target["data_offset"]
        if data_offset is None:
            # A layout file: its data follows the local header.
            name_len = len(target["name"])
            data_offset = target["offset"] + 30 + name_len + (20 if target["zip64"] else 0)
        pos = data_offset + target["csize"] // 2
        with open(tmp_path, "r+b") as f:
            f.seek(pos)
            byte = f.read(1)
            f.seek(pos)
            f.write(bytes([byte[0] ^ 0xFF]))
    os.replace(tmp_path, bundle_path)

    source = source_archive(args.version)
    with open(source_path, "wb") as f:
        f.write(source)

    base_url = f"https://{args.host}/runtime/"

    def manifest(url_prefix):
        return {
            "schema_version": 1,
            "release_id": release_id,
            "version": args.version,
            "published_at": datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%SZ"),
            "source": {
                "root": SOURCE_ROOT,
                "url": url_prefix + source_name,
                "sha256": hashlib.sha256(source).hexdigest(),
            },
            "downloads": {
                "windows_offline_bundle": {
                    "root": ROOT,
                    "url": url_prefix + bundle_name,
                    "sha256": digest,
                    "size": size,
                    "unpacked_size": unpacked,
                },
            },
        }

    release_manifest = os.path.join(release_dir, "manifest.json")
    absolute = f"{base_url}releases/{folder}/"
    write_json(release_manifest, manifest("" if args.relative_urls else absolute))
    written = [bundle_path, source_path, release_manifest]
    if not args.no_latest:
        latest = os.path.join(os.path.abspath(args.out), "runtime", "latest.json")
        write_json(latest, manifest(f"releases/{folder}/" if args.relative_urls else absolute))
        written.append(latest)
    for path in written:
        print(path)
    print(f"make_bundle: {bundle_name}: {size} bytes, {len(entries)} entries, "
          f"{sum(1 for e in entries if not e['name'].endswith('/'))} files, unpacked {unpacked} bytes, "
          f"sha256 {digest}{' (then corrupted)' if args.corrupt else ''}", file=sys.stderr)
    return 0


if __name__ == "__main__":
    sys.exit(main())
