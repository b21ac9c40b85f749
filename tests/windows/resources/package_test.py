#!/usr/bin/env python3
"""The ZIP packages of a Windows build: what each one holds, and that the product's programs
import nothing but Windows system DLLs.

    package_test.py CPACK CPACK_CONFIG WORK_DIRECTORY
"""

import fnmatch
import os
import shutil
import struct
import subprocess
import sys
import unittest
import zipfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "xp"))
import xp_check  # noqa: E402
import xp_check_test  # noqa: E402

PE32_PLUS = 0x20B
ORDINAL_FLAG_64 = 1 << 63

# DLLs every supported Windows has in its system directory. A MinGW runtime DLL would have to be
# shipped beside the programs; the build links that runtime statically instead.
SYSTEM_DLLS = {"kernel32.dll", "msvcrt.dll", "shell32.dll", "dbghelp.dll", "advapi32.dll",
               "user32.dll", "ntdll.dll", "ole32.dll", "version.dll"}
MINGW_RUNTIME_DLLS = ["libstdc++-*.dll", "libgcc_s_*.dll", "libwinpthread-*.dll"]

PRODUCT_FILES = {"launcher.exe", "faultkeep.exe", "engine-contract.txt"}
SAMPLE_FILES = {"dravencore.dll"}


class PeImage(xp_check.PeImage):
    """xp_check's reader, taught the 64-bit layout: wider fields before the directories, 8-byte
    name table entries."""

    def __init__(self, data):
        super().__init__(data)
        if self.magic == PE32_PLUS:
            optional = self.directories - 96
            self.directories = optional + 112
            self.directory_count = self.u32(optional + 108)

    def names(self, dll, table_rva):
        if self.magic != PE32_PLUS:
            return super().names(dll, table_rva)
        names = []
        at = self.offset(table_rva)
        while (thunk := struct.unpack_from("<Q", self.data, at)[0]) != 0:
            if thunk & ORDINAL_FLAG_64:
                names.append(f"{dll}!#{thunk & 0xFFFF}")
            else:
                names.append(f"{dll}!{self.text(thunk + 2)}")
            at += 8
        return names


def imported_dlls(data):
    return {name.partition("!")[0] for name in PeImage(data).imports()}


def foreign_dlls(dlls):
    """The DLLs of `dlls` that are not Windows system DLLs, MinGW runtime DLLs first named."""
    runtime = {dll for dll in dlls if any(fnmatch.fnmatch(dll, pattern) for pattern in MINGW_RUNTIME_DLLS)}
    return sorted(runtime) + sorted(dlls - SYSTEM_DLLS - runtime)


def members(archive):
    """The files an archive holds, below its one top-level directory."""
    tops = {name.split("/", 1)[0] for name in archive.namelist()}
    if len(tops) != 1:
        raise AssertionError(f"{len(tops)} top-level entries: {sorted(tops)}")
    return {name.split("/", 1)[1]: name for name in archive.namelist() if not name.endswith("/")}


class Packages(unittest.TestCase):
    cpack = config = work = None

    @classmethod
    def setUpClass(cls):
        shutil.rmtree(cls.work, ignore_errors=True)
        os.makedirs(cls.work)
        subprocess.run([cls.cpack, "--config", cls.config, "-B", cls.work], check=True,
                       stdout=subprocess.DEVNULL)
        cls.zips = {}
        for name in os.listdir(cls.work):
            if name.endswith(".zip"):
                component = name[:-len(".zip")].rsplit("-", 1)[1]
                cls.zips[component] = zipfile.ZipFile(os.path.join(cls.work, name))

    @classmethod
    def tearDownClass(cls):
        for archive in cls.zips.values():
            archive.close()

    def test_one_package_for_the_product_and_one_for_the_sample_engine(self):
        self.assertEqual(set(self.zips), {"product", "sample"})

    def test_each_package_holds_exactly_its_files(self):
        for component, expected in (("product", PRODUCT_FILES), ("sample", SAMPLE_FILES)):
            with self.subTest(component=component):
                self.assertEqual(set(members(self.zips[component])), expected)

    def test_product_programs_import_only_windows_system_dlls(self):
        archive = self.zips["product"]
        for name, path in members(archive).items():
            if name.endswith(".exe"):
                with self.subTest(program=name):
                    dlls = imported_dlls(archive.read(path))
                    self.assertIn("kernel32.dll", dlls)
                    self.assertEqual(foreign_dlls(dlls), [])


class ImportCheck(unittest.TestCase):
    """The check itself, against images built by the XP check's tests."""

    def test_mingw_runtime_and_unknown_dlls_are_foreign(self):
        table = [
            ({"KERNEL32.dll": ["ExitProcess"], "msvcrt.dll": ["malloc"]}, []),
            ({"kernel32.dll": ["ExitProcess"], "libstdc++-6.dll": ["_ZdlPv"]}, ["libstdc++-6.dll"]),
            ({"libgcc_s_dw2-1.dll": ["__udivdi3"], "libwinpthread-1.dll": ["pthread_once"]},
             ["libgcc_s_dw2-1.dll", "libwinpthread-1.dll"]),
            ({"kernel32.dll": ["ExitProcess"], "engine.dll": ["veklaunch_main"]}, ["engine.dll"]),
        ]
        for imports, foreign in table:
            with self.subTest(imports=sorted(imports)):
                self.assertEqual(foreign_dlls(imported_dlls(xp_check_test.build(imports=imports))), foreign)


if __name__ == "__main__":
    Packages.cpack, Packages.config, Packages.work = sys.argv[1:4]
    unittest.main(argv=sys.argv[:1], verbosity=2)
