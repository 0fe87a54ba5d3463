"""Checks that Corvantis.exe runs on every Windows from 7 on and says what it is.

  python3 release_check_exe.py [EXE]      (default: $CORVANTIS_PROGRAM)

- Import table (read with i686-w64-mingw32-objdump -p): only DLLs that every Windows 7
  ships, no import by ordinal, and none of the functions that came with Windows 8 or
  later (or with an update that not every Windows 7 has).
- A console program (subsystem Windows CUI) for the x86 machine.
- Version resource: the project's version (CMakeLists.txt) and a fourth number 0 in the
  fixed part and in the strings, product and company Corvantis, a file description, a
  translation.
- Manifest resource (ID 1): asInvoker without uiAccess, and supportedOS entries for
  exactly Windows 7, 8, 8.1 and 10/11.

The resources are read straight from the file's resource section, so what is checked is
what Windows' loader sees.
"""
import os
import re
import struct
import subprocess
import sys
import unittest
import xml.etree.ElementTree as ElementTree

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.environ.get("CORVANTIS_SOURCE", os.path.abspath(os.path.join(HERE, "..", "..")))
OBJDUMP = os.environ.get("CORVANTIS_OBJDUMP", "i686-w64-mingw32-objdump")

# What the program imports today, from system DLLs that every Windows 7 has. Another
# DLL is a deliberate change: add it here after checking that Windows 7 ships it.
ALLOWED_DLLS = {"kernel32.dll", "msvcrt.dll", "ws2_32.dll", "iphlpapi.dll", "winhttp.dll",
                "shell32.dll"}

# Functions of those DLLs that Windows 7 lacks (Windows 8 and later), or has only with an
# optional update (the DLL-directory functions of KB2533623).
NEWER_THAN_WINDOWS_7 = {
    "kernel32.dll": """
        GetSystemTimePreciseAsFileTime CreateFile2 CopyFile2 GetCurrentThreadStackLimits
        GetOverlappedResultEx WaitOnAddress WakeByAddressSingle WakeByAddressAll
        InitializeSynchronizationBarrier EnterSynchronizationBarrier
        DeleteSynchronizationBarrier PrefetchVirtualMemory DiscardVirtualMemory
        OfferVirtualMemory ReclaimVirtualMemory SetThreadInformation GetThreadInformation
        GetProcessInformation SetProcessInformation GetFirmwareType
        GetProcessMitigationPolicy SetProcessMitigationPolicy GetCurrentPackageId
        GetCurrentPackageFullName GetPackageFullName GetPackageFamilyName
        LoadPackagedLibrary CreateFileMappingFromApp MapViewOfFileFromApp
        VirtualProtectFromApp SetThreadDescription GetThreadDescription VirtualAlloc2
        VirtualAlloc2FromApp MapViewOfFile3 MapViewOfFile3FromApp MapViewOfFileNuma2
        QueryUnbiasedInterruptTimePrecise QueryInterruptTime QueryInterruptTimePrecise
        GetSystemCpuSetInformation GetProcessDefaultCpuSets SetProcessDefaultCpuSets
        GetThreadSelectedCpuSets SetThreadSelectedCpuSets GetTempPath2A GetTempPath2W
        GetOsSafeBootMode GetOsManufacturingMode IsWow64Process2 GetMachineTypeAttributes
        CreatePseudoConsole ResizePseudoConsole ClosePseudoConsole
        SetDefaultDllDirectories AddDllDirectory RemoveDllDirectory
        GetMemoryErrorHandlingCapabilities RegisterBadMemoryNotification
        SetProcessDynamicEHContinuationTargets SetProcessDynamicEnforcedCetCompatibleRanges
        GetUserDefaultGeoName SetUserGeoName GetIntegratedDisplaySize
    """,
    "ws2_32.dll": """
        GetAddrInfoExCancel GetAddrInfoExOverlappedResult ProcessSocketNotifications
    """,
    "winhttp.dll": """
        WinHttpCreateProxyResolver WinHttpGetProxyForUrlEx WinHttpGetProxyForUrlEx2
        WinHttpGetProxyResult WinHttpGetProxyResultEx WinHttpFreeProxyResult
        WinHttpFreeProxyResultEx WinHttpResetAutoProxy WinHttpWebSocketCompleteUpgrade
        WinHttpWebSocketSend WinHttpWebSocketReceive WinHttpWebSocketClose
        WinHttpWebSocketShutdown WinHttpWebSocketQueryCloseStatus WinHttpReadDataEx
        WinHttpQueryHeadersEx WinHttpQueryConnectionGroup
        WinHttpFreeQueryConnectionGroupResult WinHttpSetProxySettingsPerUser
        WinHttpGetProxySettingsEx WinHttpGetProxySettingsResultEx
        WinHttpRegisterProxyChangeNotification WinHttpUnregisterProxyChangeNotification
        WinHttpAddRequestHeadersEx
    """,
    "iphlpapi.dll": """
        GetIpNetworkConnectionBandwidthEstimates
    """,
    "msvcrt.dll": """
        __acrt_iob_func __stdio_common_vfprintf __stdio_common_vsprintf
        __stdio_common_vswprintf __stdio_common_vfwprintf
    """,
}
NEWER_THAN_WINDOWS_7 = {dll: set(names.split()) for dll, names in NEWER_THAN_WINDOWS_7.items()}

