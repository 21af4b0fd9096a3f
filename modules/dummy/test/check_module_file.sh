#!/usr/bin/env bash
# Checks build/dummy.ko with tools nobody here wrote (readelf, nm, kmod's
# modinfo and modprobe, openssl), and that modtool refuses a version order
# list that does not match the object's imports.
# usage: check_module_file.sh KO CERT ORDER EXPORTS.inc MODTOOL OBJECT
set -euo pipefail
ko=$1 cert=$2 order=$3 exports=$4 modtool=$5 object=$6
records=$(dirname "$exports")/kernel_records.h
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }
pass() { echo "ok: $*"; }

# ELF header: relocatable x86-64, no program headers.
hdr=$(readelf -h "$ko")
grep -q 'Class:[[:space:]]*ELF64' <<<"$hdr" && grep -q "little endian" <<<"$hdr" || fail "not little-endian ELF64"
grep -q 'Type:[[:space:]]*REL ' <<<"$hdr" || fail "not a REL object"
grep -q 'Machine:[[:space:]]*Advanced Micro Devices X86-64' <<<"$hdr" || fail "not x86-64"
grep -q 'Number of program headers:[[:space:]]*0$' <<<"$hdr" || fail "has program headers"
pass "readelf -h: REL, X86-64, no program headers"

sections=$(readelf -S -W "$ko" | sed -n 's/^ *\[ *[0-9]*\] \([^ ]*\) .*/\1/p')
for s in .text .init.text .exit.text .rodata.str1.1 .rodata .data .data..read_mostly .bss __param \
         .modinfo __versions .gnu.linkonce.this_module .static_call_sites; do
  grep -qxF -- "$s" <<<"$sections" || fail "no section $s"
done
pass "sections present"

# Where the module's own names lie, in order, with their binding.
readelf -S -W "$ko" >"$work/sections.txt"
readelf -s -W "$ko" >"$work/symbols.txt"
python3 - "$work/sections.txt" "$work/symbols.txt" <<'PY' || fail "symbol placement"
import re, sys
names = {m.group(1): m.group(2) for m in re.finditer(r'^\s*\[\s*(\d+)\]\s+(\S+)', open(sys.argv[1]).read(), re.M)}
syms = []
for line in open(sys.argv[2]):
    f = line.split()
    if len(f) == 8 and f[0].endswith(':') and f[6].isdigit():
        syms.append((names.get(f[6]), int(f[1], 16), int(f[2]), f[4], f[7]))
want = {
    '.text': ['set_multicast_list', 'dummy_dev_init', 'dummy_validate', 'dummy_change_carrier',
              'dummy_get_stats64', 'dummy_xmit', 'dummy_setup'],
    '.init.text': ['dummy_init_module', 'init_module'],
    '.exit.text': ['cleanup_module', 'dummy_cleanup_module'],
    '.rodata': ['__param_str_numdummies', 'dummy_ethtool_ops', 'dummy_netdev_ops'],
    '.data': ['numdummies'],
    '.data..read_mostly': ['dummy_link_ops'],
    '.bss': ['qdisc_tx_busylock_key'],
    '__param': ['__param_numdummies'],
    '.gnu.linkonce.this_module': ['__this_module'],
}
ok = True
for sec, order in want.items():
    got = [x[4] for x in sorted((x for x in syms if x[0] == sec and x[4] in order), key=lambda x: x[1])]
    aliases = sec in ('.init.text', '.exit.text')
    if (sorted(got) != sorted(order)) if aliases else (got != order):
        print('%s holds %s, want %s' % (sec, got, order)); ok = False
by = {x[4]: x for x in syms}
for n in ('init_module', 'cleanup_module', '__this_module'):
    if by[n][3] != 'GLOBAL': print(n, 'is not global'); ok = False
for n in ('dummy_init_module', 'dummy_cleanup_module', 'numdummies', 'dummy_link_ops', 'dummy_setup'):
    if by[n][3] != 'LOCAL': print(n, 'is not local'); ok = False
if by['init_module'][1] != by['dummy_init_module'][1] or by['cleanup_module'][1] != by['dummy_cleanup_module'][1]:
    print('entry aliases differ'); ok = False
if by['qdisc_tx_busylock_key'][2] != 0 or by['numdummies'][2] != 4 or by['__param_numdummies'][2] != 40:
    print('sizes'); ok = False
sys.exit(0 if ok else 1)
PY
[ "$(readelf -x .data "$ko" | awk '/0x0/ {print $2}')" = "01000000" ] || fail "numdummies is not 1"
readelf -p .rodata.str1.1 "$ko" | grep -qE '\]  dummy%d$' && readelf -p .rodata.str1.1 "$ko" | grep -qE '\]  dummy$' ||
  fail ".rodata.str1.1 lacks the two strings"
grep -E ' \.static_call_sites ' "$work/sections.txt" | grep -q ' 000008 ' || fail "not one static call site"
pass "readelf -s: the module's names in their sections"

# .modinfo: the ten strings, in order.
release=$(sed -n 's/^#define KERNEL_RELEASE "\(.*\)"$/\1/p' "$records")
cat >"$work/modinfo.want" <<WANT
alias=rtnl-link-dummy
description=Dummy netdevice driver which discards all packets sent to it
license=GPL
parm=numdummies:Number of dummy pseudo devices
parmtype=numdummies:int
depends=
intree=Y
name=dummy
retpoline=Y
vermagic=$release SMP preempt mod_unload modversions 
WANT
readelf -p .modinfo "$ko" | sed -n 's/^ *\[ *[0-9a-f]*\]  //p' >"$work/modinfo.got"
diff -u "$work/modinfo.want" "$work/modinfo.got" || fail "readelf -p .modinfo"
pass "readelf -p .modinfo: ten strings in order"

