#!/usr/bin/env python3
"""Sets the module benchmark's rows side by side: ours, the floor measured in the same run,
SoftHSMv2, and the ratios; with a third file, an earlier build of ours first. The threads rows
get a table of their own: each module's rate on one thread, its scaling on 2, 4 and 8 threads
and its kernel share on 4, below the two mutex floors. When the earlier build's run has the
mutex-per-thread floor too, one more table divides each threads row on one thread by the floor of
its own process, for the two builds: rates measured in two processes move too much to compare.
Usage: bench-table.py OURS.json SOFTHSM.json [BEFORE.json]"""
import json
import sys

N = (1000, 10000, 100000)


def load(path):
    with open(path) as f:
        data = json.load(f)
    # With repetitions, the median of each row; else its one run.
    medians = {b["run_name"]: b for b in data["benchmarks"] if b.get("aggregate_name") == "median"}
    rows = medians or {b["name"]: b for b in data["benchmarks"] if b.get("run_type") == "iteration"}
    return data.get("context", {}), rows


def ns(b):
    scale = {"ns": 1, "us": 1e3, "ms": 1e6, "s": 1e9}[b["time_unit"]]
    return b["real_time"] * scale


def fmt_time(t):
    if t >= 1e6:
        return f"{t / 1e6:.2f} ms"
    if t >= 1e3:
        return f"{t / 1e3:.2f} us"
    if t >= 10:
        return f"{t:.0f} ns"
    return f"{t:.2f} ns"


def fmt_rate(t):  # 1 MiB in t ns
    return f"{(1 << 20) / t:.2f} GB/s"


# name, label, how to show it, floor row, what the floor is
ROWS = [("encrypt", "C_Encrypt capitalize / AES-CBC, 1 MiB", "rate", "floor/upper", "upper-case loop"),
        ("decrypt", "C_Decrypt, 1 MiB", "rate", "floor/upper", "upper-case loop"),
        ("random/0", "C_GenerateRandom 1 MiB, 6-byte seed", "rate", "floor/memcpy", "memcpy"),
        ("random/1", "  after a 1-byte C_SeedRandom", "rate", "floor/memcpy", "memcpy"),
        ("random/7", "  after a 7-byte C_SeedRandom", "rate", "floor/memcpy", "memcpy"),
        ("random/64", "  after a 64-byte C_SeedRandom", "rate", "floor/memcpy", "memcpy"),
        ("digest", "DigestInit + C_Digest 1 MiB", "time", None, None),
        ("sign", "SignInit (+ context login) + C_Sign 1 MiB", "time", None, None),
        ("verify", "VerifyInit + C_Verify 1 MiB", "time", None, None),
        ("open_close_session", "C_OpenSession + C_CloseSession", "time", "floor/malloc/400",
         "malloc+free 400 B"),
        ("initialize_finalize", "C_Initialize + C_Finalize", "time", None, None),
        ("session_info", "C_GetSessionInfo", "time", None, None),
        ("session_info/traced", "  the same, traced to /dev/null", "time", "session_info",
         "untraced"),
        ("load_unload", "dlopen, C_GetFunctionList, C_Initialize, C_Finalize, dlclose", "time",
         "floor/dlopen", "dlopen+dlclose of an empty .so")]
for n in N:
    ROWS += [(f"find_label/{n}", f"find 1 by CKA_LABEL among {n} (per object)", "per", f"floor/scan/{n}",
              "flat-record scan (per object)"),
             (f"find_all/{n}", f"find all, empty template, {n} (per object)", "per", f"floor/scan/{n}",
              "flat-record scan (per object)"),
             (f"get_label/{n}/0", f"C_GetAttributeValue CKA_LABEL size+value, {n}, handle order", "time",
              "get_label/1000/0", "ours at 1k"),
             (f"get_label/{n}/1", f"  the same, shuffled order", "time", "get_label/1000/1", "ours at 1k"),
             (f"create_destroy/{n}", f"C_CreateObject + C_DestroyObject at {n}", "time",
              "floor/malloc/32", "malloc+free 32 B"),
             (f"set_label/{n}", f"C_SetAttributeValue CKA_LABEL at {n}", "time", "floor/malloc/32",
              "malloc+free 32 B")]