SUPPORTED_OS = {
    "{35138b9a-5d96-4fbd-8e2d-a2440225f93a}": "Windows 7",
    "{4a2f28e3-53b9-4441-ba9c-d69d4a4a6e38}": "Windows 8",
    "{1f676c76-80e1-4239-95bb-83d0f6d0da78}": "Windows 8.1",
    "{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}": "Windows 10 and 11",
}

RT_VERSION = 16
RT_MANIFEST = 24


def resource_version():
    """The version text the resource must carry: the project's version and a fourth
    number 0, e.g. "1.0.0.0"."""
    with open(os.path.join(SOURCE, "CMakeLists.txt"), encoding="utf-8") as f:
        found = re.search(r'^project\(Corvantis VERSION (\d+\.\d+\.\d+) ', f.read(), re.M)
    return found.group(1) + ".0" if found else None


def objdump(exe):
    return subprocess.run([OBJDUMP, "-p", exe], check=True, stdout=subprocess.PIPE,
                          universal_newlines=True).stdout


def imports(dump):
    """{dll in lower case: [function names]}; an import by ordinal shows as "#<n>"."""
    table = {}
    current = None
    for line in dump.splitlines():
        found = re.match(r"^\tDLL Name: (\S+)$", line)
        if found:
            current = table.setdefault(found.group(1).lower(), [])
            continue
        if current is None:
            continue
        if not line.strip():
            current = None
            continue
        entry = re.match(r"^\t[0-9a-fA-F]+\t\s*(\d+)\s+(\S+)$", line)
        if entry:
            current.append(entry.group(2))
        elif re.match(r"^\t[0-9a-fA-F]+\t", line):
            current.append("#" + line.split()[-1])
    return table


