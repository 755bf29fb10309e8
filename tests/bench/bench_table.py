#!/usr/bin/env python3
"""Prints the one table that ./dev bench ends with: each work beside its anchor, measured in the
same run, the ratio, the peak memory where the benchmark reports one, the goal and whether it is
met. Reads the JSON files that the benchmark programs wrote (--benchmark_out); a work whose
benchmark did not run, or skipped with an error, shows why instead of a figure."""
import json
import sys


SETTINGS = ("iterations:", "min_time:", "real_time", "manual_time", "repeats:", "threads:")


def load(paths):
    runs = {}
    for path in paths:
        try:
            with open(path) as f:
                document = json.load(f)
        except (OSError, ValueError) as error:
            print(f"bench_table: {path}: {error}", file=sys.stderr)
            continue
        for run in document.get("benchmarks", []):
            # With repetitions only the median stands for a benchmark.
            if run.get("run_type") == "aggregate" and run.get("aggregate_name") != "median":
                continue
            # Run settings that Google Benchmark appends to a name are not part of it.
            name = "/".join(part for part in run["name"].removesuffix("_median").split("/")
                            if not part.startswith(SETTINGS))
            if run.get("run_type") == "aggregate" or name not in runs:
                runs[name] = run
    return runs


class Missing(Exception):
    pass


def run_of(runs, name):
    run = runs.get(name)
    if run is None:
        raise Missing(f"{name} did not run")
    if run.get("error_occurred"):
        raise Missing(f"{name}: {run.get('error_message', 'error')}")
    return run


def field(runs, name, key):
    run = run_of(runs, name)
    if key not in run:
        raise Missing(f"{name} has no {key}")
    return float(run[key])


def speed_ratio(subject, anchor):
    """How fast the subject is beside the anchor (throughputs): above 1 is faster."""
    return lambda runs: field(runs, subject, "bytes_per_second") / field(
        runs, anchor, "bytes_per_second")


def rate_ratio(subject, anchor):
    """How many items (connections) the subject handles per second beside the anchor."""
    return lambda runs: field(runs, subject, "items_per_second") / field(
        runs, anchor, "items_per_second")


def counter(name, key):
    return lambda runs: field(runs, name, key)


def peak(name, key):
    return lambda runs: field(runs, name, key)


# (work, anchor, ratio, peak memory in MiB or None, goal text, test of the ratio)
ROWS = [
    ("Analytics pass, 20 files of ~5 MB", "decoding the same bytes alone",
     counter("BM_PassBesideDecoding/0", "pass_per_decoding"),
     peak("BM_ProcessingPass/0", "peak_heap_MiB"),
     "<= 1.3x", lambda r: r <= 1.3),
    ("  the same, trace built (output connected)", "decoding the same bytes alone",
     counter("BM_PassBesideDecoding/1", "pass_per_decoding"),
     peak("BM_ProcessingPass/1", "peak_heap_MiB"),
     "-", None),
    ("Installer download of 200 MiB, peak memory", "the file's size",
     counter("BM_InstallerDownloadPeakMemory", "peak_per_file"),
     peak("BM_InstallerDownloadPeakMemory", "peak_growth_MiB"), "<= 1.0x", lambda r: r <= 1.0),
    ("Download through WinHTTP", "curl from the same server",
     speed_ratio("BM_WinHttpDownload", "BM_CurlProgramDownload"), None, ">= 1.0x",
     lambda r: r >= 1.0),
    ("  the same, reading into one buffer without asking first", "curl from the same server",
     speed_ratio("BM_WinHttpReadOnlyDownload", "BM_CurlProgramDownload"), None, "-", None),
    ("glint-amfdump on a 5 MiB stream", "the npm AMF3 decoder in node",
     speed_ratio("BM_AmfDump", "BM_NodeAmfDecoder"), None, ">= 5x", lambda r: r >= 5.0),
    ("Receiver, 63 players x 4 MiB", "socat storing the same streams",
     speed_ratio("BM_Receiver", "BM_Socat"), peak("BM_Receiver", "peak_resident_MiB"), ">= 0.5x",
     lambda r: r >= 0.5),
    ("Receiver accept rate", "socat's accept rate",
     rate_ratio("BM_ReceiverAccept", "BM_SocatAccept"), None, ">= 0.5x", lambda r: r >= 0.5),
    ("Idle running service, CPU", "a core",
     counter("BM_IdleService", "cpu_share"), None, "~0 (< 0.002)", lambda r: r < 0.002),
    ("ComputeFileSha256, 256 MiB", "openssl dgst",
     lambda runs: field(runs, "BM_ComputeFileSha256", "bytes_per_second") / 2**20 / field(
         runs, "BM_ComputeFileSha256", "openssl_MiB_per_s"), None, "-", None),
]


def cell(compute, runs, fmt):
    try:
        return fmt(compute(runs)), None
    except Missing as reason:
        return None, str(reason)
    except ZeroDivisionError:
        return None, "a figure was zero"


def main(paths):
    runs = load(paths)
    header = ("work", "anchor", "ratio", "peak MiB", "goal", "met")
    lines = []
    notes = []
    for work, anchor, ratio, peak_of, goal, test in ROWS:
        value, why = cell(ratio, runs, lambda r: r)
        peak_text = "-"
        if peak_of is not None:
            peak_text, _ = cell(peak_of, runs, lambda p: f"{p:.0f}")
            peak_text = peak_text or "-"
        if value is None:
            lines.append((work, anchor, "-", peak_text, goal, "not measured"))
            notes.append(f"{work}: {why}")
            continue
        met = "-" if test is None else ("yes" if test(value) else "NO")
        lines.append((work, anchor, f"{value:.3g}x", peak_text, goal, met))
    widths = [max(len(row[i]) for row in [header] + lines) for i in range(len(header))]
    rule = "+".join("-" * (w + 2) for w in widths)
    print("| " + " | ".join(h.ljust(w) for h, w in zip(header, widths)) + " |")
    print("|" + rule + "|")
    for row in lines:
        print("| " + " | ".join(c.ljust(w) for c, w in zip(row, widths)) + " |")
    for note in notes:
        print(f"  {note}")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
