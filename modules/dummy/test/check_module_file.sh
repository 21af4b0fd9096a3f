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
python3 - "$exports" >"$work/crcs" <<'PY'
import re, sys, zlib
for m in re.finditer(r'^KEXPORT_\w+\((\w+), "(.*)"\)$', open(sys.argv[1]).read(), re.M):
    print("0x%08x\t%s" % (zlib.crc32(m.group(2).encode()), m.group(1)))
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
             -nointern -noverify -out /dev/null 2>"$work/verify.err"; }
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