class PeFile:
    """The few parts of a PE32 file that the checks need."""

    def __init__(self, data):
        self.data = data
        if data[:2] != b"MZ":
            raise ValueError("not an MZ file")
        pe = struct.unpack_from("<I", data, 0x3C)[0]
        if data[pe:pe + 4] != b"PE\0\0":
            raise ValueError("no PE signature")
        self.machine, sections, _, _, _, optional_size, _ = struct.unpack_from("<HHIIIHH", data, pe + 4)
        optional = pe + 24
        self.magic = struct.unpack_from("<H", data, optional)[0]
        directories = optional + (96 if self.magic == 0x10B else 112)
        self.subsystem = struct.unpack_from("<H", data, optional + 68)[0]
        self.resource_rva, self.resource_size = struct.unpack_from("<II", data, directories + 2 * 8)
        self.entry_rva = struct.unpack_from("<I", data, optional + 16)[0]
        # The certificate table (an Authenticode signature): a file offset, not an RVA.
        self.certificate_offset, self.certificate_size = struct.unpack_from("<II", data, directories + 4 * 8)
        self.sections = []
        table = optional + optional_size
        for i in range(sections):
            name, vsize, va, rawsize, rawptr = struct.unpack_from("<8sIIII", data, table + 40 * i)
            self.sections.append((va, max(vsize, rawsize), rawptr))

    def offset(self, rva):
        for va, size, raw in self.sections:
            if va <= rva < va + size:
                return rva - va + raw
        raise ValueError("RVA %#x is in no section" % rva)

    def resources(self):
        """{(type, name, language): bytes} for resources with numeric IDs."""
        found = {}
        if not self.resource_rva:
            return found
        base = self.offset(self.resource_rva)

        def walk(offset, path):
            named, numbered = struct.unpack_from("<HH", self.data, base + offset + 12)
            for i in range(named + numbered):
                ident, target = struct.unpack_from("<II", self.data, base + offset + 16 + 8 * i)
                key = path + (ident if not ident & 0x80000000 else "name",)
                if target & 0x80000000:
                    walk(target & 0x7FFFFFFF, key)
                else:
                    rva, size = struct.unpack_from("<II", self.data, base + target)
                    start = self.offset(rva)
                    found[key] = self.data[start:start + size]

        walk(0, ())
        return found


def version_blocks(data, offset=0, end=None):
    """Parses VS_VERSIONINFO-style blocks: [(key, value bytes, value is text, children)]."""
    end = len(data) if end is None else end
    blocks = []
    while offset + 6 <= end:
        length, value_length, kind = struct.unpack_from("<HHH", data, offset)
        if length == 0:
            break
        block_end = min(offset + length, end)
        key_end = offset + 6
        while key_end + 1 < block_end and data[key_end:key_end + 2] != b"\0\0":
            key_end += 2
        key = data[offset + 6:key_end].decode("utf-16-le")
        value_at = (key_end + 2 + 3) & ~3
        value_bytes = value_length * 2 if kind == 1 else value_length
        value = data[value_at:min(value_at + value_bytes, block_end)]
        children_at = (value_at + value_bytes + 3) & ~3
        children = version_blocks(data, children_at, block_end) if children_at < block_end else []
        blocks.append((key, value, kind == 1, children))
        offset = (offset + length + 3) & ~3
    return blocks


def read_version(data):
    """(fixed file version, fixed product version, file type, {table: {name: text}},
    [(language, codepage)])."""
    root = version_blocks(data)[0]
    key, fixed, _, children = root
    if key != "VS_VERSION_INFO":
        raise ValueError("version resource key %r" % key)
    signature, _, file_ms, file_ls, product_ms, product_ls = struct.unpack_from("<6I", fixed)
    if signature != 0xFEEF04BD:
        raise ValueError("no VS_FIXEDFILEINFO")
    file_os, file_type = struct.unpack_from("<II", fixed, 32)

    def numbers(ms, ls):
        return (ms >> 16, ms & 0xFFFF, ls >> 16, ls & 0xFFFF)

    tables = {}
    translations = []
    for name, _, _, blocks in children:
        if name == "StringFileInfo":
            for table, _, _, strings in blocks:
                tables[table.lower()] = {
                    s: v.decode("utf-16-le").split("\0")[0] for s, v, _, _ in strings}
        elif name == "VarFileInfo":
            for var, value, _, _ in blocks:
                if var == "Translation":
                    for i in range(0, len(value) - 3, 4):
                        translations.append(struct.unpack_from("<HH", value, i))
    return (numbers(file_ms, file_ls), numbers(product_ms, product_ls), (file_os, file_type),
            tables, translations)


