#!/usr/bin/env bash
# Runs two builds' accuracy benchmarks by turns on one kept shape and prints each
# figure's median and range per build, and whether the results (every per-file, pair
# and warning line) are the same in every run of both.
#
#   bench/compare.sh BEFORE_BIN AFTER_BIN SHAPE THREADS RUNS
#
# BEFORE_BIN and AFTER_BIN are vandrelume_accuracy programs of the two builds. SHAPE is
# a folder holding scenario.otio and truth.tsv, or a preset's name, looked up in
# $BENCH_MEDIA (default build/bench-media of this checkout); a preset not made yet is
# made there once by AFTER_BIN (--preset SHAPE --keep) and kept. Both builds run it
# through --project and --truth, which every build understands. The builds take turns,
# the first of each round alternating, after one run of each that is not counted (it
# reads the files into the page cache); WARMUP=0 leaves that out. Every run's output is
# kept in $OUT (default a new temporary folder, named at the end).
#
#   bench/compare.sh BEFORE_BIN AFTER_BIN projects - RUNS
#
# does the same for two vandrelume_project_scale programs, with the arguments in
# $PROJECT_ARGS (default "--clips 5000 --clips 20000"): the median seconds and peak MiB
# of every step.
set -euo pipefail

if [ $# -ne 5 ]; then
  sed -n '2,21p' "$0" | sed 's/^# \{0,1\}//' >&2
  exit 2
fi
before=$1
after=$2
shape=$3
threads=$4
runs=$5
for bin in "$before" "$after"; do
  [ -x "$bin" ] || { echo "not a program: $bin" >&2; exit 2; }
done
[[ "$runs" =~ ^[1-9][0-9]*$ ]] || { echo "RUNS must be a whole number above 0: $runs" >&2; exit 2; }
out=${OUT:-$(mktemp -d "${TMPDIR:-/tmp}/vandrelume-compare.XXXXXX")}
mkdir -p "$out"

# median (range) of the numbers on standard input, one a line.
median_range() {
  sort -g | awk -v digits="${1:-2}" '
    { v[NR] = $1 }
    END {
      if (NR == 0) { printf "-"; exit }
      m = NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2
      fmt = "%." digits "f (%." digits "f-%." digits "f)"
      printf fmt, m, v[1], v[NR]
    }'
}

# Runs BIN's command (the rest of the arguments) for every build in turn, RUNS rounds.
# Output of round i of build B goes to $out/B-i.txt.
take_turns() {
  if [ "${WARMUP:-1}" != 0 ]; then
    run_one before "$before" warm
    run_one after "$after" warm
  fi
  for ((i = 1; i <= runs; i++)); do
    if ((i % 2)); then
      run_one before "$before" "$i"
      run_one after "$after" "$i"
    else
      run_one after "$after" "$i"
      run_one before "$before" "$i"
    fi
  done
}

# ------------------------------------------------------------ project programs

if [ "$shape" = projects ]; then
  read -r -a args <<< "${PROJECT_ARGS:---clips 5000 --clips 20000}"
  run_one() {
    # The program exits 1 when a step fails; its rows still count, the error is shown.
    "$2" "${args[@]}" > "$out/$1-$3.txt" 2> "$out/$1-$3.err" || { echo "$1 run $3:" >&2; cat "$out/$1-$3.err" >&2; }
  }
  take_turns
  # Rows "format layout clips step... seconds peak", the step of one or two words.
  rows() { awk 'NF >= 6 && $3 ~ /^[0-9]+$/ { step = $4; for (k = 5; k < NF - 1; ++k) step = step " " $k;
                 print $1 "|" $2 "|" $3 "|" step "|" $(NF - 1) "|" $NF }' "$@"; }
  printf '%s against %s, %s runs each (%s)\n' "$after" "$before" "$runs" "${PROJECT_ARGS:---clips 5000 --clips 20000}"
  printf '%-7s %-7s %7s %-14s %-28s %-28s %-22s %-22s\n' format layout clips step "seconds before" "seconds after" \
    "peak MiB before" "peak MiB after"
  rows "$out"/after-[0-9]*.txt | cut -d'|' -f1-4 | awk '!seen[$0]++' | while IFS='|' read -r f l c s; do
    key="$f|$l|$c|$s|"
    figure() { rows "$out"/"$1"-[0-9]*.txt | grep -F "$key" | cut -d'|' -f"$2" | median_range "$3"; }
    printf '%-7s %-7s %7s %-14s %-28s %-28s %-22s %-22s\n' "$f" "$l" "$c" "$s" "$(figure before 5 3)" \
      "$(figure after 5 3)" "$(figure before 6 1)" "$(figure after 6 1)"
  done
  echo "outputs in $out"
  exit 0
fi

# ------------------------------------------------------------ accuracy programs

[[ "$threads" =~ ^[1-9][0-9]*$ ]] || { echo "THREADS must be a whole number above 0: $threads" >&2; exit 2; }
if [ -d "$shape" ]; then
  dir=$shape
else
  root=${BENCH_MEDIA:-$(cd "$(dirname "$0")/.." && pwd)/build/bench-media}
  dir=$root/$shape
  if [ ! -f "$dir/scenario.otio" ] || [ ! -f "$dir/truth.tsv" ]; then
    echo "making $shape in $root with $after, kept for later comparisons" >&2
    mkdir -p "$root"
    # It exits 1 when a file is misplaced; the media are made all the same.
    "$after" --preset "$shape" --keep "$root" --threads "$threads" > "$out/make.txt" 2>&1 || true
  fi
fi
if [ ! -f "$dir/scenario.otio" ] || [ ! -f "$dir/truth.tsv" ]; then
  echo "no scenario.otio and truth.tsv in $dir" >&2
  [ -f "$out/make.txt" ] && cat "$out/make.txt" >&2
  exit 1
fi

run_one() {
  local file=$out/$1-$3.txt
  # It exits 1 when a file is misplaced, which a run through --project without the
  # truth's clock drift often reports: only a run with no closing line failed.
  "$2" --project "$dir/scenario.otio" --truth "$dir/truth.tsv" --threads "$threads" > "$file" 2>&1 || true
  if ! grep -q '^placed ' "$file"; then
    echo "$1 run $3 failed:" >&2
    cat "$file" >&2
    exit 1
  fi
}
take_turns

# One line per run: wall, CPU, peak MiB, hours of media, ffmpeg wall, engine decode wall.
figures() {
  for f in "$out/$1"-[0-9]*.txt; do
    awk '
      /^analysis / {
        for (k = 1; k <= NF; ++k) {
          if ($k == "CPU") cpu = $(k + 1)
          if ($k == "memory") peak = $(k + 1)
          if ($k == "h" && $(k + 1) == "of") hours = $(k - 1)
        }
      }
      /^placed / {
        for (k = 1; k <= NF; ++k) {
          if ($k == "s;" && wall == "") wall = $(k - 1)
          if ($k == "ffmpeg") tool = $(k + 1)
          if ($k == "decode") floor = $(k + 1)
        }
      }
      END { print wall, cpu, peak, hours, tool, floor }' "$f"
  done
}

# The deterministic lines of a run: what results.sh of the baseline keeps.
results() {
  grep -v -e '^==' -e '^analysis ' -e '^ffmpeg tool' -e '^engine decode' "$1" |
    sed -E 's/^(placed [0-9]+ of [0-9]+, median [-0-9.]+ ms, worst [-0-9.]+ ms).*/\1/'
}

figures before > "$out/before.figures"
figures after > "$out/after.figures"
hours=$(awk 'NR == 1 { print $4 }' "$out/after.figures")
printf '%s on %s threads, %s runs each; %s h of media, peak bound %s MiB (64 + 150 per hour)\n' \
  "$(basename "$dir")" "$threads" "$runs" "$hours" "$(awk -v h="$hours" 'BEGIN { printf "%.1f", 64 + 150 * h }')"
printf '  before %s\n  after  %s\n' "$before" "$after"
printf '%-26s %-26s %-26s\n' figure "before: median (range)" "after: median (range)"
row() {
  local label=$1 expr=$2 digits=$3
  printf '%-26s %-26s %-26s\n' "$label" \
    "$(awk -v t="$threads" "{ print $expr }" "$out/before.figures" | median_range "$digits")" \
    "$(awk -v t="$threads" "{ print $expr }" "$out/after.figures" | median_range "$digits")"
}
row "wall s" '$1' 2
row "CPU s" '$2' 2
row "wall / (CPU / threads)" '$1 / ($2 / t)' 2
row "wall / engine decode" '$1 / $6' 2
row "wall / ffmpeg decode" '$1 / $5' 2
row "engine decode s" '$6' 2
row "ffmpeg decode s" '$5' 2
row "peak MiB" '$3' 1

reference=$(ls "$out"/before-[0-9]*.txt | head -n 1)
different=""
for f in "$out"/before-[0-9]*.txt "$out"/after-[0-9]*.txt; do
  if ! cmp -s <(results "$reference") <(results "$f"); then
    different=$f
    break
  fi
done
if [ -z "$different" ]; then
  echo "results: every per-file, pair and warning line the same in every run of both builds"
else
  echo "results differ: $(basename "$reference") against $(basename "$different"):"
  diff <(results "$reference") <(results "$different") || true
fi
echo "outputs in $out"
