#!/usr/bin/python3
"""Lists the test classes of the Python suites, for Meson to make one test
of each so that they run side by side: one line "FILE<TAB>CLASS" for every
class that unittest would run from FILE, for every tests/e2e/test_*.py.

The files are imported as unittest would import them (their own folder and
tests/ on the path) and asked through unittest's loader which classes hold
tests; nothing is run.

Run: list-python-tests.py [FOLDER]   (default: the e2e folder next to this)
"""

import glob
import importlib.util
import os
import sys
import unittest


def classes(path):
    """The names of the classes with tests of the module at path, in the
    order unittest's loader gives them."""
    name = os.path.splitext(os.path.basename(path))[0]
    spec = importlib.util.spec_from_file_location(name, path)
    module = importlib.util.module_from_spec(spec)
    sys.modules[name] = module
    spec.loader.exec_module(module)
    names = []

    def walk(suite):
        for test in suite:
            if isinstance(test, unittest.TestSuite):
                walk(test)
            elif type(test).__name__ not in names:
                names.append(type(test).__name__)

    walk(unittest.defaultTestLoader.loadTestsFromModule(module))
    return names


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    folder = os.path.abspath(sys.argv[1]) if len(sys.argv) > 1 else os.path.join(here, 'e2e')
    sys.path[:0] = [folder, here]
    sys.dont_write_bytecode = True  # nothing left in the source tree
    # The modules' own imports (harness, other test files) are left out:
    # a class counts in the file that defines or imports it by name, as
    # unittest counts it when that file is run.
    for path in sorted(glob.glob(os.path.join(folder, 'test_*.py'))):
        found = classes(path)
        if not found:
            sys.exit(f'{path}: no test class found')
        for name in found:
            print(f'{os.path.relpath(path, here)}\t{name}')


if __name__ == '__main__':
    main()
