#!/usr/bin/env python3
"""Checks that the source tree keeps its layers: no native include reaches from a lower layer up into a higher
one, and the page's modules import each other in no circle. Prints each offence; exits 1 if there is one."""
import os
import re
import sys

top = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), '..', '..'))
src = os.path.join(top, 'src')

# From the ground up; a file may include its own layer and those below it. The two platform stand-ins stand
# side by side; the media engine captures the monitors that the capture targets list.
LAYERS = [
    ('base', 0), ('platform/win32', 1), ('platform/gst', 1), ('windows_capture', 2), ('gstreamer', 3),
    ('shell', 4), ('lib', 5),
]
# Where an include's text is looked up, as the build's include directories give it.
INCLUDE_ROOTS = ['base', 'lib', '', 'gstreamer', 'windows_capture', 'platform/win32', 'platform/gst']


def layer_of(path):
    rel = os.path.relpath(path, src)
    for prefix, rank in LAYERS:
        if rel == prefix or rel.startswith(prefix + '/'):
            return prefix, rank
    return None, None


def native_offences():
    include = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)
    for folder, _, names in os.walk(src):
        for name in names:
            if not name.endswith(('.cpp', '.hpp', '.h', '.c')):
                continue
            path = os.path.join(folder, name)
            own, own_rank = layer_of(path)
            if own is None:
                continue
            for text in include.findall(open(path, encoding='utf-8').read()):
                candidates = [os.path.join(folder, text)] + [os.path.join(src, r, text) for r in INCLUDE_ROOTS]
                target = next((c for c in candidates if os.path.isfile(c)), None)
                if target is None:
                    continue  # generated or a system header
                theirs, rank = layer_of(target)
                if theirs is not None and (rank > own_rank or (rank == own_rank and theirs != own)):
                    yield f'{os.path.relpath(path, top)} includes "{text}" from src/{theirs}'


def page_cycles():
    root = os.path.join(top, 'ui', 'src')
    spec = re.compile(r"""^\s*(?:import|export)\s+(?!type\s)(?:[^'"]*?\sfrom\s+)?['"](\.[^'"]+)['"]""", re.M)
    graph = {}
    for folder, _, names in os.walk(root):
        if 'node_modules' in folder:
            continue
        for name in names:
            if not name.endswith(('.ts', '.vue')) or '.test.' in name:
                continue
            path = os.path.join(folder, name)
            deps = set()
            for text in spec.findall(open(path, encoding='utf-8').read()):
                base = os.path.normpath(os.path.join(folder, text))
                for candidate in (base, base + '.ts', base + '.vue', os.path.join(base, 'index.ts')):
                    if os.path.isfile(candidate):
                        deps.add(candidate)
                        break
            graph[path] = deps
    # Tarjan's strongly connected components, without recursion.
    index, low, on_stack, stack, found, counter = {}, {}, set(), [], [], 0
    for start in graph:
        if start in index:
            continue
        work = [(start, iter(graph[start]))]
        index[start] = low[start] = counter; counter += 1
        stack.append(start); on_stack.add(start)
        while work:
            node, children = work[-1]
            child = next(children, None)
            if child is not None:
                if child not in index:
                    index[child] = low[child] = counter; counter += 1
                    stack.append(child); on_stack.add(child)
                    work.append((child, iter(graph.get(child, ()))))
                elif child in on_stack:
                    low[node] = min(low[node], index[child])
                continue
            work.pop()
            if work:
                low[work[-1][0]] = min(low[work[-1][0]], low[node])
            if low[node] == index[node]:
                component = []
                while True:
                    member = stack.pop(); on_stack.discard(member); component.append(member)
                    if member == node:
                        break
                if len(component) > 1:
                    found.append(sorted(os.path.relpath(m, top) for m in component))
    for component in found:
        yield 'page modules import each other in a circle: ' + ', '.join(component)


offences = list(native_offences()) + list(page_cycles())
for offence in offences:
    print(offence)
print(f'[layers] {len(offences)} offence(s)')
sys.exit(1 if offences else 0)