# name, label; the floors come from our run alone
THREAD_COUNTS = (1, 2, 4, 8)
THREAD_FLOORS = [("floor/one_mutex", "floor: one mutex shared by all threads, around a counter"),
                 ("floor/mutex_per_thread", "floor: a mutex per thread (own cache line)")]
THREAD_ROWS = [("threads/session_info", "C_GetSessionInfo"),
               ("threads/encrypt_1k", "EncryptInit + C_Encrypt 1 KiB, capitalize / AES-CBC"),
               ("threads/digest_1k", "DigestInit + C_Digest 1 KiB, count / SHA-256"),
               ("threads/sign", "SignInit (+ context login) + C_Sign 64 B, prefix / HMAC"),
               ("threads/get_label_own",
                "C_GetAttributeValue CKA_LABEL size+value, the thread's 100 session objects"),
               ("threads/get_label_shared", "  the same, objects every session sees"),
               ("threads/find_own", "find 1 by CKA_LABEL among the thread's 100 session objects"),
               ("threads/find_shared", "  the same, among the objects every session sees")]


def thread_runs(rows, name):
    """The row's runs by thread count: Google Benchmark names them NAME/real_time/threads:N."""
    return {n: rows[f"{name}/real_time/threads:{n}"] for n in THREAD_COUNTS
            if f"{name}/real_time/threads:{n}" in rows}


def fmt_calls(t):  # one call of all threads together in t ns
    r = 1e9 / t
    if r >= 1e6:
        return f"{r / 1e6:.2f} M/s"
    if r >= 1e3:
        return f"{r / 1e3:.1f} k/s"
    return f"{r:.0f} /s"


def thread_cells(rows, name):
    """1-thread rate; N-thread total rate over it at 2, 4, 8; kernel share and switches at 4."""
    runs = thread_runs(rows, name) if rows is not None else {}
    if 1 not in runs:
        return ["", "", ""]
    one = ns(runs[1])
    scaling = " / ".join(f"{one / ns(runs[n]):.2f}x" if n in runs else "-" for n in THREAD_COUNTS[1:])
    at4 = ""
    if 4 in runs and "kernel" in runs[4]:
        at4 = f"{runs[4]['kernel'] * 100:.0f}%"
        if "switches" in runs[4]:
            at4 += f", {runs[4]['switches']:.2g}"
    return [fmt_calls(one), scaling, at4]


def print_threads(ours, theirs, before):
    modules = ([("before", before)] if before is not None else []) + [("ours", ours),
                                                                       ("SoftHSMv2", theirs)]
    head = ["path"]
    for module, _ in modules:
        head += [f"{module} 1 thread", f"{module} 2 / 4 / 8 threads",
                 f"{module} kernel, switches/call at 4"]
    print("| " + " | ".join(head) + " |")
    print("|" + "---|" * len(head))
    for name, label in THREAD_FLOORS + THREAD_ROWS:
        floor = name.startswith("floor/")
        if not thread_runs(ours, name) and not (theirs and thread_runs(theirs, name)):
            continue
        cells = [label]
        for module, rows in modules:
            cells += thread_cells(rows if module == "ours" or not floor else None, name)
        print("| " + " | ".join(cells) + " |")


