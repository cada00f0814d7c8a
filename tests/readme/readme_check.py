#!/usr/bin/env python3
"""The README's commands, run as a user of a fresh clone would run them.

    readme_check.py --root SRC --build BUILD --work DIR commands
    readme_check.py --root SRC --work DIR setup

commands: every command of the ```sh blocks of the READMEs (README.md, examples/README.md,
tools/wireshark/README.md) runs verbatim from the root of a copy of the files a clone holds,
with BUILD as its build/native (build/ empty but for that), exits 0 and
prints what EXPECTED says it does. What `make demo` leaves behind is made first by the demo's
own simulator command. Commands that need root, a display, another build or a long time are
skipped by the table SKIPPED below and listed in the output. No command may write outside
build/.

setup: the Makefile as the README describes it: under sudo only deps, clean and install run,
and `make deps` never builds.

Exit 0 on success, 1 on failure.
"""

import argparse
import os
import re
import shutil
import subprocess
import sys

# Commands of the READMEs that this test does not run, and why.
SKIPPED = [
    (r"^sudo\b", "needs root"),
    (r"^make (demo|test|build|bench|fuzz|soak|deps|deb|dist|docs|install|clean)\b",
     "a top-level make target: root, other builds or minutes"),
    (r"^cmake -S \. -B build/(?!native\b)", "configures another build"),
    (r"^cmake --build build/(?!native\b)", "builds and tests another build"),
    (r"^wireshark\b", "needs a display"),
    (r"qtvmm-play\b(?!.*--headless)", "opens a window: needs a display"),
]

# What a command's output shows when it did its work: (pattern of the command, of its output).
EXPECTED = [
    (r"qtvmm-sim\b", r"verdict: PASS"),
    (r"qtvmm-trace --json\b", r'^\{"'),
    (r"qtvmm-trace (?!--json)", r"Summary per stream"),
    (r"^tshark\b", r"QTVMM"),
]

# What `make demo` leaves in build/demo/ (its recipe in the Makefile), for the commands that
# read it.
DEMO = ("build/native/tools/qtvmm-sim --quiet --timeline build/demo/timeline.csv "
        "--capture build/demo/session.pcap --json build/demo/summary.json")

READMES = ["README.md", "examples/README.md", "tools/wireshark/README.md"]


class Failure(Exception):
    pass


def sh_commands(path):
    """The commands of the ```sh blocks of |path|: continuation lines joined, comments off."""
    commands, block = [], None
    with open(path, encoding="utf-8") as f:
        lines = f.read().splitlines()
    for number, line in enumerate(lines, 1):
        if block is None:
            if line.strip() in ("```sh", "```bash", "```shell"):
                block = []
            continue
        if line.strip() == "```":
            pending = ""
            for n, text in block:
                pending += text
                if pending.endswith("\\"):
                    pending = pending[:-1] + " "
                    continue
                command = strip_comment(pending).strip()
                if command:
                    commands.append((n, command))
                pending = ""
            block = None
            continue
        block.append((number, line))
    return commands


def strip_comment(text):
    """|text| without a trailing '# ...' comment outside quotes."""
    quote = None
    for i, c in enumerate(text):
        if quote:
            if c == quote:
                quote = None
        elif c in "'\"`":
            quote = c
        elif c == "#" and (i == 0 or text[i - 1].isspace()):
            return text[:i].rstrip()
    return text.rstrip()


def skipped(command):
    for pattern, why in SKIPPED:
        if re.search(pattern, command):
            return why
    return None


def source_files(root):
    """The files a clone of |root| holds: git's list when it is a checkout, else every file
    but build/, dist/ and the VCS folder."""
    p = subprocess.run(["git", "-C", root, "ls-files", "-z"], stdout=subprocess.PIPE,
                       stderr=subprocess.DEVNULL)
    if p.returncode == 0 and p.stdout:
        return [f for f in p.stdout.decode().split("\0") if f]
    files = []
    for folder, dirs, names in os.walk(root):
        if folder == root:
            dirs[:] = [d for d in dirs if d not in ("build", "dist", ".git")]
        files += [os.path.relpath(os.path.join(folder, n), root) for n in names]
    return files


def fresh_tree(root, build, work):
    """work/tree: a copy of the files of a clone of |root|, with |build| as build/native."""
    tree = os.path.join(work, "tree")
    shutil.rmtree(tree, ignore_errors=True)
    for name in source_files(root):
        source = os.path.join(root, name)
        if not os.path.isfile(source):
            continue  # deleted in the working tree
        target = os.path.join(tree, name)
        os.makedirs(os.path.dirname(target), exist_ok=True)
        shutil.copy2(source, target)
    os.makedirs(os.path.join(tree, "build"), exist_ok=True)
    os.symlink(os.path.abspath(build), os.path.join(tree, "build", "native"))
    return tree