# kmod's modinfo: information and signature lines.
modinfo "$ko" >"$work/modinfo.out"
for line in 'alias: *rtnl-link-dummy' \
            'description: *Dummy netdevice driver which discards all packets sent to it' \
            'license: *GPL' \
            'parm: *numdummies:Number of dummy pseudo devices \(int\)' \
            "vermagic: *$release SMP preempt mod_unload modversions ?" \
            'name: *dummy' 'depends: *' \
            'sig_id: *PKCS#7' 'sig_hashalgo: *sha256' 'signer: .+' 'sig_key: .+'; do
  grep -Eqx "$line" "$work/modinfo.out" || fail "modinfo lacks '$line'"
done
pass "modinfo: alias, description, license, parm, vermagic, signature"

# Version records: the checked-in order, with the export table's CRCs.
# The prototype text of an entry is its arguments as the C preprocessor
# stringizes them (see kernel_exports.inc).
python3 - "$exports" >"$work/crcs" <<'PY'
import re, sys, zlib
kinds = {
    'FUNC': lambda ret, n, params: (n, '%s %s%s' % (ret, n, params)),
    'DATA': lambda t, n: (n, '%s %s' % (t, n)),
    'PERCPU': lambda t, n: (n, '%s %s' % (t, n)),
    'THUNK': lambda n: (n, 'void %s(void)' % n),
    'STATIC_CALL': lambda ret, n, params: ('__SCT__' + n, '%s %s%s' % (ret, n, params)),
}
def split(args):  # at the commas outside parentheses
    out, depth, cur = [], 0, ''
    for c in args:
        if c == ',' and depth == 0:
            out.append(cur.strip())
            cur = ''
            continue
        depth += (c == '(') - (c == ')')
        cur += c
    return out + [cur.strip()]
for m in re.finditer(r'^KEXPORT_(\w+)\((.*)\)$', open(sys.argv[1]).read(), re.M):
    name, text = kinds[m.group(1)](*split(m.group(2)))
    print("0x%08x\t%s" % (zlib.crc32(text.encode()), name))
PY
grep -v '^#' "$order" | sed '/^$/d' >"$work/order"
modprobe --dump-modversions "$ko" >"$work/versions"
[ "$(wc -l <"$work/versions")" -eq 30 ] || fail "not 30 version records"
cut -f2 "$work/versions" | diff -u "$work/order" - || fail "version records out of order"
grep -v 'module_layout$' "$work/versions" | sort -k2 | diff -u <(sort -k2 "$work/crcs") - || fail "CRCs differ from the export table"
grep -Eq '^0x[0-9a-f]{8}	module_layout$' "$work/versions" || fail "no module_layout record"
pass "modprobe --dump-modversions: 30 records, order and CRCs"

# Imports: exactly the version records but module_layout.
nm -u "$ko" | awk '{print $2}' | sort >"$work/undefined"
grep -vx module_layout "$work/order" | sort | diff -u - "$work/undefined" || fail "nm -u"
pass "nm -u: exactly the imported names"

# Signature: descriptor, trailer, and openssl's verdict.
size=$(stat -c %s "$ko")
[ "$(tail -c 28 "$ko")" = "~Module signature appended~" ] || fail "no trailer"
[ "$(tail -c 40 "$ko" | head -c 8 | od -An -tx1 | tr -d ' \n')" = "0000020000000000" ] || fail "descriptor"
siglen=$(tail -c 32 "$ko" | head -c 4 | od -An -tu1 | awk '{print $1 * 16777216 + $2 * 65536 + $3 * 256 + $4}')
head -c $((size - 40 - siglen)) "$ko" >"$work/content"
tail -c $((siglen + 40)) "$ko" | head -c "$siglen" >"$work/sig.der"
verify() { openssl cms -verify -binary -inform DER -in "$work/sig.der" -content "$1" -certfile "$cert" \
             -nointern -CAfile "$cert" -purpose any -out /dev/null 2>"$work/verify.err"; }
verify "$work/content" || { cat "$work/verify.err" >&2; fail "signature does not verify"; }
openssl cms -cmsout -print -inform DER -in "$work/sig.der" >"$work/sig.txt"
for pat in 'algorithm: sha256' 'algorithm: rsaEncryption' 'd.issuerAndSerialNumber' 'eContent: <ABSENT>'; do
  grep -qF "$pat" "$work/sig.txt" || fail "signature lacks '$pat'"
done
for field in certificates signedAttrs; do
  grep -A1 "$field:" "$work/sig.txt" | grep -qF '<ABSENT>' || fail "signature carries $field"
done
cp "$work/content" "$work/changed"
byte=$(od -An -tu1 -j 256 -N 1 "$work/content" | tr -d ' ')
printf "\\$(printf '%03o' $(((byte + 1) % 256)))" | dd of="$work/changed" bs=1 seek=256 conv=notrunc status=none
if verify "$work/changed"; then fail "signature verifies after a one-byte change"; fi
pass "openssl cms -verify: good signature accepted, one changed byte refused ($siglen-byte signature)"

# modtool refuses an order list that does not match the imports.
grep -vx rtnl_lock "$work/order" >"$work/order.missing"
{ cat "$work/order"; echo printk; } >"$work/order.extra"
for o in missing extra; do
  if "$modtool" versions "$object" "$work/order.$o" dummy "$work/out.cc" 2>"$work/modtool.err"; then
    fail "modtool accepted the $o order list"
  else
    grep -q "does not match the imports" "$work/modtool.err" || fail "modtool: $(cat "$work/modtool.err")"
  fi
done
pass "modtool refuses order lists that do not match"

[ "$failures" -eq 0 ] || { echo "$failures check(s) failed" >&2; exit 1; }
