#!/usr/bin/env python3
"""Puts small faults into a copy of the program one at a time and says which ones no test catches.

Each fault of the list (bench/mutants.txt by default) is one line of a source file changed: the
copy is built with it, the tests run, and the fault is taken out again. A fault the tests let
through is either a missing test or code that does nothing; read each one before calling a change
to those parts done. This is a tool to look with: its figures go nowhere else.

The list, one fault a line, fields separated by a TAB (blank lines and lines starting with "#"
are skipped):

    FILE <TAB> FRAGMENT <TAB> REPLACEMENT <TAB> NAME

FILE is relative to the repository's root; FRAGMENT must occur exactly once in it (the first
occurrence is changed to REPLACEMENT); NAME is short and unique. In FRAGMENT and REPLACEMENT "\\t"
stands for a TAB and "\\\\" for a backslash. A fault whose file is missing, or whose fragment is
not there or is there more than once, is skipped with a message, so the list outlives files that
move; fix its line.

The working tree is never changed: its files are copied (tracked and untracked ones that git does
not ignore, as they stand, uncommitted changes included) into WORK/src, built in WORK/build.
WORK is a temporary folder removed at the end, or the one --work names, kept so that the next
run builds only what changed. Each run brings WORK/src back in line with the working tree first,
so a fault left there by a run that was killed is gone before anything is built.

Exit status: 0 when every fault tried was caught, 1 when some slipped through, 2 on trouble.
"""

import argparse
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def unescape(field):
    return re.sub(r"\\(.)", lambda m: "\t" if m.group(1) == "t" else m.group(1), field)


def read_list(path):
    mutants = []
    names = set()
    with open(path, encoding="utf-8") as listed:
        for number, line in enumerate(listed, 1):
            line = line.rstrip("\n")
            if not line.strip() or line.lstrip().startswith("#"):
                continue
            fields = line.split("\t")
            if len(fields) != 4:
                sys.exit(f"{path}:{number}: want FILE, FRAGMENT, REPLACEMENT and NAME, "
                         f"separated by TABs; found {len(fields)} fields")
            file, fragment, replacement, name = fields
            if name in names:
                sys.exit(f"{path}:{number}: the name {name} is taken")
            names.add(name)
            mutants.append({"file": file, "fragment": unescape(fragment),
                            "replacement": unescape(replacement), "name": name,
                            "line": number})
    return mutants


def tree_files():
    out = subprocess.run(["git", "-C", ROOT, "ls-files", "-z", "--cached", "--others",
                          "--exclude-standard"], check=True, capture_output=True).stdout
    return [f for f in out.decode().split("\0") if f and os.path.isfile(os.path.join(ROOT, f))]


def sync(src):
    """Makes src hold the working tree's files; only those that differ are written, so that an
    incremental build rebuilds what changed."""
    files = tree_files()
    wanted = set(files)
    for name in files:
        origin = os.path.join(ROOT, name)
        target = os.path.join(src, name)
        with open(origin, "rb") as f:
            data = f.read()
        try:
            with open(target, "rb") as f:
                same = f.read() == data
        except OSError:
            same = False
        if not same:
            os.makedirs(os.path.dirname(target), exist_ok=True)
            with open(target, "wb") as f:
                f.write(data)
            shutil.copymode(origin, target)
    for folder, _, names in os.walk(src):
        for name in names:
            path = os.path.relpath(os.path.join(folder, name), src)
            if path not in wanted:
                os.remove(os.path.join(src, path))


def run(command, log):
    """Runs `command` in a process group of its own, so that the builds and tests it started end
    with it when this script is stopped."""
    with open(log, "ab") as out:
        out.write(("\n$ " + " ".join(command) + "\n").encode())
        out.flush()
        child = subprocess.Popen(command, stdout=out, stderr=subprocess.STDOUT,
                                 start_new_session=True)
        try:
            return child.wait()
        except BaseException:
            os.killpg(child.pid, signal.SIGKILL)
            child.wait()
            raise


def stop(signum, _frame):
    # The copy is put right and a temporary folder removed on the way out (see main's finally).
    raise SystemExit(128 + signum)


