"""End-to-end time and upload memory of enlazor against the loopback peer.

    peer/with-peer /usr/bin/python2.7 bench/enlazor_peer.py OUT.json

Times: one child process makes REPEATS token requests and REPEATS small uploads by each way
(module, requests directly, the Python transcription), interleaved (peer_child.py exchanges).
Memory: each 50 MB upload runs in a fresh child of its own (peer_child.py upload), every way
UPLOAD_REPEATS times, the ways taking turns.
"""
import json
import os
import subprocess
import sys

from common import BENCH, PYTHON, Tree, bench_env, compile_tree, log, median, write_json

REPEATS = 250
SMALL_FILE = 16 * 1024
BIG_FILE = 50 * 1000 * 1000
UPLOAD_REPEATS = 2
WAYS = ['module', 'requests', 'python']


def write_file(path, size):
    block = os.urandom(1 << 20)
    with open(path, 'wb') as f:
        left = size
        while left > 0:
            f.write(block[:min(left, len(block))])
            left -= len(block)
    return path


def quartiles(values):
    values = sorted(values)
    n = len(values)
    return values[n // 4], median(values), values[(3 * n) // 4]


def main(out):
    for name in ('ENLAZOR_CONFIG', 'REQUESTS_CA_BUNDLE', 'PEER_URL', 'PEER_PLAIN_TOKEN'):
        if not os.environ.get(name):
            raise SystemExit('%s is not set: run this under peer/with-peer' % name)
    tree = Tree(idioma=None, wx=True)
    try:
        compile_tree(tree)
        env = bench_env(tree)
        child = [PYTHON, os.path.join(BENCH, 'peer_child.py')]
        small = write_file(os.path.join(tree.root, 'proyecto-pequeno.bin'), SMALL_FILE)
        big = write_file(os.path.join(tree.root, 'proyecto-grande.bin'), BIG_FILE)

        seconds = json.loads(subprocess.check_output(
            child + ['exchanges', small, str(REPEATS)], env=env, cwd=tree.root))
        times = {}
        for exchange, ways in seconds.items():
            row = {}
            for way, values in ways.items():
                row[way] = {'median_ms': median(values) * 1e3,
                            'quartiles_ms': [v * 1e3 for v in quartiles(values)]}
            for way in ('module', 'python'):
                paired = [a / b for a, b in zip(ways[way], ways['requests'])]
                row[way]['ratio_of_medians'] = median(ways[way]) / median(ways['requests'])
                row[way]['paired_ratio_quartiles'] = list(quartiles(paired))
            times[exchange] = row
        log('peer: exchanges done')

        uploads = dict((way, []) for way in WAYS)
        for i in range(UPLOAD_REPEATS):
            for way in WAYS[i % len(WAYS):] + WAYS[:i % len(WAYS)]:
                uploads[way].append(json.loads(subprocess.check_output(
                    child + ['upload', way, big], env=env, cwd=tree.root)))
        memory = {}
        for way, runs in uploads.items():
            memory[way] = {
                'peak_kib': max(r['peak_kib'] for r in runs),
                'before_kib': max(r['before_kib'] for r in runs),
                'runs': runs,
            }
        log('peer: uploads done')

        write_json(out, {
            'repeats': REPEATS,
            'small_file_bytes': SMALL_FILE,
            'big_file_bytes': BIG_FILE,
            'upload_repeats': UPLOAD_REPEATS,
            'times': times,
            'memory': memory,
        })
    finally:
        tree.close()


if __name__ == '__main__':
    main(sys.argv[1])
