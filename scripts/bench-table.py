#!/usr/bin/env python3
"""Sets the module benchmark's rows side by side: ours, the floor measured in the same run,
SoftHSMv2, and the ratios; with a third file, an earlier build of ours first.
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


def main():
    context, ours = load(sys.argv[1])
    _, theirs = load(sys.argv[2]) if len(sys.argv) > 2 else ({}, {})
    _, before = load(sys.argv[3]) if len(sys.argv) > 3 else ({}, None)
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
    if context:
        loadavg = ", ".join(f"{x:.1f}" for x in context.get("load_avg", []))
        print(f"Run: {context.get('date', '')}, {context.get('num_cpus', '?')} CPUs at "
              f"{context.get('mhz_per_cpu', '?')} MHz, load average {loadavg}.")


main()