def main():
    parser = argparse.ArgumentParser(
        description="Which small faults no test catches.",
        epilog="Example: bench/mutants.py --work /tmp/mutants --only 'list-|merge-'")
    parser.add_argument("--list", default=os.path.join(ROOT, "bench", "mutants.txt"),
                        help="the list of faults (default bench/mutants.txt)")
    parser.add_argument("--only", metavar="REGEX",
                        help="only the faults whose name matches REGEX (re.search)")
    parser.add_argument("--work", metavar="DIR",
                        help="where the copy and its build are kept between runs "
                             "(default: a temporary folder, removed at the end)")
    parser.add_argument("--tests", metavar="REGEX",
                        help="only the tests whose ctest name matches REGEX (ctest -R)")
    parser.add_argument("--jobs", type=int, default=4, help="build and test jobs (default 4)")
    parser.add_argument("--timeout", type=int, default=300,
                        help="seconds a test may take before it counts as caught (default 300)")
    parser.add_argument("--trust-clean", action="store_true",
                        help="skip the run of the tests without a fault (a --work folder whose "
                             "last run passed them, with no change since)")
    parser.add_argument("--check", action="store_true",
                        help="only check that each fault's file and fragment are found")
    args = parser.parse_args()

    mutants = read_list(args.list)
    if args.only:
        mutants = [m for m in mutants if re.search(args.only, m["name"])]
    usable = []
    for m in mutants:
        path = os.path.join(ROOT, m["file"])
        if not os.path.isfile(path):
            print(f"skipped {m['name']}: {m['file']} is not there (list line {m['line']})")
            continue
        with open(path, encoding="utf-8") as f:
            found = f.read().count(m["fragment"])
        if found != 1:
            print(f"skipped {m['name']}: its fragment is in {m['file']} {found} times, "
                  f"not once (list line {m['line']})")
            continue
        usable.append(m)
    if args.check:
        print(f"{len(usable)} of {len(mutants)} faults found where the list says")
        return 0 if len(usable) == len(mutants) else 2
    if not usable:
        print("no fault to try")
        return 2

    work = os.path.abspath(args.work) if args.work else tempfile.mkdtemp(prefix="quav-mutants-")
    src = os.path.join(work, "src")
    build = os.path.join(work, "build")
    log = os.path.join(work, "mutants.log")
    os.makedirs(src, exist_ok=True)
    sync(src)
    try:
        open(log, "w").close()
        print(f"copy and build in {work}; the log of builds and tests: {log}", flush=True)
        if not os.path.isfile(os.path.join(build, "build.ninja")):
            if run(["cmake", "-S", src, "-B", build, "-G", "Ninja", "-DCMAKE_BUILD_TYPE=Release",
                    "-DQUAV_BUILD_UI=OFF", "-DQUAV_BUILD_BENCH=OFF"], log) != 0:
                print("the copy could not be configured: see the log")
                return 2
        build_command = ["cmake", "--build", build, "--parallel", str(args.jobs)]
        test_command = ["ctest", "--test-dir", build, "-j", str(args.jobs), "--timeout",
                        str(args.timeout), "--stop-on-failure", "-E", "^package$"]
        if args.tests:
            test_command += ["-R", args.tests]
        # Without a fault the build and the tests must pass, or nothing below means anything.
        if run(build_command, log) != 0 or (not args.trust_clean and
                                            run(test_command, log) != 0):
            print("the copy without a fault fails to build or its tests fail: see the log")
            return 2
        slipped = []
        for m in usable:
            target = os.path.join(src, m["file"])
            with open(target, encoding="utf-8") as f:
                original = f.read()
            started = time.monotonic()
            try:
                with open(target, "w", encoding="utf-8") as f:
                    f.write(original.replace(m["fragment"], m["replacement"], 1))
                built = run(build_command, log)
                if built != 0:
                    verdict = "does not build"  # a fault the compiler catches: fix its line
                else:
                    tested = run(test_command, log)
                    verdict = "slipped through" if tested == 0 else "caught"
            finally:
                with open(target, "w", encoding="utf-8") as f:
                    f.write(original)
            print(f"{verdict:16} {m['name']}  ({m['file']}, {time.monotonic() - started:.0f} s)",
                  flush=True)
            if verdict != "caught":
                slipped.append(m)
        print(f"\n{len(usable) - len(slipped)} of {len(usable)} faults caught")
        for m in slipped:
            print(f"  not caught: {m['name']} ({m['file']}: {m['fragment'].strip()!r} -> "
                  f"{m['replacement'].strip()!r})")
        return 1 if slipped else 0
    finally:
        if not args.work:
            shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    signal.signal(signal.SIGTERM, stop)
    signal.signal(signal.SIGHUP, stop)
    try:
        sys.exit(main())
    except KeyboardInterrupt:
        sys.exit(130)
