#!/usr/bin/python3
"""Lists the test classes of the Python suites, for Meson to make one test
of each so that they run side by side: one line "FILE<TAB>CLASS<TAB>HOW"
for every class that unittest would run from FILE, for every
tests/e2e/test_*.py. HOW is "alone" for a class that sets run_alone (it
loads the machine on purpose and bounds a time, and runs with no other
test beside it), "shared" for the others.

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
    """(name, run alone) of each class with tests in the module at path, by
    the names unittest's loader finds them under there."""
    name = os.path.splitext(os.path.basename(path))[0]
    spec = importlib.util.spec_from_file_location(name, path)
    module = importlib.util.module_from_spec(spec)
    sys.modules[name] = module
    spec.loader.exec_module(module)
    loader = unittest.defaultTestLoader
    return [(attr, bool(getattr(getattr(module, attr), 'run_alone', False)))
            for attr in dir(module)
            if isinstance(getattr(module, attr), type)
            and issubclass(getattr(module, attr), unittest.TestCase)
            and loader.getTestCaseNames(getattr(module, attr))]


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    folder = os.path.abspath(sys.argv[1]) if len(sys.argv) > 1 else os.path.join(here, 'e2e')
    sys.path[:0] = [folder, here]
    sys.dont_write_bytecode = True  # nothing left in the source tree
    # A class counts in each file that defines it or imports it by name,
    # as unittest counts it when that file is run.
    for path in sorted(glob.glob(os.path.join(folder, 'test_*.py'))):
        found = classes(path)
        if not found:
            sys.exit(f'{path}: no test class found')
        for name, alone in found:
            print(f'{os.path.relpath(path, here)}\t{name}\t{"alone" if alone else "shared"}')


if __name__ == '__main__':
    main()
