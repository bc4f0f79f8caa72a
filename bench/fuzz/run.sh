#!/usr/bin/env bash
# Coverage-guided fuzzing of every parser of outside input: builds the libFuzzer programs with
# clang (every project library instrumented, with AddressSanitizer and UBSan) in build/fuzz and
# runs each in turn for SECONDS, then prints its executions, coverage and whether it crashed.
# Corpora grow in build/fuzz/corpus/<target>; a crashing input lands in build/fuzz/crashes/.
# Usage: bench/fuzz/run.sh [SECONDS] [target...]   (default: 60 seconds, every target)
set -euo pipefail
cd "$(dirname "$0")/../.."
seconds=${1:-60}
shift || true
build=build/fuzz

# What the build needs (the admin target embeds the web libraries), then clang and its runtime
# libraries (libFuzzer, the sanitizers).
scripts/install-deps.sh --run
if ! command -v clang++ >/dev/null 2>&1 || ! compgen -G "/usr/lib/llvm-*/lib/clang/*/lib/linux/libclang_rt.fuzzer-x86_64.a" >/dev/null; then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends clang libclang-rt-dev >/dev/null
fi

flags=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DSORVANTA_FUZZ=ON -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++)
if command -v ccache >/dev/null 2>&1; then
  flags+=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
  export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$PWD} CCACHE_NOHASHDIR=${CCACHE_NOHASHDIR:-true}
fi
cmake -S . -B "$build" -G Ninja "${flags[@]}" >/dev/null
if ! cmake --build "$build" --target fuzzers -- -j"$(nproc)" >"$build/build.log" 2>&1; then
  grep -E -A5 'error|FAILED' "$build/build.log" | head -40 >&2
  exit 1
fi

targets=("$@")
if ((${#targets[@]} == 0)); then
  for t in "$build"/bin/fuzz_*; do targets+=("$(basename "$t")"); done
fi

# A few valid inputs to start from, so the first minutes go deeper than the headers.
python3 - "$build/corpus" <<'PY'
import os, sys
h = bytes.fromhex
bcrypt = b"$2a$04$abcdefghijklmnopqrstuuDCm3LMCg7CZ5b.xQKZsnqIYBRvQwVfe"
settings = h("0E0C000B626C6B53657474696E6773030400020304006403020001030200010302000103020000"
             "03020000030200000302000003020000030200000302000103020001")
profile = h("0D0C000A626C6B50726F66696C65030400023F0A003C") + bcrypt
seeds = {
    "fuzz_data_files": {"settings": b"\0" + settings, "profile": b"\1" + profile},
    "fuzz_password_hash": {"hash": b"\5hello" + bcrypt},
    # example.com A with EDNS0, and an answer whose owner name is compressed
    "fuzz_dns_wire": {
        "query": h("123401200001000000000001076578616d706c6503636f6d0000010001000029100000000000000000"),
        "answer": h("123481800001000100000000076578616d706c6503636f6d0000010001c00c000100010000012c00045db8d822"),
    },
    "fuzz_multipart": {
        "form": b"multipart/form-data; boundary=b\n--b\r\nContent-Disposition: form-data; name=\"d\"\r\n\r\n"
                b"ads.example\r\n--b\r\nContent-Disposition: form-data; name=\"f\"; filename=\"a.txt\"\r\n"
                b"Content-Type: text/plain\r\n\r\nx\r\n--b--\r\n",
    },
}
for target, files in seeds.items():
    os.makedirs(os.path.join(sys.argv[1], target), exist_ok=True)
    for name, data in files.items():
        with open(os.path.join(sys.argv[1], target, "seed-" + name), "wb") as f:
            f.write(data)
PY

mkdir -p "$build/crashes"
printf '%-22s %12s %8s %8s %s\n' target executions cov features result
failed=0
for t in "${targets[@]}"; do
  mkdir -p "$build/corpus/$t"
  log=$build/$t.log
  rc=0
  "$build/bin/$t" -max_total_time="$seconds" -timeout=20 -rss_limit_mb=2048 -print_final_stats=1 \
    -artifact_prefix="$build/crashes/$t-" "$build/corpus/$t" >"$log" 2>&1 || rc=$?
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  last=$(grep -E '^#[0-9]+' "$log" | tail -1 || true)
  cov=$(sed -n 's/.* cov: \([0-9]*\).*/\1/p' <<<"$last")
  ft=$(sed -n 's/.* ft: \([0-9]*\).*/\1/p' <<<"$last")
  if ((rc == 0)); then
    result=ok
  else
    result="FAILED (exit $rc, see $log)"
    failed=1
  fi
  printf '%-22s %12s %8s %8s %s\n' "$t" "${execs:-?}" "${cov:-?}" "${ft:-?}" "$result"
done
exit $failed