def run(command, cwd, timeout=300):
    env = dict(os.environ)
    env.pop("QTVMM_LIBRARY", None)  # the build's own driver, as a user gets it
    p = subprocess.run(["bash", "-eo", "pipefail", "-c", command], cwd=cwd, env=env,
                       stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                       timeout=timeout)
    return p.returncode, p.stdout, p.stderr


def entries(tree):
    """Every file of |tree| outside build/, with its size and time of change."""
    found = {}
    for folder, dirs, names in os.walk(tree):
        if folder == tree:
            dirs[:] = [d for d in dirs if d != "build"]
        for n in names:
            path = os.path.join(folder, n)
            st = os.lstat(path)
            found[os.path.relpath(path, tree)] = (st.st_size, st.st_mtime_ns)
    return found


def suite_commands(args):
    tree = fresh_tree(args.root, args.build, args.work)
    before = entries(tree)
    os.makedirs(os.path.join(tree, "build", "demo"))
    rc, out, err = run(DEMO, tree)
    if rc != 0:
        raise Failure("the demo's session: exit %d\n%s%s" % (rc, out[-3000:], err[-3000:]))

    failures, ran, skips = [], [], []
    for readme in READMES:
        for line, command in sh_commands(os.path.join(args.root, readme)):
            where = "%s:%d" % (readme, line)
            why = skipped(command)
            if why:
                skips.append("%s: %s  (%s)" % (where, command, why))
                continue
            rc, out, err = run(command, tree)
            ran.append("%s: %s" % (where, command))
            want = next((o for c, o in EXPECTED if re.search(c, command)), None)
            if rc != 0:
                failures.append("%s: exit %d: %s\n%s%s" % (where, rc, command, out[-3000:],
                                                           err[-3000:]))
            elif want and not re.search(want, out, re.M):
                failures.append("%s: %s: the output does not show %r\n%s%s" % (
                    where, command, want, out[-3000:], err[-3000:]))
    print("ran:\n  " + "\n  ".join(ran))
    print("skipped:\n  " + "\n  ".join(skips))
    if not ran:
        raise Failure("no command found in %s" % ", ".join(READMES))
    after = entries(tree)
    stray = sorted(f for f in after if before.get(f) != after[f])
    if stray:
        failures.append("written outside build/: %s" % ", ".join(stray))
    if failures:
        raise Failure("\n".join(failures))


def suite_setup(args):
    """The Makefile under sudo (SUDO_USER set, uid 0) and as a user, without running recipes."""
    build = os.path.join(args.work, "setup-build")
    shutil.rmtree(build, ignore_errors=True)
    cases = [
        # goals, sudo, refused
        (["demo"], True, True),
        (["test"], True, True),
        ([], True, True),
        (["build", "deps"], True, True),
        (["bench"], True, True),
        (["deps"], True, False),
        (["clean"], True, False),
        (["demo"], False, False),
        (["test"], False, False),
    ]
    # A make of its own, not a part of the one that may be running this test.
    env = dict(os.environ)
    for name in ("SUDO_USER", "MAKEFLAGS", "MAKELEVEL", "MFLAGS"):
        env.pop(name, None)
    failures = []
    for goals, sudo, refused in cases:
        command = ["make", "-n", "-C", args.root, "BUILD=" + build] + goals
        if sudo:
            command += ["UID_NOW=0", "SUDO_USER=qtvmm-user"]
        p = subprocess.run(command, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                           text=True, timeout=120)
        said = p.stdout + p.stderr
        what = "make %s%s" % (" ".join(goals) or "(default)", " under sudo" if sudo else "")
        if refused:
            if p.returncode == 0 or "as qtvmm-user, without sudo" not in p.stderr or \
                    "root-owned build/" not in p.stderr:
                failures.append("%s: not refused (exit %d)\n%s" % (what, p.returncode, said[-2000:]))
        elif "without sudo" in said:
            failures.append("%s: refused\n%s" % (what, said[-2000:]))
    # make deps installs packages and nothing else: no build step in its recipe.
    p = subprocess.run(["make", "-n", "-C", args.root, "BUILD=" + build, "deps"], env=env,
                       stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, timeout=120)
    if p.returncode != 0 or re.search(r"\bcmake\b|\bninja\b|== build", p.stdout):
        failures.append("make deps: builds or fails (exit %d)\n%s" % (p.returncode, p.stdout[-2000:]))
    if os.path.exists(build):
        failures.append("make -n created %s" % build)
    if failures:
        raise Failure("\n".join(failures))


SUITES = {"commands": suite_commands, "setup": suite_setup}


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--root", required=True)
    parser.add_argument("--build", default="")
    parser.add_argument("--work", required=True)
    parser.add_argument("suite", choices=sorted(SUITES))
    args = parser.parse_args()
    args.work = os.path.join(args.work, args.suite)
    os.makedirs(args.work, exist_ok=True)
    try:
        SUITES[args.suite](args)
    except Failure as failure:
        print("FAILED: %s" % failure)
        return 1
    print("%s: passed" % args.suite)
    return 0


if __name__ == "__main__":
    sys.exit(main())
