#!/usr/bin/env python3
"""Plays a simulator session through the example host and media engine and checks every byte.

    play_session.py --host C_HOST --library LIBRARY --work DIR
                    (--sim QTVMM_SIM --scenario FILE.toml | --capture FILE.pcap) [--run LAUNCHER]
                    [--host-paths DRIVE]

With --sim, qtvmm-sim plays the scenario against the driver (its own checks must hold) and
writes the channel's capture; with --capture a capture made before is used. The host
(examples/c_host or examples/win32_host, started through LAUNCHER when given) replays the
capture's server packets through the driver with the example media engine, which writes each
stream's samples into DIR/streams (--host-paths Z: hands the host its paths as a Windows
program under wine sees them); check_streams.py then compares each file with the samples
the capture holds, and the acknowledgements the host received are checked against those of
the capture (as many, as many refused). Exit status 0 when all of it holds, 1 when something
does not, 2 for a bad command line, 77 (skipped) with an empty --sim.
"""
import argparse
import os
import re
import shlex
import shutil
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import check_streams  # noqa: E402


def run(command, what):
    """The command's output, or None when it failed."""
    print("== " + what + ": " + " ".join(command), flush=True)
    done = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    print(done.stdout, end="", flush=True)
    if done.returncode != 0:
        print("play_session: %s: exit status %d" % (what, done.returncode))
        return None
    return done.stdout


def main():
    parser = argparse.ArgumentParser(description=__doc__.strip().splitlines()[0])
    parser.add_argument("--host", required=True)
    parser.add_argument("--library", required=True)
    parser.add_argument("--work", required=True)
    parser.add_argument("--sim")
    parser.add_argument("--scenario")
    parser.add_argument("--capture")
    parser.add_argument("--run", default="")
    parser.add_argument("--host-paths", default="")
    args = parser.parse_args()
    if args.sim is not None and not args.sim:
        print("play_session: qtvmm-sim is not part of this build; skipped")
        return 77
    if bool(args.sim) == bool(args.capture) or (args.sim and not args.scenario):
        parser.error("give --sim with --scenario, or --capture")

    shutil.rmtree(args.work, ignore_errors=True)
    streams = os.path.join(args.work, "streams")
    os.makedirs(streams)
    capture = args.capture
    if args.sim:
        capture = os.path.join(args.work, "session.pcap")
        if run([args.sim, "--quiet", "--speed", "50", "--library", args.library,
                "--scenario", args.scenario, "--capture", capture], "simulator session") is None:
            return 1
    def host_path(path):
        path = os.path.abspath(path)
        return args.host_paths + path.replace("/", "\\") if args.host_paths else path

    host = shlex.split(args.run) + [args.host, "--replay", host_path(capture), "--out",
                                    host_path(streams), host_path(args.library)]
    out = run(host, "replay through the example host and engine")
    if out is None:
        return 1
    # The engine acknowledged (and refused) the streams as the simulator's engine did.
    print("== the acknowledgements and every stream's file against the capture", flush=True)
    acks = re.search(r"received (\d+) acks \((\d+) refused\)", out)
    want = check_streams.recorded_acks(capture)
    status = 0
    if not acks or (int(acks.group(1)), int(acks.group(2))) != want:
        print("FAIL  acknowledgements: the host reports %s, the capture holds %d (%d refused)" %
              (acks.group(0) if acks else "none", want[0], want[1]))
        status = 1
    else:
        print("ok    acknowledgements: %d (%d refused), as in the capture" % want)
    return check_streams.check_folder(capture, streams) or status


if __name__ == "__main__":
    sys.exit(main())