def check(exe, testcase):
    """Every check above, as assertions of `testcase`."""
    with open(exe, "rb") as f:
        pe = PeFile(f.read())
    testcase.assertEqual(pe.machine, 0x14C, "an x86 program")
    testcase.assertEqual(pe.magic, 0x10B, "PE32")
    testcase.assertEqual(pe.subsystem, 3, "a console program (Windows CUI)")

    table = imports(objdump(exe))
    testcase.assertTrue(table.get("kernel32.dll"), "imports read from objdump")
    problems = []
    for dll, names in sorted(table.items()):
        if dll not in ALLOWED_DLLS:
            problems.append("%s: not in the Windows 7 set (%s)" % (dll, " ".join(names)))
        problems += ["%s: import by ordinal %s" % (dll, n) for n in names if n.startswith("#")]
        problems += ["%s: %s is newer than Windows 7" % (dll, n)
                     for n in sorted(set(names) & NEWER_THAN_WINDOWS_7.get(dll, set()))]
    testcase.assertEqual(problems, [], "imports")

    resources = pe.resources()
    versions = [v for k, v in resources.items() if k[0] == RT_VERSION]
    testcase.assertEqual(len(versions), 1, "one version resource")
    file_version, product_version, (file_os, file_type), tables, translations = \
        read_version(versions[0])
    text = resource_version()
    testcase.assertIsNotNone(text, "the project's version in CMakeLists.txt")
    numbers = tuple(int(n) for n in text.split("."))
    testcase.assertEqual(file_version, numbers)
    testcase.assertEqual(product_version, numbers)
    testcase.assertEqual(file_type, 1, "VFT_APP")
    testcase.assertEqual(file_os, 0x40004, "VOS_NT_WINDOWS32")
    testcase.assertEqual(len(tables), 1, tables)
    language, strings = next(iter(tables.items()))
    testcase.assertEqual(strings.get("ProductName"), "Corvantis")
    testcase.assertEqual(strings.get("CompanyName"), "Corvantis")
    testcase.assertEqual(strings.get("OriginalFilename"), "Corvantis.exe")
    testcase.assertEqual(strings.get("FileVersion"), text)
    testcase.assertEqual(strings.get("ProductVersion"), text)
    testcase.assertTrue(strings.get("FileDescription"), "a file description")
    testcase.assertIn((int(language[:4], 16), int(language[4:], 16)), translations,
                      "the string table's language and code page are declared")

    manifests = {k: v for k, v in resources.items() if k[0] == RT_MANIFEST}
    testcase.assertEqual([k[1] for k in manifests], [1], "one manifest, ID 1")
    manifest = ElementTree.fromstring(next(iter(manifests.values())))
    v1 = "{urn:schemas-microsoft-com:asm.v1}"
    v3 = "{urn:schemas-microsoft-com:asm.v3}"
    compatibility = "{urn:schemas-microsoft-com:compatibility.v1}"
    testcase.assertEqual(manifest.tag, v1 + "assembly")
    levels = manifest.findall("./%strustInfo/%ssecurity/%srequestedPrivileges/%srequestedExecutionLevel"
                              % (v3, v3, v3, v3))
    testcase.assertEqual(len(levels), 1, "one requestedExecutionLevel")
    testcase.assertEqual(levels[0].get("level"), "asInvoker")
    testcase.assertIn(levels[0].get("uiAccess", "false"), ("false", None))
    ids = [e.get("Id").lower() for e in manifest.findall(
        "./%scompatibility/%sapplication/%ssupportedOS" % (compatibility, compatibility, compatibility))]
    testcase.assertEqual(sorted(ids), sorted(SUPPORTED_OS), "supportedOS entries")


class WindowsProgram(unittest.TestCase):
    def test_runs_on_windows_7_and_later_and_describes_itself(self):
        exe = os.environ.get("CORVANTIS_PROGRAM", "")
        if not exe.lower().endswith(".exe"):
            self.skipTest("CORVANTIS_PROGRAM does not name the Windows program")
        check(exe, self)


if __name__ == "__main__":
    if len(sys.argv) > 1 and not sys.argv[1].startswith("-"):
        os.environ["CORVANTIS_PROGRAM"] = sys.argv.pop(1)
    unittest.main(verbosity=2)
