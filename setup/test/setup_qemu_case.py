#!/usr/bin/env python3
"""Boots a setup test image (the setup part joined with the 32-bit stub)
under SeaBIOS with QEMU -kernel (TCG only) and judges the run by the stub's
"SETUPSTUB" lines and the serial text.

    setup_qemu_case.py --image IMG [--append CMDLINE] [--memory SIZE] [--cpu CPU]
        [--disk SIG[:nomark]]... [--keys TRIGGER=KEY,KEY...]...
        [--expect KEY=VALUE]... [--serial-has TEXT]... [--serial2-has TEXT]...
        [--screen-has TEXT]...
        [--refused] [--check-e820] [--check-disks] [--check-stack]
        [--timeout SECONDS] [-- extra QEMU arguments]

--expect compares a key of the stub's report (the first line holding it);
--keys waits until TRIGGER appears on COM1, then types the keys through the
QEMU monitor; --refused means the setup part must stop before the stub (the
last --serial-has text ends the run); --check-e820 compares the stub's E820
map with the one SeaBIOS logs; --check-disks compares the EDD records and
MBR signatures with the --disk images; --screen-has reads the VGA text
screen through the monitor (for output that never reaches a serial port);
--check-stack checks that the setup
stack stayed within the 1 KiB it reserves above the heap.
Exit status 0 on success, 1 on failure.
"""

import argparse
import os
import re
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import time

QEMU = 'qemu-system-x86_64'
# QEMU -kernel puts the setup segment at 0x10000 with SP 0xfff0.
SETUP_SEGMENT_BASE = 0x10000
LOADER_STACK_TOP = 0xfff0
STACK_RESERVE = 0x400


class Fail(Exception):
    pass


def parse_args():
    ap = argparse.ArgumentParser()
    ap.add_argument('--image', required=True)
    ap.add_argument('--append', default='')
    ap.add_argument('--memory', default='256M')
    ap.add_argument('--cpu')
    ap.add_argument('--disk', action='append', default=[])
    ap.add_argument('--keys', action='append', default=[])
    ap.add_argument('--expect', action='append', default=[])
    ap.add_argument('--serial-has', action='append', default=[])
    ap.add_argument('--serial2-has', action='append', default=[])
    ap.add_argument('--screen-has', action='append', default=[])
    ap.add_argument('--refused', action='store_true')
    ap.add_argument('--check-e820', action='store_true')
    ap.add_argument('--check-disks', action='store_true')
    ap.add_argument('--check-stack', action='store_true')
    ap.add_argument('--timeout', type=float, default=60)
    ap.add_argument('--show', action='store_true', help='print COM1 in full')
    ap.add_argument('extra', nargs='*')
    a = ap.parse_args()
    # Texts may spell control characters as \r, \n.
    unescape = lambda t: t.encode().decode('unicode_escape')
    a.serial_has = [unescape(t) for t in a.serial_has]
    a.serial2_has = [unescape(t) for t in a.serial2_has]
    return a


def make_disks(disk_args, work):
    disks = []
    for i, disk_arg in enumerate(disk_args):
        sig, _, flag = disk_arg.partition(':')
        sig = int(sig, 0)
        mark = flag != 'nomark'
        data = bytearray(4 << 20)
        struct.pack_into('<I', data, 0x1b8, sig)
        if mark:
            data[510:512] = b'\x55\xaa'
        path = os.path.join(work, 'disk%d.img' % i)
        with open(path, 'wb') as f:
            f.write(data)
        disks.append((path, sig, mark))
    return disks


def read(path):
    try:
        with open(path, 'rb') as f:
            return f.read().decode('latin-1')
    except FileNotFoundError:
        return ''


def monitor_send(sock_path, commands):
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.connect(sock_path)
    s.settimeout(2)
    for c in commands:
        s.sendall((c + '\n').encode())
        time.sleep(0.3)
    s.close()


def screen_text(sock_path, dump):
    """The 80x25 text screen at 0xb8000, one line per row."""
    if os.path.exists(dump):
        os.unlink(dump)
    monitor_send(sock_path, ['pmemsave 0xb8000 4000 "%s"' % dump])
    data = open(dump, 'rb').read() if os.path.exists(dump) else b''
    chars = data[0::2].decode('latin-1')
    return '\n'.join(chars[i:i + 80] for i in range(0, len(chars), 80))


