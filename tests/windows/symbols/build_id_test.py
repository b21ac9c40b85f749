#!/usr/bin/env python3
"""The build ids of the Windows build: every binary carries a CodeView (RSDS) record, and builds
of different code carry different ones.

    build_id_test.py BIN_DIRECTORY OBJDUMP
"""

import os
import re
import subprocess
import sys
import unittest

here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(here, "..", "xp"))
sys.path.insert(0, os.path.join(here, "..", "..", "..", "tools", "python"))
import xp_check_test  # noqa: E402
from pe_image import PeImage, build_id  # noqa: E402

PRODUCT_BINARIES = ["launcher.exe", "faultkeep.exe", "dravencore.dll"]
VARIANTS = ["build_id_variant_1.dll", "build_id_variant_2.dll"]


class BuildIds(unittest.TestCase):
    bin = objdump = None

    def image(self, name):
        with open(os.path.join(self.bin, name), "rb") as file:
            return PeImage(file.read())

    def test_every_binary_carries_a_codeview_record(self):
        for name in PRODUCT_BINARIES + VARIANTS:
            with self.subTest(binary=name):
                found = self.image(name).codeview()
                self.assertIsNotNone(found, "no RSDS record in the debug directory")
                signature, age = found
                self.assertNotEqual(signature, bytes(16))
                self.assertGreaterEqual(age, 1)

    def test_different_code_gets_a_different_id(self):
        first, second = (self.image(name).codeview() for name in VARIANTS)
        self.assertNotEqual(first, second)
        product = [self.image(name).codeview() for name in PRODUCT_BINARIES]
        self.assertEqual(len(set(product)), len(product), product)

    def test_the_id_is_spelled_as_binutils_spells_it(self):
        # gdb looks a debug file up under .build-id/ by the id binutils reads, which is what
        # objdump prints: the store's paths must use the same spelling.
        for name in PRODUCT_BINARIES:
            with self.subTest(binary=name):
                printed = subprocess.run([self.objdump, "-p", os.path.join(self.bin, name)],
                                         check=True, capture_output=True, text=True).stdout
                found = re.search(r"format RSDS signature ([0-9a-f]{32}) age (\d+)", printed)
                self.assertIsNotNone(found, printed)
                image = self.image(name)
                self.assertEqual(build_id(image), found.group(1))
                self.assertEqual(image.codeview()[1], int(found.group(2)))

    def test_an_image_without_a_debug_directory_has_no_id(self):
        image = PeImage(xp_check_test.build(imports={"kernel32.dll": ["ExitProcess"]}))
        self.assertIsNone(image.codeview())
        self.assertIsNone(build_id(image))


if __name__ == "__main__":
    BuildIds.bin, BuildIds.objdump = sys.argv[1:3]
    unittest.main(argv=sys.argv[:1], verbosity=2)