# The threads rows again with a run-time setting of the mock: setting, row, label, the row without
# the setting it is set beside.
SETTING_ROWS = [("VESSA_MOCK_EVENTS", "threads/events/session_info", "C_GetSessionInfo",
                 "threads/session_info"),
                ("VESSA_MOCK_EVENTS", "threads/events/digest_1k", "DigestInit + C_Digest 1 KiB",
                 "threads/digest_1k"),
                ("VESSA_MOCK_EVENTS", "threads/events/sign", "SignInit, context login, C_Sign 64 B",
                 "threads/sign"),
                ("VESSA_MOCK_CALLS=standard", "threads/calls/session_info", "C_GetSessionInfo",
                 "threads/session_info"),
                ("VESSA_MOCK_CALLS=standard", "threads/calls/digest_1k",
                 "DigestInit + C_Digest 1 KiB", "threads/digest_1k"),
                ("VESSA_MOCK_CALLS=standard", "threads/calls/sign",
                 "SignInit, context login, C_Sign 64 B", "threads/sign"),
                ("VESSA_MOCK_CALLS=standard", "threads/calls/digest_query_1k",
                 "DigestInit, C_Digest length query, C_Digest (three calls)", "threads/digest_1k")]
TRACE_ROW, TRACE_FLOOR = "threads/trace/session_info", "floor/write_line"


def print_settings(ours):
    """Each setting's rows beside the same rows without it, from one run."""
    print("| with | path | 1 thread, with / without | with: 2 / 4 / 8 threads | without: 2 / 4 / 8 "
          "threads | with: kernel, switches/call at 4 |")
    print("|---|---|---|---|---|---|")
    for setting, name, label, plain in SETTING_ROWS:
        on, off = thread_runs(ours, name), thread_runs(ours, plain)
        if 1 not in on or 1 not in off:
            continue
        on_cells, off_cells = thread_cells(ours, name), thread_cells(ours, plain)
        ratio = f"{ns(off[1]) / ns(on[1]):.2f} ({on_cells[0]} / {off_cells[0]})"
        print(f"| `{setting}` | {label} | {ratio} | {on_cells[1]} | {off_cells[1]} | {on_cells[2]} |")


def print_trace(ours):
    """The trace per line beside a bare write() of the same line, at each thread count."""
    trace, floor = thread_runs(ours, TRACE_ROW), thread_runs(ours, TRACE_FLOOR)
    print("| threads | traced C_GetSessionInfo, per line | write() of the same line | traced / write() "
          "| kernel share, traced / write() |")
    print("|---|---|---|---|---|")
    for n in THREAD_COUNTS:
        if n not in trace or n not in floor:
            continue
        t, f = ns(trace[n]), ns(floor[n])
        kernel = ""
        if "kernel" in trace[n] and "kernel" in floor[n]:
            kernel = f"{trace[n]['kernel'] * 100:.0f}% / {floor[n]['kernel'] * 100:.0f}%"
        print(f"| {n} | {fmt_time(t)} | {fmt_time(f)} | {t / f:.2f}x | {kernel} |")


OWN_FLOOR = "floor/mutex_per_thread"


def print_own_floor(ours, before):
    """Each threads row on one thread over its own process's floor, for both builds."""
    def ratio(rows, name):
        row, floor = thread_runs(rows, name).get(1), thread_runs(rows, OWN_FLOOR)[1]
        return ns(row) / ns(floor) if row is not None else None

    print("| one thread, over the mutex-per-thread floor | before | ours | ours against before |")
    print("|---|---|---|---|")
    for name, label in THREAD_ROWS:
        b, o = ratio(before, name), ratio(ours, name)
        if b is None and o is None:
            continue
        cells = [label] + [f"{r:.2f}x" if r is not None else "" for r in (b, o)]
        cells.append(f"{(o / b - 1) * 100:+.0f}%" if b is not None and o is not None else "")
        print("| " + " | ".join(cells) + " |")