def report(serial):
    """Key/value pairs of the stub's lines, plus the repeated records."""
    first, records = {}, []
    for line in serial.splitlines():
        if not line.startswith('SETUPSTUB '):
            continue
        words = line.split()
        kind = words[1]
        pairs = dict(w.split('=', 1) for w in words[2:] if '=' in w)
        records.append((kind, pairs))
        for k, v in pairs.items():
            first.setdefault(k, v)
    return first, records


def num(v):
    return int(v, 0)


def check_e820(records, firmware_log):
    blocks = re.findall(r'e820 map has (\d+) items:\n((?:\s+\d+: .*\n)+)', firmware_log)
    if not blocks:
        raise Fail('SeaBIOS logged no E820 map')
    bios = []
    for line in blocks[-1][1].splitlines():
        m = re.match(r'\s*\d+: ([0-9a-f]+) - ([0-9a-f]+) = (\d+)', line)
        start, end, kind = int(m.group(1), 16), int(m.group(2), 16), int(m.group(3))
        bios.append((start, end - start, kind))
    ours = [(num(p['addr']), num(p['size']), num(p['type'])) for k, p in records if k == 'e820']
    if ours != bios:
        raise Fail('E820 map differs from SeaBIOS\'s:\n  ours    %s\n  SeaBIOS %s' % (ours, bios))
    # E801 counts the RAM that runs on from 1 MiB.
    first = dict(records[[k for k, _ in records].index('memory')][1])
    above = [e for e in ours if e[0] == 0x100000 and e[2] == 1]
    if not above or num(first['alt_mem_k']) * 1024 != above[0][1]:
        raise Fail('alt_mem_k %s does not match the RAM above 1 MiB %s' % (first['alt_mem_k'], above))
    # 88h reports the same, capped at 63 MiB.
    if num(first['ext_mem_k']) != min(num(first['alt_mem_k']), 0xfc00):
        raise Fail('ext_mem_k %s does not match alt_mem_k %s' % (first['ext_mem_k'], first['alt_mem_k']))
    print('e820: %d entries, as SeaBIOS reports them; alt_mem_k %s, ext_mem_k %s'
          % (len(ours), first['alt_mem_k'], first['ext_mem_k']))


def check_disks(first, records, disks):
    recs = [p for k, p in records if k == 'eddrec']
    sigs = {num(p['slot']): num(p['sig']) for k, p in records if k == 'mbrsig'}
    want_records = min(len(disks), 6)
    if len(recs) != want_records or num(first['eddbuf_entries']) != want_records:
        raise Fail('%d EDD records for %d disks' % (len(recs), len(disks)))
    for i, r in enumerate(recs):
        if num(r['device']) != 0x80 + i or num(r['sectors']) != (4 << 20) // 512:
            raise Fail('EDD record %d: %s' % (i, r))
    want_sigs = {i: d[1] for i, d in enumerate(disks)}
    if sigs != want_sigs:
        raise Fail('MBR signatures %s, expected %s' % (sigs, want_sigs))
    marked = [i for i, d in enumerate(disks) if d[2]]
    want_entries = marked[-1] + 1 if marked else 0
    if num(first['mbr_sig_entries']) != want_entries:
        raise Fail('mbr_sig_entries %s, expected %d' % (first['mbr_sig_entries'], want_entries))
    print('edd: %d records, signatures %s' % (len(recs), ', '.join('%#x' % s for s in sigs.values())))


def check_stack(first):
    low = num(first['stack_low'])
    limit = SETUP_SEGMENT_BASE + LOADER_STACK_TOP - STACK_RESERVE
    used = SETUP_SEGMENT_BASE + LOADER_STACK_TOP - low
    if low < limit:
        raise Fail('setup stack went %#x bytes deep, beyond its %#x-byte reserve' % (used, STACK_RESERVE))
    print('stack: %#x of %#x bytes used' % (used, STACK_RESERVE))


