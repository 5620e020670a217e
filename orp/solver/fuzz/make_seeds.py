#!/usr/bin/env python3
"""Remakes the seed corpora of constraint_fuzz and solver_fuzz from the
cases of the constraint and solver tests (run from anywhere).

constraint/: a constraint text, then one version per line.
solver/: the byte format described at the top of solver_fuzz.cpp.
"""
import os
import shutil

here = os.path.dirname(os.path.abspath(__file__))

# ---- constraints ----
VERSION_LINES = ['1.2', '1.10', '1.2+b1', '2', '1.2a', '1.2~rc1', '']
CONSTRAINTS = {
    'plain': 'tool',
    'ge': 'tool>=1.2',
    'gt': 'tool>1.2',
    'eq': 'tool==1.2',
    'le': 'tool<=1.2',
    'lt': 'tool<1.2',
    'lone-eq': 'tool=1.2',
    'space-before-operator': 'tool >=1.2',
    'space-after-operator': 'tool>= 1.2',
    'comma-ends-entry': 'tool>=1.2,<2',
    'operator-first': '<2',
    'gt-gt': 'tool>>1',
    'long-name': 'n' * 200 + '>=' + '1' * 100,
}

# ---- solver ----
VERSIONS = ['1', '1.0', '2', '2.0', '1.5', '10', '0', '', '1.0+b1', '2.0+b2', '1.2a', '1.2~rc1', '3', '1.10',
            '1.9', '01.0']
OPS = ['', '>=', '>', '==', '<=', '<', '=', ' >=']


def name(n):
    """The byte of a name: a to z, n26 to n79, or 119 l and a letter."""
    if len(n) == 1:
        return ord(n) - ord('a')
    if n.startswith('l' * 119):
        return 240 + ord(n[-1]) - ord('a')
    return int(n[1:])


def entry(text):
    """A depends or conflicts entry: name, then operator and version."""
    for op in sorted(OPS[1:], key=len, reverse=True):
        at = text.find(op)
        if at > 0:
            return bytes([name(text[:at]), OPS.index(op) | VERSIONS.index(text[at + len(op):]) << 3])
    return bytes([name(text), 0])


def spec(text):
    if '@' in text:
        n, v = text.split('@')
        return bytes([name(n), 1 | VERSIONS.index(v) << 4])
    for op in sorted(OPS[1:6], key=len, reverse=True):
        at = text.find(op)
        if at > 0:
            return bytes([name(text[:at]), (OPS.index(op) + 1) | VERSIONS.index(text[at + len(op):]) << 4])
    return bytes([name(text), 0])


def scenario(rows, installed, spec_a, spec_b):
    """rows: (name, version, depends, conflicts); installed: (name, version)."""
    assert all(len(deps) < 8 and len(confs) < 4 for _, _, deps, confs in rows)
    out = bytes([len(rows), len(installed)])
    for n, v, deps, confs in rows:
        out += bytes([name(n), VERSIONS.index(v), len(deps) | len(confs) << 3])
        for d in deps:
            out += entry(d)
        for c in confs:
            out += entry(c)
    for n, v in installed:
        out += bytes([name(n), VERSIONS.index(v)])
    return out + spec(spec_a) + spec(spec_b)


longs = ['l' * 119 + chr(ord('a') + k) for k in range(16)]
chain = [('r', '1', ['a'], []), ('a', '1', ['b'], []), ('b', '1', [], [])]
SCENARIOS = {
    'chain': (chain, [], 'r', 'a'),
    'diamond': ([('r', '1', ['a', 'b'], []), ('a', '1', ['c'], []), ('b', '1', ['c'], []), ('c', '1', [], [])],
                [], 'r', 'c'),
    'cycle': ([('a', '1', ['b'], []), ('b', '1', ['a'], [])], [], 'a', 'b'),
    'self-dependency': ([('a', '1', ['a'], [])], [], 'a', 'a@1'),
    'installed-settles': ([('r', '1', ['l'], []), ('l', '2', ['m'], [])], [('l', '1')], 'r', 'l'),
    'installed-other-version': ([('a', '2', [], [])], [('a', '1')], 'a@2', 'a'),
    'versions': ([('a', '1.0', [], []), ('a', '2.0', [], []), ('a', '1.5', [], []), ('a', '2.0+b2', [], [])], [],
                 'a<2.0', 'a>=1.5'),
    'incompatible': ([('r', '1', ['a', 'b'], []), ('a', '1', ['c==1'], []), ('b', '1', ['c>=2'], []),
                      ('c', '1', [], []), ('c', '2', [], [])], [], 'r', 'b'),
    'conflicts': ([('r', '1', ['a', 'b'], []), ('a', '1', [], ['b']), ('b', '1', [], [])], [('x', '1')], 'r', 'a'),
    'conflict-chosen': ([('r', '1', ['a', 'b'], []), ('a', '1', [], []), ('b', '1', [], ['a'])], [], 'r', 'b'),
    'conflict-installed': ([('a', '1', [], ['x']), ('b', '1', [], ['x>=1'])], [('x', '1')], 'a', 'b'),
    'malformed-dep': ([('a', '1', ['b=1'], []), ('b', '1', [], [])], [], 'a', 'b'),
    # 65 packages in a chain: one more than a solve may choose.
    'closure-too-large': ([('n%d' % (26 + k) if k < 54 else chr(ord('a') + k - 54), '1',
                            ['n%d' % (27 + k) if k + 1 < 54 else chr(ord('a') + k + 1 - 54)] if k < 64 else [], [])
                           for k in range(65)], [], 'n26', 'a'),
    # 37 packages of 7 dependencies each: 260 requests with the spec's.
    'queue-overflow': ([('n%d' % k, '1', ['n%d' % (26 + (k + j) % 37) for j in range(7)], [])
                        for k in range(26, 63)], [], 'n26', 'a'),
    # Long dependency names: their copies outgrow the scratch area first.
    'scratch-overflow': ([('r', '1', ['n%d' % k for k in range(26, 33)], [])] +
                         [('n%d' % k, '1', [longs[(k + j) % 16] + '>=1.0+b1' for j in range(7)], [])
                          for k in range(26, 33)] +
                         [(n, '1', [longs[(i + j) % 16] + '>=1.0+b1' for j in range(7)], [])
                          for i, n in enumerate(longs)], [], 'r', 'a'),
}


def main():
    for sub in ('constraint', 'solver'):
        shutil.rmtree(os.path.join(here, sub), ignore_errors=True)
        os.makedirs(os.path.join(here, sub))
    for k, c in CONSTRAINTS.items():
        with open(os.path.join(here, 'constraint', k), 'w') as f:
            f.write('\n'.join([c] + VERSION_LINES))
    for k, s in SCENARIOS.items():
        with open(os.path.join(here, 'solver', k), 'wb') as f:
            f.write(scenario(*s))


main()
