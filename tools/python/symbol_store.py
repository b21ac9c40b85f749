#!/usr/bin/env python3
"""Splits a built binary into what ships and what stays with us, and files both in the symbol
store.

    symbol_store.py --objcopy OBJCOPY --strip STRIP --store STORE --stripped DIRECTORY BINARY

DIRECTORY/<name> gets the stripped binary, linked to its debug file by a .gnu_debuglink; STORE
gets
    .build-id/<first 2 hex digits of the build id>/<other 30>.debug
                                    the debug file (objcopy --only-keep-debug), found by build id
    <name>/<TimeDateStamp %08X><SizeOfImage %x>/<name>
                                    a copy of the stripped binary, found from a dump's module
                                    record; a stack walker needs its unwind data, which the debug
                                    file holds no contents of
The entries of the binary's previous build are removed first, so that the store holds only what
the build tree ships.
"""

import argparse
import os
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from pe_image import PeImage, build_id  # noqa: E402


def read_image(path):
    with open(path, "rb") as file:
        return PeImage(file.read())


def debug_file_path(store, image):
    """Where the store keeps the debug file of `image`, or None when it carries no build id."""
    found = build_id(image)
    return os.path.join(store, ".build-id", found[:2], found[2:] + ".debug") if found else None


def image_key(image):
    return "%08X%x" % (image.time_date_stamp, image.size_of_image)


def forget_previous(store, stripped, name):
    """Removes the store's entries for the previous build of `name`."""
    shutil.rmtree(os.path.join(store, name), ignore_errors=True)
    try:
        previous = read_image(stripped)
    except (OSError, ValueError):
        return
    path = debug_file_path(store, previous)
    if path and os.path.exists(path):
        os.remove(path)
        try:
            os.rmdir(os.path.dirname(path))
        except OSError:
            pass  # other binaries' debug files share the directory


def main():
    parser = argparse.ArgumentParser(description=__doc__.strip().splitlines()[0])
    for option in ("--objcopy", "--strip", "--store", "--stripped"):
        parser.add_argument(option, required=True)
    parser.add_argument("binary")
    options = parser.parse_args()

    name = os.path.basename(options.binary)
    shipped = os.path.join(options.stripped, name)
    os.makedirs(options.stripped, exist_ok=True)
    with tempfile.TemporaryDirectory(dir=options.stripped) as work:
        # The debug link records the debug file's name and checksum; "<name>.debug" is the name
        # debuggers look for beside the binary as well.
        debug = os.path.join(work, name + ".debug")
        stripped = os.path.join(work, name)
        subprocess.run([options.objcopy, "--only-keep-debug", options.binary, debug], check=True)
        subprocess.run([options.strip, "-o", stripped, options.binary], check=True)
        subprocess.run([options.objcopy, "--add-gnu-debuglink=" + debug, stripped], check=True)

        image = read_image(stripped)
        debug_path = debug_file_path(options.store, image)
        if debug_path is None:
            sys.exit(f"{options.binary}: no build id (CodeView record); link with -Wl,--build-id")
        if read_image(debug).codeview() != image.codeview():
            sys.exit(f"{debug}: the debug file lost the build id of {options.binary}")

        forget_previous(options.store, shipped, name)
        # Another binary's step, run in parallel, may remove the directory as empty in between.
        for _ in range(3):
            os.makedirs(os.path.dirname(debug_path), exist_ok=True)
            try:
                os.replace(debug, debug_path)
                break
            except FileNotFoundError:
                continue
        else:
            sys.exit(f"cannot file {debug} as {debug_path}")
        keyed = os.path.join(options.store, name, image_key(image), name)
        os.makedirs(os.path.dirname(keyed))
        shutil.copyfile(stripped, keyed)
        # Last, as the build takes this file for the sign that the step is done.
        os.replace(stripped, shipped)


if __name__ == "__main__":
    main()