def main():
    context, ours = load(sys.argv[1])
    _, theirs = load(sys.argv[2]) if len(sys.argv) > 2 else ({}, {})
    _, before = load(sys.argv[3]) if len(sys.argv) > 3 else ({}, None)
    threads = any(thread_runs(ours, name) or thread_runs(theirs, name)
                  for name, _ in THREAD_FLOORS + THREAD_ROWS)
    if not threads or any(name in ours for name, *_ in ROWS):
        print_main(ours, theirs, before)
    if threads:
        print()
        print("Threads, each on a session of its own. 1 thread: calls per second; 2 / 4 / 8 "
              "threads: the total rate of that many over the rate of one (Nx on N threads: none "
              "waits for another; 1.00x: no gain); at 4 threads, the kernel's share of the "
              "CPU time and the context switches per call.")
        print()
        print_threads(ours, theirs, before)
        print()
    # Only with the floor in both runs, and a threads row on one thread in one of them.
    if (before is not None and all(1 in thread_runs(rows, OWN_FLOOR) for rows in (ours, before))
            and any(1 in thread_runs(rows, name) for rows in (ours, before)
                    for name, _ in THREAD_ROWS)):
        print("One thread against its own floor: each threads row's time on one thread over the "
              "same process's mutex-per-thread floor on one thread (Nx: a call costs N floors); "
              "the change is ours over before, less one (+x%: ours costs more floors).")
        print()
        print_own_floor(ours, before)
        print()
    if any(thread_runs(ours, name) for _, name, _, _ in SETTING_ROWS):
        print("Run-time settings, each thread on a session of its own: the rate with the setting "
              "over the rate without it on one thread (1.00: as fast), and the total rate of N "
              "threads over one thread's, with and without it.")
        print()
        print_settings(ours)
        print()
    if thread_runs(ours, TRACE_ROW) and thread_runs(ours, TRACE_FLOOR):
        print("VESSA_MOCK_TRACE to a regular file, one line per call, beside write() of the same "
              "line to a file of the same kind from as many threads: the time per line of all "
              "threads together.")
        print()
        print_trace(ours)
        print()
    if context:
        loadavg = ", ".join(f"{x:.1f}" for x in context.get("load_avg", []))
        print(f"Run: {context.get('date', '')}, {context.get('num_cpus', '?')} CPUs at "
              f"{context.get('mhz_per_cpu', '?')} MHz, load average {loadavg}.")


def print_main(ours, theirs, before):
    head = ["path"] + (["before"] if before is not None else []) + [
        "ours", "floor (same run)", "ours vs floor", "SoftHSMv2", "SoftHSMv2 / ours"]
    print("| " + " | ".join(head) + " |")
    print("|" + "---|" * len(head))
    for name, label, how, floor, floor_text in ROWS:
        if name not in ours:
            continue
        t = ns(ours[name])
        scale = int(name.split("/")[1]) if how == "per" else 1
        show = fmt_rate if how == "rate" else fmt_time
        cells = [label]
        if before is not None:
            cells.append(show(ns(before[name]) / scale) if name in before else "")
        cells.append(show(t / scale))
        if floor and floor in ours:
            f = ns(ours[floor]) / (int(floor.split("/")[-1]) if how == "per" else 1)
            cells.append(f"{show(f)} {floor_text}")
            # throughput: our share of the floor's; time: how many floors we cost
            cells.append(f"{f / (t / scale) * 100:.0f}%" if how == "rate" else f"{(t / scale) / f:.2f}x")
        else:
            cells += ["", ""]
        if name in theirs:
            s = ns(theirs[name])
            cells.append(show(s / scale))
            cells.append(f"{s / t:.1f}x")
        else:
            cells += ["", ""]
        print("| " + " | ".join(cells) + " |")
    extra = [("floor/fill/1", "fill by doubling copies, 1-byte pattern"),
             ("floor/fill/6", "fill by doubling copies, 6-byte pattern"),
             ("floor/fill/7", "fill by doubling copies, 7-byte pattern"),
             ("floor/fill/64", "fill by doubling copies, 64-byte pattern"),
             ("floor/malloc/32", "malloc+free 32 B")]
    print()
    print("Other floors: " + "; ".join(f"{text} {fmt_rate(ns(ours[n])) if 'fill' in n else fmt_time(ns(ours[n]))}"
                                       for n, text in extra if n in ours) + ".")


main()