def main():
    a = parse_args()
    if not shutil.which(QEMU):
        print('skip: %s not installed' % QEMU)
        return 77
    work = tempfile.mkdtemp(prefix='setup-qemu-')
    serial, serial2 = os.path.join(work, 'serial0.log'), os.path.join(work, 'serial1.log')
    firmware, mon = os.path.join(work, 'firmware.log'), os.path.join(work, 'monitor.sock')
    disks = make_disks(a.disk, work)
    cmd = [QEMU, '-accel', 'tcg', '-m', a.memory, '-display', 'none', '-vga', 'std',
           '-kernel', a.image, '-append', a.append,
           '-serial', 'file:' + serial, '-serial', 'file:' + serial2,
           '-chardev', 'file,id=fw,path=' + firmware, '-device', 'isa-debugcon,iobase=0x402,chardev=fw',
           '-device', 'isa-debug-exit,iobase=0xf4,iosize=4',
           '-monitor', 'unix:%s,server,nowait' % mon, '-no-reboot']
    if a.cpu:
        cmd += ['-cpu', a.cpu]
    for i, d in enumerate(disks):
        cmd += ['-drive', 'file=%s,format=raw,if=ide,index=%d' % (d[0], i)]
    cmd += a.extra
    with open(os.path.join(work, 'command'), 'w') as f:
        f.write(' '.join(cmd) + '\n')

    keys = []
    for key_arg in a.keys:
        trigger, _, seq = key_arg.partition('=')
        keys.append((trigger, seq.split(',')))
    done_text = a.serial_has[-1] if a.refused and a.serial_has else 'SETUPSTUB end'

    proc = subprocess.Popen(cmd, stdout=subprocess.DEVNULL, stderr=open(os.path.join(work, 'qemu-stderr.log'), 'w'))
    start, status, screen = time.time(), None, ''

    try:
        while time.time() - start < a.timeout:
            out = read(serial)
            while keys and keys[0][0] in out:
                trigger, seq = keys.pop(0)
                time.sleep(0.5)
                monitor_send(mon, ['sendkey ' + k for k in seq])
            if a.screen_has and os.path.exists(mon) and time.time() - start > 1:
                screen = screen_text(mon, os.path.join(work, 'screen.bin'))
                if all(t in screen for t in a.screen_has):
                    break
            if done_text in out:
                time.sleep(0.5)
                break
            if proc.poll() is not None:
                break
            time.sleep(0.2)
    finally:
        if proc.poll() is None:
            proc.kill()
        status = proc.wait()

    if a.screen_has:
        if not all(t in screen for t in a.screen_has):
            print('FAIL: the screen lacks %s\n--- screen ---\n%s' % (a.screen_has, screen))
            return 1
        print('screen has %s' % a.screen_has)
        shutil.rmtree(work, ignore_errors=True)
        return 0
    out, out2, fw = read(serial), read(serial2), read(firmware)
    try:
        if done_text not in out:
            raise Fail('timed out or stopped early (status %s) before "%s"' % (status, done_text))
        for text in a.serial_has:
            if text not in out:
                raise Fail('COM1 lacks "%s"' % text)
        for text in a.serial2_has:
            if text not in out2:
                raise Fail('COM2 lacks "%s"' % text)
        first, records = report(out)
        if a.refused:
            if 'SETUPSTUB' in out:
                raise Fail('the setup part went on to the protected-mode part')
        elif first.get('result') != 'ok':
            raise Fail('no stub report')
        for e in a.expect:
            k, _, v = e.partition('=')
            got = first.get(k)
            if got is None or (got != v and not (re.fullmatch(r'0x[0-9a-f]+|\d+', v) and num(got) == num(v))):
                raise Fail('%s=%s, expected %s' % (k, got, v))
        if a.check_e820:
            check_e820(records, fw)
        if a.check_disks:
            check_disks(first, records, disks)
        if a.check_stack:
            check_stack(first)
    except Fail as e:
        print('FAIL: %s' % e)
        print('--- COM1 (end) ---\n%s' % out[-3000:])
        if out2:
            print('--- COM2 (end) ---\n%s' % out2[-1000:])
        print('logs: %s' % work)
        return 1
    if a.show:
        print(out)
    for line in out.splitlines():
        if line.startswith('SETUPSTUB entry') or line.startswith('SETUPSTUB screen'):
            print(line)
    print('ok')
    shutil.rmtree(work, ignore_errors=True)
    return 0


if __name__ == '__main__':
    sys.exit(main())
