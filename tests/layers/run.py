#!/usr/bin/env python3
"""Fails when the file pairs of one source folder depend on each other in a loop.

A pair is NAME.h with NAME.cpp (or either alone). Pair A depends on pair B when a file of A
includes B's header, or when A's object file uses a symbol that B's object file defines. The
pairs must form layers: no set of two or more may reach each other.

    run.py FOLDER OBJECT... [-- FOLDER OBJECT...]
"""
import os
import re
import subprocess
import sys


def pair_of(path):
    name = os.path.basename(path)
    for suffix in ('.cpp.o', '.c.o', '.o'):
        if name.endswith(suffix):
            return name[: -len(suffix)]
    return os.path.splitext(name)[0]


def symbols(obj, defined):
    args = ['nm', '-P', '--defined-only' if defined else '--undefined-only', obj]
    out = subprocess.run(args, capture_output=True, text=True, check=True).stdout
    found = set()
    for line in out.splitlines():
        fields = line.split()
        if len(fields) < 2:
            continue
        # Only what the linker ties across files: code, data and read-only data with
        # external linkage (upper-case kinds); weak and inline copies tie nothing.
        if not defined or fields[1] in ('T', 'D', 'B', 'R', 'G', 'S'):
            found.add(fields[0])
    return found


def demangled(symbol):
    try:
        return subprocess.run(['c++filt', symbol], capture_output=True, text=True,
                              check=True).stdout.strip()
    except (OSError, subprocess.CalledProcessError):
        return symbol


def edges_of(folder, objects):
    sources = [os.path.join(folder, f) for f in os.listdir(folder)
               if f.endswith(('.h', '.cpp', '.inc'))]
    pairs = {pair_of(f) for f in sources}
    edges = {p: {} for p in pairs}  # pair -> {pair it depends on: why}
    for source in sources:
        with open(source, encoding='utf-8') as text:
            for included in re.findall(r'^#include "([^"]+)"', text.read(), re.M):
                target = pair_of(included)
                if target in pairs and target != pair_of(source):
                    edges[pair_of(source)].setdefault(
                        target, f'{os.path.basename(source)} includes {included}')
    owner = {}
    for obj in objects:
        for symbol in symbols(obj, True):
            owner.setdefault(symbol, pair_of(obj))
    for obj in objects:
        user = pair_of(obj)
        if user not in edges:
            continue
        for symbol in sorted(symbols(obj, False)):
            target = owner.get(symbol)
            if target is not None and target != user and target in pairs:
                edges[user].setdefault(target, f'{user} uses {demangled(symbol)}')
    return edges


def loops(edges):
    """The strongly connected sets of more than one pair (Tarjan's algorithm)."""
    index, low, stack, on_stack, found = {}, {}, [], set(), []

    def visit(node):
        index[node] = low[node] = len(index)
        stack.append(node)
        on_stack.add(node)
        for target in edges[node]:
            if target not in index:
                visit(target)
                low[node] = min(low[node], low[target])
            elif target in on_stack:
                low[node] = min(low[node], index[target])
        if low[node] == index[node]:
            members = []
            while True:
                member = stack.pop()
                on_stack.discard(member)
                members.append(member)
                if member == node:
                    break
            if len(members) > 1:
                found.append(sorted(members))

    sys.setrecursionlimit(10000)
    for node in sorted(edges):
        if node not in index:
            visit(node)
    return found


def main(argv):
    groups, current = [], []
    for arg in argv:
        if arg == '--':
            groups.append(current)
            current = []
        else:
            current.append(arg)
    groups.append(current)
    failed = False
    for group in groups:
        if len(group) < 2:
            print('usage: run.py FOLDER OBJECT... [-- FOLDER OBJECT...]', file=sys.stderr)
            return 2
        folder, objects = group[0], group[1:]
        edges = edges_of(folder, objects)
        found = loops(edges)
        for members in found:
            failed = True
            print(f'{folder}: these pairs depend on each other: {", ".join(members)}')
            for member in members:
                for target, why in sorted(edges[member].items()):
                    if target in members:
                        print(f'  {member} -> {target}: {why}')
        if not found:
            print(f'{folder}: {len(edges)} file pairs in layers')
    return 1 if failed else 0


if __name__ == '__main__':
    sys.exit(main(sys.argv[1:]))
