#!/bin/sh
# Checks that every global named in LIST is defined in the .data section:
# in the protected-mode link ELF when it exists, else in the image's object
# files. Usage: check_data_globals.sh LIST ELF OBJECTS... (the objects may
# also come as one ';'-separated list, as CMake passes them).
set -u
list=$1
elf=$2
shift 2
if [ -f "$elf" ]; then
  files=$elf
else
  files=$(printf '%s\n' "$@" | tr ';' '\n')
fi
# shellcheck disable=SC2086 # one file per word
table=$(nm -f sysv --defined-only $files 2>/dev/null)
status=0
for sym in $(grep -v '^#' "$list"); do
  # Strong definitions only (a weak stand-in may live elsewhere).
  sections=$(printf '%s\n' "$table" | awk -F'|' -v s="$sym" '
    { name = $1; gsub(/ /, "", name); cls = $3; gsub(/ /, "", cls); sec = $7; gsub(/ /, "", sec) }
    name == s && cls !~ /^[vVwW]$/ { print sec }' | sort -u)
  if [ -z "$sections" ]; then
    echo "missing: $sym"
    status=1
  elif [ "$sections" != ".data" ]; then
    echo "not in .data: $sym ($sections)"
    status=1
  fi
done
[ $status -eq 0 ] && echo "$(grep -vc '^#' "$list") globals in .data"
exit $status
