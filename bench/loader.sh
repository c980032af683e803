#!/usr/bin/env bash
# Kernel loader figures: loader size (code and texts), host decode speed of the
# loader's decoder against xz -d on a kernel-sized stream, and the emulator's
# wall time for a whole boot of that image.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$top/build-bench}
ldr=$build/loader
mk=$ldr/mkbootimage
for f in "$mk" "$ldr/loader_decode_bench_size_opt" "$ldr/loader_decode_bench_speed" "$ldr/test/test_kernel.bin"; do
  [ -e "$f" ] || { echo "loader bench: $f missing (build the loader first)" >&2; exit 1; }
done
work=$(mktemp -d "${TMPDIR:-/tmp}/loader-bench.XXXXXX")
trap 'rm -rf -- "$work"' EXIT

now() { date +%s.%N; }
elapsed() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", b - a }'; }

# Code and texts: the raw image less the stream it carries.
printf '\0%.0s' $(seq 64) > "$work/tiny"
xz --format=lzma --stdout "$work/tiny" > "$work/tiny.lzma"
stream_size=$(stat -c %s "$work/tiny.lzma")
for variant in board board-fast malta; do
  "$mk" --variant "$variant" --stream --raw "$work/raw-$variant" "$work/tiny.lzma" "$work/img-$variant.elf"
  echo "loader size ($variant): $(( $(stat -c %s "$work/raw-$variant") - stream_size )) bytes of code and texts (goal 8192)"
done
echo "  (board: LZMA SDK size switch on; board-fast: off)"

# A kernel-sized image: the MIPS libraries of the cross toolchain (machine
# code), then random bytes (like a kernel's built-in compressed data) up to
# the shipped kernel's 11,832,755 bytes.
target=11832755
{
  cat "$ldr/test/test_kernel.bin"
  for f in /usr/mipsel-linux-gnu/lib/*.so* /usr/lib/gcc-cross/mipsel-linux-gnu/*/*.a; do
    [ -f "$f" ] && [ ! -L "$f" ] && cat "$f"
  done
  head -c "$target" /dev/urandom
} 2>/dev/null | head -c "$target" > "$work/kernel" || true  # head ends the pipe early
size=$(stat -c %s "$work/kernel")
[ "$size" -eq "$target" ] || { echo "loader bench: only $size bytes of sample code" >&2; exit 1; }
# The test kernel checksums its own length, stored at offset 8.
printf "$(printf '\\x%02x\\x%02x\\x%02x\\x%02x' $((size & 255)) $((size >> 8 & 255)) $((size >> 16 & 255)) $((size >> 24 & 255)))" \
  | dd of="$work/kernel" bs=1 seek=8 conv=notrunc status=none

xz --format=lzma --lzma1=preset=6,lc=1,lp=2,pb=2 --stdout "$work/kernel" > "$work/unknown-size.lzma"
cp "$work/unknown-size.lzma" "$work/kernel.lzma"
"$ldr/bootimg" lzma-size "$work/kernel.lzma" "$size"
echo "sample kernel: $size bytes, stream $(stat -c %s "$work/kernel.lzma") bytes"

# Best of five runs each, like the decoder bench.
xz_time=
for _ in 1 2 3 4 5; do
  t0=$(now)
  xz --format=lzma -d --stdout "$work/unknown-size.lzma" > /dev/null
  t1=$(now)
  t=$(elapsed "$t0" "$t1")
  if [ -z "$xz_time" ] || awk -v a="$t" -v b="$xz_time" 'BEGIN { exit !(a < b) }'; then xz_time=$t; fi
done
read -r opt_time _ opt_rate _ < <("$ldr/loader_decode_bench_size_opt" "$work/kernel.lzma" 5)
read -r fast_time _ fast_rate _ < <("$ldr/loader_decode_bench_speed" "$work/kernel.lzma" 5)
echo "host decode, loader decoder (size switch on):  $opt_time s ($opt_rate MB/s)"
echo "host decode, loader decoder (size switch off): $fast_time s ($fast_rate MB/s)"
echo "host decode, xz -d (one process per run):     $xz_time s"
awk -v o="$opt_time" -v f="$fast_time" -v x="$xz_time" \
  'BEGIN { printf "ratio loader/xz: %.2f (size switch on), %.2f (off); size switch costs %.1f%%\n", o / x, f / x, (o / f - 1) * 100 }'

# Whole boot in the emulator: stub, start-up copy, decode, kernel checksum, exit.
"$mk" --variant malta --stream --raw "$work/raw-big" "$work/kernel.lzma" "$work/big.elf"
t0=$(now)
timeout 300 qemu-system-mipsel -M malta -cpu 24Kf -m 256 -display none -monitor none -no-reboot \
  -nic none -vga none -bios "$ldr/test/stub_0x80001000.rom" \
  -device loader,file="$work/raw-big",addr=0x1000,force-raw=on \
  -serial null -serial null -serial file:"$work/uart.txt"
t1=$(now)
grep -q "KERNEL .* length=$(printf %08x "$size") " "$work/uart.txt" \
  || { echo "loader bench: the kernel did not report" >&2; cat "$work/uart.txt" >&2; exit 1; }
echo "qemu whole boot of the $size-byte kernel: $(elapsed "$t0" "$t1") s wall"
